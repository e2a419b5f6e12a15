#include "app/filters.h"

#include "app/parallel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace tracemill {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;
constexpr std::uint64_t NAN_KEY = std::numeric_limits<std::uint64_t>::max();

// Unsigned keys in the order the medians use: numbers ascending (both zeros
// alike), every NaN after them. An exact order, so selecting by key gives the
// very value a full sort would.
std::uint64_t order_key(double x) {
  if (std::isnan(x)) return NAN_KEY;
  if (x == 0.0) x = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits & SIGN) ? ~bits : bits | SIGN;
}

double from_key(std::uint64_t key) {
  if (key == NAN_KEY) return NaN;
  return std::bit_cast<double>((key & SIGN) ? key & ~SIGN : ~key);
}

struct Rank {
  std::uint64_t at;      // the key of rank k
  std::uint64_t before;  // the key of rank k - 1, when k > 0
};

// The keys of rank k and k - 1 among keys[0, n), k < n, found by their 16-bit
// digits from the top: one counting pass and one pass keeping the keys that
// share the digit of rank k, until few are left. Reorders and overwrites keys.
// `before` stands for rank k - 1 when every key below rank k lies outside.
Rank select_rank(std::uint64_t* keys, std::size_t n, std::size_t k, std::uint64_t before = 0) {
  constexpr std::size_t FEW = 4096;
  std::vector<std::uint32_t> counts;
  int shift = 48;
  for (; n > FEW && shift >= 0; shift -= 16) {
    counts.assign(std::size_t{1} << 16, 0);
    for (std::size_t i = 0; i < n; ++i) ++counts[(keys[i] >> shift) & 0xFFFF];
    std::size_t digit = 0;
    std::size_t below = 0;
    while (below + counts[digit] <= k) below += counts[digit++];
    std::size_t kept = 0;
    std::uint64_t largest_below = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t key = keys[i];
      const std::size_t d = (key >> shift) & 0xFFFF;
      if (d == digit)
        keys[kept++] = key;
      else if (d < digit && key > largest_below)
        largest_below = key;
    }
    // Keys left below at a deeper digit are larger than any left before.
    if (below > 0) before = largest_below;
    n = kept;
    k -= below;
  }
  if (shift < 0) return {keys[0], k > 0 ? keys[0] : before};
  std::nth_element(keys, keys + k, keys + n);
  if (k > 0) before = *std::max_element(keys, keys + k);
  return {keys[k], before};
}

// The median of the keys key_at(j), j in [0, count), that are not 0, with
// every other key's top bit set; nullopt when all are 0. The keys are made
// on the fly, twice, by the chunks of a parallel pass: once to count their
// top digits, once to keep those that share the middle one's.
template <typename KeyAt>
std::optional<double> median_of_set_keys(std::size_t count, const KeyAt& key_at) {
  constexpr std::size_t DIGITS = std::size_t{1} << 16;
  constexpr int TOP = 48;
  // Each chunk has a table of counts of its own: few chunks, the tables cost too.
  const std::size_t chunks = std::min<std::size_t>(parallel_chunks(count), 8);
  // Neighbouring keys often share a digit: four tables taken in turn keep
  // the increments from waiting on each other. The first ends with the sums.
  constexpr std::size_t TABLES = 4;
  const auto counts = std::make_unique_for_overwrite<std::uint32_t[]>(chunks * TABLES * DIGITS);
  parallel_chunked(count, chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
    std::uint32_t* own = counts.get() + c * TABLES * DIGITS;
    std::fill(own, own + TABLES * DIGITS, 0u);
    std::size_t j = begin;
    for (; j + TABLES <= end; j += TABLES)
      for (std::size_t t = 0; t < TABLES; ++t) ++own[t * DIGITS + (key_at(j + t) >> TOP)];
    for (; j < end; ++j) ++own[key_at(j) >> TOP];
    for (std::size_t d = 0; d < DIGITS; ++d)
      own[d] += own[DIGITS + d] + own[2 * DIGITS + d] + own[3 * DIGITS + d];
  });
  const auto total = [&](std::size_t digit) {
    std::size_t sum = 0;
    for (std::size_t c = 0; c < chunks; ++c) sum += counts[c * TABLES * DIGITS + digit];
    return sum;
  };
  const std::size_t unset = total(0);
  const std::size_t set = count - unset;
  if (set == 0) return std::nullopt;
  std::size_t k = unset + set / 2;
  std::size_t digit = 0;
  std::size_t below = 0;
  for (std::size_t t = total(0); below + t <= k; t = total(++digit)) below += t;

  std::vector<std::size_t> offsets(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) offsets[c + 1] = offsets[c] + counts[c * TABLES * DIGITS + digit];
  const auto kept = std::make_unique_for_overwrite<std::uint64_t[]>(offsets[chunks]);
  std::vector<std::uint64_t> largest_below(chunks, 0);
  parallel_chunked(count, chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
    std::uint64_t* out = kept.get() + offsets[c];
    std::uint64_t largest = 0;
    for (std::size_t j = begin; j < end; ++j) {
      const std::uint64_t key = key_at(j);
      const std::size_t d = key >> TOP;
      if (d == digit)
        *out++ = key;
      else if (d < digit && key > largest)
        largest = key;
    }
    largest_below[c] = largest;
  });
  const std::uint64_t before = *std::max_element(largest_below.begin(), largest_below.end());
  const Rank middle = select_rank(kept.get(), offsets[chunks], k - below, before);
  if (set % 2 == 1) return from_key(middle.at);
  return (from_key(middle.before) + from_key(middle.at)) / 2.0;
}

