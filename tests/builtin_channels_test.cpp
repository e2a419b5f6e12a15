#include "app/builtin_channels.h"

#include <gtest/gtest.h>

#include "tests/support/samples.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace tracemill {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(SpeedKmh, ConvertsEverySampleWithoutFiniteTest) {
  const auto kmh = speed_kmh_from_mph({100.0, NaN, -10.0, 0.0});
  ASSERT_EQ(kmh.size(), 4u);
  EXPECT_DOUBLE_EQ(kmh[0], 160.9344);
  EXPECT_TRUE(std::isnan(kmh[1]));
  EXPECT_DOUBLE_EQ(kmh[2], -16.09344);
  EXPECT_EQ(kmh[3], 0.0);
  EXPECT_TRUE(speed_kmh_from_mph({}).empty());
}

TEST(Gear, NearestGearPerSample) {
  struct Case {
    double rpm, mph, gear;
  };
  const Case cases[] = {
      {3000.0, 60.0, 5.0}, {3000.0, 30.0, 2.0}, {6800.0, 137.0, 5.0}, {0.0, 20.0, 5.0},
      {-500.0, 20.0, 5.0}, {9000.0, 20.0, 1.0}, {3000.0, 0.0, NaN},   {3000.0, -5.0, NaN},
      {NaN, 30.0, NaN},    {3000.0, NaN, NaN},  {INF, 30.0, NaN},     {3000.0, INF, NaN},
  };
  for (const Case& c : cases) {
    const double gear = _gear_at(c.rpm, c.mph);
    if (std::isnan(c.gear)) {
      EXPECT_TRUE(std::isnan(gear)) << c.rpm << " rpm at " << c.mph << " mph";
    } else {
      EXPECT_EQ(gear, c.gear) << c.rpm << " rpm at " << c.mph << " mph";
    }
  }
}

TEST(Gear, HalfwayRatioTakesLowerGearAndDivisorIsTheProduct) {
  const double divisor = (FIFTH_GEAR_CALIBRATION_RPM /
                          ((FIFTH_GEAR_CALIBRATION_MPH * FINAL_DRIVE_RATIO) * GEAR_RATIOS[4].second)) *
                         FINAL_DRIVE_RATIO;
  // rpm/mph = ratio * divisor reproduces the estimated ratio exactly for mph = 1.
  for (std::size_t g = 0; g + 1 < GEAR_RATIOS.size(); ++g) {
    const double a = GEAR_RATIOS[g].second;
    const double b = GEAR_RATIOS[g + 1].second;
    EXPECT_EQ(_gear_at(a * divisor, 1.0), GEAR_RATIOS[g].first);
    EXPECT_EQ(_gear_at(b * divisor, 1.0), GEAR_RATIOS[g + 1].first);
  }
  // A ratio whose distances to gears 4 and 5 are equal as doubles goes to 4.
  const double middle = (GEAR_RATIOS[3].second + GEAR_RATIOS[4].second) / 2.0;
  const double rpm = middle * divisor;
  const double estimated = rpm / divisor;
  if (std::fabs(GEAR_RATIOS[3].second - estimated) == std::fabs(GEAR_RATIOS[4].second - estimated)) {
    EXPECT_EQ(_gear_at(rpm, 1.0), 4.0);
  }
  EXPECT_NEAR(divisor, 49.635, 1e-3);
  EXPECT_NE(divisor, 6800.0 / 137.0);
}

TEST(Gear, ResultAsLongAsShorterInput) {
  const auto gear = gear_from_rpm_and_speed_mph({3000.0, 3000.0, 3000.0}, {60.0, 30.0});
  ASSERT_EQ(gear.size(), 2u);
  EXPECT_EQ(gear[0], 5.0);
  EXPECT_EQ(gear[1], 2.0);
}

