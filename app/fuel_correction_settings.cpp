// Reading and writing the stored form of the estimator's settings.
#include <algorithm>
#include <cmath>

#include "app/errors.h"
#include "app/fuel_correction.h"

namespace tracemill {

// Converts the estimator's settings between their JSON form and FuelCorrectionSettings, and
// implements the small name-to-value list that holds the neutral values. Reading starts from the
// defaults, looks up one key at a time and passes each value through a number, text or truth
// conversion that either falls back or throws. The result is built in a local and returned at the
// end, so a throw never leaves half-read settings behind. Writing uses the same key strings, so
// the two directions must change together.
const double* NeutralEnrichmentValues::find(std::string_view name) const {
  for (const auto& [key, value] : entries) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The linear search before appending is what keeps names unique. Entries put in directly skip it,
// and find then sees only the first of two equal names.
void NeutralEnrichmentValues::set(const std::string& name, double value) {
  for (auto& [key, stored] : entries) {
    if (key == name) {
      stored = value;
      return;
    }
  }
  entries.emplace_back(name, value);
}

// Equal sizes plus a one-way lookup prove equality only while names are unique on both sides,
// which holds for lists filled through set.
bool NeutralEnrichmentValues::operator==(const NeutralEnrichmentValues& other) const {
  if (entries.size() != other.entries.size()) return false;
  for (const auto& [key, value] : entries) {
    const double* theirs = other.find(key);
    // Written as a negated == so that a NaN counts as different: a list holding one is not equal
    // even to itself.
    if (theirs == nullptr || !(*theirs == value)) return false;
  }
  return true;
}

namespace {

// Words the TypeError message below. Null, arrays and objects are named by kind, so a large
// collection is not dumped into the error text.
std::string kind_name(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_array()) return "a list";
  if (value.is_object()) return "a mapping";
  return dump_json_line(value);
}

// The number form of a stored value, or the error its absence calls for.
double number_form_or_throw(const Json& value, const std::string& what) {
  // The conversion is tried first, so the checks below only choose the error type for a value that
  // has no number form. A string reaches them only when it could not be read as a number.
  if (std::optional<double> number = json_number_form(value)) return *number;
  if (value.is_string()) {
    throw InvalidValueError(what + ": " + dump_json_line(value) + " is not a number.");
  }
  if (is_big_integer(value)) {
    throw OverflowError(what + ": " + big_integer_digits(value) + " is too large for a number.");
  }
  throw TypeError(what + ": " + kind_name(value) + " is not a number.");
}

std::string setting_label(const std::string& key) { return "Fuel-correction setting \"" + key + "\""; }

// Makes a missing key and a stored null look the same to the caller. The result is a reference,
// either into data or to the shared static null, so data must outlive its use.
const Json& stored(const Json& data, const char* key) {
  static const Json null_value;
  auto it = data.find(key);
  return it == data.end() ? null_value : *it;
}

}  // namespace

bool FuelCorrectionSettings::_coerce(const Json& value, bool default_value) {
  if (value.is_null()) return default_value;
  return json_truth(value);
}

std::string FuelCorrectionSettings::_coerce(const Json& value, const std::string& default_value) {
  if (value.is_null()) return default_value;
  return json_text_form(value);
}

// The message cannot name the key, because only the value is passed in. The number lambda in
// from_mapping repeats the same null rule with the key in its label.
double FuelCorrectionSettings::_coerce(const Json& value, double default_value) {
  if (value.is_null()) return default_value;
  return number_form_or_throw(value, "Fuel-correction setting");
}

FuelCorrectionSettings FuelCorrectionSettings::from_mapping(const Json& data) {
  const FuelCorrectionSettings defaults;
  // Anything but an object, null included, gives the full defaults without an error.
  if (!data.is_object()) return defaults;

  FuelCorrectionSettings result;

  auto number = [&](const char* key, double default_value) {
    const Json& value = stored(data, key);
    if (value.is_null()) return default_value;
    return number_form_or_throw(value, setting_label(key));
  };

  // Excluded channels: only an array replaces the defaults.
  const Json* excluded_array = nullptr;
  // The pointer separates "no usable array" from "an empty array": a stored [] ends as an empty
  // list, which excludes no channel, while a string or null keeps the default names.
  if (auto it = data.find("excluded_correction_channels"); it != data.end() && it->is_array()) {
    excluded_array = &*it;
  }

  // Neutral values: stored entries merge into the defaults, which cannot be removed.
  NeutralEnrichmentValues neutral = defaults.neutral_enrichment_values;
  // For example, {"WUE": 90, "X": 1} gives Accel Corr. 0, WUE 90 and X 1. A null entry throws
  // instead of falling back. This runs before the fields below, so a bad entry here is the error
  // reported when several values are bad.
  if (auto it = data.find("neutral_enrichment_values"); it != data.end() && it->is_object()) {
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      const std::string key = entry.key();
      neutral.set(key, number_form_or_throw(entry.value(), setting_label("neutral_enrichment_values") +
                                                               " entry \"" + key + "\""));
    }
  }

