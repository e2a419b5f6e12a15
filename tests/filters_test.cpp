/*
 * Checks the sample mask built from JSON filter records, the reading of numeric bounds, the
 * three-sample spike filter, the median it rests on, and scaling to the 0 to 1 range. Short tables
 * pin the edge cases by hand. Long generated channels are then run through both the library
 * functions and plain sort-based versions defined here, and the two results are compared bit for
 * bit. The random channels come from a fixed seed, so a failure repeats on the next run.
 */
#include "app/filters.h"

#include <gtest/gtest.h>

#include "tests/support/samples.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tracemill {
namespace {

using test::expect_samples;

// NaN is unequal even to itself, so results that may hold it are compared through expect_samples,
// std::isnan or same_bits_or_both_nan, not with ==.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

std::vector<Json> records(const char* json_array) {
  std::vector<Json> out;
  for (const Json& r : parse_json(json_array)) out.push_back(r);
  return out;
}

// Takes ints so that a table row reads as a line of 1s and 0s, one per sample; any nonzero value
// means the sample is kept.
SampleMask mask_of(std::initializer_list<int> bits) {
  SampleMask m;
  for (int b : bits) m.push_back(b != 0);
  return m;
}

class SampleFilterMask : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values straddle 10 and 20 closely, so the cases show that both bounds are inclusive:
    // 10.0 and 20.0 pass while 9.999 and 20.001 do not. The NaN and infinity fail even when no
    // bound is set.
    channels.set("RPM", Samples{9.999, 10.0, 15.0, 20.0, 20.001, NaN, INF});
    channels.set("Load", Samples{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0});
    // Fewer samples than the 7 the tests ask for, which must reject every sample rather than match
    // the first two.
    channels.set("Short", Samples{1.0, 2.0});
  }
  ChannelMap channels;
};

