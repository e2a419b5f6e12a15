// The channel actions' dialogs: wideband AFR, fuel correction, calculated
// channels, channel time offsets and plot filters.
#include "app/action_modules/channels.h"

#include "app/action_modules/channels_support.h"
#include "app/actions.h"
#include "app/errors.h"
#include "app/fuel_correction.h"
#include "app/gui/canvas3d.h"
#include "app/gui/dialogs.h"
#include "app/gui/guard.h"
#include "app/gui/gui_main.h"
#include "app/wideband.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tracemill {

using namespace channel_support;

namespace {

// The buttons and their wiring belong to the dialog, so they go when it does. Ok and Cancel end
// the dialog through accept and reject, which is what the callers test after exec_dialog. A button
// added later with the Help role triggers neither signal, so it leaves the dialog open.
QDialogButtonBox* ok_cancel_buttons(QDialog& dialog) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  return buttons;
}

// Names come in the order the log holds them; without a log the list is empty and the dialogs
// still open.
QStringList log_channel_items(const GuiApp& app) {
  QStringList items;
  if (!app.log_data) return items;
  for (const auto& entry : app.log_data->channels) items << qstr(entry.first);
  return items;
}

// Range, decimals, suffix and value, in this order, as the dialogs want them.
QDoubleSpinBox* number_box(QWidget* parent, double minimum, double maximum, int decimals, double value,
                           const QString& suffix = {}) {
  auto* box = new QDoubleSpinBox(parent);
  // Range and decimals must be in place before the value. A new QDoubleSpinBox runs from 0 to
  // 99.99 with two decimals, so setting 1000 first would leave 99.99. A stored value beyond the
  // given range is clamped as well: a delay of 45 s in a 0 to 30 box shows 30, and OK then saves
  // 30.
  box->setRange(minimum, maximum);
  box->setDecimals(decimals);
  if (!suffix.isEmpty()) box->setSuffix(suffix);
  box->setValue(value);
  return box;
}

// Returns a copy, so a caller can walk the old selection while it builds the one that will replace
// it in the settings.
Json selection_list(const Json& settings) {
  const Json* stored = settings_value(settings, "selected_channels");
  return stored != nullptr && stored->is_array() ? *stored : Json::array();
}

}  // namespace

// Fills the fields from the stored wideband settings and, on OK, writes a complete new mapping
// back. The channels are recomputed afterwards because AFR and its delta depend on these values.
void ChannelActions::wideband_dialog() {
  GuiApp& app = window();
  const Json* stored = settings_value(app.settings, "wideband");
  // With nothing stored, from_mapping gets a null value and decides what the fields start with.
  const WidebandSettings current = WidebandSettings::from_mapping(stored ? *stored : Json());

  QDialog dialog(&app);
  dialog.setWindowTitle(QStringLiteral("Wideband AFR"));
  auto* layout = new QFormLayout(&dialog);
  auto* source = new QComboBox(&dialog);
  // Editable, so a configured channel that the current log lacks can still be shown, kept or typed
  // in. A fixed list would drop such a name as soon as another log is open.
  source->setEditable(true);
  source->addItems(log_channel_items(app));
  source->setCurrentText(qstr(current.source_channel));
  auto* voltage_low = number_box(&dialog, -1000.0, 1000.0, 3, current.voltage_low, QStringLiteral(" V"));
  auto* afr_low = number_box(&dialog, 0.0, 100.0, 2, current.afr_low);
  auto* voltage_high = number_box(&dialog, -1000.0, 1000.0, 3, current.voltage_high, QStringLiteral(" V"));
  auto* afr_high = number_box(&dialog, 0.0, 100.0, 2, current.afr_high);
  auto* delay = number_box(&dialog, 0.0, 30.0, 2, current.sensor_delay_s, QStringLiteral(" s"));
  layout->addRow(QStringLiteral("wideband Channel"), source);
  layout->addRow(QStringLiteral("voltage low"), voltage_low);
  layout->addRow(QStringLiteral("AFR at low voltage"), afr_low);
  layout->addRow(QStringLiteral("voltage high"), voltage_high);
  layout->addRow(QStringLiteral("AFR at high voltage"), afr_high);
  layout->addRow(QStringLiteral("AFR delta sensor delay"), delay);
  layout->addRow(ok_cancel_buttons(dialog));
  // Cancel leaves before any setting is touched. The widgets are children of the dialog on the
  // stack, so their values can still be read below although the dialog has closed.
  if (dialogs().exec_dialog(dialog) != QDialog::Accepted) return;

  WidebandSettings updated;
  // The name may have been typed by hand; spaces around it would stop it from matching a log
  // channel.
  updated.source_channel = trimmed(str(source->currentText()));
  updated.voltage_low = voltage_low->value();
  updated.afr_low = afr_low->value();
  updated.voltage_high = voltage_high->value();
  updated.afr_high = afr_high->value();
  updated.sensor_delay_s = delay->value();
  // The settings must hold the new values before they are saved and before the channels are
  // recomputed from them.
  app.settings["wideband"] = updated.to_mapping();
  facade()._remember_settings();
  facade().reload_calculated_channels();
}

