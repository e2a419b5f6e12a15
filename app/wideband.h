// Wideband oxygen sensor: voltage to AFR, and the AFR against its target.
#pragma once

#include "app/json.h"

#include <optional>
#include <string>
#include <vector>

namespace tracemill {

inline constexpr const char* AFR_CHANNEL_NAME = "AFR";
inline constexpr const char* AFR_DELTA_CHANNEL_NAME = "AFR_delta";

// The sensor's calibration line and delay, stored under the settings key "wideband".
struct WidebandSettings {
  std::string source_channel = "BAS";
  double voltage_low = 0.0;
  double afr_low = 10.0;
  double voltage_high = 5.0;
  double afr_high = 20.0;
  double sensor_delay_s = 0.0;

  // A stored value without a usable number falls back to the field's default.
  static WidebandSettings from_mapping(const Json& mapping);
  Json to_mapping() const;

  bool operator==(const WidebandSettings&) const = default;
};

// nullopt when the two calibration voltages are not more than 1e-12 apart.
std::optional<std::vector<double>> afr_from_voltage(const std::vector<double>& values,
                                                    const WidebandSettings& settings);

// AFR minus the target interpolated sensor_delay_s earlier.
std::vector<double> afr_delta_values(const std::vector<double>& afr_values,
                                     const std::vector<double>& target_values,
                                     const std::vector<double>& time_s, double sensor_delay_s);

// The value of a sampled series at one time (first segment from the start
// whose right end is not earlier than target_time), NaN where there is none.
double _interpolated_value(const std::vector<double>& values, const std::vector<double>& time_s,
                           double target_time);

double _float_setting(const Json& value, double default_value);

}  // namespace tracemill
