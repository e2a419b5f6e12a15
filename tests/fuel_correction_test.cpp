// The feedback-delay model and the estimation pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "app/builtin_channels.h"
#include "app/errors.h"
#include "app/json.h"
#include "tests/fuel_correction_probe.h"

namespace tracemill {
namespace {

using testing::FuelCorrectionProbe;
using testing::make_channels;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Each time is the product i * step and not a running sum, so rounding errors do not build up
// along the log. A single product can still round up or down a little, which matters where a
// delayed time falls right on a sample.
Samples steps(std::size_t count, double step) {
  Samples out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(i) * step;
  return out;
}

// ---------------------------------------------------------------------------
// Delay model

TEST(FuelDelay, DelayCurve) {
  const FuelCorrectionProbe probe;
  // The curve is linear between three points: 0.9 s up to 1200 rpm, 0.6 s at 2600 rpm and 0.4 s
  // from 4000 rpm on. 1900 rpm is halfway between the first two and gives (0.9 + 0.6) / 2 = 0.75.
  // A NaN speed takes the middle value, 0.6, so the result stays finite.
  const std::vector<std::pair<double, double>> cases{{0.0, 0.9},    {1200.0, 0.9}, {1900.0, 0.75},
                                                     {2600.0, 0.6}, {3300.0, 0.5}, {4000.0, 0.4},
                                                     {9000.0, 0.4}, {NaN, 0.6}};
  for (const auto& [rpm, delay] : cases) EXPECT_DOUBLE_EQ(probe._delay_seconds(rpm), delay) << rpm;

  FuelCorrectionSettings one_point;
  // With the idle and high speeds equal there is no span to interpolate over, and a plain division
  // by the span would be a division by zero. The curve turns into a step: 2000 rpm itself still
  // counts as idle, and the very next double above it already has the high-speed delay.
  one_point.idle_rpm = one_point.high_rpm = 2000.0;
  const FuelCorrectionProbe jump(one_point);
  EXPECT_EQ(jump._delay_seconds(2000.0), 0.9);
  EXPECT_EQ(jump._delay_seconds(std::nextafter(2000.0, 3000.0)), 0.4);
  // With no span the position is 1.0, even for NaN.
  EXPECT_DOUBLE_EQ(jump._delay_seconds(NaN), 0.4);
}

TEST(FuelDelay, ProducerIndex) {
  const FuelCorrectionProbe probe;
  const Samples time = steps(31, 0.1);
  // 3000 rpm: about 0.543 s back from 2.0 s is 1.457 s, so the sample at 1.4 s.
  EXPECT_NEAR(probe._delay_seconds(3000.0), 0.542857, 1e-6);
  // The answer is the last sample whose time is at or before the feedback time minus the delay.
  // For samples 3 and 0 that target is negative (0.3 - 0.543 and 0 - 0.543), before the log
  // begins, so the index is held at 0.
  EXPECT_EQ(probe._producer_index(20, 3000.0, time), 14);
  EXPECT_EQ(probe._producer_index(3, 3000.0, time), 0);
  EXPECT_EQ(probe._producer_index(0, 3000.0, time), 0);
  Samples with_nan = time;
  with_nan[20] = NaN;
  // A NaN feedback time makes the target NaN, and comparisons with NaN are false, so the search
  // never turns left and ends on the last sample, 30. The producer can therefore lie after the
  // feedback sample, and callers must not assume that it comes first.
  EXPECT_EQ(probe._producer_index(20, 3000.0, with_nan), 30);
  // A zero delay gives the last sample with the same time stamp.
  FuelCorrectionSettings no_delay;
  // 3000 rpm lies between the cruise and high points, so both of those delays must be zero for the
  // target to equal the sample's own time.
  no_delay.idle_delay_s = no_delay.cruise_delay_s = no_delay.high_rpm_delay_s = 0.0;
  EXPECT_EQ(FuelCorrectionProbe(no_delay)._producer_index(1, 3000.0, {0.0, 1.0, 1.0, 2.0}), 2);
  // Times that are not sorted are searched with the same probes all the same.
  // (A scan for the last time at or before 3.0 would find sample 4.)
  EXPECT_EQ(FuelCorrectionProbe(no_delay)._producer_index(4, 0.0, {0.0, 1.0, 5.0, 2.0, 3.0}), 1);
}

TEST(FuelDelay, AffectedRpm) {
  const FuelCorrectionProbe probe;
  // The speed is moved back along the acceleration by the delay: 3000 - 1000 * 0.542857 =
  // 2457.142857. Any non-finite input gives NaN. An infinite acceleration must not come out as
  // minus infinity, because later steps only have to tell finite from not finite.
  EXPECT_NEAR(probe._affected_rpm(3000.0, 1000.0), 2457.142857, 1e-6);
  EXPECT_EQ(probe._affected_rpm(3000.0, 0.0), 3000.0);
  EXPECT_TRUE(std::isnan(probe._affected_rpm(NaN, 1000.0)));
  EXPECT_TRUE(std::isnan(probe._affected_rpm(3000.0, NaN)));
  EXPECT_TRUE(std::isnan(probe._affected_rpm(3000.0, INFINITY)));
}

TEST(FuelDelay, BiasedCorrectionClamps) {
  const FuelCorrectionProbe probe;
  // The default settings limit the factor to 0.75 to 1.25, and a value inside that range passes
  // through unchanged to the last bit.
  EXPECT_EQ(probe._biased_correction(1.3), 1.25);
  EXPECT_EQ(probe._biased_correction(0.7), 0.75);
  EXPECT_EQ(probe._biased_correction(1.04), 1.04);
  FuelCorrectionSettings crossed;
  // With the limits crossed, the upper one wins for every input: 0.5 is first raised to 1.1 and
  // then cut to 0.9, and 1.5 is cut directly. std::clamp could not stand in here, since its
  // behaviour is undefined when the low bound is above the high one.
  crossed.min_correction_factor = 1.1;
  crossed.max_correction_factor = 0.9;
  for (double f : {0.5, 1.0, 1.5}) EXPECT_EQ(FuelCorrectionProbe(crossed)._biased_correction(f), 0.9);
}

// ---------------------------------------------------------------------------
// Estimation pass

// A warm, steady log at 20 Hz, 2600 rpm, lean O2, closed loop.
ChannelMap steady_log(std::size_t n, const Samples& ego) {
  // Tests overwrite one channel at a time, so everything here must be acceptable by itself. The
  // resting values differ by channel: EGO Corr. and WUE are percentages that rest at 100, while
  // Accel Corr. rests at 0. The length of the ego list sets how many samples are judged.
  return make_channels({{"EGO Corr.", ego},
                        {"RPM", Samples(n, 2600.0)},
                        {"TPS", Samples(n, 20.0)},
                        {"O2", Samples(n, 0.2)},
                        {"CLT", Samples(n, 90.0)},
                        {"Load", Samples(n, 40.0)},
                        {"Accel Corr.", Samples(n, 0.0)},
                        {"WUE", Samples(n, 100.0)}});
}

// One estimator is used for both calls on purpose: the first fills the result lists, and the
// second, without the source channel, has to empty them again. Otherwise a caller could read
// confidences that belong to an earlier log.
TEST(FuelCalculate, MissingSourceGivesNothingAndEmptiesResults) {
  FuelCorrection estimator;
  const Samples ego(80, 100.0);
  ASSERT_TRUE(estimator.calculate(steady_log(80, ego), steps(80, 0.05)).has_value());
  EXPECT_EQ(estimator.confidence_values.size(), 80u);
  EXPECT_FALSE(estimator.calculate(make_channels({{"RPM", {1.0}}})).has_value());
  EXPECT_TRUE(estimator.confidence_values.empty());
  EXPECT_TRUE(estimator.affected_rpm_values.empty());
}

TEST(FuelCalculate, EmptySourceGivesEmptyLists) {
  FuelCorrection estimator;
  // A source channel that exists but is empty is a valid log of length zero, so the call returns
  // an empty list. That differs from a missing channel, which returns no value at all.
  const auto result = estimator.calculate(make_channels({{"EGO Corr.", {}}}), Samples{});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
  EXPECT_TRUE(estimator.confidence_values.empty());
  EXPECT_TRUE(estimator.affected_rpm_values.empty());
}

TEST(FuelCalculate, NothingAcceptedGivesNaNEverywhere) {
  FuelCorrection estimator;
  const std::size_t n = 10;
  ChannelMap log = steady_log(n, Samples(n, 100.0));
  // A cold engine rejects all ten samples, so the largest weight is 0 and there is nothing to
  // scale the confidences by. They become NaN here, whereas a rejected sample in a log with
  // accepted ones gets confidence 0.
  log.set("CLT", Samples(n, 20.0));
  const auto result = estimator.calculate(log, steps(n, 0.05));
  ASSERT_TRUE(result.has_value());
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(std::isnan((*result)[i]));
    EXPECT_TRUE(std::isnan(estimator.confidence_values[i]));
    EXPECT_TRUE(std::isnan(estimator.affected_rpm_values[i]));
  }
}

TEST(FuelCalculate, SteadyLogFactorsConfidenceAndAffectedRpm) {
  const std::size_t n = 120;
  Samples ego(n, 104.0);
  // 130 and 70 percent are factors 1.30 and 0.70, which the clamp turns into 1.25 and 0.75. They
  // test the limits through the whole pass and also put steps into the EGO signal.
  ego[50] = 130.0;
  ego[51] = 70.0;
  ego[70] = NaN;
  ChannelMap log = steady_log(n, ego);
  Samples accel(n, 0.0);
  accel[90] = 3.0;  // active enrichment rejects every sample whose delay span holds it
  log.set("Accel Corr.", accel);
  FuelCorrection estimator;
  const Samples time = steps(n, 0.05);
  const auto result = estimator.calculate(log, time);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), n);

  // 0.6 s at 20 Hz: the producer lies 12 samples back.
  for (std::size_t i : {40u, 60u, 80u}) {
    SCOPED_TRACE(i);
    // The tolerance is needed because the stored factor is multiplied by its weight and divided by
    // it again, which can move the last bit.
    EXPECT_NEAR((*result)[i], 1.04, 1e-15);
    EXPECT_DOUBLE_EQ(estimator.affected_rpm_values[i], 2600.0);
  }
  EXPECT_NEAR((*result)[50], 1.25, 1e-15);
  EXPECT_NEAR((*result)[51], 0.75, 1e-15);
  EXPECT_TRUE(std::isnan((*result)[70]));
  // The NaN reading is skipped and keeps weight 0. As other samples do carry weight, its
  // confidence is 0 / largest * 100 = 0 and not NaN.
  EXPECT_EQ(estimator.confidence_values[70], 0.0);
  EXPECT_TRUE(std::isnan(estimator.affected_rpm_values[70]));
  // 0.6 s back is 12 samples, or 13 where the times round below the target.
  for (std::size_t i = 80; i < n; ++i) {
    // Sample 102 reaches back to 90 or 89 and so always covers the enrichment. Sample 103 reaches
    // back to 91 or 90 depending on how its time rounds, so its outcome is left open.
    if (i == 103) continue;
    SCOPED_TRACE(i);
    const bool spans_enrichment = i >= 90 && i <= 102;
    EXPECT_EQ(std::isnan((*result)[i]), spans_enrichment);
  }
  // The steadiest samples (3 s of dwell) reach exactly 100; the samples
  // after the EGO steps lean on the weight of the step.
  double largest = 0.0;
  for (double c : estimator.confidence_values) {
    if (!std::isnan(c)) largest = std::max(largest, c);
  }
  EXPECT_EQ(largest, 100.0);
  // The log is steady from its start, so sample 10 has 0.5 s of steady running behind it and
  // sample 40 has 2 s. The longer steady stretch has to earn the higher confidence.
  EXPECT_LT(estimator.confidence_values[10], estimator.confidence_values[40]);
  for (double c : estimator.confidence_values) EXPECT_FALSE(std::isnan(c));
}