TEST(WindowedDerivative, WindowCases) {
  struct Case {
    const char* what;
    std::vector<double> values, times, expected;
  };
  const Case cases[] = {
      {"steady ramp", {1000, 1100, 1200, 1300}, {0.0, 0.25, 0.5, 0.75}, {400, 400, 400, 400}},
      {"more values than times", {1000, 1100, 1200}, {0.0, 0.25}, {400, 400}},
      {"one sample", {5.0}, {0.0}, {NaN}},
      {"empty", {}, {}, {}},
      {"lonely samples", {1, 2, 3}, {0.0, 5.0, 10.0}, {NaN, NaN, NaN}},
      {"repeated time", {1, 2, 3, 4}, {0.0, 0.0, 0.5, 0.75}, {NaN, NaN, NaN, NaN}},
      {"time goes back", {1, 2, 3}, {0.0, 0.5, 0.4}, {NaN, NaN, NaN}},
      // left stays before the reset until the times pass those before it again
      {"time resets to zero",
       {0, 5, 10, 0, 5, 10, 15, 20, 25},
       {0.0, 0.5, 1.0, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5},
       {NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, 10}},
      {"missing value filled", {0, NaN, 2, 3}, {0.0, 0.1, 0.2, 0.3}, {10, 10, 10, 10}},
      {"NaN time stops the window",
       {0, 1, 2, 3, 4, 5},
       {0.0, 0.1, NaN, 0.3, 0.4, 3.0},
       {10, 10, 10, 10, 10, NaN}},
      {"NaN centre time at the ends", {0, 1, 2}, {NaN, 1.0, NaN}, {NaN, NaN, NaN}},
      {"inside NaN time, central difference", {0, 1, NaN, 3}, {0.0, 0.1, NaN, 0.3}, {10, 10, 10, 10}},
      {"inside NaN time, missing neighbour",
       {0, 1, 2, NaN, 4},
       {0.0, 0.1, NaN, 0.3, 0.4},
       {10, 10, NaN, 10, 10}},
      {"inside NaN time, neighbours go back", {0, 1, 2, 3}, {0.3, 0.5, NaN, 0.2}, {5, 5, NaN, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::expect_samples(windowed_derivative_per_second(c.values, c.times, 1.0), c.expected, 1e-9);
  }
}

TEST(WindowedDerivative, NeighbourExactlyOneSecondAwayIsInside) {
  const auto acceleration = acceleration_from_speed_mph({0.0, 5.0, 10.0}, {0.0, 1.0, 2.0});
  ASSERT_EQ(acceleration.size(), 3u);
  for (double a : acceleration) EXPECT_NEAR(a, 2.2352, 1e-12);
  // Sample 0 alone with sample 2 would give the same slope; make it differ to
  // show that sample 1 (exactly 1 s away) is inside and sample 2 is not.
  const auto bent = windowed_derivative_per_second({0.0, 5.0, 30.0}, {0.0, 1.0, 2.0}, 1.0);
  EXPECT_DOUBLE_EQ(bent[0], 5.0);
  EXPECT_DOUBLE_EQ(bent[1], 15.0);
  EXPECT_DOUBLE_EQ(bent[2], 25.0);
}

TEST(Accelerations, ShortAndUnequalInputs) {
  EXPECT_TRUE(acceleration_from_speed_mph({}, {}).empty());
  EXPECT_TRUE(engine_acceleration_from_rpm({}, {1.0}).empty());
  test::expect_same_bits(acceleration_from_speed_mph({3.0}, {0.0, 1.0}), {NaN});
  test::expect_same_bits(engine_acceleration_from_rpm({3.0, 4.0}, {0.0}), {NaN});
  test::expect_samples(engine_acceleration_from_rpm({1000, 1100, 1200, 1300}, {0.0, 0.25, 0.5, 0.75}),
                       {400, 400, 400, 400}, 1e-9);
  // Conversion first, then slope: the m/s speeds are fitted.
  const std::vector<double> times{0.0, 0.5, 1.0, 1.5};
  const std::vector<double> mph{10.0, 11.0, 13.0, 12.0};
  std::vector<double> mps;
  for (double s : mph) mps.push_back(s * MPH_TO_METERS_PER_SECOND);
  test::expect_same_bits(acceleration_from_speed_mph(mph, times),
                         windowed_derivative_per_second(mps, times, 1.0));
}

TEST(DifferenceDerivative, EndsOneSidedInsideCentral) {
  test::expect_same_bits(derivative_per_second({0.0, 1.0, 4.0, 9.0}, {0.0, 1.0, 2.0, 3.0}),
                         {1.0, 2.0, 4.0, 5.0});
  test::expect_same_bits(derivative_per_second({1.0}, {0.0}), {NaN});
  EXPECT_TRUE(derivative_per_second({}, {}).empty());
  test::expect_same_bits(derivative_per_second({0.0, 1.0, 2.0}, {0.0, 0.0, 1.0}), {NaN, 2.0, 1.0});
  EXPECT_TRUE(std::isnan(_slope(0.0, 1.0, 1.0, 1.0)));
  EXPECT_TRUE(std::isnan(_slope(0.0, 1.0, 2.0, 1.0)));
  EXPECT_TRUE(std::isnan(_slope(0.0, INF, 0.0, 1.0)));
  EXPECT_EQ(_slope(1.0, 3.0, 1.0, 2.0), 2.0);
  EXPECT_TRUE(std::isnan(_linear_fit_derivative({1.0, 2.0}, {0.0, 1.0}, 1, 0)));
  EXPECT_DOUBLE_EQ(_linear_fit_derivative({1.0, 2.0, 9.0}, {0.0, 1.0, 2.0}, 0, 1), 1.0);
}

// The algorithm as written: gather the finite pairs, then Neumaier sums over them.
double neumaier(const std::vector<double>& xs) {
  double s = xs[0];
  double e = 0.0;
  for (std::size_t k = 1; k < xs.size(); ++k) {
    const double x = xs[k];
    const double y = s + x;
    e += std::fabs(s) >= std::fabs(x) ? (s - y) + x : (x - y) + s;
    s = y;
  }
  return (e != 0.0 && std::isfinite(e)) ? s + e : s;
}

double reference_fit(const std::vector<double>& v, const std::vector<double>& t, std::size_t a,
                     std::size_t b) {
  std::vector<double> ts, vs;
  for (std::size_t k = a; k <= b && a <= b; ++k) {
    if (std::isfinite(t[k]) && std::isfinite(v[k])) {
      ts.push_back(t[k]);
      vs.push_back(v[k]);
    }
  }
  if (ts.size() < 2) return NaN;
  for (std::size_t k = 1; k < ts.size(); ++k)
    if (ts[k] <= ts[k - 1]) return NaN;
  const double n = static_cast<double>(ts.size());
  const double mt = neumaier(ts) / n;
  const double mv = neumaier(vs) / n;
  std::vector<double> squares, products;
  for (std::size_t k = 0; k < ts.size(); ++k) {
    squares.push_back(std::pow(ts[k] - mt, 2));
    products.push_back((ts[k] - mt) * (vs[k] - mv));
  }
  const double denominator = neumaier(squares);
  if (denominator <= 0.0) return NaN;
  return neumaier(products) / denominator;
}

std::vector<double> reference_windowed(const std::vector<double>& v, const std::vector<double>& t, double w) {
  const std::size_t count = std::min(v.size(), t.size());
  std::vector<double> out;
  std::size_t left = 0, right = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double c = t[i];
    if (!std::isfinite(c)) {
      out.push_back(_derivative_at(i, v, t));
      continue;
    }
    while (left < count && t[left] < c - w) ++left;
    while (right + 1 < count && t[right + 1] <= c + w) ++right;
    out.push_back(reference_fit(v, t, left, right));
  }
  return out;
}

TEST(WindowedDerivative, ParallelFitsMatchTheAlgorithmBitForBit) {
  // Long enough to be split over threads; jittered times with gaps, repeats,
  // a step back and missing values. A NaN time stops the window for good, so
  // the runs without NaN times are the ones that check real slopes in every
  // chunk; the last has no missing value, so every sample is a pair.
  const std::pair<double, double> rates[] = {{0.0005, 0.01}, {0.0, 0.01}, {0.0, 0.0}};
  for (const auto& [nan_time_rate, missing_rate] : rates) {
    SCOPED_TRACE(nan_time_rate);
    SCOPED_TRACE(missing_rate);
    std::mt19937_64 rng(1234);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t n = 200000;
    std::vector<double> t(n), v(n);
    double time = 1000.0;
    double rpm = 3000.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = unit(rng);
      time += r < 0.001 ? 0.0 : (r < 0.002 ? -0.03 : (r < 0.003 ? 3.0 : 0.05 * (0.8 + 0.4 * unit(rng))));
      rpm += 40.0 * (unit(rng) - 0.5);
      t[i] = unit(rng) < nan_time_rate ? NaN : time;
      v[i] = unit(rng) < missing_rate ? NaN : std::round(rpm);
    }
    const std::vector<double> expected = reference_windowed(v, t, 1.0);
    // Two and four windows side by side (four where the processor can).
    _set_fit_lanes(2);
    test::expect_same_bits(windowed_derivative_per_second(v, t, 1.0), expected);
    _set_fit_lanes(0);
    const auto slopes = windowed_derivative_per_second(v, t, 1.0);
    test::expect_same_bits(slopes, expected);
    if (nan_time_rate == 0.0) {
      std::size_t finite = 0;
      for (std::size_t i = n - n / 4; i < n; ++i) finite += std::isfinite(slopes[i]) ? 1 : 0;
      EXPECT_GT(finite, n / 8) << "the last chunk holds too few real slopes to compare";
    }
  }
}

