// The channel checklist, the channel selection and the selector lists of the
// value table and both scatter tabs.
#include "app/action_modules/channels.h"

#include "app/action_modules/channels_support.h"
#include "app/actions.h"
#include "app/afr_target.h"
#include "app/builtin_channels.h"
#include "app/fuel_correction.h"
#include "app/gui/gui_main.h"
#include "app/wideband.h"

#include <QBrush>
#include <QColor>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QSpinBox>

#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tracemill {

using namespace channel_support;

namespace {

// The saved selection's names; anything but a list of texts counts as none.
std::vector<std::string> saved_selection(const Json& settings) {
  std::vector<std::string> names;
  const Json* stored = settings_value(settings, "selected_channels");
  if (stored == nullptr || !stored->is_array()) return names;
  // Order and duplicates are kept as stored; callers that test for membership put the names in a
  // set.
  for (const Json& entry : *stored)
    if (entry.is_string()) names.push_back(entry.get<std::string>());
  return names;
}

// The stored definitions for the readers that must not fail: a value that is
// not a list counts as none, entries that are not mappings are passed over.
std::vector<const Json*> readable_definitions(const Json& settings) {
  std::vector<const Json*> definitions;
  const Json* stored = settings_value(settings, "calculated_channels");
  if (stored == nullptr || !stored->is_array()) return definitions;
  // The pointers lead into the settings and hold until calculated_channels is replaced, so callers
  // use them at once and do not keep them.
  for (const Json& entry : *stored)
    if (entry.is_object()) definitions.push_back(&entry);
  return definitions;
}

// The item has no owner until it is added to a list. Its tick is set before that, so making it
// sends no change signal.
QListWidgetItem* checkable_item(const std::string& name, bool checked) {
  auto* item = new QListWidgetItem(qstr(name));
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  return item;
}

// The channel names a filled selector offers.
QStringList channel_items(const GuiApp& app) {
  // The log must be present: it is used without a check, and both populate methods return before
  // this call when there is none.
  QStringList items;
  for (const auto& entry : app.log_data->channels) items << qstr(entry.first);
  return items;
}

// The shared empty object lets this return a reference in every case. Otherwise the reference
// leads into the settings and ends when that entry is replaced.
const Json& mapping_or_empty(const Json& settings, const char* key) {
  static const Json empty = Json::object();
  const Json* stored = settings_value(settings, key);
  return stored != nullptr && stored->is_object() ? *stored : empty;
}

// An absent member reads as null, which _set_combo_to_saved_or_default treats as nothing saved.
const Json& member_or_null(const Json& mapping, const char* key) {
  static const Json null_value;
  auto it = mapping.find(key);
  return it == mapping.end() ? null_value : *it;
}

// A stored bin count cut toward zero; 40 where it is absent or no number.
int stored_bin_count(const Json& mapping, const char* key) {
  auto it = mapping.find(key);
  if (it == mapping.end()) return 40;
  const std::optional<double> number = json_number_form(*it);
  // NaN has to be caught here, as it would fail both limit tests below and reach the cast.
  if (!number || std::isnan(*number)) return 40;
  // 25.9 becomes 25 and -3.7 becomes -3. The limits are tested before the cast because converting
  // a double outside the int range is undefined; 1e300 gives INT_MAX, which the spin box then
  // clamps to its own range.
  const double cut = std::trunc(*number);
  if (cut <= INT_MIN) return INT_MIN;
  if (cut >= INT_MAX) return INT_MAX;
  return static_cast<int>(cut);
}

}  // namespace

