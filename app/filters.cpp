#include "app/filters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tracemill {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A total order: numbers ascending, NaN after all of them (std::sort on raw
// doubles with NaN would be undefined).
bool total_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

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
  const std::size_t n = values.size();
  if (n == 0) return 0.0;
  // Selecting the middle under the same total order gives what a full sort would.
  const std::size_t middle = n / 2;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(middle);
  std::nth_element(values.begin(), mid, values.end(), total_less);
  const double upper = *mid;
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), mid, total_less);
  return (lower + upper) / 2.0;
}

std::vector<double> spike_filter(const std::vector<double>& values, int window) {
  const std::size_t n = values.size();
  if (window <= 1 || n < 3) return values;

  std::vector<double> residuals;
  residuals.reserve(n - 2);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double previous = values[i - 1];
    const double current = values[i];
    const double following = values[i + 1];
    if (std::isnan(previous) || std::isnan(current) || std::isnan(following)) continue;
    residuals.push_back(std::fabs(current - (previous + following) / 2.0));
  }
  double noise_floor = 0.0;
  if (!residuals.empty()) {
    const double median_residual = _median(residuals);
    for (double& r : residuals) r = std::fabs(r - median_residual);
    noise_floor = _median(std::move(residuals));
  }

  std::vector<double> filtered = values;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double previous = values[i - 1];
    const double current = values[i];
    const double following = values[i + 1];
    if (std::isnan(previous) || std::isnan(current) || std::isnan(following)) continue;
    const double neighbour_delta = std::fabs(previous - following);
    const double expected = (previous + following) / 2.0;
    const double residual = std::fabs(current - expected);
    const double threshold = std::max({6.0 * noise_floor, 3.0 * neighbour_delta, 1e-12});
    if (residual > threshold) filtered[i] = expected;
  }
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
