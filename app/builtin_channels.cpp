#include "app/builtin_channels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace tracemill {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Neumaier's compensated sum; plain addition differs in the last bits.
class CompensatedSum {
 public:
  void add(double x) {
    if (!started_) {
      s_ = x;
      started_ = true;
      return;
    }
    const double y = s_ + x;
    if (std::fabs(s_) >= std::fabs(x)) {
      e_ += (s_ - y) + x;
    } else {
      e_ += (x - y) + s_;
    }
    s_ = y;
  }
  double result() const { return (e_ != 0.0 && std::isfinite(e_)) ? s_ + e_ : s_; }

 private:
  double s_ = 0.0;
  double e_ = 0.0;
  bool started_ = false;
};

std::size_t common_length(const std::vector<double>& a, const std::vector<double>& b) {
  return std::min(a.size(), b.size());
}

// Runs body(begin, end) over [0, count) in contiguous chunks on the machine's
// cores. Each index is computed by the same code whatever the split.
template <typename Body>
void parallel_for(std::size_t count, Body body) {
  constexpr std::size_t MIN_CHUNK = 1 << 15;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min(cores, std::max<std::size_t>(1, count / MIN_CHUNK));
  if (workers <= 1) {
    body(std::size_t{0}, count);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  const std::size_t chunk = (count + workers - 1) / workers;
  std::size_t inline_from = count;
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t begin = std::min(count, w * chunk);
    const std::size_t end = std::min(count, begin + chunk);
    try {
      threads.emplace_back([&body, begin, end] { body(begin, end); });
    } catch (const std::system_error&) {
      // No more threads to be had: the rest runs here.
      inline_from = begin;
      break;
    }
  }
  body(std::size_t{0}, std::min(count, chunk));
  if (inline_from < count) body(inline_from, count);
  for (auto& t : threads) t.join();
}

// The fit over [start, end], reading the input in place instead of gathering
// the finite pairs first; the sums see the same pairs in the same order.
double fit_slope(const double* values, const double* time_s, std::size_t start, std::size_t end) {
  CompensatedSum sum_time;
  CompensatedSum sum_value;
  std::size_t n = 0;
  double previous_time = 0.0;
  for (std::size_t k = start; k <= end; ++k) {
    const double t = time_s[k];
    const double v = values[k];
    if (!std::isfinite(t) || !std::isfinite(v)) continue;
    if (n > 0 && t <= previous_time) return NaN;
    previous_time = t;
    sum_time.add(t);
    sum_value.add(v);
    ++n;
  }
  if (n < 2) return NaN;
  const double count = static_cast<double>(n);
  const double mean_time = sum_time.result() / count;
  const double mean_value = sum_value.result() / count;
  CompensatedSum denominator_sum;
  CompensatedSum numerator_sum;
  for (std::size_t k = start; k <= end; ++k) {
    const double t = time_s[k];
    const double v = values[k];
    if (!std::isfinite(t) || !std::isfinite(v)) continue;
    const double dt = t - mean_time;
    denominator_sum.add(dt * dt);
    numerator_sum.add(dt * (v - mean_value));
  }
  const double denominator = denominator_sum.result();
  if (denominator <= 0.0) return NaN;
  return numerator_sum.result() / denominator;
}

}  // namespace

// Two-point slope around index over n >= 2 samples: one-sided at the ends,
// central inside (the sample itself takes no part).
static double difference_derivative(std::size_t index, const double* values, const double* time_s,
                                    std::size_t n) {
  std::size_t a = index == 0 ? 0 : index - 1;
  std::size_t b = index == 0 ? 1 : index + 1;
  if (index == n - 1) {
    a = n - 2;
    b = n - 1;
  }
  return _slope(values[a], values[b], time_s[a], time_s[b]);
}

std::vector<double> speed_kmh_from_mph(const std::vector<double>& speed_mph) {
  std::vector<double> out(speed_mph.size());
  for (std::size_t i = 0; i < speed_mph.size(); ++i) out[i] = speed_mph[i] * MPH_TO_KMH;
  return out;
}

double _gear_at(double rpm, double speed_mph) {
  if (!std::isfinite(rpm) || !std::isfinite(speed_mph) || speed_mph <= 0.0) return NaN;
  const double wheel_rpm_per_mph =
      FIFTH_GEAR_CALIBRATION_RPM / ((FIFTH_GEAR_CALIBRATION_MPH * FINAL_DRIVE_RATIO) * GEAR_RATIOS[4].second);
  const double estimated_gear_ratio = (rpm / speed_mph) / (wheel_rpm_per_mph * FINAL_DRIVE_RATIO);
  int best_gear = GEAR_RATIOS[0].first;
  double best_distance = std::fabs(GEAR_RATIOS[0].second - estimated_gear_ratio);
  for (std::size_t g = 1; g < GEAR_RATIOS.size(); ++g) {
    const double distance = std::fabs(GEAR_RATIOS[g].second - estimated_gear_ratio);
    if (distance < best_distance) {
      best_distance = distance;
      best_gear = GEAR_RATIOS[g].first;
    }
  }
  return static_cast<double>(best_gear);
}