// The literal fit of each sample's window, and how far another correct way
// of fitting may lie from it. Two parts: every term of the numerator sum
// carries a few rounding errors, so both ways err by a small multiple of
// eps * sum |dt * (v - mean)| / sum dt^2 (the denominator, a sum of positive
// terms, adds at most eps * |slope|, which that covers); and the literal
// fit's mean time is rounded by up to eps * |mean|, which shifts every dt and
// adds n * shift^2 to the denominator: relative n * shift^2 / sum dt^2, large
// when the times carry an offset far above their spread.
struct ReferenceFit {
  double slope;
  double bound;
  std::size_t pairs;
};

std::vector<ReferenceFit> reference_fits(const std::vector<double>& v, const std::vector<double>& t, double w,
                                         double rounding_errors) {
  constexpr double EPS = std::numeric_limits<double>::epsilon();
  std::vector<ReferenceFit> out;
  std::size_t left = 0, right = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double c = t[i];
    if (!std::isfinite(c)) {
      out.push_back({_derivative_at(i, v, t), 0.0, 0});
      continue;
    }
    while (left < t.size() && t[left] < c - w) ++left;
    while (right + 1 < t.size() && t[right + 1] <= c + w) ++right;
    ReferenceFit fit{reference_fit(v, t, left, right), 0.0, 0};
    std::vector<double> ts, vs;
    for (std::size_t k = left; k <= right && left <= right; ++k) {
      if (std::isfinite(t[k]) && std::isfinite(v[k])) {
        ts.push_back(t[k]);
        vs.push_back(v[k]);
      }
    }
    fit.pairs = ts.size();
    if (std::isfinite(fit.slope)) {
      const double n = static_cast<double>(ts.size());
      const double mt = neumaier(ts) / n;
      const double mv = neumaier(vs) / n;
      double terms = 0.0, squares = 0.0;
      for (std::size_t k = 0; k < ts.size(); ++k) {
        terms += std::fabs((ts[k] - mt) * (vs[k] - mv));
        squares += (ts[k] - mt) * (ts[k] - mt);
      }
      const double shift = EPS * std::fabs(mt);
      fit.bound =
          rounding_errors * EPS * terms / squares + std::fabs(fit.slope) * n * shift * shift / squares;
    }
    out.push_back(fit);
  }
  return out;
}

