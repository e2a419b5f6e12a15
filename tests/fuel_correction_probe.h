// Test access to the estimator's internal operations.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "app/channel_map.h"
#include "app/fuel_correction.h"

namespace tracemill::testing {

// The using declarations make inherited members public, which works only for members that a
// derived class may access, so they can't be private in the base. The struct adds no state or
// behaviour, and it inherits the constructors, so a probe is built with or without settings just
// like the estimator. Testing another internal operation needs its own line here.
struct FuelCorrectionProbe : FuelCorrection {
  using FuelCorrection::_affected_rpm;
  using FuelCorrection::_biased_correction;
  using FuelCorrection::_closed_loop_active;
  using FuelCorrection::_controller_confidence;
  using FuelCorrection::_correction_is_active;
  using FuelCorrection::_delay_seconds;
  using FuelCorrection::_delta_factor;
  using FuelCorrection::_dwell_times;
  using FuelCorrection::_engine_acceleration_values;
  using FuelCorrection::_excluded_channels;
  using FuelCorrection::_has_active_enrichment_in_span;
  using FuelCorrection::_load_is_stable_in_span;
  using FuelCorrection::_o2_state;
  using FuelCorrection::_producer_index;
  using FuelCorrection::_rates;
  using FuelCorrection::_sample_is_usable;
  using FuelCorrection::_sample_weight;
  using FuelCorrection::_stability_weight;
  using FuelCorrection::_time_values;
  using FuelCorrection::_tps_percent_values;
  using FuelCorrection::_warm_enough;
  using FuelCorrection::FuelCorrection;
  using FuelCorrection::NamedChannels;
};

// Channels are set in the order listed, which tests of log order rely on.
inline ChannelMap make_channels(std::initializer_list<std::pair<std::string, Samples>> entries) {
  ChannelMap channels;
  for (const auto& [name, samples] : entries) channels.set(name, samples);
  return channels;
}

}  // namespace tracemill::testing