  // Only null or a missing key falls back here, without the truth test that source_channel gets
  // further down.
  result.o2_channel = _coerce(stored(data, "o2_channel"), defaults.o2_channel);
  result.o2_switch_voltage = number("o2_switch_voltage", defaults.o2_switch_voltage);
  result.o2_lean_voltage = number("o2_lean_voltage", defaults.o2_lean_voltage);
  result.o2_rich_voltage = number("o2_rich_voltage", defaults.o2_rich_voltage);
  result.min_engine_temp_c = number("min_engine_temp_c", defaults.min_engine_temp_c);
  result.max_tps_rate_percent_per_s =
      number("max_tps_rate_percent_per_s", defaults.max_tps_rate_percent_per_s);
  result.max_load_change_during_delay =
      number("max_load_change_during_delay", defaults.max_load_change_during_delay);
  result.max_rpm_rate_per_s = number("max_rpm_rate_per_s", defaults.max_rpm_rate_per_s);
  result.stable_tps_rate_percent_per_s =
      number("stable_tps_rate_percent_per_s", defaults.stable_tps_rate_percent_per_s);
  result.stable_rpm_rate_per_s = number("stable_rpm_rate_per_s", defaults.stable_rpm_rate_per_s);
  result.min_weight = number("min_weight", defaults.min_weight);
  result.ecu_update_period_s = number("ecu_update_period_s", defaults.ecu_update_period_s);
  result.expected_ego_step_factor = number("expected_ego_step_factor", defaults.expected_ego_step_factor);
  result.controller_bias = number("controller_bias", defaults.controller_bias);
  result.crossed_bias = number("crossed_bias", defaults.crossed_bias);
  result.min_correction_factor = number("min_correction_factor", defaults.min_correction_factor);
  result.max_correction_factor = number("max_correction_factor", defaults.max_correction_factor);
  result.idle_delay_s = number("idle_delay_s", defaults.idle_delay_s);
  result.cruise_delay_s = number("cruise_delay_s", defaults.cruise_delay_s);
  result.high_rpm_delay_s = number("high_rpm_delay_s", defaults.high_rpm_delay_s);
  result.idle_rpm = number("idle_rpm", defaults.idle_rpm);
  result.high_rpm = number("high_rpm", defaults.high_rpm);
  result.require_closed_loop = _coerce(stored(data, "require_closed_loop"), defaults.require_closed_loop);

  // An empty or false source channel falls back rather than naming no channel.
  if (auto it = data.find("source_channel"); it != data.end() && json_truth(*it)) {
    result.source_channel = json_text_form(*it);
  } else {
    result.source_channel = defaults.source_channel;
  }

