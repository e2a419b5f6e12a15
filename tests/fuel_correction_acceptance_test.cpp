// Input series, acceptance test and weight of feedback samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/builtin_channels.h"
#include "tests/fuel_correction_probe.h"

namespace tracemill {
namespace {

using testing::FuelCorrectionProbe;
using testing::make_channels;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Input series

TEST(FuelInputSeries, TimeValuesFallBackToSampleNumbers) {
  // A null, empty or too short time channel falls back to sample numbers. The two times for three
  // samples are dropped whole, not padded, which gives 0, 1, 2.
  const Samples numbers{0.0, 1.0, 2.0};
  const Samples empty;
  const Samples short_time{5.0, 6.0};
  const Samples long_time{5.0, NaN, 4.0, 9.0};
  EXPECT_EQ(FuelCorrectionProbe::_time_values(3, nullptr), numbers);
  EXPECT_EQ(FuelCorrectionProbe::_time_values(3, &empty), numbers);
  EXPECT_EQ(FuelCorrectionProbe::_time_values(3, &short_time), numbers);
  // The extra fourth time is cut off, while the NaN and the step back from 5.0 to 4.0 pass through
  // unchanged. Elements are checked one by one because NaN is unequal to itself, so comparing
  // whole vectors would fail.
  const Samples used = FuelCorrectionProbe::_time_values(3, &long_time);
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(used[0], 5.0);
  EXPECT_TRUE(std::isnan(used[1]));
  EXPECT_EQ(used[2], 4.0);
}

// The choice depends on channel names, not on log order: "TPS 10Bit" beats a "TPS" logged before
// it, and "TPS" beats "TPD". Only the 10-bit channel is rescaled, here 511.5 / 1023 * 100 = 50 %.
TEST(FuelInputSeries, ThrottleChannelPreference) {
  EXPECT_EQ(FuelCorrectionProbe::_tps_percent_values(
                make_channels({{"TPS", {7.0, 8.0}}, {"TPS 10Bit", {511.5, 1023.0}}}), 2),
            (Samples{50.0, 100.0}));
  EXPECT_EQ(FuelCorrectionProbe::_tps_percent_values(make_channels({{"TPD", {3.0}}, {"TPS", {4.0}}}), 1),
            (Samples{4.0}));
  EXPECT_EQ(FuelCorrectionProbe::_tps_percent_values(make_channels({{"TPD", {3.0, 2.0, 1.0}}}), 2),
            (Samples{3.0, 2.0}));
  // With no throttle channel the result is zeros at full length, which downstream looks like a
  // closed, motionless throttle.
  EXPECT_EQ(FuelCorrectionProbe::_tps_percent_values(make_channels({{"RPM", {3.0}}}), 3), (Samples(3, 0.0)));
  // Nothing is padded: a short throttle channel gives a short series.
  EXPECT_EQ(FuelCorrectionProbe::_tps_percent_values(make_channels({{"TPS", {3.0}}}), 3).size(), 1u);
}

TEST(FuelInputSeries, EngineAccelerationFromChannelOrRpm) {
  const Samples rpm{1000.0, 1100.0, 1200.0, 1300.0};
  const Samples time{0.0, 0.25, 0.5, 0.75};
  // 100 rpm per 0.25 s is 400 rpm/s. The first sample gets 400 as well, unlike in _rates, which
  // gives 0.0 where there is no earlier sample.
  const Samples computed = FuelCorrectionProbe::_engine_acceleration_values(ChannelMap(), rpm, time, 4);
  ASSERT_EQ(computed.size(), 4u);
  for (double a : computed) EXPECT_DOUBLE_EQ(a, 400.0);
  // The values differ from 400 so that a result taken from the channel can't be mistaken for a
  // computed one. The fifth value is cut to match the requested length of 4.
  const ChannelMap logged = make_channels({{ENGINE_ACCELERATION_CHANNEL_NAME, {1.0, 2.0, 3.0, 4.0, 5.0}}});
  EXPECT_EQ(FuelCorrectionProbe::_engine_acceleration_values(logged, rpm, time, 4),
            (Samples{1.0, 2.0, 3.0, 4.0}));
  // Too short a logged channel is ignored.
  const ChannelMap short_logged = make_channels({{ENGINE_ACCELERATION_CHANNEL_NAME, {1.0, 2.0}}});
  EXPECT_EQ(FuelCorrectionProbe::_engine_acceleration_values(short_logged, rpm, time, 4), computed);
}

// A rate needs two finite neighbours and a time that moved forward; otherwise it is 0.0. No rate
// is bridged over a gap: 14.0 after the NaN gives 0.0, not the 2.0 that 12.0 a second earlier
// would yield. Index 4 repeats time 1.5, so its step of 1.0 is not divided by zero.
TEST(FuelInputSeries, RatesSkipMissingSamplesAndRepeatedTimes) {
  const Samples values{10.0, 12.0, NaN, 14.0, 15.0, 15.0, 17.0};
  const Samples time{0.0, 0.5, 1.0, 1.5, 1.5, 2.0, 2.5};
  EXPECT_EQ(FuelCorrectionProbe::_rates(values, time), (Samples{0.0, 4.0, 0.0, 0.0, 0.0, 0.0, 4.0}));
  // Samples past the end of the times stay 0.0.
  EXPECT_EQ(FuelCorrectionProbe::_rates({1.0, 3.0, 9.0}, {0.0, 1.0}), (Samples{0.0, 2.0, 0.0}));
}

TEST(FuelInputSeries, DwellTimes) {
  // A step of exactly 1 % and 100 rpm keeps the dwell; 1.01 % restarts it.
  const Samples tps{10.0, 11.0, 12.01, 12.5, NaN, 12.5, 12.5};
  const Samples rpm{2000.0, 2100.0, 2100.0, 2150.0, 2150.0, 2150.0, 2250.0};
  const Samples time{0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  // Dwell counts from the last restart: 12.01 restarts at 2 s, so 3 s gives 1.0. The NaN restarts
  // at 4 s, and so does the first good sample after it at 5 s, because its step can't be measured.
  // The last step of exactly 100 rpm keeps counting, 6 - 5 = 1.0.
  EXPECT_EQ(FuelCorrectionProbe::_dwell_times(tps, rpm, time), (Samples{0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 1.0}));
  // Times that go back give 0.0 until they pass the start again.
  EXPECT_EQ(FuelCorrectionProbe::_dwell_times(Samples(4, 0.0), Samples(4, 0.0), {5.0, 3.0, 4.0, 6.0}),
            (Samples{0.0, 0.0, 0.0, 1.0}));
  // No throttle data: only RPM steps of more than 100 restart.
  EXPECT_EQ(FuelCorrectionProbe::_dwell_times(Samples(3, 0.0), {1000.0, 1100.0, 1200.5}, {0.0, 1.0, 2.0}),
            (Samples{0.0, 1.0, 0.0}));
}

// ---------------------------------------------------------------------------
// Acceptance

TEST(FuelAcceptance, WarmEngine) {
  struct Case {
    ChannelMap channels;
    FuelCorrection::Index index;
    bool warm;
  };
  // The limit of 70 °C is inclusive, and 158 °F is the same point: (158 - 32) * 5 / 9 = 70. "CLT"
  // decides whenever it reaches the index, so its NaN rejects even beside a hot "CLT_F". Only when
  // "CLT" is too short does "CLT_F" count, as with 160 °F at index 1. An engine without either
  // channel passes as warm.
  const std::vector<Case> cases{
      {make_channels({{"CLT", {70.0}}}), 0, true},
      {make_channels({{"CLT", {69.9}}}), 0, false},
      {make_channels({{"CLT_F", {158.0}}}), 0, true},
      {make_channels({{"CLT_F", {157.9}}}), 0, false},
      {make_channels({{"CLT", {NaN}}, {"CLT_F", {200.0}}}), 0, false},
      {make_channels({{"CLT", {20.0}}, {"CLT_F", {10.0, 160.0}}}), 1, true},
      {make_channels({{"CLT", {20.0}}, {"CLT_F", {NaN, NaN}}}), 1, false},
      {make_channels({{"RPM", {1.0}}}), 0, true},
  };
  const FuelCorrectionProbe probe;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(probe._warm_enough(cases[k].channels, cases[k].index), cases[k].warm);
  }
}

TEST(FuelAcceptance, ClosedLoop) {
  struct Case {
    const char* channel;
    double value;
    bool closed;
  };
  // "OL Corr." must sit almost exactly at 100: 100.005 passes, while 100.01 and 99.99 fail, since
  // in doubles their distance from 100 comes out slightly above 0.01. "Decel Corr." is one-sided:
  // 99.98 fails but 150 passes. NaN and infinity count as inactive.
  const std::vector<Case> cases{
      {"OL Corr.", 100.005, true},  {"OL Corr.", 100.02, false},  {"OL Corr.", 100.01, false},
      {"OL Corr.", 99.99, false},   {"OL Corr.", NaN, true},      {"WOT Corr.", 100.0, true},
      {"WOT Corr.", 120.0, false},  {"Decel Corr.", 99.99, true}, {"Decel Corr.", 99.98, false},
      {"Decel Corr.", 150.0, true}, {"Decel Corr.", -INF, true},
  };
  const FuelCorrectionProbe probe;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.value));
    EXPECT_EQ(probe._closed_loop_active(make_channels({{c.channel, {c.value}}}), 0), c.closed);
    // A channel too short for the index counts as inactive.
    EXPECT_TRUE(probe._closed_loop_active(make_channels({{c.channel, {c.value}}}), 1));
  }
  // With the requirement switched off, even a plainly active 120 passes.
  FuelCorrectionSettings open_loop_allowed;
  open_loop_allowed.require_closed_loop = false;
  EXPECT_TRUE(
      FuelCorrectionProbe(open_loop_allowed)._closed_loop_active(make_channels({{"OL Corr.", {120.0}}}), 0));
}