// Asks for a shift and leaves storing, recolouring and redrawing to set_channel_time_offset.
// Typing 0 there removes the offset, while Cancel yields no value and changes nothing.
void ChannelActions::prompt_channel_time_offset(const std::string& channel) {
  GuiApp& app = window();
  auto stored = app.channel_time_offsets_s.find(channel);
  const double current = stored == app.channel_time_offsets_s.end() ? 0.0 : stored->second;
  const QString label =
      "Offset " + qstr(channel) + " in the Curve view by seconds\n(positive displays later samples earlier):";
  // An existing offset is offered for editing; a channel without one starts at the suggestion of
  // 0.6 s. The range is 30 s either way, with two decimals.
  const std::optional<double> value =
      dialogs().get_double(&app, QStringLiteral("Channel time offset"), label,
                           std::fabs(current) > 1e-9 ? current : 0.6, -30.0, 30.0, 2);
  if (value) facade().set_channel_time_offset(channel, *value);
}

void ChannelActions::set_channel_time_offset(const std::string& channel, double seconds) {
  GuiApp& app = window();
  // The prompt cannot give one; an offset that is no number would be stored
  // but neither coloured nor clearable from the menu, and would blank the curve.
  if (!std::isfinite(seconds)) throw InvalidValueError("A Channel time offset must be a number of seconds.");
  // An offset within 1e-9 of zero removes the entry instead of storing it, so a channel set back
  // to 0 is the same as one that had no offset. apply_channel_list_colors uses the same threshold
  // to decide whether a row is marked as shifted.
  if (std::fabs(seconds) <= 1e-9) {
    app.channel_time_offsets_s.erase(channel);
  } else {
    app.channel_time_offsets_s[channel] = seconds;
  }
  // The list colour and the curve both depend on the offset map, so both are updated after it has
  // changed. The offset is kept on the window and is not written to the settings here.
  Actions& actions = facade();
  actions.apply_channel_list_colors();
  actions.refresh_plot();
}

// An empty name is what tells the shared dialog that it is adding a channel and not editing one.
void ChannelActions::add_calculated_channel_dialog() { facade().calculated_channel_dialog({}, {}); }

