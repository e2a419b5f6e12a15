#include "app/wideband.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace tracemill {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The segment rule of _interpolated_value once the segment is found.
double interpolate_on_segment(const double* values, const double* time_s, std::size_t k, double target_time) {
  const double left_time = time_s[k - 1];
  const double right_time = time_s[k];
  if (!std::isfinite(left_time) || !std::isfinite(right_time) || right_time <= left_time) return NaN;
  const double left_value = values[k - 1];
  const double right_value = values[k];
  if (!std::isfinite(left_value) || !std::isfinite(right_value)) return NaN;
  const double factor = (target_time - left_time) / (right_time - left_time);
  return left_value + (right_value - left_value) * factor;
}

}  // namespace

double _float_setting(const Json& value, double default_value) {
  const std::optional<double> number = json_number_form(value);
  if (!number || !std::isfinite(*number)) return default_value;
  return *number;
}

WidebandSettings WidebandSettings::from_mapping(const Json& mapping) {
  WidebandSettings settings;
  if (!mapping.is_object()) return settings;
  static const Json null_value;
  auto field = [&](const char* key) -> const Json& {
    const Json* value = member(mapping, key);
    return value ? *value : null_value;
  };
  if (const Json* source = member(mapping, "source_channel"))
    settings.source_channel = json_text_form(*source);
  settings.voltage_low = _float_setting(field("voltage_low"), 0.0);
  settings.afr_low = _float_setting(field("afr_low"), 10.0);
  settings.voltage_high = _float_setting(field("voltage_high"), 5.0);
  settings.afr_high = _float_setting(field("afr_high"), 20.0);
  settings.sensor_delay_s = std::max(0.0, _float_setting(field("sensor_delay_s"), 0.0));
  return settings;
}

Json WidebandSettings::to_mapping() const {
  Json out = Json::object();
  out["source_channel"] = source_channel;
  out["voltage_low"] = voltage_low;
  out["afr_low"] = afr_low;
  out["voltage_high"] = voltage_high;
  out["afr_high"] = afr_high;
  out["sensor_delay_s"] = sensor_delay_s;
  return out;
}

std::optional<std::vector<double>> afr_from_voltage(const std::vector<double>& values,
                                                    const WidebandSettings& settings) {
  const double voltage_span = settings.voltage_high - settings.voltage_low;
  if (std::fabs(voltage_span) <= 1e-12) return std::nullopt;
  const double afr_span = settings.afr_high - settings.afr_low;
  std::vector<double> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double sample = values[i];
    if (!std::isfinite(sample)) {
      out[i] = NaN;
      continue;
    }
    const double difference = sample - settings.voltage_low;
    const double quotient = difference / voltage_span;
    const double product = quotient * afr_span;
    out[i] = settings.afr_low + product;
  }
  return out;
}

double _interpolated_value(const std::vector<double>& values, const std::vector<double>& time_s,
                           double target_time) {
  if (values.empty() || time_s.empty() || !std::isfinite(target_time)) return NaN;
  if (target_time < time_s.front() || target_time > time_s.back()) return NaN;
  const std::size_t n = std::min(values.size(), time_s.size());
  for (std::size_t k = 1; k < n; ++k) {
    if (target_time > time_s[k]) continue;
    return interpolate_on_segment(values.data(), time_s.data(), k, target_time);
  }
  return NaN;
}

std::vector<double> afr_delta_values(const std::vector<double>& afr_values,
                                     const std::vector<double>& target_values,
                                     const std::vector<double>& time_s, double sensor_delay_s) {
  const std::size_t count = std::min({afr_values.size(), target_values.size(), time_s.size()});
  std::vector<double> out(count);
  if (count == 0) return out;

  // The scan stops at the first k >= 1 whose time is NaN or not below the
  // target. After a search for target x that stopped at k, every time in
  // [1, k) is a number below x: a later target not below x stops at k or
  // after it, so the search walks on from k; a lower target stops at k or
  // before it. That case, and a walk that runs long, bisect a running
  // maximum of the times (NaN counting as +infinity), which does not
  // decrease and whose first entry not below the target is the same k. The
  // maximum is built only as far as searches reach.
  constexpr double INF = std::numeric_limits<double>::infinity();
  constexpr std::size_t LONGEST_WALK = 32;
  std::unique_ptr<double[]> running_max;
  std::size_t built = 0;
  auto build_to = [&](std::size_t end) {
    if (!running_max) {
      running_max = std::make_unique_for_overwrite<double[]>(count);
      running_max[0] = -INF;
      built = 1;
    }
    for (; built < end; ++built) {
      const double t = std::isnan(time_s[built]) ? INF : time_s[built];
      running_max[built] = std::max(running_max[built - 1], t);
    }
  };
  // The first k in [begin, end) whose running maximum is not below the
  // target, else end; the range searched doubles until it holds one.
  auto bisect = [&](std::size_t begin, std::size_t end, double target_time) {
    std::size_t stop = begin;
    for (std::size_t reach = LONGEST_WALK;; reach *= 2) {
      stop = end - stop <= reach ? end : stop + reach;
      build_to(stop);
      if (stop == end || !(running_max[stop - 1] < target_time)) break;
    }
    const double* first = running_max.get();
    return static_cast<std::size_t>(std::lower_bound(first + begin, first + stop, target_time) - first);
  };

  const double first_time = time_s[0];
  const double last_time = time_s[count - 1];
  const double* times = time_s.data();
  std::size_t last_k = 1;
  double last_target = -INF;

  for (std::size_t i = 0; i < count; ++i) {
    const double afr = afr_values[i];
    if (!std::isfinite(afr)) {
      out[i] = NaN;
      continue;
    }
    const double target_time = times[i] - sensor_delay_s;
    double target = NaN;
    if (std::isfinite(target_time) && !(target_time < first_time) && !(target_time > last_time)) {
      std::size_t k = last_k;
      if (target_time >= last_target) {
        const std::size_t walk_end = std::min(count, last_k + LONGEST_WALK);
        while (k < walk_end && times[k] < target_time) ++k;
        if (k == walk_end && k < count) k = bisect(k, count, target_time);
      } else if (last_k > 1) {
        k = bisect(1, last_k, target_time);
      }
      last_k = k;
      last_target = target_time;
      if (k < count) target = interpolate_on_segment(target_values.data(), times, k, target_time);
    }
    out[i] = afr - target;
  }
  return out;
}

}  // namespace tracemill
