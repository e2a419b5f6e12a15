#include "app/action_modules/channels.h"

#include "app/actions.h"
#include "app/afr_target.h"
#include "app/builtin_channels.h"
#include "app/errors.h"
#include "app/expressions.h"
#include "app/fuel_correction.h"
#include "app/gui/gui_main.h"
#include "app/text.h"
#include "app/wideband.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>

#include <string>
#include <type_traits>
#include <utility>

namespace tracemill {

const std::set<std::string> APP_CALCULATED_CHANNEL_NAMES = {
    ACCELERATION_CHANNEL_NAME,
    ENGINE_ACCELERATION_CHANNEL_NAME,
    GEAR_CHANNEL_NAME,
    SPEED_KMH_CHANNEL_NAME,
    AFR_TARGET_CHANNEL_NAME,
    FuelCorrection::channel_name,
    FuelCorrection::confidence_channel_name,
    FuelCorrection::affected_rpm_channel_name,
    AFR_CHANNEL_NAME,
    AFR_DELTA_CHANNEL_NAME,
};

namespace {

const Json* settings_value(const Json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

// A definition's name or expression as text, trimmed; absent reads as empty.
std::string definition_text(const Json& definition, const char* key) {
  auto it = definition.find(key);
  if (it == definition.end()) return {};
  const std::string text = it->is_string() ? it->get<std::string>() : json_text_form(*it);
  return std::string(strip_unicode_space(text));
}

}  // namespace

void compute_builtin_channels(LogData& log_data, const Json& settings, const MapData* afr_target_map) {
  ChannelMap& channels = log_data.channels;
  for (const char* name :
       {SPEED_KMH_CHANNEL_NAME, ACCELERATION_CHANNEL_NAME, ENGINE_ACCELERATION_CHANNEL_NAME,
        GEAR_CHANNEL_NAME, AFR_TARGET_CHANNEL_NAME, AFR_CHANNEL_NAME, AFR_DELTA_CHANNEL_NAME,
        FuelCorrection::channel_name, FuelCorrection::confidence_channel_name,
        FuelCorrection::affected_rpm_channel_name}) {
    channels.erase(name);
  }
  const std::vector<double>& time = log_data.time;

  if (channels.contains("speed mph")) {
    SharedSamples held = channels.shared("speed mph");
    channels.set(SPEED_KMH_CHANNEL_NAME, speed_kmh_from_mph(*held));
    channels.set(ACCELERATION_CHANNEL_NAME, acceleration_from_speed_mph(*held, time));
  }
  if (channels.contains("RPM")) {
    SharedSamples rpm = channels.shared("RPM");
    channels.set(ENGINE_ACCELERATION_CHANNEL_NAME, engine_acceleration_from_rpm(*rpm, time));
  }
  if (channels.contains("RPM") && channels.contains("speed mph")) {
    SharedSamples rpm = channels.shared("RPM");
    SharedSamples speed = channels.shared("speed mph");
    channels.set(GEAR_CHANNEL_NAME, gear_from_rpm_and_speed_mph(*rpm, *speed));
  }
  if (afr_target_map != nullptr && channels.contains("RPM") && channels.contains("Load")) {
    SharedSamples rpm = channels.shared("RPM");
    SharedSamples load = channels.shared("Load");
    channels.set(AFR_TARGET_CHANNEL_NAME, afr_target_values_for_log(*afr_target_map, *rpm, *load));
  }

  const Json* wideband_value = settings_value(settings, "wideband");
  const WidebandSettings wideband = WidebandSettings::from_mapping(wideband_value ? *wideband_value : Json());
  if (channels.contains(wideband.source_channel)) {
    SharedSamples source = channels.shared(wideband.source_channel);
    if (std::optional<std::vector<double>> afr = afr_from_voltage(*source, wideband)) {
      channels.set(AFR_CHANNEL_NAME, std::move(*afr));
      if (channels.contains(AFR_TARGET_CHANNEL_NAME)) {
        SharedSamples afr_samples = channels.shared(AFR_CHANNEL_NAME);
        SharedSamples target = channels.shared(AFR_TARGET_CHANNEL_NAME);
        channels.set(AFR_DELTA_CHANNEL_NAME,
                     afr_delta_values(*afr_samples, *target, time, wideband.sensor_delay_s));
      }
    }
  }

  const Json* fuel_value = settings_value(settings, "fuel_correction");
  FuelCorrection estimator(FuelCorrectionSettings::from_mapping(fuel_value ? *fuel_value : Json()));
  if (std::optional<Samples> corrections = estimator.calculate(channels, time)) {
    channels.set(FuelCorrection::channel_name, std::move(*corrections));
    channels.set(FuelCorrection::confidence_channel_name, std::move(estimator.confidence_values));
    channels.set(FuelCorrection::affected_rpm_channel_name, std::move(estimator.affected_rpm_values));
  }
}

void compute_calculated_channels(LogData& log_data, const Json& settings, std::set<std::string>& names,
                                 std::map<std::string, std::string>& errors) {
  names.clear();
  errors.clear();
  const Json* definitions = settings_value(settings, "calculated_channels");
  if (definitions == nullptr || definitions->is_null()) return;
  // An empty text or an empty mapping stands for no definitions.
  if (definitions->is_object() && definitions->empty()) return;
  if (definitions->is_string() && definitions->get_ref<const std::string&>().empty()) return;
  if (!definitions->is_array()) throw InvalidValueError("Calculated Channels in the settings must be a list");

  std::set<std::string> base_names;
  for (const auto& entry : log_data.channels) base_names.insert(entry.first);

  for (const Json& definition : *definitions) {
    if (!definition.is_object())
      throw InvalidValueError("Calculated Channel definitions in the settings must be mappings");
    const std::string name = definition_text(definition, "name");
    const std::string expression = definition_text(definition, "expression");
    if (name.empty() || expression.empty()) continue;
    if (base_names.count(name)) {
      errors[name] = "Name already exists in Log File";
      continue;
    }
    try {
      Samples values = evaluate_channel_expression(expression, log_data.channels);
      log_data.channels.set(name, std::move(values));
      names.insert(name);
    } catch (const Error& error) {
      // Every failure of one definition stays with that definition: a constant
      // division by zero must not fail the whole log.
      errors[name] = error.what();
    }
  }
}

void ChannelActions::apply_builtin_channels() {
  GuiApp& app = window();
  if (!app.log_data) return;
  app.filtered_channels.clear();
  compute_builtin_channels(*app.log_data, app.settings, app.afr_target_map);
}

void ChannelActions::apply_calculated_channels() {
  GuiApp& app = window();
  app.calculated_channel_names.clear();
  app.calculated_channel_errors.clear();
  if (!app.log_data) return;
  compute_calculated_channels(*app.log_data, app.settings, app.calculated_channel_names,
                              app.calculated_channel_errors);
}

SharedSamples ChannelActions::active_channel_values(const std::string& channel) {
  GuiApp& app = window();
  if (!app.log_data) throw LookupError("No Log File is loaded");
  SharedSamples samples = app.log_data->channels.shared(channel);
  if (app.spike_filter_checkbox == nullptr || !app.spike_filter_checkbox->isChecked()) return samples;
  const std::string key = channel + ":3";
  auto it = app.filtered_channels.find(key);
  if (it == app.filtered_channels.end())
    it = app.filtered_channels.emplace(key, std::make_shared<const Samples>(spike_filter(*samples, 3))).first;
  return it->second;
}

SampleMask ChannelActions::active_sample_mask() {
  GuiApp& app = window();
  if (!app.log_data) return {};
  const std::size_t count = app.log_data->time.size();
  const Json* stored = settings_value(app.settings, "sample_filters");
  if (stored == nullptr || !stored->is_array()) return SampleMask(count, true);
  std::vector<Json> active;
  for (const Json& entry : *stored) {
    if (!entry.is_object()) continue;
    auto enabled = entry.find("enabled");
    if (enabled != entry.end() && !json_truth(*enabled)) continue;
    active.push_back(entry);
  }
  if (active.empty()) return SampleMask(count, true);
  ChannelMap tested;
  for (const Json& filter : active) {
    auto it = filter.find("channel");
    const std::string name =
        it == filter.end() ? std::string() : (it->is_string() ? it->get<std::string>() : json_text_form(*it));
    if (app.log_data->channels.contains(name) && !tested.contains(name))
      tested.set(name, active_channel_values(name));
  }
  return sample_filter_mask(tested, active, count);
}

// Not built yet: the rest of the channel actions.
void ChannelActions::populate_channel_list() {}
void ChannelActions::_add_missing_app_calculated_channel_items(const std::set<std::string>&,
                                                               const std::set<std::string>&) {}
std::map<std::string, std::string> ChannelActions::_missing_app_calculated_channel_reasons(
    const std::set<std::string>&) {
  return {};
}
void ChannelActions::apply_channel_list_colors() {}
std::string ChannelActions::_channel_list_color(const std::string&, const std::string&) { return {}; }
void ChannelActions::wideband_dialog() {}
void ChannelActions::prompt_channel_time_offset(const std::string&) {}
void ChannelActions::set_channel_time_offset(const std::string&, double) {}
void ChannelActions::add_calculated_channel_dialog() {}
void ChannelActions::edit_fuel_correction_dialog() {}
QDoubleSpinBox* ChannelActions::_fuel_correction_spinbox(double, double, double, int) { return {}; }
std::map<std::string, double> ChannelActions::_parse_fuel_correction_neutral_values(const std::string&) {
  return {};
}
void ChannelActions::edit_calculated_channel_dialog(const std::string&) {}
void ChannelActions::calculated_channel_dialog(const std::string&, const std::string&) {}
void ChannelActions::delete_calculated_channel(const std::string&) {}
void ChannelActions::reload_calculated_channels() {}
void ChannelActions::populate_calculation_channels() {}
void ChannelActions::populate_scatter_channels() {}
void ChannelActions::_set_combo_to_saved_or_default(QComboBox*, const Json&,
                                                    const std::vector<std::string>&) {}
void ChannelActions::scatter3d_channels_changed() {}
void ChannelActions::scatter_histogram_channels_changed() {}
void ChannelActions::filter_channels() {}
void ChannelActions::restore_or_select_common_channels() {}
void ChannelActions::select_common_channels(bool) {}
void ChannelActions::set_checked_channels(const std::set<std::string>&) {}
void ChannelActions::select_no_channels() {}
void ChannelActions::sync_selected_channels() {}
void ChannelActions::channel_selection_changed() {}
void ChannelActions::save_selected_channels() {}
void ChannelActions::sample_filters_dialog() {}
void ChannelActions::refresh_sample_filter_status() {}
void ChannelActions::spike_filter_changed() {}

}  // namespace tracemill