TEST(FuelAcceptance, CorrectionActivity) {
  struct Case {
    const char* name;
    double value, neutral, epsilon;
    bool active;
  };
  // "WUE" counts only above neutral, so 95 is inactive, while other channels count on both sides,
  // as -0.5 shows. The epsilon is a strict limit: 0.5 with epsilon 0.5 stays inactive. Names are
  // case-sensitive, so "wue" gets the two-sided rule and 95 becomes active.
  const std::vector<Case> cases{
      {"WUE", 100.0, 100.0, 0.0, false},     {"WUE", 95.0, 100.0, 0.0, false},
      {"WUE", 100.1, 100.0, 0.0, true},      {"WUE", 100.1, 100.0, 0.5, false},
      {"Accel Corr.", -0.5, 0.0, 0.0, true}, {"Accel Corr.", 0.0, 0.0, 0.0, false},
      {"Accel Corr.", 0.5, 0.0, 0.5, false}, {"wue", 95.0, 100.0, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    EXPECT_EQ(FuelCorrectionProbe::_correction_is_active(c.name, c.value, c.neutral, c.epsilon), c.active);
  }
}

TEST(FuelAcceptance, EnrichmentSpan) {
  const FuelCorrectionProbe probe;
  const Samples accel{0.0, 0.0, 2.0, 0.0, 0.0, 0.0, NaN, INF};
  // Each entry holds a pointer to the samples, not a copy, so the series must outlive the list.
  const FuelCorrection::ExcludedChannels excluded{{"Accel Corr.", &accel}};
  EXPECT_TRUE(probe._has_active_enrichment_in_span(excluded, 2, 4));    // at the producer
  EXPECT_TRUE(probe._has_active_enrichment_in_span(excluded, 0, 2));    // at the feedback sample
  EXPECT_TRUE(probe._has_active_enrichment_in_span(excluded, 4, 1));    // either order
  EXPECT_FALSE(probe._has_active_enrichment_in_span(excluded, 3, 5));   // just outside
  EXPECT_FALSE(probe._has_active_enrichment_in_span(excluded, 5, 20));  // NaN, infinity, past the end
  EXPECT_FALSE(probe._has_active_enrichment_in_span({}, 0, 7));

  // A "WUE" without an entry of its own takes the single neutral value 0.0.
  FuelCorrectionSettings own;
  own.neutral_enrichment_values = NeutralEnrichmentValues{{{"Accel Corr.", 0.0}}};
  const Samples wue{100.0};
  // The default settings list 100.0 as neutral for "WUE", so the same sample that is active under
  // `own` is inactive here.
  EXPECT_FALSE(probe._has_active_enrichment_in_span({{"WUE", &wue}}, 0, 0));
  EXPECT_TRUE(FuelCorrectionProbe(own)._has_active_enrichment_in_span({{"WUE", &wue}}, 0, 0));
}

TEST(FuelAcceptance, ExcludedChannelsInLogOrder) {
  const ChannelMap channels = make_channels({{"WUE", {100.0}}, {"RPM", {1.0}}, {"Accel Corr.", {0.0}}});
  FuelCorrectionSettings s;
  // A missing channel is skipped and the repeated name yields one entry. The order follows the
  // log, where "WUE" comes first, not this list.
  s.excluded_correction_channels = {"Accel Corr.", "Missing", "WUE", "Accel Corr."};
  const auto excluded = FuelCorrectionProbe(s)._excluded_channels(channels);
  ASSERT_EQ(excluded.size(), 2u);
  EXPECT_EQ(excluded[0].first, "WUE");
  EXPECT_EQ(excluded[1].first, "Accel Corr.");
}

// Loads are compared with the one at the start of the span, not with their neighbours: 55 to 45 is
// a step of 10, yet both lie within 5 of 50. An empty or absent "Load" counts as stable, whereas a
// channel that has data but none at the reference rejects.
TEST(FuelAcceptance, LoadSpan) {
  const FuelCorrectionProbe probe;
  const ChannelMap channels = make_channels({{"Load", {50.0, 55.0, 45.0, 55.1, NaN, 50.0}}});
  EXPECT_TRUE(probe._load_is_stable_in_span(channels, 0, 2));   // changes of exactly the limit
  EXPECT_FALSE(probe._load_is_stable_in_span(channels, 0, 3));  // 5.1 beyond
  EXPECT_FALSE(probe._load_is_stable_in_span(channels, 3, 5));  // NaN inside
  EXPECT_FALSE(probe._load_is_stable_in_span(channels, 4, 4));  // NaN reference
  EXPECT_TRUE(probe._load_is_stable_in_span(channels, 5, 9));   // end clipped to the channel
  EXPECT_FALSE(probe._load_is_stable_in_span(channels, 6, 6));  // reference past the end
  EXPECT_TRUE(probe._load_is_stable_in_span(make_channels({{"Load", {}}}), 3, 0));
  EXPECT_TRUE(probe._load_is_stable_in_span(ChannelMap(), 3, 0));
}

// The fast span checks must answer exactly like the literal loops.
TEST(FuelAcceptance, FastSpanChecksMatchLiteralLoops) {
  // The fixed seed lets a failing round be repeated; the assertion messages name the round and the
  // span.
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Makes a series of about 3 % NaN, 1 % infinities and 56 % exact base values; the rest is spread
  // around the base.
  auto noisy = [&](std::size_t length, double base, double spread) {
    Samples out(length);
    for (double& v : out) {
      const double r = unit(rng);
      if (r < 0.03) {
        v = NaN;
      } else if (r < 0.04) {
        v = r < 0.035 ? INF : -INF;
      } else if (r < 0.6) {
        v = base;
      } else {
        // Rounding to quarters, which doubles hold exactly, makes differences land precisely on
        // the limits used below. That tests whether both versions treat equality alike. A spread
        // of 16 gives offsets from -8 to 8.
        v = base + std::round((unit(rng) - 0.5) * spread * 4.0) / 4.0;
      }
    }
    return out;
  };
  // The first row counts enrichment answers and the second load answers; the column is the answer
  // itself, false then true.
  std::size_t answers[2][2] = {{0, 0}, {0, 0}};
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 1 + rng() % 300;
    FuelCorrectionSettings s;
    // Epsilon cycles through 0, 0.25 and 0.5 and the load limit through 0, 1.5, 3 and 4.5, so zero
    // tolerance is covered too.
    s.correction_epsilon = (round % 3) * 0.25;
    s.max_load_change_during_delay = (round % 4) * 1.5;
    // "Other" has no neutral value of its own in the defaults, so it uses this one, which equals
    // the base of its series.
    s.neutral_enrichment_value = 1.0;
    // The lengths differ on purpose: this one has 1 to n samples, while "WUE" may run up to 20
    // beyond n. Spans therefore cross the end of some channels but not of others.
    const Samples accel = noisy(n - rng() % n, 0.0, 1.0);
    const Samples wue = noisy(1 + rng() % (n + 20), 100.0, 2.0);
    const Samples other = noisy(n, 1.0, 1.0);
    // Every fifth round has an empty "Load", which must count as stable for both versions.
    const Samples load = noisy(round % 5 == 0 ? 0 : 1 + rng() % (n + 10), 40.0, 16.0);
    const ChannelMap channels =
        make_channels({{"Accel Corr.", accel}, {"WUE", wue}, {"Other", other}, {"Load", load}});
    s.excluded_correction_channels = {"WUE", "Other", "Accel Corr."};
    const FuelCorrectionProbe probe(s);
    const auto excluded = probe._excluded_channels(channels);
    const SpanChecks fast(s, excluded, channels.find("Load"));
    for (int q = 0; q < 400; ++q) {
      // Ends run from -10 to n + 19, so spans can begin before the first sample and finish after
      // the last. As both ends are drawn independently, many spans are reversed; every seventh
      // covers a single position.
      const auto a = static_cast<FuelCorrection::Index>(rng() % (n + 30)) - 10;
      const auto b = q % 7 == 0 ? a : static_cast<FuelCorrection::Index>(rng() % (n + 30)) - 10;
      ASSERT_EQ(fast.has_active_enrichment(a, b), probe._has_active_enrichment_in_span(excluded, a, b))
          << "round " << round << " span " << a << ".." << b;
      ASSERT_EQ(fast.load_is_stable(a, b), probe._load_is_stable_in_span(channels, a, b))
          << "round " << round << " span " << a << ".." << b;
      ++answers[0][fast.has_active_enrichment(a, b)];
      ++answers[1][fast.load_is_stable(a, b)];
    }
  }
  // Both answers must occur often, or the comparison proves little.
  for (const auto& check : answers) {
    // 40 rounds of 400 spans give 16,000 answers per check, of which each outcome must exceed
    // 1,000.
    EXPECT_GT(check[0], 1000u);
    EXPECT_GT(check[1], 1000u);
  }
}

