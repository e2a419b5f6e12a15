// Fuel-correction estimator: turns the ECM's logged closed-loop feedback into
// a correction factor, a confidence and a producing RPM per log sample.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channel_map.h"
#include "app/json.h"

namespace tracemill {

// Channel name to its inactive value, in insertion order. Compares like a
// dictionary: the same entries in any order are equal.
struct NeutralEnrichmentValues {
  std::vector<std::pair<std::string, double>> entries;

  const double* find(std::string_view name) const;
  // An existing name keeps its place and takes the new value; a new one is appended.
  void set(const std::string& name, double value);
  std::size_t size() const { return entries.size(); }
  bool operator==(const NeutralEnrichmentValues& other) const;
};

// Every threshold and tuning value of the estimator. Built directly it holds
// whatever it is given; only from_mapping converts, falls back and clamps.
struct FuelCorrectionSettings {
  std::string source_channel = "EGO Corr.";
  std::string o2_channel = "O2";
  double o2_switch_voltage = 0.5;
  double o2_lean_voltage = 0.35;
  double o2_rich_voltage = 0.65;
  double neutral_enrichment_value = 0.0;
  std::vector<std::string> excluded_correction_channels{"Accel Corr.", "WUE"};
  NeutralEnrichmentValues neutral_enrichment_values{{{"Accel Corr.", 0.0}, {"WUE", 100.0}}};
  double correction_epsilon = 0.0;
  double min_engine_temp_c = 70.0;
  double max_tps_rate_percent_per_s = 25.0;
  double max_load_change_during_delay = 5.0;
  double max_rpm_rate_per_s = 1500.0;
  double stable_tps_rate_percent_per_s = 3.0;
  double stable_rpm_rate_per_s = 300.0;
  double min_weight = 0.05;
  double ecu_update_period_s = 0.2;
  double expected_ego_step_factor = 0.013;
  double controller_bias = 0.0;
  double crossed_bias = 0.0;
  double min_correction_factor = 0.75;
  double max_correction_factor = 1.25;
  double idle_delay_s = 0.9;
  double cruise_delay_s = 0.6;
  double high_rpm_delay_s = 0.4;
  double idle_rpm = 1200.0;
  double high_rpm = 4000.0;
  bool require_closed_loop = true;

  // Any stored value in. Missing keys, null in most fields and wrongly shaped
  // collections take defaults; a value that must be a number and has none
  // throws InvalidValueError (text), TypeError (null, array, object) or
  // OverflowError (an integer beyond the range of doubles).
  static FuelCorrectionSettings from_mapping(const Json& data);
  // The 28 keys in declaration order.
  Json to_mapping() const;

  static bool _coerce(const Json& value, bool default_value);
  static std::string _coerce(const Json& value, const std::string& default_value);
  static double _coerce(const Json& value, double default_value);

  bool operator==(const FuelCorrectionSettings& other) const = default;
};

// Exact fast forms of the two span checks of the acceptance test, made once
// per calculation: a mark per sample where an excluded correction is active.
// A short span is scanned; the first long one builds prefix counts of those
// marks and, for "Load", prefix counts of non-finite samples with a range
// minimum and maximum, which answer every later long span at once.
class SpanChecks {
 public:
  using Excluded = std::vector<std::pair<std::string, const Samples*>>;
  SpanChecks(const FuelCorrectionSettings& settings, const Excluded& excluded_channels, const Samples* load);

  bool has_active_enrichment(std::ptrdiff_t start_index, std::ptrdiff_t end_index) const;
  bool load_is_stable(std::ptrdiff_t start_index, std::ptrdiff_t end_index) const;

