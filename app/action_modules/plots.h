// The time plot, the scatter histogram and the 3-D scatter.
#pragma once

#include "app/action_modules/group.h"
#include "app/filters.h"
#include "app/parsers.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class QCPAxisRect;
class QCPColorScale;

namespace tracemill {

class Axes3D;

// The bins of one scatter-histogram axis: a map axis's edges, or a count of
// equal-width bins over the samples.
using ScatterHistogramAxisBins = std::variant<std::vector<double>, int>;

// (X bin, Y bin), both from 0 at the lowest edge, to the ascending positions of its samples.
using ScatterHistogramBinSamples = std::map<std::pair<int, int>, std::vector<std::size_t>>;

struct ScatterHistogramGrid {
  std::vector<double> x_edges;
  std::vector<double> y_edges;
  ScatterHistogramBinSamples bin_samples;
};

// The points to draw, in drawing order, with the colour value of each.
struct ScatterHistogramPoints {
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> value;
};

struct ScatterHistogramDisplay {
  std::vector<double> x_values;
  std::vector<double> y_values;
  std::vector<double> x_edges;
  std::vector<double> y_edges;
};

class PlotActions : public ActionGroup<PlotActions> {
 public:
  // Rebuilds the time plot from the selected channels; keeps the x range when
  // the previous plot had curves. One deferred redraw.
  void refresh_plot();
  // What the time plot draws for a channel before the plot filters: its active
  // samples, read at t + offset where the channel has a display offset.
  SharedSamples _curve_display_values(const std::string& channel);
  // A copy with the excluded samples NaN; `values` unchanged when the lengths differ.
  static std::vector<double> _values_with_filtered_samples_hidden(const std::vector<double>& values,
                                                                  const SampleMask& sample_mask);
  // Value at a time by bisection and linear interpolation; NaN outside the times.
  static double _interpolated_value_at_time(const std::vector<double>& times,
                                            const std::vector<double>& values, double target_time);

  // Redraws the "Scatter Histogram" tab in full.
  void refresh_scatter_histogram_plot();
  static void _style_scatter_histogram_axes(QCPAxisRect* axes);
  // Display coordinates of both value lists, then both display edge arrays.
  ScatterHistogramDisplay _scatter_histogram_display_coordinates(const std::string& x_channel,
                                                                 const std::string& y_channel,
                                                                 const std::vector<double>& x_values,
                                                                 const std::vector<double>& y_values,
                                                                 const std::vector<double>& x_edges,
                                                                 const std::vector<double>& y_edges);
  void _label_scatter_histogram_map_axis(QCPAxisRect* axes, const std::string& x_channel,
                                         const std::string& y_channel);
  // (display values, display edges) of one axis.
  std::pair<std::vector<double>, std::vector<double>> _scatter_histogram_display_axis(
      const std::string& channel, const std::vector<double>& values, const std::vector<double>& edges);
  // axis: "x" or "y".
  static void _label_equal_spaced_axis(QCPAxisRect* axes, const std::string& axis,
                                       const std::vector<double>& centers);
  // One display coordinate per value: bin index plus the fraction across it; NaN outside the edges.
  static std::vector<double> _values_to_edge_coordinates(const std::vector<double>& values,
                                                         const std::vector<double>& edges);
  static void _style_scatter_histogram_colorbar(QCPColorScale* colorbar);
  static ScatterHistogramPoints _scatter_histogram_points(const std::vector<double>& x_values,
                                                          const std::vector<double>& y_values,
                                                          const std::vector<double>* value_values,
                                                          const std::vector<double>& x_edges,
                                                          const std::vector<double>& y_edges,
                                                          const ScatterHistogramBinSamples& bin_samples);
  // Dotted guide lines at every X edge, then every Y edge, below the points.
  static void _draw_scatter_histogram_grid(QCPAxisRect* axes, const std::vector<double>& x_edges,
                                           const std::vector<double>& y_edges);
  void _draw_scatter_histogram_map_selection(QCPAxisRect* axes, const std::string& x_channel,
                                             const std::string& y_channel, const std::vector<double>& x_edges,
                                             const std::vector<double>& y_edges);
  void _draw_scatter_histogram_cursor(QCPAxisRect* axes, const std::string& x_channel,
                                      const std::string& y_channel,
                                      const std::vector<double>& display_x_values,
                                      const std::vector<double>& display_y_values,
                                      const std::vector<double>& x_edges, const std::vector<double>& y_edges);
  // The axis bins of both channels, each spin box's count as the fallback.
  std::pair<ScatterHistogramAxisBins, ScatterHistogramAxisBins> _scatter_histogram_edges(
      const std::string& x_channel, const std::string& y_channel);
  ScatterHistogramAxisBins _scatter_histogram_axis_bins(const std::string& channel, int fallback_bins);
  bool _scatter_histogram_axis_is_map_row(const std::string& channel);
  static ScatterHistogramGrid _scatter_histogram_grid(const std::vector<double>& x_values,
                                                      const std::vector<double>& y_values,
                                                      const std::vector<double>* value_values,
                                                      const ScatterHistogramAxisBins& x_bins,
                                                      const ScatterHistogramAxisBins& y_bins);
  // The bin of a value on ascending edges, or nothing outside them.
  static std::optional<int> _edge_bin_index(const std::vector<double>& edges, double value);
  static std::vector<double> _bin_edges_from_centers(const std::vector<double>& centers);

