/*
 * Checks how a sensor voltage becomes an AFR and how a target AFR, looked up at an earlier time
 * when the sensor has a delay, is subtracted from it. Settings parsing, the voltage line and the
 * interpolation are pinned with values worked by hand. The delta function is then run on random
 * logs against two slower references, one scanning segments from the start for each sample, the
 * other bisecting a running maximum of the times. All three must pick the same segment, so a
 * change to that rule has to reach the references too.
 */
#include "app/wideband.h"

#include <gtest/gtest.h>

#include "tests/support/samples.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tracemill {
namespace {

using test::expect_same_bits;
using test::expect_samples;

// NaN is unequal even to itself, so a plain EXPECT_EQ cannot expect it; the tests use std::isnan
// or the sample helpers.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(WidebandSettings, NonObjectGivesDefaults) {
  const WidebandSettings defaults;
  for (const char* text : {"null", "[1, 2]", "\"BAS\"", "3.5"}) {
    EXPECT_EQ(WidebandSettings::from_mapping(parse_json(text)), defaults) << text;
  }
  EXPECT_EQ(defaults.source_channel, "BAS");
  EXPECT_EQ(defaults.voltage_low, 0.0);
  EXPECT_EQ(defaults.afr_low, 10.0);
  EXPECT_EQ(defaults.voltage_high, 5.0);
  EXPECT_EQ(defaults.afr_high, 20.0);
  EXPECT_EQ(defaults.sensor_delay_s, 0.0);
}

TEST(WidebandSettings, ConvertsFallsBackAndClamps) {
  // Text and booleans are read as numbers, a negative delay is raised to 0, the unknown key is
  // ignored, and keys left out keep their defaults.
  const auto s = WidebandSettings::from_mapping(
      parse_json(R"({"voltage_low": "0.5", "afr_high": true, "sensor_delay_s": -0.2, "other": 1})"));
  EXPECT_EQ(s.voltage_low, 0.5);
  EXPECT_EQ(s.afr_high, 1.0);
  EXPECT_EQ(s.sensor_delay_s, 0.0);
  EXPECT_EQ(s.source_channel, "BAS");
  EXPECT_EQ(s.afr_low, 10.0);
  EXPECT_EQ(s.voltage_high, 5.0);

  struct Case {
    const char* stored;
    double voltage_high;
  };
  // Text is trimmed and may hold an underscore between digits, so "4_5" reads as 45. Words, null,
  // lists, objects and non-finite numbers fall back to the default of 5.0, but false counts as 0.
  const Case cases[] = {{R"("abc")", 5.0}, {"null", 5.0},       {"[4]", 5.0},        {R"("inf")", 5.0},
                        {R"("nan")", 5.0}, {R"(" 4.5 ")", 4.5}, {R"("4_5")", 45.0},  {"Infinity", 5.0},
                        {"false", 0.0},    {"7", 7.0},          {R"({"a": 1})", 5.0}};
  for (const Case& c : cases) {
    const auto parsed =
        WidebandSettings::from_mapping(parse_json(std::string(R"({"voltage_high": )") + c.stored + "}"));
    EXPECT_EQ(parsed.voltage_high, c.voltage_high) << c.stored;
  }
  EXPECT_EQ(WidebandSettings::from_mapping(parse_json(R"({"sensor_delay_s": 0.25})")).sensor_delay_s, 0.25);
}

TEST(WidebandSettings, SourceChannelTextForm) {
  struct Case {
    const char* mapping;
    const char* source;
  };
  // Here null does not fall back: only a missing key gives the default, and null becomes the text
  // "None". Numbers and booleans become text as well, and the spaces around a string are kept.
  const Case cases[] = {
      {R"({})", "BAS"},
      {R"({"source_channel": null})", "None"},
      {R"({"source_channel": " BAS "})", " BAS "},
      {R"({"source_channel": 12})", "12"},
      {R"({"source_channel": 2.0})", "2.0"},
      {R"({"source_channel": true})", "True"},
      {R"({"source_channel": "O2 volts"})", "O2 volts"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WidebandSettings::from_mapping(parse_json(c.mapping)).source_channel, c.source) << c.mapping;
  }
}