TEST(FuelCalculate, StoredFactorIsWeightedThenDivided) {
  // One sample with weight exactly 0.1: no delay, no dwell, lean O2 agreeing at full step.
  FuelCorrectionSettings s;
  // The log has no RPM channel, so the speed reads as 0 and the idle delay is the one that
  // applies. Setting it alone to zero removes the delay.
  s.idle_delay_s = 0.0;
  s.expected_ego_step_factor = 0.0;
  FuelCorrection estimator(s);
  // A single sample has no acceleration of its own, so it is logged.
  const auto result = estimator.calculate(
      make_channels({{"EGO Corr.", {70.0}}, {"O2", {0.2}}, {ENGINE_ACCELERATION_CHANNEL_NAME, {0.0}}}),
      Samples{0.0});
  ASSERT_TRUE(result.has_value());
  // 70 percent clamps to 0.75. In doubles, 0.75 * 0.1 / 0.1 ends one step above 0.75, so this
  // exact comparison fails if the pass ever stores the clamped factor directly. The confidence is
  // 100 because the only weight is also the largest.
  EXPECT_EQ((*result)[0], std::nextafter(0.75, 1.0));
  EXPECT_EQ(estimator.confidence_values[0], 100.0);
  EXPECT_EQ(estimator.affected_rpm_values[0], 0.0);
}