double median_of_keys(std::uint64_t* keys, std::size_t n) {
  if (n == 0) return 0.0;
  const Rank middle = select_rank(keys, n, n / 2);
  if (n % 2 == 1) return from_key(middle.at);
  return (from_key(middle.before) + from_key(middle.at)) / 2.0;
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<double> _optional_float(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return std::nullopt;
  const std::optional<double> number = json_number_form(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

SampleMask sample_filter_mask(const ChannelMap& channels, const std::vector<Json>& filters,
                              std::size_t sample_count) {
  SampleMask mask(sample_count, true);
  static const Json null_value;
  for (const Json& record : filters) {
    if (!record.is_object()) continue;
    if (const Json* enabled = member(record, "enabled"); enabled && !json_truth(*enabled)) continue;
    const Json* channel_value = member(record, "channel");
    const std::string channel = channel_value ? json_text_form(*channel_value) : std::string();
    const Samples* samples = channels.find(channel);
    if (samples == nullptr || samples->size() != sample_count) {
      mask.assign(sample_count, false);
      continue;
    }
    const Json* min_value = member(record, "min");
    const Json* max_value = member(record, "max");
    const std::optional<double> minimum = _optional_float(min_value ? *min_value : null_value);
    const std::optional<double> maximum = _optional_float(max_value ? *max_value : null_value);
    for (std::size_t i = 0; i < sample_count; ++i) {
      const double x = (*samples)[i];
      bool pass = std::isfinite(x);
      if (pass && minimum) pass = x >= *minimum;
      if (pass && maximum) pass = x <= *maximum;
      if (!pass) mask[i] = false;
    }
  }
  return mask;
}

double _median(std::vector<double> values) {
  std::vector<std::uint64_t> keys(values.size());
  std::transform(values.begin(), values.end(), keys.begin(), order_key);
  return median_of_keys(keys.data(), keys.size());
}

std::vector<double> spike_filter(const std::vector<double>& values, int window) {
  const std::size_t n = values.size();
  if (window <= 1 || n < 3) return values;
  const double* v = values.data();

  // The residual of interior sample j + 1 as a key: 0 when a NaN is among
  // its three samples (no residual), else with the top bit set, residuals
  // never being negative. The medians are selected from keys made as they
  // are needed; each is the exact value a sort would give.
  const auto residual_key = [v](std::size_t j, double median_residual, bool distance) -> std::uint64_t {
    const double previous = v[j];
    const double current = v[j + 1];
    const double following = v[j + 2];
    if (std::isnan(previous) || std::isnan(current) || std::isnan(following)) return 0;
    double residual = std::fabs(current - (previous + following) / 2.0);
    if (distance) residual = std::fabs(residual - median_residual);
    return std::isnan(residual) ? NAN_KEY : std::bit_cast<std::uint64_t>(residual) | SIGN;
  };
  double noise_floor = 0.0;
  const std::optional<double> median_residual =
      median_of_set_keys(n - 2, [&](std::size_t j) { return residual_key(j, 0.0, false); });
  if (median_residual) {
    noise_floor =
        *median_of_set_keys(n - 2, [&](std::size_t j) { return residual_key(j, *median_residual, true); });
  }

  std::vector<double> filtered(values);
  double* out = filtered.data();
  parallel_for(n - 2, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin + 1; i < end + 1; ++i) {
      const double previous = v[i - 1];
      const double current = v[i];
      const double following = v[i + 1];
      if (std::isnan(previous) || std::isnan(current) || std::isnan(following)) continue;
      const double neighbour_delta = std::fabs(previous - following);
      const double expected = (previous + following) / 2.0;
      const double residual = std::fabs(current - expected);
      const double threshold = std::max({6.0 * noise_floor, 3.0 * neighbour_delta, 1e-12});
      if (residual > threshold) out[i] = expected;
    }
  });
  return filtered;
}

NormalizedChannel normalize(const std::vector<double>& values) {
  double low = NaN;
  double high = NaN;
  bool any = false;
  for (double x : values) {
    if (std::isnan(x)) continue;
    if (!any) {
      low = high = x;
      any = true;
    } else {
      low = std::min(low, x);
      high = std::max(high, x);
    }
  }
  if (!any) return {std::vector<double>(values.size(), 0.5), NaN, NaN};
  if (high == low) return {std::vector<double>(values.size(), 0.5), low, high};
  std::vector<double> scaled(values.size());
  const double range = high - low;
  for (std::size_t i = 0; i < values.size(); ++i) {
    scaled[i] = std::isnan(values[i]) ? NaN : (values[i] - low) / range;
  }
  return {std::move(scaled), low, high};
}

}  // namespace tracemill
