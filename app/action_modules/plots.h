// The time plot, the scatter histogram and the 3-D scatter.
#pragma once

#include "app/action_modules/group.h"
#include "app/filters.h"
#include "app/parsers.h"

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class QCPAxisRect;
class QCPColorScale;
class QWidget;

namespace tracemill {

class Axes3D;
struct PointSet;
struct Scatter3dBuild;

// The bins of one scatter-histogram axis: a map axis's ascending edges, or a
// count of equal-width bins over the samples.
using ScatterHistogramAxisBins = std::variant<std::vector<double>, int>;

// (X bin, Y bin), both from 0 at the lowest edge, to the ascending positions of its samples.
using ScatterHistogramBinSamples = std::map<std::pair<int, int>, std::vector<std::size_t>>;

struct ScatterHistogramGrid {
  std::vector<double> x_edges;
  std::vector<double> y_edges;
  ScatterHistogramBinSamples bin_samples;
};

// The points to draw, in drawing order: the position of each among the samples
// handed in, where it is drawn and the value that picks its colour.
struct ScatterHistogramPoints {
  std::vector<std::size_t> position;
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> value;

  std::size_t size() const { return position.size(); }
};

struct ScatterHistogramDisplay {
  std::vector<double> x_values;
  std::vector<double> y_values;
  std::vector<double> x_edges;
  std::vector<double> y_edges;
};

// The display coordinate of every log sample on one axis, worked out only for
// the samples asked for: on a map axis from the edges, else the value itself.
class ScatterHistogramDisplayValues {
 public:
  ScatterHistogramDisplayValues(SharedSamples values, std::vector<double> edges, bool map_axis)
      : values_(std::move(values)), edges_(std::move(edges)), map_axis_(map_axis) {}

  std::size_t size() const { return values_ ? values_->size() : 0; }
  // NaN past the end.
  double operator[](std::size_t index) const;

 private:
  SharedSamples values_;
  std::vector<double> edges_;
  bool map_axis_ = false;
};

// Everything one redraw draws from the plot-filtered samples.
struct ScatterHistogramPicture {
  ScatterHistogramGrid grid;  // edges in logged units
  std::vector<double> display_x_edges;
  std::vector<double> display_y_edges;
  ScatterHistogramPoints points;  // in display coordinates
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