// Finds the definition by folded name and opens the dialog with the spelling that is stored, not
// the one passed in. If the settings hold no list or no entry matches, nothing opens.
void ChannelActions::edit_calculated_channel_dialog(const std::string& name) {
  GuiApp& app = window();
  const Json* stored = settings_value(app.settings, "calculated_channels");
  if (stored == nullptr || !stored->is_array()) return;
  const std::string wanted = folded(name);
  for (const Json& definition : *stored) {
    // A hand-edited list may contain entries that are not mappings; they have no name to compare.
    if (!definition.is_object()) continue;
    if (folded(member_text(definition, "name")) != wanted) continue;
    facade().calculated_channel_dialog(member_text(definition, "name"),
                                       member_text(definition, "expression"));
    // Leaving at the first match is required, not just quicker: OK in the dialog replaces the very
    // array this loop walks, so going on would read freed entries.
    return;
  }
}

// Shared by adding and editing. On OK it rebuilds two settings together, the definitions and the
// saved selection, so that a renamed channel stays ticked under its new name.
void ChannelActions::calculated_channel_dialog(const std::string& current_name,
                                               const std::string& current_expression) {
  GuiApp& app = window();
  QDialog dialog(&app);
  dialog.setWindowTitle(current_name.empty() ? QStringLiteral("Add Calculated Channel")
                                             : QStringLiteral("Edit Calculated Channel"));
  dialog.setMinimumWidth(520);
  auto* layout = new QVBoxLayout(&dialog);
  auto* name_field = new QLineEdit(qstr(current_name), &dialog);
  name_field->setPlaceholderText(QStringLiteral("Example: TPS Percent"));
  auto* expression_field = new QLineEdit(qstr(current_expression), &dialog);
  expression_field->setPlaceholderText(
      QStringLiteral("Example: rpm * 2 or channel(\"TPS 10Bit\") / 1023 * 100"));
  layout->addWidget(new QLabel(QStringLiteral("Name"), &dialog));
  layout->addWidget(name_field);
  layout->addWidget(new QLabel(QStringLiteral("Expression"), &dialog));
  layout->addWidget(expression_field);
  layout->addWidget(ok_cancel_buttons(dialog));
  if (dialogs().exec_dialog(dialog) != QDialog::Accepted) return;

  const std::string name = trimmed(str(name_field->text()));
  const std::string expression = trimmed(str(expression_field->text()));
  // A blank name or expression counts as no change, and the dialog ends without a message.
  if (name.empty() || expression.empty()) return;

  // A hand-edited list that is not one stays as it is: the error says why.
  const Json stored = calculated_channel_definitions(app.settings);
  // Definitions are compared by folded name, so spellings that fold to the same key are one
  // channel. Both keys are taken before the settings change.
  const std::string new_key = folded(name);
  const std::string old_key = folded(current_name);
  Json definitions = Json::array();
  // Drops the entry being edited and any entry that already uses the new name, then appends the
  // new definition. Renaming A to B where B exists therefore leaves a single B, placed last in the
  // list.
  for (const Json& definition : stored) {
    const std::string key = folded(member_text(definition, "name"));
    if (key != new_key && key != old_key) definitions.push_back(definition);
  }
  Json added = Json::object();
  added["name"] = name;
  added["expression"] = expression;
  definitions.push_back(std::move(added));

  // A renamed channel keeps its place in the selection: RPM, Old, O2 becomes RPM, New, O2. Entries
  // that are not texts are carried over as they are.
  Json selection = Json::array();
  bool listed = false;
  for (const Json& entry : selection_list(app.settings)) {
    if (entry.is_string() && folded(entry.get_ref<const std::string&>()) == old_key) {
      selection.push_back(name);
    } else {
      selection.push_back(entry);
    }
  }
  for (const Json& entry : selection)
    listed = listed || (entry.is_string() && entry.get<std::string>() == name);
  // A channel just added, or edited while unticked, is selected here so that it shows up after the
  // reload.
  if (!listed) selection.push_back(name);

  // Both lists are complete before either is stored, because each was built from the old settings.
  // Saving comes next, and the reload then computes the channels from the new definitions.
  app.settings["calculated_channels"] = std::move(definitions);
  app.settings["selected_channels"] = std::move(selection);
  facade()._remember_settings();
  facade().reload_calculated_channels();
}