  // Rebuilds the "3D Scatter" tab, keeping view angles and limits.
  void refresh_scatter3d_plot();
  static void _style_scatter3d_axes(Axes3D& axes);
  // Each axis range becomes centre ± width × (0.8 for "up", else 1.25) / 2.
  void zoom_scatter3d(const std::string& wheel_direction);
  // Moves the cursor to the drawn point nearest the click and redraws the 3-D scatter.
  void select_nearest_scatter3d_point(double x_value, double y_value);
  std::optional<std::size_t> _nearest_scatter3d_sample_index(double x_value, double y_value);
  void _draw_scatter3d_cursor_marker(Axes3D& axes, const std::string& x_channel, const std::string& y_channel,
                                     const std::string& z_channel);
  // For each point, how many points share its cell of a 3-D histogram.
  static std::vector<double> _scatter3d_point_densities(const std::vector<double>& x_values,
                                                        const std::vector<double>& y_values,
                                                        const std::vector<double>& z_values);

  // Places or moves the cursor line at the cursor sample and sets the time text.
  void move_cursor_line(bool redraw = true);
  // Centres the time plot's x range on the cursor, keeping its width.
  void center_plot_on_cursor();
  // Rebuilds every drawn channel's cursor value and legend label, and the legend.
  void refresh_values();
  void _refresh_curve_legend();
  std::string _curve_legend_label(const std::string& channel, const std::vector<double>& values, double low,
                                  double high);
  // "—" when there is nothing to show at the cursor.
  std::string _cursor_value_display(const std::string& channel, const std::vector<double>& values);
  // Grey spans over the time outside the selected map cells.
  void refresh_curve_map_selection_overlay(bool redraw = true);
  void _clear_curve_map_selection_overlay();
  void _clear_cursor_value_labels();

  // The cursor value text for shown values of `count` samples whose value at
  // the cursor is `value` (ignored when the cursor lies beyond them).
  std::string _cursor_value_text(const std::string& channel, std::size_t count, double value);
  // The legend label from the range and the cursor value text.
  std::string _curve_legend_text(const std::string& channel, double low, double high,
                                 const std::string& cursor_text);
  // The channel's display time offset in seconds, 0.0 without an entry.
  double _channel_time_offset(const std::string& channel);

 protected:
  PlotActions() = default;
  ~PlotActions() = default;
};

}  // namespace tracemill
