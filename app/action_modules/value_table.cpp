#include "app/action_modules/value_table.h"

#include "app/actions.h"
#include "app/gui/gui_main.h"

namespace tracemill {

double ValueTableActions::_interpolated_value_at_time(const std::vector<double>& times,
                                                      const std::vector<double>& values, double target_time) {
  return PlotActions::_interpolated_value_at_time(times, values, target_time);
}

// Not built yet.
void ValueTableActions::refresh_value_table() {}
void ValueTableActions::refresh_calculation_table() {}
void ValueTableActions::update_min_temp_controls_for_value_channel() {}
void ValueTableActions::min_temp_c_changed(double) {}
void ValueTableActions::min_temp_f_changed(double) {}
std::string ValueTableActions::_format_value_table_cell(const std::vector<double>&) { return {}; }
bool ValueTableActions::_sample_passes_min_temp(std::size_t) { return {}; }
std::vector<double> ValueTableActions::_value_channel_values(const std::string&) { return {}; }
bool ValueTableActions::_is_percent_correction_channel(const std::string&) { return {}; }
void ValueTableActions::value_channel_context_menu_requested(const QPoint&) {}
void ValueTableActions::prompt_value_table_time_offset() {}
void ValueTableActions::set_value_table_time_offset(double) {}
std::vector<double> ValueTableActions::_time_offset_values(const std::vector<double>&) { return {}; }

}  // namespace tracemill