TEST(FuelAcceptance, UsableNeedsAllConditionsAtBothPositions) {
  const FuelCorrectionProbe probe;
  const Samples calm_rates(4, 0.0);
  // Only the temperature is logged. Load and loop corrections are absent and so pass, which leaves
  // each later rejection with a single cause.
  const ChannelMap warm = make_channels({{"CLT", {80.0, 80.0, 80.0, 80.0}}});
  EXPECT_TRUE(probe._sample_is_usable(warm, {}, 3, 1, calm_rates, calm_rates));
  // Each rate limit is inclusive and tested at the feedback and at the producer sample.
  for (std::size_t at : {1u, 3u}) {
    Samples tps = calm_rates;
    // 25 is the default throttle rate limit. Just one of the two positions, 3 for the feedback or
    // 1 for the producer, is disturbed at a time, so a check that looked at only one of them would
    // fail here.
    tps[at] = 25.0;
    EXPECT_TRUE(probe._sample_is_usable(warm, {}, 3, 1, tps, calm_rates));
    tps[at] = 25.5;
    EXPECT_FALSE(probe._sample_is_usable(warm, {}, 3, 1, tps, calm_rates));
    Samples rpm = calm_rates;
    rpm[at] = INF;
    EXPECT_FALSE(probe._sample_is_usable(warm, {}, 3, 1, calm_rates, rpm));
    ChannelMap cold = make_channels({{"CLT", {80.0, 80.0, 80.0, 80.0}}});
    Samples clt(4, 80.0);
    clt[at] = 60.0;
    cold.set("CLT", clt);
    EXPECT_FALSE(probe._sample_is_usable(cold, {}, 3, 1, calm_rates, calm_rates));
    Samples ol(4, 100.0);
    ol[at] = 110.0;
    // The temperature goes back to 80 first, so that only the open-loop value of 110 can cause the
    // next rejection.
    cold.set("CLT", Samples(4, 80.0));
    cold.set("OL Corr.", ol);
    EXPECT_FALSE(probe._sample_is_usable(cold, {}, 3, 1, calm_rates, calm_rates));
  }
  // Enrichment between the two positions and an unsteady Load reject too.
  const Samples accel{0.0, 0.0, 1.0, 0.0};
  EXPECT_FALSE(probe._sample_is_usable(warm, {{"Accel Corr.", &accel}}, 3, 1, calm_rates, calm_rates));
  // Both ends have a load of 30, so only the 38 between them, 8 away and over the limit of 5, can
  // reject. The 0.0 at index 0 lies outside the span.
  EXPECT_FALSE(probe._sample_is_usable(make_channels({{"Load", {0.0, 30.0, 38.0, 30.0}}}), {}, 3, 1,
                                       calm_rates, calm_rates));
}