// Rebuilds the checklist in three groups: the log's channels, the app's AFR channels that are
// missing, and user definitions that gave no channel. The last two are shown disabled with a
// reason, so the user can see why they are absent.
void ChannelActions::populate_channel_list() {
  GuiApp& app = window();
  Actions& actions = facade();
  // Refilling is no selection by the user: the item-changed handler must not run.
  const QSignalBlocker blocker(app.channel_list);
  app.channel_list->clear();
  // With the list empty, the sync also empties the window's selection. The saved selection in the
  // settings is not touched and can be restored with the next log.
  if (!app.log_data) {
    actions.sync_selected_channels();
    actions.filter_channels();
    return;
  }
  const std::vector<std::string> channel_names = app.log_data->channel_names();
  const std::set<std::string> names(channel_names.begin(), channel_names.end());
  std::vector<std::string> initial = saved_selection(app.settings);
  // The saved selection comes first; when it is empty, the ticks the window held before the refill
  // are used.
  if (initial.empty()) initial = app.selected_channels;
  const std::set<std::string> selected(initial.begin(), initial.end());

  for (const std::string& name : channel_names)
    app.channel_list->addItem(checkable_item(name, selected.count(name)));
  actions._add_missing_app_calculated_channel_items(names, selected);
  for (const Json* definition : readable_definitions(app.settings)) {
    const std::string name = member_text(*definition, "name");
    // A definition whose name is in the log was added with the channels above; one without a name
    // cannot be listed.
    if (name.empty() || names.count(name)) continue;
    QListWidgetItem* item = checkable_item(name, selected.count(name));
    auto error = app.calculated_channel_errors.find(name);
    item->setToolTip(error != app.calculated_channel_errors.end()
                         ? qstr(error->second)
                         : QStringLiteral("Calculated Channel has an error"));
    // Disabled rows cannot be ticked by the user but keep the tick they were given.
    // sync_selected_channels counts them, so a channel that fails for now remains selected until
    // it works again.
    item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
    app.channel_list->addItem(item);
  }
  // These run once the list is complete: the selection is read from its ticks, and new items start
  // uncoloured and visible, so colours and the text filter must be applied again.
  actions.sync_selected_channels();
  actions.apply_channel_list_colors();
  actions.filter_channels();
  actions.refresh_sample_filter_status();
}

// Runs inside populate_channel_list and relies on its signal blocker. A channel without a specific
// reason gets the general text.
void ChannelActions::_add_missing_app_calculated_channel_items(const std::set<std::string>& names,
                                                               const std::set<std::string>& selected) {
  GuiApp& app = window();
  const std::map<std::string, std::string> reasons = facade()._missing_app_calculated_channel_reasons(names);
  for (const char* name : {AFR_CHANNEL_NAME, AFR_DELTA_CHANNEL_NAME}) {
    if (names.count(name)) continue;
    QListWidgetItem* item = checkable_item(name, selected.count(name));
    item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
    auto reason = reasons.find(name);
    item->setToolTip(reason != reasons.end() ? qstr(reason->second)
                                             : QStringLiteral("App-calculated Channel is not available"));
    app.channel_list->addItem(item);
  }
}

// Works out causes from the settings and the available names, checking the source channel before
// the voltages. It does not check whether AFR itself is present, so its caller looks up reasons
// just for names that are missing.
std::map<std::string, std::string> ChannelActions::_missing_app_calculated_channel_reasons(
    const std::set<std::string>& names) {
  GuiApp& app = window();
  std::map<std::string, std::string> reasons;
  const Json* stored = settings_value(app.settings, "wideband");
  const WidebandSettings wideband = WidebandSettings::from_mapping(stored ? *stored : Json());
  if (!names.count(wideband.source_channel)) {
    reasons[AFR_CHANNEL_NAME] =
        "Configured wideband Channel '" + wideband.source_channel + "' is not in the Log File.";
  } else if (std::fabs(wideband.voltage_high - wideband.voltage_low) <= 1e-12) {
    reasons[AFR_CHANNEL_NAME] = "Wideband voltage low and high cannot be the same.";
  }
  // AFR Delta is blocked by whatever blocks AFR, so that comes before the check for a target. The
  // user is thus told of the first thing to put right.
  if (reasons.count(AFR_CHANNEL_NAME)) {
    reasons[AFR_DELTA_CHANNEL_NAME] = "AFR Delta needs the AFR Channel.";
  } else if (!names.count(AFR_TARGET_CHANNEL_NAME)) {
    reasons[AFR_DELTA_CHANNEL_NAME] = "AFR Delta needs an AFR Target Map loaded for the current Map File.";
  }
  return reasons;
}