// Removes the definition and the matching selection entry together; otherwise the saved selection
// would go on naming a channel that no longer exists. A name that matches nothing filters out
// nothing, but the save and the reload still run.
void ChannelActions::delete_calculated_channel(const std::string& name) {
  GuiApp& app = window();
  // Read before anything is written, so a failure here leaves both the definitions and the
  // selection untouched.
  const Json stored = calculated_channel_definitions(app.settings);
  const std::string key = folded(name);
  Json definitions = Json::array();
  for (const Json& definition : stored)
    if (folded(member_text(definition, "name")) != key) definitions.push_back(definition);
  Json selection = Json::array();
  for (const Json& entry : selection_list(app.settings))
    if (!(entry.is_string() && folded(entry.get_ref<const std::string&>()) == key))
      selection.push_back(entry);
  app.settings["calculated_channels"] = std::move(definitions);
  app.settings["selected_channels"] = std::move(selection);
  facade()._remember_settings();
  facade().reload_calculated_channels();
}

// The box is made without a parent; the caller has to put it in a layout or give it an owner.
// edit_fuel_correction_dialog does so with addRow, which makes it a child of the dialog.
QDoubleSpinBox* ChannelActions::_fuel_correction_spinbox(double value, double minimum, double maximum,
                                                         int decimals) {
  auto* box = new QDoubleSpinBox;
  box->setRange(minimum, maximum);
  box->setDecimals(decimals);
  box->setValue(value);
  return box;
}

// Reads the comma-separated name=value text that edit_fuel_correction_dialog writes into its
// field. "Accel Corr.=0, WUE=100" gives Accel Corr. 0 and WUE 100. A part that cannot be read is
// passed over without losing the others.
NeutralEnrichmentValues ChannelActions::_parse_fuel_correction_neutral_values(const std::string& text) {
  NeutralEnrichmentValues values;
  std::string_view rest = text;
  while (true) {
    // For the last part there is no comma, and npos as the length makes substr take all that is
    // left.
    const std::size_t comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    const std::size_t equals = part.find('=');
    // Splits at the first equals sign. A part without one, such as the empty part after a trailing
    // comma, sets nothing.
    if (equals != std::string_view::npos) {
      const std::string name = trimmed(part.substr(0, equals));
      const std::optional<double> value = parse_number_form(strip_unicode_space(part.substr(equals + 1)));
      // Zero is a valid neutral value, so the test is whether a number was read, not whether it is
      // nonzero.
      if (!name.empty() && value) values.set(name, *value);
    }
    if (comma == std::string_view::npos) break;
    // Skips the comma too, so each pass shortens the text and the loop must end.
    rest.remove_prefix(comma + 1);
  }
  return values;
}