TEST_F(SampleFilterMask, Cases) {
  struct Case {
    const char* filters;
    SampleMask expected;
  };
  // Records combine by logical and, so no record at all keeps everything and one unusable channel
  // rejects everything. Bounds go through a lenient number reading: true counts as 1, which keeps
  // only the first Load sample, and " 3_0e-1 " is trimmed and read as 30e-1, or 3.0, which keeps
  // Load from its third sample on. A minimum above the maximum is not swapped; it matches nothing.
  const Case cases[] = {
      {"[]", mask_of({1, 1, 1, 1, 1, 1, 1})},
      {R"([{"enabled": false, "channel": "Missing"}])", mask_of({1, 1, 1, 1, 1, 1, 1})},
      {R"([{"channel": "RPM", "min": "", "max": null}])", mask_of({1, 1, 1, 1, 1, 0, 0})},
      {R"([{"channel": "RPM", "min": "10", "max": "20"}])", mask_of({0, 1, 1, 1, 0, 0, 0})},
      {R"([{"channel": "RPM", "min": "20", "max": "10"}])", mask_of({0, 0, 0, 0, 0, 0, 0})},
      {R"([{"channel": "RPM", "min": 10}])", mask_of({0, 1, 1, 1, 1, 0, 0})},
      {R"([{"channel": "Load", "max": true}])", mask_of({1, 0, 0, 0, 0, 0, 0})},
      {R"([{"channel": "Load", "min": " 3_0e-1 "}])", mask_of({0, 0, 1, 1, 1, 1, 1})},
      {R"([{"channel": "Missing"}])", mask_of({0, 0, 0, 0, 0, 0, 0})},
      {R"([{"min": "1"}])", mask_of({0, 0, 0, 0, 0, 0, 0})},
      {R"([{"channel": "Short"}])", mask_of({0, 0, 0, 0, 0, 0, 0})},
      {R"([{"channel": "Missing"}, {"channel": "Load"}])", mask_of({0, 0, 0, 0, 0, 0, 0})},
      {R"([{"channel": "RPM", "min": "10"}, {"channel": "Load", "max": "4"}])",
       mask_of({0, 1, 1, 1, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_filter_mask(channels, records(c.filters), 7), c.expected) << c.filters;
  }
}

// A bound that cannot be read counts as absent, and the other bound of the same record still
// applies: max 5 keeps the Load values 1 to 5.
TEST_F(SampleFilterMask, UnreadableBoundsAreIgnored) {
  for (const char* bound :
       {R"("abc")", R"("1,5")", R"("nan")", R"("inf")", R"("   ")", "[1]", R"({"a": 1})"}) {
    // The bound is spliced in as raw JSON, so string bounds in the list carry their own quotes.
    const std::string filter = std::string(R"([{"channel": "Load", "min": )") + bound + R"(, "max": "5"}])";
    EXPECT_EQ(sample_filter_mask(channels, records(filter.c_str()), 7), mask_of({1, 1, 1, 1, 1, 0, 0}))
        << bound;
  }
}

// The record names a missing channel, which rejects all samples when applied. An all-true mask
// therefore proves the record was skipped. Empty or zero values disable it, while the string "no"
// enables it because it is not empty.
TEST_F(SampleFilterMask, EnabledTruthValue) {
  struct Case {
    const char* enabled;
    bool applied;
  };
  const Case cases[] = {{"false", false}, {"0", false},   {"null", false}, {R"("")", false},  {"[]", false},
                        {"{}", false},    {"0.0", false}, {"true", true},  {R"("no")", true}, {"1", true}};
  for (const Case& c : cases) {
    const std::string filter = std::string(R"([{"enabled": )") + c.enabled + R"(, "channel": "Missing"}])";
    const SampleMask mask = sample_filter_mask(channels, records(filter.c_str()), 7);
    EXPECT_EQ(mask, SampleMask(7, !c.applied)) << c.enabled;
  }
}

TEST_F(SampleFilterMask, ChannelNameTextFormAndEmptyLog) {
  ChannelMap numbered;
  // The NaN sits at opposite ends of the two channels, so the mask reveals which one was looked
  // up: the number 12 finds "12" and null finds "None".
  numbered.set("12", Samples{1.0, NaN});
  numbered.set("None", Samples{NaN, 1.0});
  EXPECT_EQ(sample_filter_mask(numbered, records(R"([{"channel": 12}])"), 2), mask_of({1, 0}));
  EXPECT_EQ(sample_filter_mask(numbered, records(R"([{"channel": null}])"), 2), mask_of({0, 1}));
  EXPECT_TRUE(sample_filter_mask(channels, records(R"([{"channel": "RPM"}])"), 0).empty());
}

TEST(OptionalFloat, Bounds) {
  EXPECT_FALSE(_optional_float(Json(nullptr)).has_value());
  EXPECT_FALSE(_optional_float(Json("")).has_value());
  EXPECT_FALSE(_optional_float(Json("inf")).has_value());
  // 1e400 is beyond the range of a double, and it must give no bound, just like the text "inf".
  EXPECT_FALSE(_optional_float(parse_json("1e400")).has_value());
  EXPECT_EQ(_optional_float(Json(" -2.5 ")), -2.5);
  // False is a real bound of zero, unlike null or empty text, which give no bound.
  EXPECT_EQ(_optional_float(Json(false)), 0.0);
  EXPECT_EQ(_optional_float(Json(7)), 7.0);
}

TEST(SpikeFilter, Cases) {
  struct Case {
    const char* what;
    std::vector<double> input, expected;
    int window;
  };
  // In the isolated spike the residuals are 4.5, 9 and 4.5, so their median is 4.5 and the median
  // deviation from it is 0. The 10 has equal neighbours, leaving a threshold of 1e-12, and becomes
  // 1. The 1s beside it face a threshold of 3 * 9 = 27 and stay. The alternating case shows that
  // neighbours are read from the input, not from samples already replaced. Windows below 2 switch
  // the filter off, while 2 and 99 act like 3 here.
  const Case cases[] = {
      {"isolated spike", {1, 1, 10, 1, 1}, {1, 1, 1.0, 1, 1}, 3},
      {"step", {0, 0, 0, 5, 5, 5}, {0, 0, 0, 5, 5, 5}, 3},
      {"two-sample plateau", {1, 1, 10, 10, 1, 1}, {1, 1, 10, 10, 1, 1}, 3},
      {"alternating", {1, 10, 1, 10, 1}, {1, 1.0, 10.0, 1.0, 1}, 3},
      {"NaN neighbour", {1, NaN, 10, 1, 1}, {1, NaN, 10, 1, 1}, 3},
      {"two samples", {1, 10}, {1, 10}, 3},
      {"window 1", {1, 1, 10, 1, 1}, {1, 1, 10, 1, 1}, 1},
      {"window 0", {1, 1, 10, 1, 1}, {1, 1, 10, 1, 1}, 0},
      {"window 2", {1, 1, 10, 1, 1}, {1, 1, 1, 1, 1}, 2},
      {"window 99", {1, 1, 10, 1, 1}, {1, 1, 1, 1, 1}, 99},
      {"ends never change", {50, 1, 1, 1, -50}, {50, 1, 1, 1, -50}, 3},
      {"empty", {}, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_samples(spike_filter(c.input, c.window), c.expected);
  }
}

TEST(SpikeFilter, NoiseFloorRaisesTheThreshold) {
  // Noisy ramp: residuals of about 1 give a noise floor that keeps a bump of
  // 4 but not one of 40.
  std::vector<double> v;
  for (int i = 0; i < 40; ++i) v.push_back(i + ((i % 2) ? 1.0 : -1.0) * (1.0 + 0.1 * (i % 5)));
  std::vector<double> bumped = v;
  bumped[20] += 4.0;
  bumped[30] += 40.0;
  const auto out = spike_filter(bumped, 3);
  EXPECT_EQ(out[20], bumped[20]);
  // Exact equality holds because the replacement is the same mean of the two untouched neighbours:
  // (30.4 + 32.1) / 2, about 31.25, in place of 69.
  EXPECT_EQ(out[30], (bumped[29] + bumped[31]) / 2.0);
}

TEST(SpikeFilter, InfiniteSamplesAreWellDefined) {
  // inf - inf residuals are NaN; the median's total order keeps the sort defined.
  const std::vector<double> v{1, INF, INF, 1, 2, 1, -INF, 1};
  const auto first = spike_filter(v, 3);
  const auto second = spike_filter(v, 3);
  ASSERT_EQ(first.size(), v.size());
  EXPECT_EQ(first.front(), 1.0);
  EXPECT_EQ(first.back(), 1.0);
  // Only repeatability and the unchanged ends are checked, not what the inner samples become.
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_TRUE((std::isnan(first[i]) && std::isnan(second[i])) || first[i] == second[i]);
  }
}

TEST(Median, OddEvenEmptyAndNaN) {
  EXPECT_EQ(_median({}), 0.0);
  EXPECT_EQ(_median({3, 1, 2}), 2.0);
  EXPECT_EQ(_median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(_median({7}), 7.0);
  // NaN sorts after every number, whatever the input order.
  EXPECT_EQ(_median({NaN, 1, 3}), 3.0);
  EXPECT_EQ(_median({3, NaN, 1}), 3.0);
  EXPECT_EQ(_median({1, 3, NaN, NaN, 2}), 3.0);
  // Sorted, this is 1, 2, NaN, NaN, so the even-length mean takes in a NaN.
  EXPECT_TRUE(std::isnan(_median({2, NaN, 1, NaN})));
}

// The medians and the filter as their definition reads: full sorts, NaN last.
double sorted_median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  // Plain < is not a valid ordering once NaN is present, and std::sort would then be undefined.
  // Ranking NaN above every number restores a strict weak order.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2.0;
}

// Reference for spike_filter with window 3. The first pass measures the typical noise of the whole
// channel, the second replaces samples that stand out from it. Keep the arithmetic in the same
// form as the library's, since the results are compared to the bit.
std::vector<double> sorted_spike_filter(const std::vector<double>& values) {
  const std::size_t n = values.size();
  if (n < 3) return values;
  std::vector<double> residuals;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (std::isnan(values[i - 1]) || std::isnan(values[i]) || std::isnan(values[i + 1])) continue;
    residuals.push_back(std::fabs(values[i] - (values[i - 1] + values[i + 1]) / 2.0));
  }
  const double median_residual = sorted_median(residuals);
  // The residuals are overwritten with their distance from the median, so the second median is a
  // median absolute deviation, which a few large spikes hardly move.
  for (double& r : residuals) r = std::fabs(r - median_residual);
  const double noise_floor = sorted_median(residuals);
  std::vector<double> filtered = values;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double previous = values[i - 1], current = values[i], following = values[i + 1];
    if (std::isnan(previous) || std::isnan(current) || std::isnan(following)) continue;
    const double expected = (previous + following) / 2.0;
    // The neighbour term protects steep slopes and steps, and 1e-12 keeps rounding error in flat
    // data from counting as a spike. If infinities make the threshold NaN, the comparison below is
    // false and the sample stays.
    const double threshold = std::max({6.0 * noise_floor, 3.0 * std::fabs(previous - following), 1e-12});
    if (std::fabs(current - expected) > threshold) filtered[i] = expected;
  }
  return filtered;
}