TEST(FuelCalculate, MinWeightDropsSamples) {
  const std::size_t n = 30;
  ChannelMap log = steady_log(n, Samples(n, 100.0));
  Samples tps(n, 20.0);
  // A throttle step of 12.5 % in 0.5 s is exactly the 25 %/s limit: accepted with weight 0.
  tps[20] = 32.5;
  log.set("TPS", tps);
  FuelCorrectionSettings keep_zero;
  keep_zero.min_weight = 0.0;
  // The two settings reach the same result by different ways. By default a weight of 0 is below
  // the minimum and the sample is dropped. With a minimum of 0 it is kept, since 0 < 0 is false,
  // but its weight sum is still 0 and the division is skipped, giving NaN.
  for (const FuelCorrectionSettings& s : {FuelCorrectionSettings(), keep_zero}) {
    FuelCorrection estimator(s);
    const auto result = estimator.calculate(log, steps(n, 0.5));
    ASSERT_TRUE(result.has_value());
    for (std::size_t i : {20u, 21u}) {
      EXPECT_TRUE(std::isnan((*result)[i]));
      EXPECT_EQ(estimator.confidence_values[i], 0.0);
      EXPECT_TRUE(std::isnan(estimator.affected_rpm_values[i]));
    }
    EXPECT_FALSE(std::isnan((*result)[10]));
  }
}

