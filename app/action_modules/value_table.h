// The map-shaped value table: a log channel grouped per map cell, its
// temperature controls and its time offset.
#pragma once

#include "app/action_modules/group.h"
#include "app/parsers.h"

#include <cstddef>
#include <string>
#include <vector>

class QPoint;

namespace tracemill {

// The standard O2 sensor delay the time-offset menu offers, in seconds.
inline constexpr double STANDARD_VALUE_TIME_OFFSET_S = 0.6;

class ValueTableActions : public ActionGroup<ValueTableActions> {
 public:
  // Recomputes and redraws the whole value table and calculation_hits; no
  // items without a log, a map, the value channel or the map's axes. A sample
  // without an RPM or row value is in no cell.
  void refresh_value_table();
  // refresh_value_table and nothing else.
  void refresh_calculation_table();
  // Disables the temperature controls (with a tool tip) for "fuel_corrections", enables them otherwise.
  void update_min_temp_controls_for_value_channel();
  // Writes the other unit's spin box with its signals blocked, then the value table and the map cursor.
  void min_temp_c_changed(double value);
  void min_temp_f_changed(double value);
  // Mean (exact sum / count, to the nearest double) or median of the values, "%.2f"; empty for no values.
  std::string _format_value_table_cell(const std::vector<double>& values);
  // The sample's engine temperature reaches the minimum ("CLT" in °C, else "CLT_F" in °F); no log: false.
  bool _sample_passes_min_temp(std::size_t index);
  // The channel's active samples, percent correction channels divided by 100.
  std::vector<double> _value_channel_values(const std::string& channel);
  // "Gego", "AFV", "EGO Corr." and every name ending in " Corr.".
  static bool _is_percent_correction_channel(const std::string& channel);

  // The value-channel combo's menu for the value table's time offset (combo coordinates).
  void value_channel_context_menu_requested(const QPoint& position);
  // Asks for an offset from −30 to 30 s; OK sets it.
  void prompt_value_table_time_offset();
  // Stores the offset, then refreshes the value table.
  void set_value_table_time_offset(double seconds);
  // The samples read at every log time plus the value table's offset; unchanged without an offset.
  std::vector<double> _time_offset_values(const std::vector<double>& values);
  // Same rule as the plot actions' copy, which the facade answers with.
  static double _interpolated_value_at_time(const std::vector<double>& times,
                                            const std::vector<double>& values, double target_time);

 protected:
  ValueTableActions() = default;
  ~ValueTableActions() = default;
};

}  // namespace tracemill