// Comparing bits tells 0.0 from -0.0, which == would not. NaNs match whatever their bits.
bool same_bits_or_both_nan(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Long channels, where the medians are selected by digits rather than sorted:
// ties by the thousand, quantised and constant runs, NaN, infinities, both zeros.
std::vector<std::pair<const char*, std::vector<double>>> long_channels() {
  // The generator and the distribution are shared by the lambdas below, so adding or reordering
  // make calls changes the data of later random channels.
  std::mt19937_64 random(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::pair<const char*, std::vector<double>>> out;
  auto make = [&](const char* what, std::size_t n, auto sample) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = sample(i);
    out.emplace_back(what, std::move(v));
  };
  make("noisy ride with spikes", 60001, [&](std::size_t i) {
    const double x = 3000.0 + 2000.0 * std::sin(static_cast<double>(i) / 900.0) + 15.0 * noise(random);
    return i % 997 == 0 ? x + 4000.0 : x;
  });
  make("whole-number steps", 50000,
       [&](std::size_t i) { return std::round(40.0 + 30.0 * std::sin(static_cast<double>(i) / 300.0)); });
  make("constant", 20000, [](std::size_t) { return 7.25; });
  make("zeros of both signs", 20001,
       [](std::size_t i) { return i % 3 == 0 ? -0.0 : (i % 7 == 0 ? 1.0 : 0.0); });
  make("negative with gaps", 30000, [&](std::size_t i) {
    if (i % 101 == 0) return NaN;
    // Odd samples vary by thousandths and even ones by about a thousand, so magnitudes differ
    // widely within one channel.
    return -500.0 + noise(random) * (i % 2 ? 1e-3 : 1e3);
  });
  make("infinities", 12000, [&](std::size_t i) {
    if (i % 50 == 0) return i % 100 == 0 ? INF : -INF;
    return noise(random);
  });
  // Four samples in five are infinite, so most residuals are inf - inf, and the median residual
  // itself is NaN.
  make("mostly infinite", 9000, [&](std::size_t i) { return i % 5 == 0 ? noise(random) : INF; });
  return out;
}

TEST(SpikeFilter, LongChannelsMatchTheSortedMediansToTheBit) {
  for (const auto& [what, values] : long_channels()) {
    SCOPED_TRACE(what);
    const std::vector<double> expected = sorted_spike_filter(values);
    const std::vector<double> filtered = spike_filter(values, 3);
    ASSERT_EQ(filtered.size(), expected.size());
    // Mismatches are counted so that a broken filter reports one number per channel instead of
    // thousands of failures.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < values.size(); ++i)
      differing += !same_bits_or_both_nan(filtered[i], expected[i]);
    EXPECT_EQ(differing, 0u);
  }
}

TEST(Median, LongListsMatchTheSortedMedianToTheBit) {
  for (const auto& [what, values] : long_channels()) {
    SCOPED_TRACE(what);
    // Dropping the last sample switches between odd and even length, so both the single middle
    // value and the mean of two are covered.
    for (std::size_t n : {values.size(), values.size() - 1}) {
      const std::vector<double> part(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
      const double expected = sorted_median(part);
      const double median = _median(part);
      // Either zero may stand for the middle of a run of zeros.
      EXPECT_TRUE(same_bits_or_both_nan(median, expected) || (median == 0.0 && expected == 0.0))
          << n << ": " << median << " " << expected;
    }
  }
}

TEST(Normalize, Cases) {
  struct Case {
    std::vector<double> input, expected;
    double low, high;
  };
  // Values map to (x - low) / (high - low), so 4 between 2 and 6 gives 0.5, and a NaN stays NaN.
  // With no spread, or no numbers at all, every sample becomes 0.5, even the NaN ones, which
  // avoids dividing by zero.
  const Case cases[] = {
      {{2, 4, NaN, 6}, {0.0, 0.5, NaN, 1.0}, 2, 6},
      {{3, NaN, 3}, {0.5, 0.5, 0.5}, 3, 3},
      {{NaN, NaN}, {0.5, 0.5}, NaN, NaN},
      {{}, {}, NaN, NaN},
      {{-1, 1}, {0.0, 1.0}, -1, 1},
  };
  for (const Case& c : cases) {
    const NormalizedChannel n = normalize(c.input);
    expect_samples(n.values, c.expected);
    // The limits also go through expect_samples because they are expected to be NaN when the input
    // holds no number.
    expect_samples({n.low, n.high}, {c.low, c.high});
  }
}

}  // namespace
}  // namespace tracemill
