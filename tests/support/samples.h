// Sample-list comparisons for the tests: NaN marks a missing sample, so it
// must match NaN.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tracemill::test {

// Equal values, or within `tolerance` when one is given.
inline void expect_samples(const std::vector<double>& actual, const std::vector<double>& expected,
                           double tolerance = 0.0) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << "sample " << i << " is " << actual[i];
    } else if (tolerance == 0.0) {
      EXPECT_EQ(actual[i], expected[i]) << "sample " << i;
    } else {
      EXPECT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
    }
  }
}

// Equal to the last bit, so -0.0 differs from 0.0.
inline void expect_same_bits(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << "sample " << i << " is " << actual[i];
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(actual[i]), std::bit_cast<std::uint64_t>(expected[i]))
          << "sample " << i << ": " << actual[i] << " vs " << expected[i];
    }
  }
}

}  // namespace tracemill::test