TEST(WindowedDerivative, LargeWindowsAgreeWithTheLiteralFitToRounding) {
  // 64 rounding errors per term: the merge tree of a million-pair window is
  // about 20 levels deep, each level adding at most a couple; the cases below
  // stay well inside it.
  constexpr double ROUNDING_ERRORS = 64.0;
  struct Case {
    const char* what;
    double start, rate, value_offset;
    std::size_t n;
    bool reset;
  };
  const Case cases[] = {
      {"dense ride at 800 Hz", 1000.0, 800.0, 0.0, 2400, false},
      {"times with a large offset", 1.0e9, 800.0, 0.0, 2400, false},
      {"values with a large offset", 10.0, 800.0, 1.0e7, 2400, false},
      {"times crossing zero", -1.5, 800.0, 0.0, 2400, false},
      // After the restart `left` waits behind the missing samples before it
      // while `right` runs on: the windows grow to the whole second half.
      {"time base restarts after missing samples", 0.0, 20.0, 0.0, 3000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> t(c.n), v(c.n);
    double value = 3000.0;
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::size_t k = c.reset && i >= c.n / 2 ? i - c.n / 2 : i;
      t[i] = c.start + (static_cast<double>(k) + 0.3 * unit(rng)) / c.rate;
      value += 40.0 * (unit(rng) - 0.5);
      const bool missing = c.reset ? (i < c.n / 2 && i + 200 >= c.n / 2) : unit(rng) < 0.01;
      v[i] = missing ? NaN : c.value_offset + value + 0.25 * unit(rng);
    }
    const auto slopes = windowed_derivative_per_second(v, t, 1.0);
    const auto reference = reference_fits(v, t, 1.0, ROUNDING_ERRORS);
    ASSERT_EQ(slopes.size(), reference.size());
    std::size_t large = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      const ReferenceFit& r = reference[i];
      if (!std::isfinite(r.slope)) {
        EXPECT_TRUE(std::isnan(slopes[i])) << "sample " << i;
        continue;
      }
      large += r.pairs > 1024 ? 1 : 0;
      const double error = std::fabs(slopes[i] - r.slope);
      EXPECT_LE(error, r.bound) << "sample " << i << ": " << slopes[i] << " vs " << r.slope;
    }
    EXPECT_GT(large, c.n / 3) << "too few large windows to compare";
  }
}

TEST(WindowedDerivative, CompensatedSumsKeepTheLastBits) {
  // A large offset on the times makes plain summation lose the low bits of
  // the mean; the compensated form agrees with the reference exactly.
  std::vector<double> t, v;
  for (int i = 0; i < 41; ++i) {
    t.push_back(1.0e9 + 0.05 * i + 1e-7 * (i % 3));
    v.push_back(0.1 * i * i + 1e-3 * (i % 7));
  }
  const auto slopes = windowed_derivative_per_second(v, t, 1.0);
  test::expect_same_bits(slopes, reference_windowed(v, t, 1.0));
}

}  // namespace
}  // namespace tracemill