TEST(WidebandSettings, ToMappingKeepsKeyOrderAndRoundTrips) {
  EXPECT_EQ(dump_json_line(WidebandSettings{}.to_mapping()),
            R"({"source_channel": "BAS", "voltage_low": 0.0, "afr_low": 10.0, "voltage_high": 5.0, )"
            R"("afr_high": 20.0, "sensor_delay_s": 0.0})");
  // Each value differs from its default, so a key lost on the way out or back shows up as a
  // mismatch.
  const WidebandSettings custom{"AFR volts", 0.2, 9.5, 4.8, 19.0, 0.15};
  EXPECT_EQ(WidebandSettings::from_mapping(custom.to_mapping()), custom);
}

TEST(AfrFromVoltage, DefaultLineAndNonFiniteSamples) {
  // The default line is 10 + 10 * v / 5, so 2.5 gives 15. Voltages beyond the calibration points
  // are extrapolated, not clamped: 6 gives 22 and -1 gives 8. Infinite input becomes NaN.
  const auto afr = afr_from_voltage({0.0, 2.5, 5.0, 6.0, -1.0, NaN, INF, -INF}, WidebandSettings{});
  ASSERT_TRUE(afr.has_value());
  expect_samples(*afr, {10.0, 15.0, 20.0, 22.0, 8.0, NaN, NaN, NaN});
  // No samples still counts as success and gives an empty vector, unlike the empty optional for an
  // unusable calibration.
  const auto empty = afr_from_voltage({}, WidebandSettings{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(AfrFromVoltage, SpanOfAtMost1e12GivesNothing) {
  WidebandSettings s;
  // With voltage_low at 0, voltage_high is the span itself. The limit applies to its size,
  // whatever the sign, so reversed calibrations remain possible.
  s.voltage_high = 1e-12;
  EXPECT_FALSE(afr_from_voltage({1.0}, s).has_value());
  s.voltage_high = -1e-12;
  EXPECT_FALSE(afr_from_voltage({1.0}, s).has_value());
  s.voltage_high = 2e-12;
  EXPECT_TRUE(afr_from_voltage({1.0}, s).has_value());
}

TEST(AfrFromVoltage, ReversedCalibrationAndOrderOfOperations) {
  WidebandSettings s{"BAS", 4.5, 22.0, 0.5, 9.0, 0.0};
  const double v = 1.7;
  const auto afr = afr_from_voltage({v}, s);
  ASSERT_TRUE(afr.has_value());
  // Exact equality ties the code to this order of operations, since an algebraically equal form
  // can round differently. By hand, -2.8 / -4 is 0.7, and 22 - 0.7 * 13 is about 12.9.
  EXPECT_EQ((*afr)[0], 22.0 + ((v - 4.5) / (0.5 - 4.5)) * (9.0 - 22.0));
}

TEST(InterpolatedValue, FirstSegmentFromTheStart) {
  // The time 3.5 lies in both the first segment, 0 to 5, and the last, 3 to 4. The first wins: 10
  // + 10 * 3.5 / 5 = 17, where the last would give 35.
  EXPECT_DOUBLE_EQ(_interpolated_value({10, 20, 30, 40}, {0, 5, 3, 4}, 3.5), 17.0);
  // The scan stops at the segment from 2 to 2, whose zero width gives NaN, and does not try the
  // next one. For 2.5 that segment ends too early and is passed over.
  EXPECT_TRUE(std::isnan(_interpolated_value({10, 20, 30}, {2, 2, 3}, 2.0)));
  EXPECT_DOUBLE_EQ(_interpolated_value({10, 20, 30}, {2, 2, 3}, 2.5), 25.0);
  EXPECT_DOUBLE_EQ(_interpolated_value({10, 20, 30}, {0, 1, 2}, 0.0), 10.0);
  EXPECT_DOUBLE_EQ(_interpolated_value({10, 20, 30}, {0, 1, 2}, 1.0), 20.0);
  // Times before the first sample or after the last give NaN instead of an extrapolated value.
  EXPECT_TRUE(std::isnan(_interpolated_value({10, 20, 30}, {0, 1, 2}, -0.1)));
  EXPECT_TRUE(std::isnan(_interpolated_value({10, 20, 30}, {0, 1, 2}, 2.1)));
  EXPECT_TRUE(std::isnan(_interpolated_value({10, 20, 30}, {0, 1, 2}, NaN)));
  EXPECT_TRUE(std::isnan(_interpolated_value({10}, {0}, 0.0)));
  EXPECT_TRUE(std::isnan(_interpolated_value({}, {}, 0.0)));
  EXPECT_TRUE(std::isnan(_interpolated_value({10, NaN, 30}, {0, 1, 2}, 0.5)));
}

TEST(AfrDelta, NoDelayUsesSegmentEndingAtTheSample) {
  const std::vector<double> time{0.0, 0.1, 0.2, 0.3};
  // A later sample sits on the right end of its segment but still needs both ends, so the NaN
  // target at sample 2 spoils sample 3 too.
  expect_samples(afr_delta_values({14, 14, 14, 14}, {13, 12, NaN, 11}, time, 0.0), {1.0, 2.0, NaN, NaN});
  // Sample 0 interpolates on the first segment, so a bad target[1] spoils it.
  expect_samples(afr_delta_values({14, 14}, {13, NaN}, {0.0, 0.1}, 0.0), {NaN, NaN});
  expect_samples(afr_delta_values({NaN, INF, 14}, {13, 13, 13}, {0.0, 0.1, 0.2}, 0.0), {NaN, NaN, 1.0});
}

TEST(AfrDelta, DelayLooksBackInTime) {
  std::vector<double> time, afr, target;
  for (int i = 0; i < 10; ++i) {
    time.push_back(0.1 * i);
    afr.push_back(14.0);
    // The target rises by 1 per 0.1 s, so a delay of 0.5 s picks the target from five samples
    // back. Sample 7 gets 14 - 12 = 2, and samples 0 to 4 would look before the log begins.
    target.push_back(10.0 + i);
  }
  const auto delta = afr_delta_values(afr, target, time, 0.5);
  ASSERT_EQ(delta.size(), 10u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(delta[i])) << i;
  for (int i = 5; i < 10; ++i) {
    EXPECT_NEAR(delta[i], 14.0 - _interpolated_value(target, time, time[i] - 0.5), 1e-12) << i;
    EXPECT_NEAR(delta[i], 14.0 - (10.0 + i - 5), 1e-9) << i;
  }
}

TEST(AfrDelta, LengthsAndNaNTimes) {
  // The shortest input sets the length of the result.
  EXPECT_EQ(afr_delta_values({1, 2, 3, 4, 5}, {1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}, 0.0).size(), 4u);
  // A lone sample has no segment to interpolate on, but keeps its place as NaN.
  expect_samples(afr_delta_values({14}, {13}, {0.0}, 0.0), {NaN});
  EXPECT_TRUE(afr_delta_values({}, {1}, {0}, 0.0).empty());
  // A NaN time at sample 2 stops every scan for a target later than time[1].
  expect_samples(afr_delta_values({14, 14, 14, 14, 14}, {10, 11, 12, 13, 14}, {0, 1, NaN, 3, 4}, 0.0),
                 {4.0, 3.0, NaN, NaN, NaN});
}

// The literal segment scan, one call per sample.
std::vector<double> literal_delta(const std::vector<double>& afr, const std::vector<double>& target,
                                  const std::vector<double>& time, double delay) {
  const std::size_t count = std::min({afr.size(), target.size(), time.size()});
  // Times are cut to the common length before the lookup because the last time is its upper bound;
  // a surplus time would widen the range.
  const std::vector<double> t(time.begin(), time.begin() + count), v(target.begin(), target.begin() + count);
  std::vector<double> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::isfinite(afr[i]) ? afr[i] - _interpolated_value(v, t, t[i] - delay) : NaN);
  }
  return out;
}

TEST(AfrDelta, FastSearchMatchesTheLiteralScan) {
  // The fixed seed makes a failing trial repeatable with the same standard library. Adding or
  // moving a draw changes all the data after it.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> length(0, 40);
  auto odd = [&](double x) {
    const double r = unit(rng);
    if (r < 0.05) return NaN;
    if (r < 0.07) return INF;
    if (r < 0.08) return -INF;
    return x;
  };
  for (int trial = 0; trial < 4000; ++trial) {
    const int n = length(rng);
    const int kind = trial % 4;  // ascending, with repeats, shuffled, coarse integers
    std::vector<double> time, afr, target;
    double t = unit(rng);
    for (int i = 0; i < n; ++i) {
      if (kind == 0) t += 0.05 + unit(rng) * 0.1;
      if (kind == 1) t += unit(rng) < 0.3 ? 0.0 : 0.1;
      if (kind == 2) t = unit(rng) * 3.0;
      if (kind == 3) t = std::floor(unit(rng) * 6.0);
      time.push_back(odd(t));
      afr.push_back(odd(12.0 + 4.0 * unit(rng)));
      target.push_back(odd(13.0 + 2.0 * unit(rng)));
    }
    // Up to two surplus entries make the lengths differ. A surplus time of 99.0 lies far beyond
    // the generated ones, so using it as the last time would let lookups through that should be
    // out of range.
    const int extra = static_cast<int>(unit(rng) * 3.0);
    if (unit(rng) < 0.5) {
      for (int i = 0; i < extra; ++i) afr.push_back(14.0);
    } else {
      for (int i = 0; i < extra; ++i) time.push_back(99.0);
    }
    const double delay = trial % 3 == 0 ? 0.0 : std::floor(unit(rng) * 4.0) * 0.1;
    const auto fast = afr_delta_values(afr, target, time, delay);
    const auto slow = literal_delta(afr, target, time, delay);
    ASSERT_EQ(fast.size(), slow.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
      // NaN has to be matched apart from the numbers, which must agree exactly, without a
      // tolerance.
      if (std::isnan(slow[i])) {
        ASSERT_TRUE(std::isnan(fast[i])) << "trial " << trial << " sample " << i;
      } else {
        ASSERT_EQ(fast[i], slow[i]) << "trial " << trial << " sample " << i;
      }
    }
  }
}

// The search as it was before it walked forward: a bisection of the running
// maximum of the times for every sample. Kept as the reference the walk must
// match bit for bit.
std::vector<double> bisecting_delta(const std::vector<double>& afr_values,
                                    const std::vector<double>& target_values,
                                    const std::vector<double>& time_s, double sensor_delay_s) {
  const std::size_t count = std::min({afr_values.size(), target_values.size(), time_s.size()});
  std::vector<double> out(count);
  // Without this return, time_s[0] and running_max.begin() + 1 below would reach outside empty
  // vectors.
  if (count == 0) return out;
  auto on_segment = [&](std::size_t k, double target_time) {
    const double left_time = time_s[k - 1];
    const double right_time = time_s[k];
    // A repeated or falling time would divide by zero or run backwards. Such a segment gives NaN
    // and no other is tried.
    if (!std::isfinite(left_time) || !std::isfinite(right_time) || right_time <= left_time) return NaN;
    const double left_value = target_values[k - 1];
    const double right_value = target_values[k];
    if (!std::isfinite(left_value) || !std::isfinite(right_value)) return NaN;
    const double factor = (target_time - left_time) / (right_time - left_time);
    return left_value + (right_value - left_value) * factor;
  };
  // The running maximum never falls, so it can be bisected even when the times are shuffled, and
  // its first entry at or above the target time is where a scan would stop. Index k is the right
  // end of a segment, so slot 0 is left out of the search. Times 0, 5, 3, 4 give 5, 5, 5 from slot
  // 1 on, and 3.5 finds k = 1.
  std::vector<double> running_max(count, -INF);
  for (std::size_t k = 1; k < count; ++k) {
    // Counting NaN as INF makes the search stop there, and on_segment then gives NaN. Left as it
    // is, std::max would pass over it and a later segment could be used.
    const double t = std::isnan(time_s[k]) ? INF : time_s[k];
    running_max[k] = std::max(running_max[k - 1], t);
  }
  const double first_time = time_s[0];
  const double last_time = time_s[count - 1];
  const auto search_begin = running_max.begin() + 1;
  for (std::size_t i = 0; i < count; ++i) {
    const double afr = afr_values[i];
    if (!std::isfinite(afr)) {
      out[i] = NaN;
      continue;
    }
    const double target_time = time_s[i] - sensor_delay_s;
    double target = NaN;
    // The negated comparisons let a NaN first or last time through, where >= and <= would reject
    // every sample of the log.
    if (std::isfinite(target_time) && !(target_time < first_time) && !(target_time > last_time)) {
      const auto it = std::lower_bound(search_begin, running_max.end(), target_time);
      // The end is reached only with a single sample, whose search range is empty.
      if (it != running_max.end()) {
        const auto k = static_cast<std::size_t>(it - running_max.begin());
        target = on_segment(k, target_time);
      }
    }
    out[i] = afr - target;
  }
  return out;
}

// A search that starts far behind its segment, after a run of missing AFR,
// and meets a NaN time on the way: the scan stops there, as everywhere.
TEST(AfrDelta, LongSearchStopsAtANaNTime) {
  std::vector<double> time, afr, target;
  for (int i = 0; i < 200; ++i) {
    // Sample 150 is the first lookup after sample 0, so its search has to cross the NaN at 120.
    // Its own segment, 149 to 150, is sound, yet the result must be NaN.
    time.push_back(i == 120 ? NaN : 0.1 * i);
    afr.push_back(i >= 1 && i < 150 ? NaN : 14.0);
    target.push_back(10.0 + i);
  }
  const auto delta = afr_delta_values(afr, target, time, 0.0);
  expect_same_bits(delta, bisecting_delta(afr, target, time, 0.0));
  expect_same_bits(delta, literal_delta(afr, target, time, 0.0));
  EXPECT_TRUE(std::isnan(delta[150]));
}

// Longer logs and delays than above, so that searches walk far, fall back to
// bisection after long walks and go back after a time base restarts.
TEST(AfrDelta, ForwardWalkMatchesTheBisection) {
  std::mt19937_64 rng(1104);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto odd = [&](double x, double rate) {
    // At a rate of 0.04 the shares are 4% NaN, 1.6% INF, 0.8% -INF and 0.4% negative zero. A rate
    // of 0 changes nothing.
    const double r = unit(rng);
    if (r < rate) return NaN;
    if (r < 1.4 * rate) return INF;
    if (r < 1.6 * rate) return -INF;
    if (r < 1.7 * rate) return -0.0;
    return x;
  };
  // A negative delay looks ahead. 1e-300 vanishes against ordinary times but moves a time of 0
  // just below zero. INF and NaN leave no finite time to look up.
  const std::vector<double> delays = {0.0, 0.05, 0.15, 0.5, 3.0, 40.0, -0.3, 1e-300, INF, NaN};
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const int n = static_cast<int>(unit(rng) * (trial % 5 == 0 ? 600 : 120));
    const int kind = trial % 9;
    const double odd_rate = trial % 3 == 0 ? 0.0 : 0.04 * unit(rng);
    // Runs of missing AFR skip their targets, so the next search starts far
    // behind its segment.
    const bool afr_gaps = trial % 4 == 1;
    int missing = 0;
    std::vector<double> time, afr, target;
    double t = unit(rng) * 10.0 - 5.0;
    for (int i = 0; i < n; ++i) {
      // A gap blanks 20 to 99 samples, and a new one can begin only once the last has run out.
      if (afr_gaps && missing == 0 && unit(rng) < 0.03) missing = 20 + static_cast<int>(unit(rng) * 80.0);
      switch (kind) {
        case 0:  // ascending, jittered
          t += 0.05 + unit(rng) * 0.1;
          break;
        case 1:  // ascending with repeated times
          t += unit(rng) < 0.4 ? 0.0 : 0.05;
          break;
        case 2:  // shuffled
          t = unit(rng) * 6.0;
          break;
        case 3:  // coarse whole seconds
          t = std::floor(unit(rng) * 6.0);
          break;
        case 4:  // restarts at zero now and then
          t = unit(rng) < 0.03 ? 0.0 : t + 0.05;
          break;
        case 5:  // descending
          // The last time is then below the first, so no lookup is in range unless an odd time
          // stands at one end.
          t -= 0.05;
          break;
        case 6:  // ascending with long gaps
          t += unit(rng) < 0.05 ? 20.0 * unit(rng) : 0.05;
          break;
        case 7:  // mostly ascending, now and then a step back
          t += unit(rng) < 0.1 ? -2.0 * unit(rng) : 0.05;
          break;
        default:  // one time for all
          break;
      }
      time.push_back(odd(t, odd_rate));
      afr.push_back(missing > 0 ? NaN : odd(12.0 + 4.0 * unit(rng), odd_rate));
      missing = std::max(0, missing - 1);
      target.push_back(odd(13.0 + 2.0 * unit(rng), odd_rate));
    }
    const int extra = static_cast<int>(unit(rng) * 3.0);
    for (int i = 0; i < extra; ++i) (trial % 2 ? afr : time).push_back(99.0);
    // Half the delays are multiples of 0.05, from 0 to 3.95. That is also the step of several time
    // bases, so lookups often land on or right next to a sample time, where rounding decides the
    // segment.
    const double delay = unit(rng) < 0.5 ? 0.05 * std::floor(unit(rng) * 80.0)
                                         : delays[static_cast<std::size_t>(unit(rng) * 10.0)];
    expect_same_bits(afr_delta_values(afr, target, time, delay), bisecting_delta(afr, target, time, delay));
    // Stops at the first failing trial, which the trace above names, instead of reporting
    // thousands.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tracemill