TEST(FuelCalculate, NonFiniteRpmKeepsFactorButNotAffectedRpm) {
  const std::size_t n = 60;
  ChannelMap log = steady_log(n, Samples(n, 102.0));
  Samples rpm(n, 2600.0);
  // With a NaN speed the delay takes its middle value, so a producer can still be found and the
  // factor kept. The shifted speed is NaN and stays out of the RPM sums, which carry their own
  // weights, so only that result is missing.
  rpm[40] = NaN;
  log.set("RPM", rpm);
  FuelCorrection estimator;
  const auto result = estimator.calculate(log, steps(n, 0.05));
  ASSERT_TRUE(result.has_value());
  EXPECT_NEAR((*result)[40], 1.02, 1e-15);
  EXPECT_GT(estimator.confidence_values[40], 0.0);
  EXPECT_TRUE(std::isnan(estimator.affected_rpm_values[40]));
}

TEST(FuelCalculate, WithoutTimeNoShiftButAffectedRpmStillDelayed) {
  // RPM rising 100 per sample: with sample numbers as times the acceleration is 100 per "second".
  const std::size_t n = 12;
  Samples rpm(n);
  for (std::size_t i = 0; i < n; ++i) rpm[i] = 2000.0 + 50.0 * static_cast<double>(i);
  ChannelMap log = steady_log(n, Samples(n, 100.0));
  log.set("RPM", rpm);
  // Active enrichment at sample 4 would reject later samples only through a delay shift.
  Samples accel(n, 0.0);
  accel[4] = 2.0;
  log.set("Accel Corr.", accel);
  // Having no usable time means either no time list or one shorter than the log. One missing entry
  // is enough to turn the delay shift off for the whole log.
  for (bool short_time : {false, true}) {
    FuelCorrectionProbe estimator;
    const auto result = short_time ? estimator.calculate(log, steps(n - 1, 0.05)) : estimator.calculate(log);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::isnan((*result)[4]));
    // With sample numbers as times, a shift would still reject this sample: at 2250 rpm the delay
    // is 0.675, and 5 - 0.675 = 4.325 leads back to sample 4 with its enrichment.
    EXPECT_FALSE(std::isnan((*result)[5]));
    // The speed climbs 50 per sample and a sample counts as one second. At sample 6 that is 2300
    // rpm with a delay of 0.664286, so the affected speed is 2300 - 50 * 0.664286, about 2266.79.
    const double expected = estimator._affected_rpm(rpm[6], 50.0);
    EXPECT_DOUBLE_EQ(estimator.affected_rpm_values[6], expected);
    EXPECT_LT(estimator.affected_rpm_values[6], rpm[6]);
  }
}

