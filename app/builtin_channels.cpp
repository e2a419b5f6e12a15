#include "app/builtin_channels.h"

#include "app/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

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
  // A sum already under way: its running sum and compensation.
  static CompensatedSum under_way(double s, double e) {
    CompensatedSum sum;
    sum.s_ = s;
    sum.e_ = e;
    sum.started_ = true;
    return sum;
  }

 private:
  double s_ = 0.0;
  double e_ = 0.0;
  bool started_ = false;
};

std::size_t common_length(const std::vector<double>& a, const std::vector<double>& b) {
  return std::min(a.size(), b.size());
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

// The same fit over the finite, strictly ascending pairs [begin, end).
double literal_fit(const double* time_s, const double* values, std::size_t begin, std::size_t end) {
  CompensatedSum sum_time;
  CompensatedSum sum_value;
  for (std::size_t k = begin; k < end; ++k) {
    sum_time.add(time_s[k]);
    sum_value.add(values[k]);
  }
  const double count = static_cast<double>(end - begin);
  const double mean_time = sum_time.result() / count;
  const double mean_value = sum_value.result() / count;
  CompensatedSum denominator_sum;
  CompensatedSum numerator_sum;
  for (std::size_t k = begin; k < end; ++k) {
    const double dt = time_s[k] - mean_time;
    denominator_sum.add(dt * dt);
    numerator_sum.add(dt * (values[k] - mean_value));
  }
  const double denominator = denominator_sum.result();
  if (denominator <= 0.0) return NaN;
  return numerator_sum.result() / denominator;
}

// Literal fits side by side, one window in each lane of a vector of doubles:
// two lanes on any x86-64, four where the processor has AVX2. Each lane goes
// through the very operations of literal_fit in their order (the Neumaier
// step works out both corrections and keeps the one the scalar step would),
// so each slope is literal_fit's to the bit; where one window is longer than
// the others, its sums finish alone.
typedef double TwoLanes __attribute__((vector_size(16)));
typedef double FourLanes __attribute__((vector_size(32)));

// The helpers below are inlined into the entry points, one built for AVX2;
// no vector crosses a real call, so the ABI of passing one does not matter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <typename Lanes>
struct LaneSums {
  static constexpr std::size_t COUNT = sizeof(Lanes) / sizeof(double);
  Lanes s;
  Lanes e;

  [[gnu::always_inline]] inline void start(const Lanes& first) {
    s = first;
    e = first - first;
  }
  [[gnu::always_inline]] inline void add(const Lanes& x) {
    const Lanes y = s + x;
    const Lanes by_s = (s - y) + x;
    const Lanes by_x = (x - y) + s;
    e = e + (magnitude(s) >= magnitude(x) ? by_s : by_x);
    s = y;
  }
  [[gnu::always_inline]] static inline Lanes magnitude(const Lanes& x) {
    Lanes out;
    for (std::size_t l = 0; l < COUNT; ++l) out[l] = std::fabs(x[l]);
    return out;
  }
  // One lane as a scalar sum, to go on alone.
  [[gnu::always_inline]] inline CompensatedSum lane(std::size_t which) const {
    return CompensatedSum::under_way(s[which], e[which]);
  }
};

template <typename Lanes>
[[gnu::always_inline]] inline void literal_fits_side_by_side(const double* time_s, const double* values,
                                                             const std::size_t* begin, const std::size_t* end,
                                                             double* const* slope) {
  constexpr std::size_t COUNT = LaneSums<Lanes>::COUNT;
  // Lane l: sample k of window l.
  const auto gather = [&](const double* x, std::size_t k) {
    Lanes out;
    for (std::size_t l = 0; l < COUNT; ++l) out[l] = x[begin[l] + k];
    return out;
  };
  std::size_t common = end[0] - begin[0];
  for (std::size_t l = 1; l < COUNT; ++l) common = std::min(common, end[l] - begin[l]);
  LaneSums<Lanes> sums_time;
  LaneSums<Lanes> sums_value;
  sums_time.start(gather(time_s, 0));
  sums_value.start(gather(values, 0));
  for (std::size_t k = 1; k < common; ++k) {
    sums_time.add(gather(time_s, k));
    sums_value.add(gather(values, k));
  }
  Lanes means_time;
  Lanes means_value;
  for (std::size_t l = 0; l < COUNT; ++l) {
    CompensatedSum sum_time = sums_time.lane(l);
    CompensatedSum sum_value = sums_value.lane(l);
    for (std::size_t k = begin[l] + common; k < end[l]; ++k) {
      sum_time.add(time_s[k]);
      sum_value.add(values[k]);
    }
    const double count = static_cast<double>(end[l] - begin[l]);
    means_time[l] = sum_time.result() / count;
    means_value[l] = sum_value.result() / count;
  }
  Lanes dt = gather(time_s, 0) - means_time;
  LaneSums<Lanes> squares;
  LaneSums<Lanes> products;
  squares.start(dt * dt);
  products.start(dt * (gather(values, 0) - means_value));
  for (std::size_t k = 1; k < common; ++k) {
    dt = gather(time_s, k) - means_time;
    squares.add(dt * dt);
    products.add(dt * (gather(values, k) - means_value));
  }
  for (std::size_t l = 0; l < COUNT; ++l) {
    CompensatedSum denominator_sum = squares.lane(l);
    CompensatedSum numerator_sum = products.lane(l);
    for (std::size_t k = begin[l] + common; k < end[l]; ++k) {
      const double d = time_s[k] - means_time[l];
      denominator_sum.add(d * d);
      numerator_sum.add(d * (values[k] - means_value[l]));
    }
    const double denominator = denominator_sum.result();
    *slope[l] = denominator <= 0.0 ? NaN : numerator_sum.result() / denominator;
  }
}

#pragma GCC diagnostic pop

void two_literal_fits(const double* time_s, const double* values, const std::size_t* begin,
                      const std::size_t* end, double* const* slope) {
  literal_fits_side_by_side<TwoLanes>(time_s, values, begin, end, slope);
}

[[gnu::target("avx2")]] void four_literal_fits(const double* time_s, const double* values,
                                               const std::size_t* begin, const std::size_t* end,
                                               double* const* slope) {
  literal_fits_side_by_side<FourLanes>(time_s, values, begin, end, slope);
}

std::atomic<std::size_t> fit_lanes_for_tests{0};

// How many windows go side by side on this processor.
std::size_t fit_lanes() {
  static const std::size_t lanes = __builtin_cpu_supports("avx2") ? 4 : 2;
  const std::size_t chosen = fit_lanes_for_tests.load(std::memory_order_relaxed);
  return chosen == 2 || chosen == 4 ? chosen : lanes;
}

// A window of more pairs than this is fitted from block statistics instead of
// the literal sums: every window of a dense or stalled time base holds most of
// the log, and the literal sums over all of them cost count squared. The block
// form is the faster one at every size (bench/channels_bench.cpp), but agrees
// with the literal sums only to a few rounding errors; this limit keeps the
// literal results to the last bit for loggers up to about 128 samples a
// second, at no more than about 2 microseconds a sample.
constexpr std::size_t LITERAL_FIT_LIMIT = 256;
// Pairs per leaf of the statistics tree.
constexpr std::size_t FIT_BLOCK = 32;

// Count, means and centred sums of squares and products of a run of pairs.
// Means are kept relative to the run's first pair, so that they stay exact
// enough when times or values carry a large offset.
struct FitStats {
  double n = 0.0;
  double time0 = 0.0;
  double value0 = 0.0;
  double mean_time = 0.0;   // of time - time0
  double mean_value = 0.0;  // of value - value0
  double sum_tt = 0.0;      // of (time - mean)^2
  double sum_tv = 0.0;      // of (time - mean) * (value - mean)
};

// Two passes over [begin, end), the second corrected for the rounding of the
// first pass's means.
FitStats run_stats(const double* time_s, const double* values, std::size_t begin, std::size_t end) {
  FitStats s;
  if (begin >= end) return s;
  s.n = static_cast<double>(end - begin);
  s.time0 = time_s[begin];
  s.value0 = values[begin];
  double sum_t = 0.0;
  double sum_v = 0.0;
  for (std::size_t k = begin; k < end; ++k) {
    sum_t += time_s[k] - s.time0;
    sum_v += values[k] - s.value0;
  }
  const double mean_t = sum_t / s.n;
  const double mean_v = sum_v / s.n;
  double rest_t = 0.0;
  double rest_v = 0.0;
  double tt = 0.0;
  double tv = 0.0;
  for (std::size_t k = begin; k < end; ++k) {
    const double dt = (time_s[k] - s.time0) - mean_t;
    const double dv = (values[k] - s.value0) - mean_v;
    rest_t += dt;
    rest_v += dv;
    tt += dt * dt;
    tv += dt * dv;
  }
  s.mean_time = mean_t + rest_t / s.n;
  s.mean_value = mean_v + rest_v / s.n;
  s.sum_tt = tt - rest_t * rest_t / s.n;
  s.sum_tv = tv - rest_t * rest_v / s.n;
  return s;
}

// The statistics of a run followed by another (the pairwise update of the
// centred sums; no large sums are subtracted from each other).
FitStats merge(const FitStats& a, const FitStats& b) {
  if (b.n == 0.0) return a;
  if (a.n == 0.0) return b;
  FitStats s;
  s.n = a.n + b.n;
  s.time0 = a.time0;
  s.value0 = a.value0;
  const double delta_t = ((b.time0 - a.time0) + b.mean_time) - a.mean_time;
  const double delta_v = ((b.value0 - a.value0) + b.mean_value) - a.mean_value;
  const double share = b.n / s.n;
  const double weight = a.n * share;
  s.mean_time = a.mean_time + delta_t * share;
  s.mean_value = a.mean_value + delta_v * share;
  s.sum_tt = (a.sum_tt + b.sum_tt) + delta_t * delta_t * weight;
  s.sum_tv = (a.sum_tv + b.sum_tv) + delta_t * delta_v * weight;
  return s;
}

// Block statistics of the pairs in a segment tree, so that any range of pairs
// is the merge of at most two partial blocks and a logarithmic number of nodes.
// A range's result depends on the range alone, not on the thread that asks.
class FitTree {
 public:
  FitTree(const double* time_s, const double* values, std::size_t pairs) : time_s_(time_s), values_(values) {
    const std::size_t blocks = pairs / FIT_BLOCK;
    leaves_ = 1;
    while (leaves_ < blocks) leaves_ *= 2;
    nodes_.resize(2 * leaves_);
    for (std::size_t b = 0; b < blocks; ++b)
      nodes_[leaves_ + b] = run_stats(time_s, values, b * FIT_BLOCK, (b + 1) * FIT_BLOCK);
    for (std::size_t k = leaves_ - 1; k > 0; --k) nodes_[k] = merge(nodes_[2 * k], nodes_[2 * k + 1]);
  }

  double slope(std::size_t begin, std::size_t end) const {
    const std::size_t first_block = (begin + FIT_BLOCK - 1) / FIT_BLOCK;
    const std::size_t end_block = end / FIT_BLOCK;
    FitStats s;
    if (first_block >= end_block) {
      s = run_stats(time_s_, values_, begin, end);
    } else {
      FitStats from_left = run_stats(time_s_, values_, begin, first_block * FIT_BLOCK);
      FitStats from_right;
      for (std::size_t l = first_block + leaves_, r = end_block + leaves_; l < r; l /= 2, r /= 2) {
        if (l & 1) from_left = merge(from_left, nodes_[l++]);
        if (r & 1) from_right = merge(nodes_[--r], from_right);
      }
      s = merge(merge(from_left, from_right), run_stats(time_s_, values_, end_block * FIT_BLOCK, end));
    }
    if (!(s.sum_tt > 0.0)) return NaN;
    return s.sum_tv / s.sum_tt;
  }

 private:
  const double* time_s_;
  const double* values_;
  std::size_t leaves_ = 1;
  std::vector<FitStats> nodes_;
};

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
  return windowed_derivative_per_second(speed_mps, time_s, ACCELERATION_DERIVATIVE_WINDOW_S);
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
  const double* v = values.data();
  const double* t = time_s.data();
  const auto is_pair = [&](std::size_t k) { return std::isfinite(t[k]) && std::isfinite(v[k]); };

  // A fit sees only the finite pairs; a window is then a range of pairs,
  // however many missing samples it spans. Where every sample is a pair the
  // samples are the pairs, else the pairs are gathered once.
  std::size_t pairs = 0;
  for (std::size_t k = 0; k < count; ++k) pairs += is_pair(k) ? 1 : 0;
  std::vector<double> gathered_time;
  std::vector<double> gathered_value;
  if (pairs < count) {
    gathered_time.reserve(pairs);
    gathered_value.reserve(pairs);
    for (std::size_t k = 0; k < count; ++k) {
      if (!is_pair(k)) continue;
      gathered_time.push_back(t[k]);
      gathered_value.push_back(v[k]);
    }
  }
  const double* pt = pairs < count ? gathered_time.data() : t;
  const double* pv = pairs < count ? gathered_value.data() : v;

  // The forward-only window indexes, with the number of pairs before `left`
  // and up to `right` and the start of the strictly ascending run of pair
  // times that ends at `right`. The scan is cheap and sequential: one pass
  // notes its state where each parallel chunk begins, and each chunk then
  // scans its own samples again from there while it fits them.
  struct Scan {
    std::size_t left = 0;
    std::size_t right = 0;
    std::size_t pairs_before_left = 0;
    std::size_t pairs_to_right = 0;
    std::size_t ascending_from = 0;
  };
  enum class Kind { DIFFERENCE, NO_FIT, FIT };
  struct Window {
    Kind kind;
    std::size_t first = 0;
    std::size_t end = 0;
  };
  const auto advance = [&](Scan& scan, std::size_t i) -> Window {
    const double center_time = t[i];
    if (!std::isfinite(center_time)) return {Kind::DIFFERENCE};
    const double lower = center_time - window_s;
    const double upper = center_time + window_s;
    while (scan.left < count && t[scan.left] < lower) {
      if (is_pair(scan.left)) ++scan.pairs_before_left;
      ++scan.left;
    }
    while (scan.right + 1 < count && t[scan.right + 1] <= upper) {
      ++scan.right;
      if (!is_pair(scan.right)) continue;
      const std::size_t p = scan.pairs_to_right++;
      if (p > 0 && pt[p] <= pt[p - 1]) scan.ascending_from = p;
    }
    const std::size_t first = scan.pairs_before_left;
    const std::size_t end = scan.pairs_to_right;
    if (end < first + 2 || scan.ascending_from > first) return {Kind::NO_FIT};
    return {Kind::FIT, first, end};
  };

  const std::size_t chunks = parallel_chunks(count);
  std::vector<Scan> chunk_starts(chunks);
  Scan scan;
  scan.pairs_to_right = is_pair(0) ? 1 : 0;
  bool any_large = false;
  for (std::size_t c = 0, i = 0; c < chunks; ++c) {
    const auto [begin, end] = parallel_chunk(count, chunks, c);
    chunk_starts[c] = scan;
    for (i = begin; i < end; ++i) {
      const Window window = advance(scan, i);
      if (window.kind == Kind::FIT && window.end - window.first > LITERAL_FIT_LIMIT) any_large = true;
    }
  }

  std::optional<FitTree> tree;
  if (any_large) tree.emplace(pt, pv, pairs);
  std::vector<double> out(count);
  parallel_chunked(count, chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
    Scan own = chunk_starts[c];
    // Literal fits go side by side: the first ones wait here for the rest.
    const std::size_t lanes = fit_lanes();
    std::size_t waiting = 0;
    std::size_t firsts[4];
    std::size_t ends[4];
    double* slopes[4];
    for (std::size_t i = begin; i < end; ++i) {
      const Window window = advance(own, i);
      if (window.kind == Kind::DIFFERENCE) {
        out[i] = difference_derivative(i, v, t, count);
      } else if (window.kind == Kind::NO_FIT) {
        out[i] = NaN;
      } else if (window.end - window.first > LITERAL_FIT_LIMIT) {
        out[i] = tree->slope(window.first, window.end);
      } else {
        firsts[waiting] = window.first;
        ends[waiting] = window.end;
        slopes[waiting] = &out[i];
        if (++waiting < lanes) continue;
        if (lanes == 4)
          four_literal_fits(pt, pv, firsts, ends, slopes);
        else
          two_literal_fits(pt, pv, firsts, ends, slopes);
        waiting = 0;
      }
    }
    for (std::size_t w = 0; w < waiting; ++w) *slopes[w] = literal_fit(pt, pv, firsts[w], ends[w]);
  });
  return out;
}

void _set_fit_lanes(std::size_t lanes) { fit_lanes_for_tests = lanes; }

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