// Also called on its own when a time offset changes, so it must work on a list that is already
// coloured.
void ChannelActions::apply_channel_list_colors() {
  GuiApp& app = window();
  Actions& actions = facade();
  std::set<std::string> user_names;
  for (const Json* definition : readable_definitions(app.settings))
    user_names.insert(member_text(*definition, "name"));
  // Setting a colour changes the item, which would otherwise run the item-changed handler as if a
  // tick had changed.
  const QSignalBlocker blocker(app.channel_list);
  for (int row = 0; row < app.channel_list->count(); ++row) {
    QListWidgetItem* item = app.channel_list->item(row);
    const std::string name = str(item->text());
    // Clears the colour of the last pass, so a channel whose offset was removed returns to the
    // normal text colour.
    item->setForeground(QBrush());
    std::optional<std::string> color;
    auto offset = app.channel_time_offsets_s.find(name);
    // The first match wins: app-calculated, then user-calculated, then shifted. A calculated
    // channel with a time offset therefore keeps its calculated colour.
    if (APP_CALCULATED_CHANNEL_NAMES.count(name)) {
      color = actions._channel_list_color(APP_CALCULATED_CHANNEL_COLOR, APP_CALCULATED_CHANNEL_DARK_COLOR);
    } else if (user_names.count(name) || app.calculated_channel_names.count(name)) {
      color = actions._channel_list_color(USER_CALCULATED_CHANNEL_COLOR, USER_CALCULATED_CHANNEL_DARK_COLOR);
    } else if (offset != app.channel_time_offsets_s.end() && std::fabs(offset->second) > 1e-9) {
      color = actions._channel_list_color(OFFSET_CHANNEL_COLOR, OFFSET_CHANNEL_DARK_COLOR);
    }
    if (color) item->setForeground(QColor(qstr(*color)));
  }
}

std::string ChannelActions::_channel_list_color(const std::string& light_theme_color,
                                                const std::string& dark_theme_color) {
  const QListWidget* list = window().channel_list;
  const QColor background = list->palette().color(list->backgroundRole());
  // Lightness runs from 0 to 255 and is split at the middle. A background of 32 in all three
  // components has lightness 32 and gets the dark theme's colour.
  return background.lightness() < 128 ? dark_theme_color : light_theme_color;
}

// Matches any part of the name without regard to case. Empty filter text is contained in every
// name, so it shows all rows again. Hiding a row leaves its tick, and the row still counts as
// selected.
void ChannelActions::filter_channels() {
  GuiApp& app = window();
  const QString text = app.channel_filter->text().toLower();
  for (int row = 0; row < app.channel_list->count(); ++row) {
    QListWidgetItem* item = app.channel_list->item(row);
    const bool hide = !item->text().toLower().contains(text);
    // Only rows whose state changes, so a keystroke does not re-lay the whole list.
    if (item->isHidden() != hide) item->setHidden(hide);
  }
}

// Takes the ticks as the truth and replaces the window's selection with them in list order, hidden
// and disabled rows included. It neither saves nor redraws; callers do that where it is wanted.
void ChannelActions::sync_selected_channels() {
  GuiApp& app = window();
  std::vector<std::string> selected;
  for (int row = 0; row < app.channel_list->count(); ++row) {
    const QListWidgetItem* item = app.channel_list->item(row);
    if (item->checkState() == Qt::Checked) selected.push_back(str(item->text()));
  }
  app.selected_channels = std::move(selected);
}

// Writes the window's selection, not the ticks, so sync_selected_channels has to run first if the
// ticks have changed.
void ChannelActions::save_selected_channels() {
  GuiApp& app = window();
  Json names = Json::array();
  for (const std::string& name : app.selected_channels) names.push_back(name);
  app.settings["selected_channels"] = std::move(names);
  facade()._remember_settings();
}

// The order matters: the save, the plot and the values all use the selection that the sync has
// just read from the ticks.
void ChannelActions::channel_selection_changed() {
  Actions& actions = facade();
  actions.sync_selected_channels();
  actions.save_selected_channels();
  actions.refresh_plot();
  actions.refresh_values();
}

// Makes the ticks match the given names exactly: rows not named are unticked, and names without a
// row have no effect. Signals are held back so that the change is one sync and not one per row;
// saving and redrawing are left to the caller.
void ChannelActions::set_checked_channels(const std::set<std::string>& channels) {
  GuiApp& app = window();
  {
    const QSignalBlocker blocker(app.channel_list);
    for (int row = 0; row < app.channel_list->count(); ++row) {
      QListWidgetItem* item = app.channel_list->item(row);
      const Qt::CheckState state = channels.count(str(item->text())) ? Qt::Checked : Qt::Unchecked;
      if (item->checkState() != state) item->setCheckState(state);
    }
  }
  facade().sync_selected_channels();
}