TEST(FuelCalculate, SamplesDoNotDependOnNeighbours) {
  const std::size_t n = 100;
  Samples ego(n, 101.0);
  ego[40] = 108.0;
  FuelCorrection first;
  const auto a = first.calculate(steady_log(n, ego), steps(n, 0.05));
  // Reject the two samples after it and leave it alone.
  ChannelMap log = steady_log(n, ego);
  Samples clt(n, 90.0);
  // CLT is changed only at the feedback samples 41 and 42, which come after sample 40 and so are
  // outside its delay span.
  clt[41] = clt[42] = 20.0;
  log.set("CLT", clt);
  FuelCorrection second;
  const auto b = second.calculate(log, steps(n, 0.05));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::isnan((*b)[41]));
  EXPECT_FALSE(std::isnan((*a)[41]));
  // The comparisons are exact. Confidence is relative to the largest weight in the log, so its
  // equality also requires that rejecting 41 and 42 leaves that maximum as it was.
  EXPECT_EQ((*a)[40], (*b)[40]);
  EXPECT_EQ(first.confidence_values[40], second.confidence_values[40]);
  EXPECT_EQ(first.affected_rpm_values[40], second.affected_rpm_values[40]);
}

TEST(FuelCalculate, ShortSeriesRaiseAnIndexError) {
  const std::size_t n = 10;
  const std::vector<std::pair<const char*, Samples>> shortened{
      {"RPM", Samples(n - 1, 2600.0)}, {"O2", Samples(n - 1, 0.2)}, {"TPS", Samples(n - 1, 20.0)}};
  for (const auto& [name, samples] : shortened) {
    SCOPED_TRACE(name);
    ChannelMap log = steady_log(n, Samples(n, 100.0));
    log.set(name, samples);
    FuelCorrection estimator;
    // A successful run comes first so that there are results to lose. After the exception the
    // lists must be empty, not hold the values of the good log or half of the new ones.
    ASSERT_TRUE(estimator.calculate(steady_log(n, Samples(n, 100.0)), steps(n, 0.05)).has_value());
    EXPECT_THROW(estimator.calculate(log, steps(n, 0.05)), IndexError);
    EXPECT_TRUE(estimator.confidence_values.empty());
    EXPECT_TRUE(estimator.affected_rpm_values.empty());
  }
  // Empty optional channels and short channels looked up by name are fine.
  ChannelMap log = steady_log(n, Samples(n, 100.0));
  // An empty O2 or RPM list is treated like a missing channel, while one that is a single sample
  // short is an error. CLT and Load may end early without raising.
  log.set("O2", Samples{});
  log.set("RPM", Samples{});
  log.set("CLT", Samples(3, 90.0));
  log.set("Load", Samples(2, 40.0));
  FuelCorrection estimator;
  EXPECT_TRUE(estimator.calculate(log, steps(n, 0.05)).has_value());
}

TEST(FuelCalculate, UsesLoggedEngineAcceleration) {
  const std::size_t n = 40;
  ChannelMap log = steady_log(n, Samples(n, 100.0));
  log.set(ENGINE_ACCELERATION_CHANNEL_NAME, Samples(n, 100.0));
  FuelCorrectionProbe estimator;
  ASSERT_TRUE(estimator.calculate(log, steps(n, 0.05)).has_value());
  // The RPM channel is flat, so an acceleration derived from it would be 0 and the affected speed
  // 2600. The logged 100 gives 2600 - 100 * 0.6 = 2540, which proves the logged channel is used.
  EXPECT_DOUBLE_EQ(estimator.affected_rpm_values[30], estimator._affected_rpm(2600.0, 100.0));
  // A rate above the limit rejects everything.
  log.set(ENGINE_ACCELERATION_CHANNEL_NAME, Samples(n, -1600.0));
  const auto rejected = estimator.calculate(log, steps(n, 0.05));
  ASSERT_TRUE(rejected.has_value());
  EXPECT_TRUE(std::isnan(estimator.confidence_values[30]));
}

