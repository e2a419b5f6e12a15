#include "app/action_modules/plots.h"

#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/gui_main.h"

#include <qcustomplot.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace tracemill {

double PlotActions::_interpolated_value_at_time(const std::vector<double>& times,
                                                const std::vector<double>& values, double target_time) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (times.empty() || target_time < times.front() || target_time > times.back()) return nan;
  std::ptrdiff_t low = 0;
  std::ptrdiff_t high = static_cast<std::ptrdiff_t>(times.size()) - 1;
  while (low <= high) {
    const std::ptrdiff_t mid = (low + high) / 2;
    if (times[mid] < target_time) {
      low = mid + 1;
    } else if (times[mid] > target_time) {
      high = mid - 1;
    } else {
      return static_cast<std::size_t>(mid) < values.size() ? values[mid] : nan;
    }
  }
  const std::size_t left = static_cast<std::size_t>(low - 1);
  const std::size_t right = static_cast<std::size_t>(low);
  if (right >= values.size() || right >= times.size()) return nan;
  const double fraction = (target_time - times[left]) / (times[right] - times[left]);
  return values[left] + (values[right] - values[left]) * fraction;
}

// Not built yet: the rest of the plot actions.
void PlotActions::refresh_plot() {}
SharedSamples PlotActions::_curve_display_values(const std::string&) { return {}; }
std::vector<double> PlotActions::_values_with_filtered_samples_hidden(const std::vector<double>&,
                                                                      const SampleMask&) {
  return {};
}
void PlotActions::move_cursor_line(bool) {}
void PlotActions::center_plot_on_cursor() {}
void PlotActions::refresh_values() {}
void PlotActions::_refresh_curve_legend() {}
std::string PlotActions::_curve_legend_label(const std::string&, const std::vector<double>&, double, double) {
  return {};
}
std::string PlotActions::_cursor_value_display(const std::string&, const std::vector<double>&) { return {}; }
void PlotActions::refresh_curve_map_selection_overlay(bool) {}
void PlotActions::_clear_curve_map_selection_overlay() {}
void PlotActions::_clear_cursor_value_labels() {}

}  // namespace tracemill