  // Redraws the "Scatter Histogram" tab in full from its selectors, bin counts
  // and the loaded log; the canvas renders once it is shown.
  void refresh_scatter_histogram_plot();
  // The dark look: faces, ticks, label colours and all four frame lines.
  static void _style_scatter_histogram_axes(QCPAxisRect* axes);
  // Display coordinates of both value lists, then both display edge arrays.
  ScatterHistogramDisplay _scatter_histogram_display_coordinates(const std::string& x_channel,
                                                                 const std::string& y_channel,
                                                                 const std::vector<double>& x_values,
                                                                 const std::vector<double>& y_values,
                                                                 const std::vector<double>& x_edges,
                                                                 const std::vector<double>& y_edges);
  // Ticks at the cell centres of each map axis, labelled with its sorted bin values.
  void _label_scatter_histogram_map_axis(QCPAxisRect* axes, const std::string& x_channel,
                                         const std::string& y_channel);
  // (display values, display edges) of one axis: cell coordinates on a map axis, else unchanged.
  std::pair<std::vector<double>, std::vector<double>> _scatter_histogram_display_axis(
      const std::string& channel, const std::vector<double>& values, const std::vector<double>& edges);
  // Ticks at 0.5, 1.5, … labelled with the centres in the "g" format; axis "x", else Y.
  static void _label_equal_spaced_axis(QCPAxisRect* axes, const std::string& axis,
                                       const std::vector<double>& centers);
  // One display coordinate per value: bin index plus the fraction across it; NaN outside the edges.
  static std::vector<double> _values_to_edge_coordinates(const std::vector<double>& values,
                                                         const std::vector<double>& edges);
  // The colour bar's dark face, ticks, outline and label colour.
  static void _style_scatter_histogram_colorbar(QCPColorScale* colorbar);
  // The drawable samples in order, coloured by their cell's hit count or, with
  // values, by their own value; samples outside the edges or not finite are left out.
  static ScatterHistogramPoints _scatter_histogram_points(const std::vector<double>& x_values,
                                                          const std::vector<double>& y_values,
                                                          const std::vector<double>* value_values,
                                                          const std::vector<double>& x_edges,
                                                          const std::vector<double>& y_edges,
                                                          const ScatterHistogramBinSamples& bin_samples);
  // Dotted guide lines at every X edge, then every Y edge, below the points.
  static void _draw_scatter_histogram_grid(QCPAxisRect* axes, const std::vector<double>& x_edges,
                                           const std::vector<double>& y_edges);
  // Rectangles over the selected map cells when the axes are exactly the map's two axes.
  void _draw_scatter_histogram_map_selection(QCPAxisRect* axes, const std::string& x_channel,
                                             const std::string& y_channel, const std::vector<double>& x_edges,
                                             const std::vector<double>& y_edges);
  // Crosshair, ring and readout at the cursor sample; nothing when it has no finite place.
  // The display values are indexed by log sample.
  void _draw_scatter_histogram_cursor(QCPAxisRect* axes, const std::string& x_channel,
                                      const std::string& y_channel,
                                      const ScatterHistogramDisplayValues& display_x_values,
                                      const ScatterHistogramDisplayValues& display_y_values,
                                      const std::vector<double>& x_edges, const std::vector<double>& y_edges);
  // The axis bins of both channels, each spin box's count as the fallback.
  std::pair<ScatterHistogramAxisBins, ScatterHistogramAxisBins> _scatter_histogram_edges(
      const std::string& x_channel, const std::string& y_channel);
  // The current map's edges for "RPM" or a map-row channel, else the count.
  ScatterHistogramAxisBins _scatter_histogram_axis_bins(const std::string& channel, int fallback_bins);
  bool _scatter_histogram_axis_is_map_row(const std::string& channel);
  // Edges of both axes and the samples of each cell; a sample with a coordinate
  // (or, with values, a value) that is not finite takes no part.
  static ScatterHistogramGrid _scatter_histogram_grid(const std::vector<double>& x_values,
                                                      const std::vector<double>& y_values,
                                                      const std::vector<double>* value_values,
                                                      const ScatterHistogramAxisBins& x_bins,
                                                      const ScatterHistogramAxisBins& y_bins);
  // The bin of a value on ascending edges, or nothing outside them.
  static std::optional<int> _edge_bin_index(const std::vector<double>& edges, double value);
  // n + 1 edges for n centres, sorted, each outer centre in the middle of its cell.
  static std::vector<double> _bin_edges_from_centers(const std::vector<double>& centers);
  // The grid, the display edges and the points of one redraw in one pass per
  // step, equal to the grid, display and point steps run in turn on the samples
  // whose `mask` entry is true (all of them without a mask); an axis whose bins
  // are edges is a map axis.
  static ScatterHistogramPicture _scatter_histogram_picture(const std::vector<double>& x_values,
                                                            const std::vector<double>& y_values,
                                                            const std::vector<double>* value_values,
                                                            const SampleMask* mask,
                                                            const ScatterHistogramAxisBins& x_bins,
                                                            const ScatterHistogramAxisBins& y_bins);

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
  // Draws the cloud of these samples on the axes and fills scatter3d_sample_indices; nothing
  // (and no point set) when no sample has a point.
  PointSet* _draw_scatter3d_cloud(Axes3D& axes, const Scatter3dBuild& build, const std::string& color_label);
  // Where the cursor ring goes: the cursor sample's X, Y, Z, or nothing when one is missing or not finite.
  std::optional<std::array<double, 3>> _scatter3d_cursor_position(const std::string& x_channel,
                                                                  const std::string& y_channel,
                                                                  const std::string& z_channel);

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

  // Whether the view's rebuild waits: true while `view` is out of sight in a
  // shown window (on a tab that is not current); the view is then marked
  // stale and `refresh` runs once it shows. False (and not stale) otherwise.
  bool _rebuild_when_shown(QWidget* view, void (PlotActions::*refresh)());

 protected:
  PlotActions() = default;
  ~PlotActions() = default;
};

}  // namespace tracemill
