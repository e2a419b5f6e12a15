#include "app/action_modules/plots.h"

#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/gui_main.h"

#include <qcustomplot.h>

namespace tracemill {

// Not built yet.
void PlotActions::refresh_scatter_histogram_plot() {}
void PlotActions::_style_scatter_histogram_axes(QCPAxisRect*) {}
ScatterHistogramDisplay PlotActions::_scatter_histogram_display_coordinates(
    const std::string&, const std::string&, const std::vector<double>&, const std::vector<double>&,
    const std::vector<double>&, const std::vector<double>&) {
  return {};
}
void PlotActions::_label_scatter_histogram_map_axis(QCPAxisRect*, const std::string&, const std::string&) {}
std::pair<std::vector<double>, std::vector<double>> PlotActions::_scatter_histogram_display_axis(
    const std::string&, const std::vector<double>&, const std::vector<double>&) {
  return {};
}
void PlotActions::_label_equal_spaced_axis(QCPAxisRect*, const std::string&, const std::vector<double>&) {}
std::vector<double> PlotActions::_values_to_edge_coordinates(const std::vector<double>&,
                                                             const std::vector<double>&) {
  return {};
}
void PlotActions::_style_scatter_histogram_colorbar(QCPColorScale*) {}
ScatterHistogramPoints PlotActions::_scatter_histogram_points(
    const std::vector<double>&, const std::vector<double>&, const std::vector<double>*,
    const std::vector<double>&, const std::vector<double>&, const ScatterHistogramBinSamples&) {
  return {};
}
void PlotActions::_draw_scatter_histogram_grid(QCPAxisRect*, const std::vector<double>&,
                                               const std::vector<double>&) {}
void PlotActions::_draw_scatter_histogram_map_selection(QCPAxisRect*, const std::string&, const std::string&,
                                                        const std::vector<double>&,
                                                        const std::vector<double>&) {}
void PlotActions::_draw_scatter_histogram_cursor(QCPAxisRect*, const std::string&, const std::string&,
                                                 const std::vector<double>&, const std::vector<double>&,
                                                 const std::vector<double>&, const std::vector<double>&) {}
std::pair<ScatterHistogramAxisBins, ScatterHistogramAxisBins> PlotActions::_scatter_histogram_edges(
    const std::string&, const std::string&) {
  return {};
}
ScatterHistogramAxisBins PlotActions::_scatter_histogram_axis_bins(const std::string&, int) { return {}; }
bool PlotActions::_scatter_histogram_axis_is_map_row(const std::string&) { return {}; }
ScatterHistogramGrid PlotActions::_scatter_histogram_grid(const std::vector<double>&,
                                                          const std::vector<double>&,
                                                          const std::vector<double>*,
                                                          const ScatterHistogramAxisBins&,
                                                          const ScatterHistogramAxisBins&) {
  return {};
}
std::optional<int> PlotActions::_edge_bin_index(const std::vector<double>&, double) { return {}; }
std::vector<double> PlotActions::_bin_edges_from_centers(const std::vector<double>&) { return {}; }

}  // namespace tracemill