// Names the log does not have are passed over by set_checked_channels, so one fixed set serves
// different logs. With save off, the stored selection stays as it was.
void ChannelActions::select_common_channels(bool save) {
  static const std::set<std::string> common = {"RPM", "TPS 10Bit", "O2",
                                               "AFV", "EGO Corr.", FuelCorrection::channel_name,
                                               "CLT", "speed mph", SPEED_KMH_CHANNEL_NAME};
  Actions& actions = facade();
  actions.set_checked_channels(common);
  if (save) actions.save_selected_channels();
}

void ChannelActions::select_no_channels() {
  GuiApp& app = window();
  Actions& actions = facade();
  {
    // One save and one redraw for the whole change, not one per row.
    const QSignalBlocker blocker(app.channel_list);
    for (int row = 0; row < app.channel_list->count(); ++row) {
      QListWidgetItem* item = app.channel_list->item(row);
      if (item->checkState() != Qt::Unchecked) item->setCheckState(Qt::Unchecked);
    }
  }
  // The signals were blocked, so the steps of channel_selection_changed have to be done here by
  // hand.
  actions.sync_selected_channels();
  actions.save_selected_channels();
  actions.refresh_plot();
  actions.refresh_values();
}

// Ticks the saved names that have a row. With RPM and Boost saved and just RPM in the list, RPM
// alone is ticked.
void ChannelActions::restore_or_select_common_channels() {
  GuiApp& app = window();
  Actions& actions = facade();
  std::set<std::string> available;
  for (int row = 0; row < app.channel_list->count(); ++row)
    available.insert(str(app.channel_list->item(row)->text()));
  std::set<std::string> restored;
  for (const std::string& name : saved_selection(app.settings))
    if (available.count(name)) restored.insert(name);
  if (!restored.empty()) {
    actions.set_checked_channels(restored);
  } else {
    // Used when none of the saved names is present. It does not save, so opening a log of another
    // kind does not overwrite the user's selection with the common one.
    actions.select_common_channels(false);
  }
}

// Refills the value table's selector without signals; without a log it is left empty.
void ChannelActions::populate_calculation_channels() {
  GuiApp& app = window();
  QComboBox* combo = app.calculation_channel_combo;
  const QSignalBlocker blocker(combo);
  combo->clear();
  if (!app.log_data) return;
  combo->addItems(channel_items(app));
  // The first of these names found in the log is chosen. If none is there, the combo stays on the
  // first channel.
  for (const char* preferred : {FuelCorrection::channel_name, "EGO Corr.", "Gego", "O2"}) {
    const int index = combo->findText(QString::fromUtf8(preferred));
    if (index >= 0) {
      combo->setCurrentIndex(index);
      break;
    }
  }
}

void ChannelActions::populate_scatter_channels() {
  GuiApp& app = window();
  QComboBox* const combos[] = {app.scatter3d_x_channel_combo,
                               app.scatter3d_y_channel_combo,
                               app.scatter3d_z_channel_combo,
                               app.scatter3d_color_channel_combo,
                               app.scatter_histogram_x_channel_combo,
                               app.scatter_histogram_y_channel_combo,
                               app.scatter_histogram_value_channel_combo,
                               app.scatter_histogram_method_combo};
  // The blockers live until the method returns, so no change handler runs during filling or
  // restoring. Such a handler would save a half-filled choice over the stored one.
  std::vector<std::unique_ptr<QSignalBlocker>> blockers;
  for (QComboBox* combo : combos) {
    blockers.push_back(std::make_unique<QSignalBlocker>(combo));
    // The method combo gets no entries here, so clearing it would leave it empty; it is blocked
    // just because its choice is restored below.
    if (combo != app.scatter_histogram_method_combo) combo->clear();
  }
  blockers.push_back(std::make_unique<QSignalBlocker>(app.scatter_histogram_x_bins_spinbox));
  blockers.push_back(std::make_unique<QSignalBlocker>(app.scatter_histogram_y_bins_spinbox));
  // Without a log the channel combos stay empty, and the method and bin counts keep their present
  // values.
  if (!app.log_data) return;

  const QStringList items = channel_items(app);
  app.scatter3d_x_channel_combo->addItems(items);
  app.scatter3d_y_channel_combo->addItems(items);
  app.scatter3d_z_channel_combo->addItems(items);
  // The entries that are not channels go first, so they stand at the top and remain available
  // whatever the log contains.
  app.scatter3d_color_channel_combo->addItems({QStringLiteral("Density"), QStringLiteral("None")});
  app.scatter3d_color_channel_combo->addItems(items);
  app.scatter_histogram_x_channel_combo->addItems(items);
  app.scatter_histogram_y_channel_combo->addItems(items);
  app.scatter_histogram_value_channel_combo->addItem(QStringLiteral("Hit count"));
  app.scatter_histogram_value_channel_combo->addItems(items);

  // This reference leads into the settings. It stays valid through the calls below because the
  // blocked handlers cannot replace the stored object.
  const Json& scatter3d = mapping_or_empty(app.settings, "scatter3d_channels");
  _set_combo_to_saved_or_default(app.scatter3d_x_channel_combo, member_or_null(scatter3d, "x"), {"RPM"});
  _set_combo_to_saved_or_default(app.scatter3d_y_channel_combo, member_or_null(scatter3d, "y"), {"Load"});
  _set_combo_to_saved_or_default(app.scatter3d_z_channel_combo, member_or_null(scatter3d, "z"),
                                 {"TPS 10Bit", "TPS", "O2"});
  _set_combo_to_saved_or_default(app.scatter3d_color_channel_combo, member_or_null(scatter3d, "color"),
                                 {"Density"});
  const Json& histogram = mapping_or_empty(app.settings, "scatter_histogram");
  _set_combo_to_saved_or_default(app.scatter_histogram_x_channel_combo, member_or_null(histogram, "x"),
                                 {"RPM"});
  _set_combo_to_saved_or_default(app.scatter_histogram_y_channel_combo, member_or_null(histogram, "y"),
                                 {"Load"});
  _set_combo_to_saved_or_default(app.scatter_histogram_value_channel_combo,
                                 member_or_null(histogram, "value"), {"Hit count"});
  _set_combo_to_saved_or_default(app.scatter_histogram_method_combo, member_or_null(histogram, "method"),
                                 {"Count"});
  app.scatter_histogram_x_bins_spinbox->setValue(stored_bin_count(histogram, "x_bins"));
  app.scatter_histogram_y_bins_spinbox->setValue(stored_bin_count(histogram, "y_bins"));
}