// Works like the wideband dialog with more fields: load the stored settings, edit them, then store
// a full mapping, save it and recompute. Channel choices come from the open log.
void ChannelActions::edit_fuel_correction_dialog() {
  GuiApp& app = window();
  const Json* stored = settings_value(app.settings, "fuel_correction");
  const FuelCorrectionSettings current = FuelCorrectionSettings::from_mapping(stored ? *stored : Json());

  QDialog dialog(&app);
  dialog.setWindowTitle(QStringLiteral("Edit fuel correction"));
  dialog.setMinimumWidth(520);
  auto* layout = new QFormLayout(&dialog);

  auto* source_combo = new QComboBox(&dialog);
  QStringList sources;
  if (app.log_data) {
    for (const auto& entry : app.log_data->channels) {
      // The correction's own two outputs are not offered as its source, since it would then be
      // computed from its own result.
      if (entry.first == FuelCorrection::channel_name ||
          entry.first == FuelCorrection::confidence_channel_name)
        continue;
      sources << qstr(entry.first);
    }
  }
  // With no log, or none but the output channels, the stored source stays as the single choice, so
  // OK does not replace it with an empty name.
  if (sources.isEmpty()) sources << qstr(current.source_channel);
  source_combo->addItems(sources);
  // If the stored source is not among the choices, the combo stays on its first entry.
  if (const int index = source_combo->findText(qstr(current.source_channel)); index >= 0)
    source_combo->setCurrentIndex(index);

  auto* neutral_spinbox = number_box(&dialog, -1000000.0, 1000000.0, 3, current.neutral_enrichment_value);
  auto* epsilon_spinbox = number_box(&dialog, 0.0, 1000000.0, 3, current.correction_epsilon);
  QStringList neutral_parts;
  // Written as name=value parts joined by commas, the form _parse_fuel_correction_neutral_values
  // reads back on OK.
  for (const auto& [name, value] : current.neutral_enrichment_values.entries)
    neutral_parts << qstr(name) + "=" + qstr(format_general(value));
  auto* neutral_overrides_field = new QLineEdit(neutral_parts.join(QStringLiteral(", ")), &dialog);
  neutral_overrides_field->setPlaceholderText(QStringLiteral("Example: Accel Corr.=0, WUE=100"));
  auto* o2_lean_spinbox = _fuel_correction_spinbox(current.o2_lean_voltage, 0.0, 1.5);
  auto* o2_rich_spinbox = _fuel_correction_spinbox(current.o2_rich_voltage, 0.0, 1.5);
  auto* expected_step_spinbox = _fuel_correction_spinbox(current.expected_ego_step_factor, 0.0, 0.25, 4);
  auto* min_temp_spinbox = _fuel_correction_spinbox(current.min_engine_temp_c, -40.0, 250.0);
  auto* max_tps_rate_spinbox = _fuel_correction_spinbox(current.max_tps_rate_percent_per_s, 0.0, 1000.0);
  auto* max_rpm_rate_spinbox = _fuel_correction_spinbox(current.max_rpm_rate_per_s, 0.0, 100000.0);
  auto* controller_bias_spinbox = _fuel_correction_spinbox(current.controller_bias, 0.0, 0.25, 4);
  auto* crossed_bias_spinbox = _fuel_correction_spinbox(current.crossed_bias, 0.0, 0.25, 4);
  auto* idle_delay_spinbox = _fuel_correction_spinbox(current.idle_delay_s, 0.0, 5.0);
  auto* cruise_delay_spinbox = _fuel_correction_spinbox(current.cruise_delay_s, 0.0, 5.0);
  auto* high_rpm_delay_spinbox = _fuel_correction_spinbox(current.high_rpm_delay_s, 0.0, 5.0);
  auto* require_closed_loop_checkbox = new QCheckBox(&dialog);
  require_closed_loop_checkbox->setChecked(current.require_closed_loop);
  auto* excluded_list = new QListWidget(&dialog);
  if (app.log_data) {
    for (const auto& entry : app.log_data->channels) {
      const std::string& name = entry.first;
      // The length test must come first: sizes are unsigned, so for "O2" the subtraction 2 - 6
      // would wrap and compare would throw. For "EGO Corr.", nine characters long, the comparison
      // starts at 3 and finds " Corr.".
      const bool candidate = (name.size() >= 6 && name.compare(name.size() - 6, 6, " Corr.") == 0) ||
                             name == "WUE" || name == "Accel Corr.";
      if (!candidate) continue;
      auto* item = new QListWidgetItem(qstr(name));
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      const auto& excluded = current.excluded_correction_channels;
      // Ticks follow the stored exclusions by exact name.
      item->setCheckState(
          std::find(excluded.begin(), excluded.end(), name) != excluded.end() ? Qt::Checked : Qt::Unchecked);
      excluded_list->addItem(item);
    }
  }

  auto* buttons = ok_cancel_buttons(dialog);
  QPushButton* help = buttons->addButton(QDialogButtonBox::Help);
  // Help opens while this dialog is still running. Capturing the window by reference works because
  // the connection ends with the dialog, which is local to this call.
  QObject::connect(help, &QPushButton::clicked, &dialog, [&app](bool) {
    guarded(&app, QStringLiteral("Fuel corrections"), [&] { app._show_fuel_corrections_help(); });
  });

  layout->addRow(QStringLiteral("source Channel"), source_combo);
  layout->addRow(QStringLiteral("neutral enrichment value"), neutral_spinbox);
  layout->addRow(QStringLiteral("active tolerance"), epsilon_spinbox);
  layout->addRow(QStringLiteral("neutral values"), neutral_overrides_field);
  layout->addRow(QStringLiteral("O2 lean voltage"), o2_lean_spinbox);
  layout->addRow(QStringLiteral("O2 rich voltage"), o2_rich_spinbox);
  layout->addRow(QStringLiteral("expected EGO step"), expected_step_spinbox);
  layout->addRow(QStringLiteral("min engine temp C"), min_temp_spinbox);
  layout->addRow(QStringLiteral("max TPS rate %/s"), max_tps_rate_spinbox);
  layout->addRow(QStringLiteral("max RPM rate /s"), max_rpm_rate_spinbox);
  layout->addRow(QStringLiteral("definite-state bias"), controller_bias_spinbox);
  layout->addRow(QStringLiteral("crossed-state bias"), crossed_bias_spinbox);
  layout->addRow(QStringLiteral("idle delay s"), idle_delay_spinbox);
  layout->addRow(QStringLiteral("cruise delay s"), cruise_delay_spinbox);
  layout->addRow(QStringLiteral("high-RPM delay s"), high_rpm_delay_spinbox);
  layout->addRow(QStringLiteral("require closed loop"), require_closed_loop_checkbox);
  layout->addRow(QStringLiteral("exclude when active"), excluded_list);
  layout->addRow(buttons);
  if (dialogs().exec_dialog(dialog) != QDialog::Accepted) return;

  FuelCorrectionSettings updated;
  // The ticked rows are appended below, so whatever a default-made settings object lists as
  // excluded must go first; otherwise an unticked channel could remain excluded.
  updated.excluded_correction_channels.clear();
  for (int row = 0; row < excluded_list->count(); ++row) {
    const QListWidgetItem* item = excluded_list->item(row);
    if (item->checkState() == Qt::Checked) updated.excluded_correction_channels.push_back(str(item->text()));
  }
  updated.neutral_enrichment_values =
      _parse_fuel_correction_neutral_values(str(neutral_overrides_field->text()));
  // The combo is not editable, so this text is one of the offered names and needs no trimming.
  updated.source_channel = str(source_combo->currentText());
  updated.neutral_enrichment_value = neutral_spinbox->value();
  updated.correction_epsilon = epsilon_spinbox->value();
  updated.o2_lean_voltage = o2_lean_spinbox->value();
  updated.o2_rich_voltage = o2_rich_spinbox->value();
  updated.expected_ego_step_factor = expected_step_spinbox->value();
  updated.min_engine_temp_c = min_temp_spinbox->value();
  updated.max_tps_rate_percent_per_s = max_tps_rate_spinbox->value();
  updated.max_rpm_rate_per_s = max_rpm_rate_spinbox->value();
  updated.controller_bias = controller_bias_spinbox->value();
  updated.crossed_bias = crossed_bias_spinbox->value();
  updated.idle_delay_s = idle_delay_spinbox->value();
  updated.cruise_delay_s = cruise_delay_spinbox->value();
  updated.high_rpm_delay_s = high_rpm_delay_spinbox->value();
  updated.require_closed_loop = require_closed_loop_checkbox->isChecked();
  // Stored first, then saved, then used for the recomputation, which reads the settings and not
  // this local object.
  app.settings["fuel_correction"] = updated.to_mapping();
  facade()._remember_settings();
  facade().reload_calculated_channels();
}

