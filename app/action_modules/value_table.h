// The map-shaped value table: a log channel grouped per map cell.
#pragma once

#include "app/action_modules/group.h"
#include "app/parsers.h"

#include <cstddef>
#include <string>
#include <vector>

class QPoint;

namespace tracemill {

class ValueTableActions : public ActionGroup<ValueTableActions> {
 public:
  // Recomputes and redraws the whole value table; empty without a map or a log.
  void refresh_value_table();
  void refresh_calculation_table();
  // The temperature controls only where the value channel uses them.
  void update_min_temp_controls_for_value_channel();
  // Writes the other unit's spin box with its signals blocked, then refreshes.
  void min_temp_c_changed(double value);
  void min_temp_f_changed(double value);
  std::string _format_value_table_cell(const std::vector<double>& values);
  bool _sample_passes_min_temp(std::size_t index);
  std::vector<double> _value_channel_values(const std::string& channel);
  static bool _is_percent_correction_channel(const std::string& channel);

  // The value-channel combo's menu for the value table's time offset.
  void value_channel_context_menu_requested(const QPoint& position);
  void prompt_value_table_time_offset();
  void set_value_table_time_offset(double seconds);
  // The samples read at every log time plus the value table's offset.
  std::vector<double> _time_offset_values(const std::vector<double>& values);
  // Same rule as the plot actions' copy, which the facade answers with.
  static double _interpolated_value_at_time(const std::vector<double>& times,
                                            const std::vector<double>& values, double target_time);

 protected:
  ValueTableActions() = default;
  ~ValueTableActions() = default;
};

}  // namespace tracemill