 private:
  // Spans of fewer samples than this are scanned.
  static constexpr std::size_t SHORT_SPAN = 64;
  std::vector<unsigned char> active_;
  const Samples* load_ = nullptr;
  double max_load_change_ = 0.0;
  // Built by the first long span of any thread that asks.
  mutable std::once_flag active_prefix_made_;
  mutable std::once_flag load_trees_made_;
  mutable std::vector<std::size_t> active_prefix_;
  mutable std::vector<std::size_t> load_bad_prefix_;
  mutable std::vector<double> load_min_tree_;
  mutable std::vector<double> load_max_tree_;
};

class FuelCorrection {
 public:
  static constexpr const char* channel_name = "fuel_corrections";
  static constexpr const char* confidence_channel_name = "fuel_corrections_confidence";
  static constexpr const char* affected_rpm_channel_name = "fuel_corrections_affected_rpm";

  using Index = std::ptrdiff_t;
  // (channel name, samples) of the log's excluded correction channels, in log order.
  using ExcludedChannels = SpanChecks::Excluded;

  FuelCorrectionSettings settings;
  std::vector<double> confidence_values;
  std::vector<double> affected_rpm_values;

  FuelCorrection() = default;
  explicit FuelCorrection(FuelCorrectionSettings settings_) : settings(std::move(settings_)) {}

  // The factor per sample, or nullopt when the source channel is missing.
  // Throws IndexError when a series it reads by sample is shorter than the
  // source channel.
  std::optional<Samples> calculate(const ChannelMap& channels);
  std::optional<Samples> calculate(const ChannelMap& channels, const Samples& time);

 protected:
  // Channels the acceptance test reads by name, looked up once.
  struct NamedChannels {
    explicit NamedChannels(const ChannelMap& channels);
    const Samples* clt;
    const Samples* clt_f;
    const Samples* ol_corr;
    const Samples* wot_corr;
    const Samples* decel_corr;
    const Samples* load;
  };

  std::optional<Samples> _calculate(const ChannelMap& channels, const Samples* time);

  bool _sample_is_usable(const ChannelMap& channels, const ExcludedChannels& excluded_channels, Index index,
                         Index producer_index, const Samples& tps_rates, const Samples& rpm_rates) const;
  bool _sample_is_usable(const NamedChannels& named, const SpanChecks& spans, Index index,
                         Index producer_index, const Samples& tps_rates, const Samples& rpm_rates) const;
  double _sample_weight(Index index, Index producer_index, const Samples& tps_rates, const Samples& rpm_rates,
                        const Samples& dwell_times, double rpm, double delta_ego,
                        const Samples* o2_values) const;
  double _biased_correction(double ego_factor) const;
  double _affected_rpm(double rpm, double engine_acceleration) const;
  Index _producer_index(Index index, double rpm, const Samples& time_values) const;
  double _delay_seconds(double rpm) const;
  bool _has_active_enrichment_in_span(const ExcludedChannels& excluded_channels, Index start_index,
                                      Index end_index) const;
  bool _load_is_stable_in_span(const ChannelMap& channels, Index start_index, Index end_index) const;
  bool _warm_enough(const ChannelMap& channels, Index index) const;
  bool _warm_enough(const NamedChannels& named, Index index) const;
  bool _closed_loop_active(const ChannelMap& channels, Index index) const;
  bool _closed_loop_active(const NamedChannels& named, Index index) const;
  static bool _correction_is_active(std::string_view name, double value, double neutral, double epsilon);
  // "lean", "rich" or nullopt.
  std::optional<std::string_view> _o2_state(std::optional<double> o2_value) const;

  static Samples _time_values(Index sample_count, const Samples* time);
  static Samples _tps_percent_values(const ChannelMap& channels, Index sample_count);
  static Samples _engine_acceleration_values(const ChannelMap& channels, const Samples& rpm_values,
                                             const Samples& time_values, Index sample_count);
  static Samples _rates(const Samples& values, const Samples& time_values);
  static Samples _dwell_times(const Samples& tps_values, const Samples& rpm_values,
                              const Samples& time_values);
  static double _delta_factor(const Samples& source, Index index);
  static double _stability_weight(double rate, double stable_rate, double max_rate);
  double _controller_confidence(double delta_ego, std::optional<double> o2_value) const;

  ExcludedChannels _excluded_channels(const ChannelMap& channels) const;
};

}  // namespace tracemill