// Each filter is one table row of live widgets: a checkbox item, a channel combo and two text
// fields. The settings are read once to fill the rows and written once from them on OK, so adding
// or deleting rows has no effect until then.
void ChannelActions::sample_filters_dialog() {
  GuiApp& app = window();
  QDialog dialog(&app);
  dialog.setWindowTitle(QStringLiteral("Plot filters"));
  dialog.resize(560, 360);
  auto* layout = new QVBoxLayout(&dialog);
  auto* table = new QTableWidget(0, 4, &dialog);
  table->setHorizontalHeaderLabels(
      {QStringLiteral("Enabled"), QStringLiteral("Channel"), QStringLiteral("Min"), QStringLiteral("Max")});
  table->horizontalHeader()->setStretchLastSection(true);
  // A click on a row's cell or header selects the row; "Delete selected" takes only such rows.
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  layout->addWidget(table, 1);

  // Calculated channels can be filtered too. Names the log already holds are not added twice.
  QStringList available = log_channel_items(app);
  for (const std::string& name : app.calculated_channel_names)
    if (!available.contains(qstr(name))) available << qstr(name);

  // An absent or null bound becomes empty text, which lets the "no min" or "no max" placeholder
  // show.
  auto bound_text = [](const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return QString();
    return qstr(member_text(record, key));
  };
  // Adds one row, from a stored record or, given nullptr, with defaults. The shared empty object
  // lets both cases go through the same lookups.
  auto add_row = [&](const Json* record) {
    static const Json empty = Json::object();
    const Json& filter = record != nullptr && record->is_object() ? *record : empty;
    const int row = table->rowCount();
    table->insertRow(row);
    auto* enabled = new QTableWidgetItem;
    enabled->setFlags(enabled->flags() | Qt::ItemIsUserCheckable);
    auto stored_enabled = filter.find("enabled");
    // A record that does not say whether it is enabled counts as enabled, and so does a new row.
    enabled->setCheckState(stored_enabled == filter.end() || json_truth(*stored_enabled) ? Qt::Checked
                                                                                         : Qt::Unchecked);
    table->setItem(row, 0, enabled);
    auto* channel = new QComboBox;
    channel->addItems(available);
    const QString saved = qstr(member_text(filter, "channel"));
    // A filter on a channel this log lacks gets that name added to its own combo. Without this the
    // combo would stay on another channel, and OK would quietly move the filter to it.
    if (!saved.isEmpty() && channel->findText(saved) < 0) channel->addItem(saved);
    if (!saved.isEmpty()) channel->setCurrentText(saved);
    // The table takes ownership of the cell widgets, so removing a row also frees its combo and
    // text fields.
    table->setCellWidget(row, 1, channel);
    auto* minimum = new QLineEdit(bound_text(filter, "min"));
    minimum->setPlaceholderText(QStringLiteral("no min"));
    table->setCellWidget(row, 2, minimum);
    auto* maximum = new QLineEdit(bound_text(filter, "max"));
    maximum->setPlaceholderText(QStringLiteral("no max"));
    table->setCellWidget(row, 3, maximum);
  };
  // Entries that are not mappings get no row, and as OK writes just the rows, they are not carried
  // over.
  if (const Json* stored = settings_value(app.settings, "sample_filters"); stored && stored->is_array()) {
    for (const Json& entry : *stored)
      if (entry.is_object()) add_row(&entry);
  }

  auto* row_buttons = new QWidget(&dialog);
  auto* row_buttons_layout = new QHBoxLayout(row_buttons);
  row_buttons_layout->setContentsMargins(0, 0, 0, 0);
  auto* add = new QPushButton(QStringLiteral("Add"), row_buttons);
  auto* remove = new QPushButton(QStringLiteral("Delete selected"), row_buttons);
  auto* clear = new QPushButton(QStringLiteral("Clear"), row_buttons);
  row_buttons_layout->addWidget(add);
  row_buttons_layout->addWidget(remove);
  row_buttons_layout->addWidget(clear);
  row_buttons_layout->addStretch(1);
  layout->addWidget(row_buttons);
  layout->addWidget(ok_cancel_buttons(dialog));
  // The slot holds add_row and its captures by reference. They are locals of this method, which
  // stays in exec_dialog for as long as the button can be clicked.
  QObject::connect(add, &QPushButton::clicked, &dialog,
                   guard_slot(&app, QStringLiteral("Plot filters"), [&](bool) { add_row(nullptr); }));
  // The current row alone is no choice: focus makes the first row current.
  auto selected_rows = [table] {
    // A selected row reports one index for each of its cells; the set folds them into one row
    // number and keeps the numbers in ascending order.
    std::set<int> rows;
    for (const QModelIndex& index : table->selectionModel()->selectedIndexes()) rows.insert(index.row());
    return rows;
  };
  auto enable_remove = [remove, selected_rows] { remove->setEnabled(!selected_rows().empty()); };
  // Sets the starting state, since no selection signal has arrived yet.
  enable_remove();
  QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, remove,
                   guard_slot(&app, QStringLiteral("Plot filters"),
                              [enable_remove](const QItemSelection&, const QItemSelection&) { enable_remove(); }));
  QObject::connect(remove, &QPushButton::clicked, &dialog,
                   guard_slot(&app, QStringLiteral("Plot filters"), [table, selected_rows, enable_remove](bool) {
                     const std::set<int> rows = selected_rows();
                     // Removed from the bottom up so the remaining numbers stay right. With rows 1
                     // and 3 selected, removing 1 first would turn row 3 into row 2, and the wrong
                     // row would go.
                     for (auto row = rows.rbegin(); row != rows.rend(); ++row) table->removeRow(*row);
                     enable_remove();
                   }));
  QObject::connect(
      clear, &QPushButton::clicked, &dialog,
      guard_slot(&app, QStringLiteral("Plot filters"), [table, enable_remove](bool) {
        table->setRowCount(0);
        // The button state is worked out again once the rows are gone and no longer depends on
        // what the selection signal reported during the removal.
        enable_remove();
      }));
  if (dialogs().exec_dialog(dialog) != QDialog::Accepted) return;

  Json filters = Json::array();
  for (int row = 0; row < table->rowCount(); ++row) {
    const auto* channel = qobject_cast<QComboBox*>(table->cellWidget(row, 1));
    const std::string name = channel ? str(channel->currentText()) : std::string();
    // A combo with nothing to offer gives an empty name, for example a row added with no channels
    // available. Such a row is not saved.
    if (name.empty()) continue;
    const QTableWidgetItem* enabled = table->item(row, 0);
    const auto* minimum = qobject_cast<QLineEdit*>(table->cellWidget(row, 2));
    const auto* maximum = qobject_cast<QLineEdit*>(table->cellWidget(row, 3));
    Json filter = Json::object();
    filter["enabled"] = enabled == nullptr || enabled->checkState() == Qt::Checked;
    filter["channel"] = name;
    // Bounds are stored as the trimmed text the user typed; no number is parsed here. An empty
    // field is stored as empty text.
    filter["min"] = minimum ? trimmed(str(minimum->text())) : std::string();
    filter["max"] = maximum ? trimmed(str(maximum->text())) : std::string();
    filters.push_back(std::move(filter));
  }
  app.settings["sample_filters"] = std::move(filters);
  facade()._remember_settings();
  Actions& actions = facade();
  // Filters do not change the channels, so nothing is recomputed. The status and the three plots
  // are refreshed after the new filters are in the settings.
  actions.refresh_sample_filter_status();
  actions.refresh_plot();
  actions.refresh_scatter3d_plot();
  actions.refresh_scatter_histogram_plot();
}

}  // namespace tracemill
