// The channel list, calculated channels, the channel settings dialogs, and
// the one read path (spike removal, plot filters) every view takes.
#pragma once

#include "app/action_modules/group.h"
#include "app/filters.h"
#include "app/json.h"
#include "app/parsers.h"

#include <map>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QDoubleSpinBox;

namespace tracemill {

// The ten channels the program computes itself; the channel list colours them.
extern const std::set<std::string> APP_CALCULATED_CHANNEL_NAMES;

// The derived-channel sequence, shared by the log load on its worker and the
// in-place recomputations on the GUI thread.
//
// Removes the ten app-calculated channels and computes those whose inputs are
// logged: speed, acceleration, engine acceleration, gear, AFR target, AFR,
// AFR delta, fuel corrections. Uses only its arguments, so any thread may run it.
void compute_builtin_channels(LogData& log_data, const Json& settings, const MapData* afr_target_map);

// Evaluates the user's calculated channels in definition order into the log;
// `names` and `errors` are replaced by the names made and the error texts of
// those that failed. A definition that fails with any error kind of the
// expression language gets its message; a malformed `calculated_channels`
// value throws InvalidValueError.
void compute_calculated_channels(LogData& log_data, const Json& settings, std::set<std::string>& names,
                                 std::map<std::string, std::string>& errors);

class ChannelActions : public ActionGroup<ChannelActions> {
 public:
  // Refills the checklist from the loaded log, then colours, filter and filter status.
  void populate_channel_list();
  // Disabled placeholder rows for a missing "AFR" or "AFR_delta".
  void _add_missing_app_calculated_channel_items(const std::set<std::string>& names,
                                                 const std::set<std::string>& selected);
  // At most the keys "AFR" and "AFR_delta", each with the reason it is missing.
  std::map<std::string, std::string> _missing_app_calculated_channel_reasons(
      const std::set<std::string>& names);
  void apply_channel_list_colors();
  // One of the two colours, chosen by the list's background.
  std::string _channel_list_color(const std::string& light_theme_color, const std::string& dark_theme_color);
  // The modal "Wideband AFR" dialog; OK saves and recomputes.
  void wideband_dialog();
  // The modal "Channel time offset" prompt; OK applies the offset.
  void prompt_channel_time_offset(const std::string& channel);
  // Stores (or, within 1e-9 of zero, clears) the offset, recolours the list and redraws the time plot.
  void set_channel_time_offset(const std::string& channel, double seconds);
  // Recomputes the app-calculated channels of the loaded log in place; no log: nothing.
  void apply_builtin_channels();
  // Re-evaluates the user's calculated channels into the loaded log.
  void apply_calculated_channels();
  void add_calculated_channel_dialog();
  // The modal "Edit fuel correction" form; OK saves and recomputes.
  void edit_fuel_correction_dialog();
  // Range, then decimals, then value.
  static QDoubleSpinBox* _fuel_correction_spinbox(double value, double minimum, double maximum,
                                                  int decimals = 3);
  // Never fails on the text's content.
  static std::map<std::string, double> _parse_fuel_correction_neutral_values(const std::string& text);
  // Opens the calculated-channel dialog on the first definition named `name` (any letter case).
  void edit_calculated_channel_dialog(const std::string& name);
  // Asks for a name and an expression; a non-empty current_name edits that definition.
  void calculated_channel_dialog(const std::string& current_name = {},
                                 const std::string& current_expression = {});
  // Removes every definition named `name` (any letter case) at once, saves and recomputes.
  void delete_calculated_channel(const std::string& name);
  // Recomputes every derived channel, refills every list and redraws every view.
  void reload_calculated_channels();
  // Refills the value-channel combo with its signals blocked.
  void populate_calculation_channels();
  // Refills both scatter tabs' selectors and bin counts with their signals blocked.
  void populate_scatter_channels();
  // Selects the saved text, else the first default the combo holds.
  static void _set_combo_to_saved_or_default(QComboBox* combo, const Json& saved,
                                             const std::vector<std::string>& defaults);
  // Saves the four 3-D scatter choices and redraws the 3-D scatter.
  void scatter3d_channels_changed();
  // Saves the scatter-histogram choices and bin counts and redraws it.
  void scatter_histogram_channels_changed();
  // Hides the rows that do not match the filter text.
  void filter_channels();
  // Ticks the saved selection, or the common channels without saving.
  void restore_or_select_common_channels();
  void select_common_channels(bool save = true);
  void set_checked_channels(const std::set<std::string>& channels);
  void select_no_channels();
  // selected_channels = the ticked rows in list order.
  void sync_selected_channels();
  // The checklist's item-changed handler.
  void channel_selection_changed();
  void save_selected_channels();
  // The samples of a channel of the loaded log, spike-filtered while "Remove
  // spikes" is on (cached until the channels or the switch change).
  // Throws LookupError for a channel the log lacks or without a log.
  SharedSamples active_channel_values(const std::string& channel);
  // One entry per sample: passes every enabled plot filter. Empty without a log.
  SampleMask active_sample_mask();
  // The modal "Plot filters" dialog; OK saves and redraws.
  void sample_filters_dialog();
  // The status line under the list and the highlight of "Filters…".
  void refresh_sample_filter_status();
  // "Remove spikes" toggled: empties the cache and redraws every view.
  void spike_filter_changed();

 protected:
  ChannelActions() = default;
  ~ChannelActions() = default;
};

}  // namespace tracemill