TEST(FuelCalculate, OtherSourceChannelAndSettings) {
  // The log holds EGO Corr. at 100 and AFV at 95, so a factor of 0.95 can only come from the
  // configured source. The emptied exclusion list lets WUE at 130 pass, and the lowered
  // temperature limit lets CLT at 20 pass.
  FuelCorrectionSettings s = FuelCorrectionSettings::from_mapping(parse_json(
      R"({"source_channel": "AFV", "excluded_correction_channels": [], "min_engine_temp_c": 10})"));
  const std::size_t n = 40;
  ChannelMap log = steady_log(n, Samples(n, 100.0));
  log.set("AFV", Samples(n, 95.0));
  log.set("WUE", Samples(n, 130.0));
  log.set("CLT", Samples(n, 20.0));
  FuelCorrection estimator(s);
  const auto result = estimator.calculate(log, steps(n, 0.05));
  ASSERT_TRUE(result.has_value());
  EXPECT_NEAR((*result)[30], 0.95, 1e-15);
}

// The pass written out step by step from the single-sample operations, with the
// literal span loops; calculate must match it bit for bit.
struct LiteralPass {
  Samples factors, confidences, affected;
};

// Works on one sample at a time with the probe's own helpers and leaves out any shortcut across
// samples. Since both sides share those helpers, it checks how calculate combines and speeds them
// up, while the tests above check the helpers themselves.
LiteralPass literal_pass(const FuelCorrectionProbe& probe, const ChannelMap& channels, const Samples& time) {
  const Samples& source = channels.at(probe.settings.source_channel);
  const std::size_t n = source.size();
  const Samples* logged_rpm = channels.find("RPM");
  const Samples rpm = logged_rpm != nullptr && !logged_rpm->empty() ? *logged_rpm : Samples(n, 0.0);
  // The shift needs a time for every source sample. Without it each sample is its own producer,
  // though rates and dwell are still taken over the substitute times.
  const bool delay_enabled = time.size() >= n;
  const auto count = static_cast<FuelCorrection::Index>(n);
  const Samples time_values = FuelCorrectionProbe::_time_values(count, &time);
  const Samples tps = FuelCorrectionProbe::_tps_percent_values(channels, count);
  const Samples* o2 = channels.find(probe.settings.o2_channel);
  const Samples acceleration =
      FuelCorrectionProbe::_engine_acceleration_values(channels, rpm, time_values, count);
  const Samples tps_rates = FuelCorrectionProbe::_rates(tps, time_values);
  Samples rpm_rates;
  // A non-finite acceleration becomes an infinite rate, so it fails the rate limit. A NaN left in
  // place could slip through, as comparisons with NaN are false.
  for (double a : acceleration) rpm_rates.push_back(std::isfinite(a) ? std::fabs(a) : INFINITY);
  const Samples dwell = FuelCorrectionProbe::_dwell_times(tps, rpm, time_values);
  const auto excluded = probe._excluded_channels(channels);
  Samples weighted(n, 0.0), weights(n, 0.0), rpm_sums(n, 0.0), rpm_weights(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(source[i])) continue;
    const auto index = static_cast<FuelCorrection::Index>(i);
    const auto p = delay_enabled ? probe._producer_index(index, rpm[i], time_values) : index;
    if (!probe._sample_is_usable(channels, excluded, index, p, tps_rates, rpm_rates)) continue;
    const double c = probe._biased_correction(source[i] / 100.0);
    const double w = probe._sample_weight(index, p, tps_rates, rpm_rates, dwell, rpm[i],
                                          FuelCorrectionProbe::_delta_factor(source, index), o2);
    if (w < probe.settings.min_weight) continue;
    // The multiply, add and later divide look redundant for a single sample but must stay: they
    // fix the rounding that calculate is compared against.
    weighted[i] += c * w;
    weights[i] += w;
    const double a = probe._affected_rpm(rpm[i], acceleration[i]);
    if (std::isfinite(a)) {
      rpm_sums[i] += a * w;
      rpm_weights[i] += w;
    }
  }
  LiteralPass out;
  double largest = n == 0 ? 0.0 : weights[0];
  for (double w : weights) largest = w > largest ? w : largest;
  for (std::size_t i = 0; i < n; ++i) {
    out.factors.push_back(weights[i] != 0.0 ? weighted[i] / weights[i] : NaN);
    out.confidences.push_back(largest != 0.0 ? std::min(100.0, weights[i] / largest * 100.0) : NaN);
    out.affected.push_back(rpm_weights[i] != 0.0 ? rpm_sums[i] / rpm_weights[i] : NaN);
  }
  return out;
}