  // Unlike the fields above, a present null here is an error, not a default.
  if (auto it = data.find("neutral_enrichment_value"); it != data.end()) {
    result.neutral_enrichment_value = number_form_or_throw(*it, setting_label("neutral_enrichment_value"));
  } else {
    // Repeats the member initialiser in the struct, as the 0.0 for correction_epsilon does, so a
    // changed default has to be changed in both places.
    result.neutral_enrichment_value = 0.0;
  }

  // result was default-constructed and already holds the default names. Without the clear, stored
  // names would be added to them instead of replacing them.
  result.excluded_correction_channels.clear();
  if (excluded_array != nullptr) {
    for (const Json& item : *excluded_array) {
      std::string name = json_text_form(item);
      // Empty names are dropped, while order and duplicates are kept: ["", "WUE"] becomes ["WUE"].
      if (!name.empty()) result.excluded_correction_channels.push_back(std::move(name));
    }
  } else {
    result.excluded_correction_channels = defaults.excluded_correction_channels;
  }

  result.neutral_enrichment_values = std::move(neutral);

  if (auto it = data.find("correction_epsilon"); it != data.end()) {
    // The test below is false for NaN as well as for negatives, so -0.5 and NaN both become 0.0
    // while 0.02 is kept. A present null throws.
    const double epsilon = number_form_or_throw(*it, setting_label("correction_epsilon"));
    // A negative or NaN tolerance would make every sample look active.
    result.correction_epsilon = epsilon > 0.0 ? epsilon : 0.0;
  } else {
    result.correction_epsilon = 0.0;
  }
  return result;
}

// A new field needs a line here and one in from_mapping, or it silently returns to its default
// after a save and load.
Json FuelCorrectionSettings::to_mapping() const {
  Json out = Json::object();
  out["source_channel"] = source_channel;
  out["o2_channel"] = o2_channel;
  out["o2_switch_voltage"] = o2_switch_voltage;
  out["o2_lean_voltage"] = o2_lean_voltage;
  out["o2_rich_voltage"] = o2_rich_voltage;
  out["neutral_enrichment_value"] = neutral_enrichment_value;
  // Created as an array up front so that an empty list is written as [] and reads back as empty. A
  // null would bring the default names back.
  Json excluded = Json::array();
  for (const std::string& name : excluded_correction_channels) excluded.push_back(name);
  out["excluded_correction_channels"] = std::move(excluded);
  // from_mapping merges this object into the defaults, so a default name missing from the entries
  // reappears with its default value when read back.
  Json neutral = Json::object();
  for (const auto& [name, value] : neutral_enrichment_values.entries) neutral[name] = value;
  out["neutral_enrichment_values"] = std::move(neutral);
  out["correction_epsilon"] = correction_epsilon;
  out["min_engine_temp_c"] = min_engine_temp_c;
  out["max_tps_rate_percent_per_s"] = max_tps_rate_percent_per_s;
  out["max_load_change_during_delay"] = max_load_change_during_delay;
  out["max_rpm_rate_per_s"] = max_rpm_rate_per_s;
  out["stable_tps_rate_percent_per_s"] = stable_tps_rate_percent_per_s;
  out["stable_rpm_rate_per_s"] = stable_rpm_rate_per_s;
  out["min_weight"] = min_weight;
  out["ecu_update_period_s"] = ecu_update_period_s;
  out["expected_ego_step_factor"] = expected_ego_step_factor;
  out["controller_bias"] = controller_bias;
  out["crossed_bias"] = crossed_bias;
  out["min_correction_factor"] = min_correction_factor;
  out["max_correction_factor"] = max_correction_factor;
  out["idle_delay_s"] = idle_delay_s;
  out["cruise_delay_s"] = cruise_delay_s;
  out["high_rpm_delay_s"] = high_rpm_delay_s;
  out["idle_rpm"] = idle_rpm;
  out["high_rpm"] = high_rpm;
  out["require_closed_loop"] = require_closed_loop;
  return out;
}

}  // namespace tracemill