// Tries the saved text, then the defaults in order, then the first entry. If Boost is saved but
// absent, and the defaults are TPS 10Bit, TPS and O2, a log with TPS and O2 gives TPS. An empty
// combo is left alone.
void ChannelActions::_set_combo_to_saved_or_default(QComboBox* combo, const Json& saved,
                                                    const std::vector<std::string>& defaults) {
  std::vector<std::string> candidates;
  if (json_truth(saved))
    candidates.push_back(saved.is_string() ? saved.get<std::string>() : json_text_form(saved));
  candidates.insert(candidates.end(), defaults.begin(), defaults.end());
  for (const std::string& candidate : candidates) {
    // Case must match, so two channels that differ just in case are not mixed up.
    const int index = combo->findText(qstr(candidate), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) {
      combo->setCurrentIndex(index);
      return;
    }
  }
  if (combo->count() > 0) combo->setCurrentIndex(0);
}

// Replaces the stored choice as a whole under the keys populate_scatter_channels reads, then saves
// it and redraws that tab.
void ChannelActions::scatter3d_channels_changed() {
  GuiApp& app = window();
  Json choice = Json::object();
  choice["x"] = str(app.scatter3d_x_channel_combo->currentText());
  choice["y"] = str(app.scatter3d_y_channel_combo->currentText());
  choice["z"] = str(app.scatter3d_z_channel_combo->currentText());
  choice["color"] = str(app.scatter3d_color_channel_combo->currentText());
  app.settings["scatter3d_channels"] = std::move(choice);
  facade()._remember_settings();
  facade().refresh_scatter3d_plot();
}

// The histogram's counterpart: channels and method are kept as the shown text, and the bin counts
// as whole numbers, which stored_bin_count reads back.
void ChannelActions::scatter_histogram_channels_changed() {
  GuiApp& app = window();
  Json choice = Json::object();
  choice["x"] = str(app.scatter_histogram_x_channel_combo->currentText());
  choice["y"] = str(app.scatter_histogram_y_channel_combo->currentText());
  choice["value"] = str(app.scatter_histogram_value_channel_combo->currentText());
  choice["method"] = str(app.scatter_histogram_method_combo->currentText());
  choice["x_bins"] = app.scatter_histogram_x_bins_spinbox->value();
  choice["y_bins"] = app.scatter_histogram_y_bins_spinbox->value();
  app.settings["scatter_histogram"] = std::move(choice);
  facade()._remember_settings();
  facade().refresh_scatter_histogram_plot();
}

}  // namespace tracemill