// NaN matches NaN, which plain equality would deny. 0.0 and -0.0 also count as the same.
bool same_bits(const Samples& a, const Samples& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  }
  return true;
}

// Every condition of the acceptance test changes at random, at feedback and
// producer samples alike, on regular, resetting and partly NaN time bases.
TEST(FuelCalculate, MatchesTheLiteralPassOnRandomLogs) {
  // The seed is fixed so that a failing round can be run again with the same data.
  std::mt19937 rng(5150);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto mostly = [&](std::size_t count, double usual, double odd, double chance) {
    Samples out(count);
    for (double& v : out) {
      const double r = unit(rng);
      // The share of NaN is a fifth of the chance for the odd value. For a chance of 0.4 that
      // means 40 percent odd, 8 percent NaN and 52 percent usual values.
      v = r < chance ? odd : (r < chance * 1.2 ? NaN : usual);
    }
    return out;
  };
  std::size_t accepted = 0, rejected = 0;
  for (int round = 0; round < 30; ++round) {
    const std::size_t n = 50 + rng() % 400;
    Samples time(n), rpm(n), tps(n), load(n), ego(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) * 0.05;
      // Rounds take turns: a steadily rising clock, one that restarts every 40 samples (2 s), and
      // one that is NaN at samples 3, 20, 37 and so on.
      time[i] =
          round % 3 == 1 ? static_cast<double>(i % 40) * 0.05 : (round % 3 == 2 && i % 17 == 3 ? NaN : t);
      rpm[i] = 2500.0 + 1500.0 * std::sin(t * 0.3) + 30.0 * unit(rng);
      tps[i] = 20.0 + 5.0 * std::sin(t * 0.2) + (unit(rng) < 0.05 ? 4.0 : 0.0);
      load[i] = 40.0 + 8.0 * std::sin(t * 0.25) + (unit(rng) < 0.02 ? 9.0 : 0.0);
      ego[i] = unit(rng) < 0.03 ? NaN : 100.0 + 6.0 * std::sin(t * 1.7);
    }
    ChannelMap log = make_channels({{"EGO Corr.", ego},
                                    {"RPM", rpm},
                                    {"TPS", tps},
                                    {"O2", mostly(n, 0.2, 0.8, 0.4)},
                                    {"CLT", mostly(n, 90.0, 40.0, 0.02)},
                                    {"OL Corr.", mostly(n, 100.0, 110.0, 0.02)},
                                    {"WOT Corr.", mostly(n, 100.0, 105.0, 0.01)},
                                    {"Decel Corr.", mostly(n, 100.0, 80.0, 0.01)},
                                    {"Load", load},
                                    {"Accel Corr.", mostly(n, 0.0, 2.0, 0.01)},
                                    {"WUE", mostly(n, 100.0, 104.0, 0.01)}});
    if (round % 4 == 0) log.erase("CLT");
    if (round % 4 == 0) log.set("CLT_F", mostly(n, 190.0, 100.0, 0.02));
    if (round % 2 == 0) log.set(ENGINE_ACCELERATION_CHANNEL_NAME, mostly(n, 200.0, -2000.0, 0.03));
    FuelCorrectionSettings s;
    s.require_closed_loop = round % 6 != 5;
    if (round % 3 == 0) {
      // Stable rates above the limits: only the rate limits themselves reject fast samples.
      s.stable_tps_rate_percent_per_s = 200.0;
      s.stable_rpm_rate_per_s = 5000.0;
    }
    FuelCorrectionProbe estimator(s);
    // Every seventh round runs without times. The literal pass then gets an empty list, which must
    // mean the same as leaving the argument out of calculate.
    const LiteralPass expected = literal_pass(estimator, log, round % 7 == 6 ? Samples{} : time);
    const auto result = round % 7 == 6 ? estimator.calculate(log) : estimator.calculate(log, time);
    ASSERT_TRUE(result.has_value());
    SCOPED_TRACE(round);
    EXPECT_TRUE(same_bits(*result, expected.factors));
    EXPECT_TRUE(same_bits(estimator.confidence_values, expected.confidences));
    EXPECT_TRUE(same_bits(estimator.affected_rpm_values, expected.affected));
    for (double f : *result) ++(std::isnan(f) ? rejected : accepted);
  }
  // Both outcomes must be common, or the comparison proves little.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(rejected, 1000u);
}