// ---------------------------------------------------------------------------
// Weight

TEST(FuelWeight, StabilityWeight) {
  struct Case {
    double rate, stable, max, weight;
  };
  // The weight falls in a straight line from 1 at the stable rate to 0 at the maximum: (25 - 14) /
  // (25 - 3) = 0.5. The stable limit is tested first, so 5 under a stable rate of 10 gives 1.0
  // even with a maximum of 4. Equal limits give 0.0 above them without a division by zero.
  const std::vector<Case> cases{
      {2.0, 3.0, 25.0, 1.0},       {3.0, 3.0, 25.0, 1.0},  {14.0, 3.0, 25.0, 0.5},
      {25.0, 3.0, 25.0, 0.0},      {30.0, 3.0, 25.0, 0.0}, {INF, 300.0, 1500.0, 0.0},
      {900.0, 300.0, 1500.0, 0.5}, {5.0, 10.0, 4.0, 1.0},  {7.0, 6.0, 6.0, 0.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(FuelCorrectionProbe::_stability_weight(c.rate, c.stable, c.max), c.weight) << c.rate;
  }
}

TEST(FuelWeight, O2StateAndControllerConfidence) {
  const FuelCorrectionProbe probe;
  EXPECT_EQ(probe._o2_state(0.35), std::optional<std::string_view>("lean"));
  EXPECT_EQ(probe._o2_state(0.65), std::optional<std::string_view>("rich"));
  EXPECT_EQ(probe._o2_state(0.5), std::nullopt);
  EXPECT_EQ(probe._o2_state(NaN), std::nullopt);
  EXPECT_EQ(probe._o2_state(std::nullopt), std::nullopt);

  struct Case {
    double delta;
    std::optional<double> o2;
    double confidence;
  };
  // Without a clear O2 state the confidence is 0.75. A lean state expects a rising correction and
  // a rich one a falling one: no movement gives 0.85, growing to 1.0 at the expected step of 0.013
  // and capped there. Half a step gives 0.85 + 0.15 * 0.5 = 0.925. Movement against the state
  // gives 0.65 when lean and 0.6 when rich.
  const std::vector<Case> cases{
      {0.02, std::nullopt, 0.75}, {0.02, 0.5, 0.75},    {0.02, NaN, 0.75},  {0.013, 0.2, 1.0},
      {0.03, 0.2, 1.0},           {0.0, 0.2, 0.85},     {0.0, 0.8, 0.85},   {-0.02, 0.8, 1.0},
      {-0.013, 0.2, 0.65},        {0.0065, 0.2, 0.925}, {0.0065, 0.8, 0.6},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(probe._controller_confidence(c.delta, c.o2), c.confidence) << c.delta;
  }
  // A zero expected step must not become a divisor: no movement then earns the full 1.0 instead of
  // 0.85, while movement the wrong way is still marked down.
  FuelCorrectionSettings no_step;
  no_step.expected_ego_step_factor = 0.0;
  const FuelCorrectionProbe unscaled(no_step);
  EXPECT_EQ(unscaled._controller_confidence(0.0, 0.2), 1.0);
  EXPECT_DOUBLE_EQ(unscaled._controller_confidence(-0.001, 0.2), 0.65);
}

TEST(FuelWeight, DeltaFactor) {
  // The change is in percent points over 100: 101 - 100 gives 0.01 and 97.5 - 98 gives -0.005. The
  // first sample, the NaN and the sample after it have no usable step and give 0.0.
  const Samples source{100.0, 101.0, NaN, 98.0, 97.5};
  EXPECT_EQ(FuelCorrectionProbe::_delta_factor(source, 0), 0.0);
  EXPECT_EQ(FuelCorrectionProbe::_delta_factor(source, 1), 0.01);
  EXPECT_EQ(FuelCorrectionProbe::_delta_factor(source, 2), 0.0);
  EXPECT_EQ(FuelCorrectionProbe::_delta_factor(source, 3), 0.0);
  EXPECT_EQ(FuelCorrectionProbe::_delta_factor(source, 4), -0.005);
}

TEST(FuelWeight, ProductOfTheSevenFactors) {
  const FuelCorrectionProbe probe;
  const Samples calm(3, 0.0);
  // 3 s of dwell already earns the full factor. With the other factors at 1.0 as well, the 0.8
  // below comes from the delay alone.
  const Samples dwell{3.0, 3.0, 4.0};
  const Samples lean{0.2, 0.2, 0.2};
  // A steady sample at 2600 rpm (0.6 s delay), lean and rising: 0.8.
  EXPECT_DOUBLE_EQ(probe._sample_weight(2, 0, calm, calm, dwell, 2600.0, 0.013, &lean), 0.8);
  // Without O2 the controller confidence is 0.75.
  EXPECT_DOUBLE_EQ(probe._sample_weight(2, 0, calm, calm, dwell, 2600.0, 0.013, nullptr), 0.8 * 0.75);
  const Samples no_o2;
  EXPECT_DOUBLE_EQ(probe._sample_weight(2, 0, calm, calm, dwell, 2600.0, 0.013, &no_o2), 0.8 * 0.75);
  // Half-steady throttle at the producer, RPM at the feedback, short dwell at the producer, idle delay.
  const Samples tps{14.0, 0.0, 0.0};
  const Samples rpm{0.0, 0.0, 900.0};
  const Samples short_dwell{1.5, 3.0, 3.0};
  // In order: throttle at feedback and producer, RPM at feedback and producer, dwell 1.5 / 3 =
  // 0.5, 0.7 for the 0.9 s idle delay, and 0.85 for an unmoved correction in a lean state.
  EXPECT_DOUBLE_EQ(probe._sample_weight(2, 0, tps, rpm, short_dwell, 1000.0, 0.0, &lean),
                   1.0 * 0.5 * 0.5 * 1.0 * 0.5 * 0.7 * 0.85);
  // The dwell term never falls below 0.1.
  const Samples no_dwell(3, 0.0);
  EXPECT_DOUBLE_EQ(probe._sample_weight(2, 0, calm, calm, no_dwell, 2600.0, 0.013, &lean), 0.1 * 0.8);
}

}  // namespace
}  // namespace tracemill