std::vector<double> gear_from_rpm_and_speed_mph(const std::vector<double>& rpm,
                                                const std::vector<double>& speed_mph) {
  const std::size_t count = common_length(rpm, speed_mph);
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = _gear_at(rpm[i], speed_mph[i]);
  return out;
}

std::vector<double> acceleration_from_speed_mph(const std::vector<double>& speed_mph,
                                                const std::vector<double>& time_s) {
  const std::size_t count = common_length(speed_mph, time_s);
  if (count == 0) return {};
  if (count == 1) return {NaN};
  std::vector<double> speed_mps(count);
  for (std::size_t i = 0; i < count; ++i) speed_mps[i] = speed_mph[i] * MPH_TO_METERS_PER_SECOND;
  const std::vector<double> times(time_s.begin(), time_s.begin() + static_cast<std::ptrdiff_t>(count));
  return windowed_derivative_per_second(speed_mps, times, ACCELERATION_DERIVATIVE_WINDOW_S);
}

std::vector<double> engine_acceleration_from_rpm(const std::vector<double>& rpm,
                                                 const std::vector<double>& time_s) {
  return windowed_derivative_per_second(rpm, time_s, ENGINE_ACCELERATION_DERIVATIVE_WINDOW_S);
}

double _slope(double start_value, double end_value, double start_time, double end_time) {
  if (!std::isfinite(start_value) || !std::isfinite(end_value) || !std::isfinite(start_time) ||
      !std::isfinite(end_time)) {
    return NaN;
  }
  const double dt = end_time - start_time;
  if (dt <= 0.0) return NaN;
  return (end_value - start_value) / dt;
}

double _derivative_at(std::size_t index, const std::vector<double>& values,
                      const std::vector<double>& time_s) {
  const std::size_t n = std::min(values.size(), time_s.size());
  if (n < 2 || index >= n) return NaN;
  return difference_derivative(index, values.data(), time_s.data(), n);
}

double _linear_fit_derivative(const std::vector<double>& values, const std::vector<double>& time_s,
                              std::ptrdiff_t start, std::ptrdiff_t end) {
  const auto n = static_cast<std::ptrdiff_t>(std::min(values.size(), time_s.size()));
  start = std::max<std::ptrdiff_t>(start, 0);
  end = std::min<std::ptrdiff_t>(end, n - 1);
  if (start > end) return NaN;
  return fit_slope(values.data(), time_s.data(), static_cast<std::size_t>(start),
                   static_cast<std::size_t>(end));
}

std::vector<double> windowed_derivative_per_second(const std::vector<double>& values,
                                                   const std::vector<double>& time_s, double window_s) {
  const std::size_t count = common_length(values, time_s);
  if (count == 0) return {};
  if (count == 1) return {NaN};

  // The forward-only window indexes are cheap and sequential; the fits that
  // follow are independent, so they run in parallel.
  constexpr std::size_t NO_WINDOW = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> lefts(count);
  std::vector<std::size_t> rights(count);
  std::size_t left = 0;
  std::size_t right = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double center_time = time_s[i];
    if (!std::isfinite(center_time)) {
      lefts[i] = NO_WINDOW;
      continue;
    }
    const double lower = center_time - window_s;
    const double upper = center_time + window_s;
    while (left < count && time_s[left] < lower) ++left;
    while (right + 1 < count && time_s[right + 1] <= upper) ++right;
    lefts[i] = left;
    rights[i] = right;
  }

  std::vector<double> out(count);
  const double* v = values.data();
  const double* t = time_s.data();
  parallel_for(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (lefts[i] == NO_WINDOW) {
        out[i] = difference_derivative(i, v, t, count);
      } else if (lefts[i] > rights[i]) {
        out[i] = NaN;
      } else {
        out[i] = fit_slope(v, t, lefts[i], rights[i]);
      }
    }
  });
  return out;
}

std::vector<double> derivative_per_second(const std::vector<double>& values,
                                          const std::vector<double>& time_s) {
  const std::size_t count = common_length(values, time_s);
  if (count == 0) return {};
  if (count == 1) return {NaN};
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = difference_derivative(i, values.data(), time_s.data(), count);
  }
  return out;
}

}  // namespace tracemill
