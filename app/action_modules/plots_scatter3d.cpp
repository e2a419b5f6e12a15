#include "app/action_modules/plots.h"

#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/gui_main.h"

#include <qcustomplot.h>

namespace tracemill {

// Not built yet.
void PlotActions::refresh_scatter3d_plot() {}
void PlotActions::_style_scatter3d_axes(Axes3D&) {}
void PlotActions::zoom_scatter3d(const std::string&) {}
void PlotActions::select_nearest_scatter3d_point(double, double) {}
std::optional<std::size_t> PlotActions::_nearest_scatter3d_sample_index(double, double) { return {}; }
void PlotActions::_draw_scatter3d_cursor_marker(Axes3D&, const std::string&, const std::string&,
                                                const std::string&) {}
std::vector<double> PlotActions::_scatter3d_point_densities(const std::vector<double>&,
                                                            const std::vector<double>&,
                                                            const std::vector<double>&) {
  return {};
}

}  // namespace tracemill
