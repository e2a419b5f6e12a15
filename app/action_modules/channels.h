// The channel list, calculated channels, the channel settings dialogs, and
// the one read path (spike removal, plot filters) every view takes.
#pragma once

#include "app/action_modules/group.h"
#include "app/filters.h"
#include "app/fuel_correction.h"
#include "app/json.h"
#include "app/parsers.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QDoubleSpinBox;

namespace tracemill {

// The ten channels the program computes itself; the channel list colours them.
extern const std::set<std::string> APP_CALCULATED_CHANNEL_NAMES;

// Text colours of the channel list, on a light and on a dark background.
inline constexpr const char* APP_CALCULATED_CHANNEL_COLOR = "#00008b";
inline constexpr const char* APP_CALCULATED_CHANNEL_DARK_COLOR = "#64b5f6";
inline constexpr const char* USER_CALCULATED_CHANNEL_COLOR = "#8b0000";
inline constexpr const char* USER_CALCULATED_CHANNEL_DARK_COLOR = "#ef9a9a";
inline constexpr const char* OFFSET_CHANNEL_COLOR = "#b00020";
inline constexpr const char* OFFSET_CHANNEL_DARK_COLOR = "#ff8a80";

// The results of earlier built-in steps with what they were made from; a
// recomputation reuses a result whose inputs are unchanged. GUI thread only.
struct DerivedChannelMemo;
std::shared_ptr<DerivedChannelMemo> new_derived_channel_memo();

// The derived-channel sequence, shared by the log load on its worker and the
// in-place recomputations on the GUI thread.
//
// Removes the ten app-calculated channels and computes those whose inputs are
// there: speed, acceleration, engine acceleration, gear, AFR target, AFR,
// AFR delta, fuel corrections. Uses only its arguments, so any thread may run
// it without a memo. Throws what the estimator's settings reader throws for a
// stored value of the wrong type; the channels are then partly done.
void compute_builtin_channels(ChannelMap& channels, const std::vector<double>& time, const Json& settings,
                              const MapData* afr_target_map, DerivedChannelMemo* memo = nullptr);
void compute_builtin_channels(LogData& log_data, const Json& settings, const MapData* afr_target_map);

// Evaluates the user's calculated channels in definition order into the
// channels; `names` and `errors` are replaced by the names made and the error
// texts of those that failed. A definition that fails with any error of the
// expression language gets its message. A malformed `calculated_channels`
// value throws InvalidValueError before anything changes.
void compute_calculated_channels(ChannelMap& channels, const Json& settings, std::set<std::string>& names,
                                 std::map<std::string, std::string>& errors);
void compute_calculated_channels(LogData& log_data, const Json& settings, std::set<std::string>& names,
                                 std::map<std::string, std::string>& errors);

// The stored definitions: absent, null, "" and {} read as none. Throws
// InvalidValueError when the value is not a list or an entry is not a mapping.
Json calculated_channel_definitions(const Json& settings);

class ChannelActions : public ActionGroup<ChannelActions> {
 public:
  // Refills the checklist from the loaded log, then colours, filter and filter
  // status; its signals stay blocked, so the saved selection is not rewritten.
  void populate_channel_list();
  // Disabled placeholder rows for a missing "AFR" or "AFR_delta".
  void _add_missing_app_calculated_channel_items(const std::set<std::string>& names,
                                                 const std::set<std::string>& selected);
  // At most the keys "AFR" and "AFR_delta", each with the reason it is missing.
  std::map<std::string, std::string> _missing_app_calculated_channel_reasons(
      const std::set<std::string>& names);
  // App-calculated, user-calculated and shifted channels by text colour.
  void apply_channel_list_colors();
  // The dark colour when the list's background is dark (lightness below 128).
  std::string _channel_list_color(const std::string& light_theme_color, const std::string& dark_theme_color);
  // The modal "Wideband AFR" dialog; OK saves and recomputes.
  void wideband_dialog();
  // The modal "Channel time offset" prompt; OK applies the offset.
  void prompt_channel_time_offset(const std::string& channel);
  // Stores (or, within 1e-9 of zero, clears) the offset, recolours the list
  // and redraws the time plot. Throws InvalidValueError, changing nothing, for
  // a value that is not finite.
  void set_channel_time_offset(const std::string& channel, double seconds);
  // Recomputes the app-calculated channels of the loaded log; no log: nothing.
  // A failure leaves the log's channels as they were.
  void apply_builtin_channels();
  // Re-evaluates the user's calculated channels into the loaded log; a
  // malformed definitions list throws and leaves log, names and errors alone.
  void apply_calculated_channels();
  // The built-in results a log load computed with its own memo, so the first
  // recomputation after the install reuses them.
  void _keep_builtin_results(std::shared_ptr<DerivedChannelMemo> memo);
  // The calculated-channel dialog for a new definition.
  void add_calculated_channel_dialog();
  // The modal "Edit fuel correction" form; OK saves and recomputes.
  void edit_fuel_correction_dialog();
  // Range, then decimals, then value.
  static QDoubleSpinBox* _fuel_correction_spinbox(double value, double minimum, double maximum,
                                                  int decimals = 3);
  // "name=value" parts split at ","; never fails on the text's content.
  static NeutralEnrichmentValues _parse_fuel_correction_neutral_values(const std::string& text);
  // Opens the calculated-channel dialog on the first definition named `name` (any letter case).
  void edit_calculated_channel_dialog(const std::string& name);
  // Asks for a name and an expression; a non-empty current_name edits that definition.
  void calculated_channel_dialog(const std::string& current_name = {},
                                 const std::string& current_expression = {});
  // Removes every definition named `name` (any letter case) at once, saves and recomputes.
  void delete_calculated_channel(const std::string& name);
  // Recomputes every derived channel, refills every list and redraws every
  // view. A failure of the recomputation leaves the log as it was.
  void reload_calculated_channels();
  // Refills the value-channel combo with its signals blocked.
  void populate_calculation_channels();
  // Refills both scatter tabs' selectors and bin counts with their signals blocked.
  void populate_scatter_channels();
  // Selects the saved text, else the first default the combo holds, else its first item.
  static void _set_combo_to_saved_or_default(QComboBox* combo, const Json& saved,
                                             const std::vector<std::string>& defaults);
  // Saves the four 3-D scatter choices and redraws the 3-D scatter.
  void scatter3d_channels_changed();
  // Saves the scatter-histogram choices and bin counts and redraws it.
  void scatter_histogram_channels_changed();
  // Hides the rows that do not contain the filter text (any letter case).
  void filter_channels();
  // Ticks the saved selection, or the common channels without saving.
  void restore_or_select_common_channels();
  void select_common_channels(bool save = true);
  // Ticks exactly the rows named in `channels`; saves and draws nothing.
  void set_checked_channels(const std::set<std::string>& channels);
  // Unticks every row, then saves and redraws once.
  void select_no_channels();
  // selected_channels = the ticked rows in list order.
  void sync_selected_channels();
  // The checklist's item-changed handler: sync, save, redraw.
  void channel_selection_changed();
  void save_selected_channels();
  // The samples of a channel of the loaded log, spike-filtered while "Remove
  // spikes" is on (cached under "<name>:3" until the channels or the switch
  // change). Throws LookupError for a channel the log lacks or without a log.
  SharedSamples active_channel_values(const std::string& channel);
  // The channels of the loaded log that the shown views read: the ticked
  // ones, the value table's, the shown scatter view's, and those that place
  // samples on the map.
  std::vector<std::string> _channels_on_view();
  // While "Remove spikes" is on, spike-filters those of them not filtered yet,
  // side by side, so that the views that follow find them ready. With
  // `while_waiting`, the filtering runs on other threads and that is called
  // every few milliseconds until it is done.
  void prepare_active_channels(const std::function<void()>& while_waiting = {});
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