// Logs long enough to be judged in parallel chunks, on every time base the
// producer search tells apart, with each throttle channel and with a time
// list longer than the log.
TEST(FuelCalculate, MatchesTheLiteralPassOnLongLogs) {
  struct Case {
    const char* what;
    const char* throttle;
    int time_base;  // 0 ascending with repeats, 1 resetting, 2 with NaN, 3 ascending and longer than the log
  };
  const Case cases[] = {{"ascending, TPS", "TPS", 0},
                        {"resetting, TPS 10Bit", "TPS 10Bit", 1},
                        {"NaN times, TPD", "TPD", 2},
                        {"longer time list, TPS", "TPS", 3}};
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t n = 90'000;
    Samples time(c.time_base == 3 ? n + 50 : n), rpm(n), tps(n), load(n), ego(n), o2(n), accel(n), wue(n);
    for (std::size_t i = 0; i < time.size(); ++i) {
      // i % 7 / 6 is 1 only when i % 7 is 6, so sample 6 takes the time of sample 5, 0.25 s, and
      // the clock never runs backwards.
      const double t = static_cast<double>(i - i % 7 / 6) * 0.05;  // every seventh time repeats
      time[i] = c.time_base == 1 ? static_cast<double>(i % 5000) * 0.05
                                 : (c.time_base == 2 && i % 101 == 7 ? NaN : t);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) * 0.05;
      rpm[i] = 3000.0 + 1800.0 * std::sin(t * 0.07) + 25.0 * unit(rng);
      tps[i] = 25.0 + 10.0 * std::sin(t * 0.05) + (unit(rng) < 0.03 ? 6.0 : 0.0);
      load[i] = 45.0 + 12.0 * std::sin(t * 0.06) + (unit(rng) < 0.01 ? 8.0 : 0.0);
      ego[i] = unit(rng) < 0.01 ? NaN : 100.0 + 5.0 * std::sin(t * 1.3);
      o2[i] = std::sin(t * 2.0) > 0.0 ? 0.7 : 0.2;
      // Enrichment is on for whole blocks of 700 samples, one block in eleven: samples 0 to 699,
      // then 7700 to 8399. Together with the warm-up value during the first 300 s this gives long
      // rejected runs as well as long accepted ones.
      accel[i] = (i / 700) % 11 == 0 ? 3.0 : 0.0;
      wue[i] = t < 300.0 ? 108.0 : 100.0;
    }
    ChannelMap log = make_channels({{"EGO Corr.", ego},
                                    {"RPM", rpm},
                                    {c.throttle, tps},
                                    {"O2", o2},
                                    {"Load", load},
                                    {"Accel Corr.", accel},
                                    {"WUE", wue}});
    // Over a regular time base, so that repeated or odd times do not reject every sample by its RPM rate.
    Samples regular(n);
    for (std::size_t i = 0; i < n; ++i) regular[i] = static_cast<double>(i) * 0.05;
    log.set(ENGINE_ACCELERATION_CHANNEL_NAME, engine_acceleration_from_rpm(rpm, regular));
    FuelCorrectionProbe estimator;
    const LiteralPass expected = literal_pass(estimator, log, time);
    const auto result = estimator.calculate(log, time);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(same_bits(*result, expected.factors));
    EXPECT_TRUE(same_bits(estimator.confidence_values, expected.confidences));
    EXPECT_TRUE(same_bits(estimator.affected_rpm_values, expected.affected));
    const auto accepted =
        std::count_if(result->begin(), result->end(), [](double f) { return !std::isnan(f); });
    // Without a floor on the accepted samples, two passes that rejected everything would agree and
    // prove nothing.
    EXPECT_GT(accepted, 1000);
  }
}

}  // namespace
}  // namespace tracemill
