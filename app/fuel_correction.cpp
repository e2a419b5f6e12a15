// The estimation pass, its input series, the acceptance test and weight of
// feedback samples, and the feedback-delay model.
#include "app/fuel_correction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/builtin_channels.h"
#include "app/errors.h"
#include "app/parallel.h"

namespace tracemill {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// False for a missing channel, a negative index or one past the channel's end. Callers then treat
// the sample as not logged, so a channel shorter than the source is ignored past its end instead
// of being read out of bounds.
bool covers(const Samples* channel, std::ptrdiff_t index) {
  return channel != nullptr && index >= 0 && static_cast<std::ptrdiff_t>(channel->size()) > index;
}

// Copies at most count samples and never pads: a shorter series stays short, which is what lets
// require_length in _calculate report it.
Samples leading(const Samples& values, std::size_t count) {
  return Samples(values.begin(),
                 values.begin() + static_cast<std::ptrdiff_t>(std::min(count, values.size())));
}

// Iterative segment tree over n leaves stored at [n, 2n); queries are inclusive.
template <typename Pick>
std::vector<double> build_tree(const Samples& leaves, Pick pick) {
  // Needs at least one leaf, because n - 1 below wraps at zero. SpanChecks keeps load_ null for an
  // empty channel, so no empty tree is asked for.
  const std::size_t n = leaves.size();
  std::vector<double> tree(2 * n);
  std::copy(leaves.begin(), leaves.end(), tree.begin() + static_cast<std::ptrdiff_t>(n));
  // Runs downwards so that both children are final before their parent is made. With n = 4 the
  // leaves sit at 4 to 7, node 2 combines 4 and 5, node 3 combines 6 and 7, and node 1 covers all.
  for (std::size_t i = n - 1; i > 0; --i) tree[i] = pick(tree[2 * i], tree[2 * i + 1]);
  return tree;
}

// Climbs from both ends of the range, taking a node whenever its parent would reach outside the
// range. With n = 4, first = 1 and last = 3, lo and hi begin at 5 and 8: tree[5] is taken, then
// tree[3], which covers leaves 2 and 3. Nodes are not visited in leaf order, so pick must not
// depend on order, and start must be a value that pick gives up for any leaf.
template <typename Pick>
double query_tree(const std::vector<double>& tree, std::size_t first, std::size_t last, double start,
                  Pick pick) {
  const std::size_t n = tree.size() / 2;
  double result = start;
  std::size_t lo = first + n;
  std::size_t hi = last + n + 1;
  while (lo < hi) {
    if (lo & 1) result = pick(result, tree[lo++]);
    if (hi & 1) result = pick(result, tree[--hi]);
    lo >>= 1;
    hi >>= 1;
  }
  return result;
}

double pick_min(double a, double b) { return b < a ? b : a; }
double pick_max(double a, double b) { return b > a ? b : a; }

// A channel without a neutral value of its own uses the common one. Both the SpanChecks
// constructor and _has_active_enrichment_in_span ask here, so they measure activity from the same
// baseline.
double neutral_value_for(const FuelCorrectionSettings& settings, const std::string& name) {
  const double* neutral = settings.neutral_enrichment_values.find(name);
  return neutral != nullptr ? *neutral : settings.neutral_enrichment_value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Span checks

SpanChecks::SpanChecks(const FuelCorrectionSettings& settings, const Excluded& excluded_channels,
                       const Samples* load)
    : max_load_change_(settings.max_load_change_during_delay) {
  // One flag per sample position, as long as the longest excluded channel. A position is set when
  // at least one channel is active there; a shorter channel adds nothing past its end.
  std::size_t reach = 0;
  for (const auto& entry : excluded_channels) reach = std::max(reach, entry.second->size());
  active_.assign(reach, 0);
  for (const auto& [name, samples] : excluded_channels) {
    const double neutral = neutral_value_for(settings, name);
    const double epsilon = settings.correction_epsilon;
    // This repeats the rule of _correction_is_active, evaluated once per channel sample instead of
    // once per span. The two have to change together, or the two _sample_is_usable overloads would
    // disagree.
    const bool warm_up = name == "WUE";
    for (std::size_t j = 0; j < samples->size(); ++j) {
      const double value = (*samples)[j];
      // A non-finite correction counts as no enrichment, as it does in
      // _has_active_enrichment_in_span.
      if (!std::isfinite(value)) continue;
      const bool is_active = warm_up ? value > neutral + epsilon : std::fabs(value - neutral) > epsilon;
      if (is_active) active_[j] = 1;
    }
  }
  // Only the pointer is kept, so the channel must outlive this object. A null load_ means that no
  // load was logged, and load_is_stable then accepts every span.
  if (load != nullptr && !load->empty()) load_ = load;
}

// Takes the two ends in either order, both inclusive, and clips them to the flags. A span wholly
// outside them, or no excluded channel at all, means no enrichment.
bool SpanChecks::has_active_enrichment(std::ptrdiff_t start_index, std::ptrdiff_t end_index) const {
  const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, std::min(start_index, end_index));
  std::ptrdiff_t hi = std::max(start_index, end_index);
  const auto reach = static_cast<std::ptrdiff_t>(active_.size());
  hi = std::min(hi, reach - 1);
  if (lo > hi) return false;
  const auto first = static_cast<std::size_t>(lo);
  const auto last = static_cast<std::size_t>(hi);
  // A short span is cheaper to scan than to look up, and a log whose delays all stay short never
  // pays for building the prefix counts.
  if (last - first < SHORT_SPAN) {
    for (std::size_t j = first; j <= last; ++j)
      if (active_[j]) return true;
    return false;
  }
  // The parallel chunks of _calculate share one SpanChecks, so the table is built under call_once:
  // the first long span makes it and the other threads wait for it.
  std::call_once(active_prefix_made_, [this] {
    active_prefix_.assign(active_.size() + 1, 0);
    for (std::size_t j = 0; j < active_.size(); ++j) active_prefix_[j + 1] = active_prefix_[j] + active_[j];
  });
  // active_prefix_[j] counts the active samples before j, so a rise across the span means at least
  // one inside. Flags 0, 1, 0, 0 give counts 0, 0, 1, 1, 1: span 1 to 2 compares 1 with 0 and is
  // active, span 2 to 3 compares 1 with 1 and is not.
  return active_prefix_[last + 1] > active_prefix_[first];
}

// Judges each sample of the span against the load at start_index, not against its neighbours or
// the mean, so swapping the ends can change the answer. _sample_is_usable passes the producer as
// the start.
bool SpanChecks::load_is_stable(std::ptrdiff_t start_index, std::ptrdiff_t end_index) const {
  if (load_ == nullptr) return true;
  const Samples& load = *load_;
  const auto m = static_cast<std::ptrdiff_t>(load.size());
  const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, std::min(start_index, end_index));
  const std::ptrdiff_t hi = std::min(std::max(start_index, end_index), m - 1);
  const double reference =
      (start_index >= 0 && start_index < m) ? load[static_cast<std::size_t>(start_index)] : NaN;
  // Without a finite load at the start there is nothing to compare with, so the span is refused.
  // That differs from a log without any load channel, which passes.
  if (!std::isfinite(reference)) return false;
  if (lo > hi) return true;
  const auto first = static_cast<std::size_t>(lo);
  const auto last = static_cast<std::size_t>(hi);
  if (last - first < SHORT_SPAN) {
    for (std::size_t j = first; j <= last; ++j) {
      const double value = load[j];
      if (!std::isfinite(value) || std::fabs(value - reference) > max_load_change_) return false;
    }
    return true;
  }
  // Built once, on the first long span, for the same reason as the enrichment counts. After that a
  // query takes logarithmic time instead of a walk over the span.
  std::call_once(load_trees_made_, [this, &load] {
    const std::size_t count = load.size();
    load_bad_prefix_.assign(count + 1, 0);
    Samples lows(count), highs(count);
    for (std::size_t j = 0; j < count; ++j) {
      const double value = load[j];
      const bool finite = std::isfinite(value);
      load_bad_prefix_[j + 1] = load_bad_prefix_[j] + (finite ? 0 : 1);
      // Non-finite samples are answered by the prefix count; keep them out of the extremes.
      lows[j] = finite ? value : INF;
      highs[j] = finite ? value : -INF;
    }
    load_min_tree_ = build_tree(lows, pick_min);
    load_max_tree_ = build_tree(highs, pick_max);
  });
  // Has to come before the tree queries: the trees hold infinities in place of non-finite samples
  // and cannot reveal them. Past this line each leaf of the span is a real load, so both extremes
  // are finite.
  if (load_bad_prefix_[last + 1] > load_bad_prefix_[first]) return false;
  // value - reference is monotone in value, so the largest deviation sits at an extreme.
  const double low = query_tree(load_min_tree_, first, last, INF, pick_min);
  const double high = query_tree(load_max_tree_, first, last, -INF, pick_max);
  // Written as "not greater" so that a deviation equal to the limit passes, just as in the short
  // scan above. With a reference of 50 and a limit of 5, extremes of 47 and 55 are stable, while
  // 44 and 52 are not.
  return !(std::fabs(high - reference) > max_load_change_) &&
         !(std::fabs(low - reference) > max_load_change_);
}

// ---------------------------------------------------------------------------
// Estimator

FuelCorrection::NamedChannels::NamedChannels(const ChannelMap& channels)
    : clt(channels.find("CLT")),
      clt_f(channels.find("CLT_F")),
      ol_corr(channels.find("OL Corr.")),
      wot_corr(channels.find("WOT Corr.")),
      decel_corr(channels.find("Decel Corr.")),
      load(channels.find("Load")) {}

// Without times no delay is applied: each sample is its own producer, and sample numbers stand in
// for seconds in the rates and dwell times.
std::optional<Samples> FuelCorrection::calculate(const ChannelMap& channels) {
  return _calculate(channels, nullptr);
}

// The delay model is used only when time has at least as many samples as the source channel. A
// shorter time base is handled like a missing one, not as an error.
std::optional<Samples> FuelCorrection::calculate(const ChannelMap& channels, const Samples& time) {
  return _calculate(channels, &time);
}

namespace {

// The producer of every feedback sample is an upper-bound bisection over the
// whole time base. Over times that never fall and hold no NaN its answer is
// the one first later time, which a search outward from the previous
// sample's answer finds in a few steps; any other time base is bisected
// with the very probes the estimator defines.
class ProducerSearch {
 public:
  // `hint`: where the answers are expected to begin.
  ProducerSearch(const Samples& time_values, std::size_t hint) : time_(time_values), hint_(hint) {}

  // Whether the times never fall and hold no NaN.
  static bool ascending(const Samples& time_values) {
    // The loop below already fails on a NaN in any pair, so this test decides the one-sample
    // series, where the loop does not run.
    if (!time_values.empty() && std::isnan(time_values[0])) return false;
    for (std::size_t i = 1; i < time_values.size(); ++i)
      if (!(time_values[i] >= time_values[i - 1])) return false;
    return true;
  }

  // The first position whose time is later than target (the end for NaN).
  std::size_t upper_bound(double target) {
    const std::size_t size = time_.size();
    // No time compares as later than NaN, so a plain bisection would also end at the size.
    // Answering here keeps the outward search from running on comparisons that are all false.
    if (std::isnan(target)) return hint_ = size;
    // The answer lies in [lo, hi]; the range doubles away from the hint until it holds it.
    std::size_t lo = 0;
    std::size_t hi = size;
    std::size_t step = 1;
    // The hint's time is not later than the target, so the answer lies above it. From hint 10 with
    // the answer at 17, the probes are 11, 13, 16 and 21, leaving only 17 to 21 to bisect.
    // Throughout, all times before lo are known not to be later than the target.
    if (hint_ < size && !(target < time_[hint_])) {
      lo = hint_ + 1;
      hi = lo;
      while (hi < size && !(target < time_[hi])) {
        lo = hi + 1;
        hi = lo + step;
        step *= 2;
      }
      // The doubled step can jump past the end of the series, which would make the iterator below
      // invalid.
      hi = std::min(hi, size);
    } else {
      // Here the hint is the end or its time is already later than the target, so it bounds the
      // answer from above. The search mirrors the upward one: hi stays at a later time or the end
      // while lo moves down.
      hi = hint_;
      lo = hi;
      while (lo > 0 && target < time_[lo - 1]) {
        hi = lo - 1;
        lo = hi > step ? hi - step : 0;
        step *= 2;
      }
    }
    const auto first = time_.begin();
    const auto found = std::upper_bound(first + static_cast<std::ptrdiff_t>(lo),
                                        first + static_cast<std::ptrdiff_t>(hi), target);
    // The answer becomes the next hint, which makes this call change the object. Each parallel
    // chunk therefore needs a ProducerSearch of its own.
    return hint_ = static_cast<std::size_t>(found - first);
  }

 private:
  const Samples& time_;
  std::size_t hint_;
};

}  // namespace

std::optional<Samples> FuelCorrection::_calculate(const ChannelMap& channels, const Samples* time) {
  // Cleared before anything can return or throw, so a failed run never leaves the results of the
  // previous one in these members. They are filled again at the very end.
  confidence_values = {};
  affected_rpm_values = {};

  const Samples* source_channel = channels.find(settings.source_channel);
  // A missing source channel is the one case reported as nullopt. An input series that is too
  // short throws IndexError instead, and a source without samples gives an empty result.
  if (source_channel == nullptr) return std::nullopt;
  const Samples& source = *source_channel;
  const std::size_t n = source.size();

  // Longer series are accepted, since only their first n samples are read. Calling this for each
  // series up front is what lets the parallel loop index them without bounds checks.
  auto require_length = [&](std::size_t length, const std::string& what) {
    if (length < n) {
      throw IndexError("The " + what + " has " + std::to_string(length) + " samples, fewer than the " +
                       std::to_string(n) + " of \"" + settings.source_channel + "\".");
    }
  };

  // A series that is a log channel as it stands is read in place, not copied.
  const auto whole = [n](const Samples* channel) { return channel != nullptr && channel->size() == n; };
  Samples zero_rpm;
  const Samples* rpm_values = channels.find("RPM");
  // A missing or empty RPM channel becomes a standstill at 0 rpm, whereas one that has samples but
  // fewer than n is an error.
  if (rpm_values == nullptr || rpm_values->empty()) {
    zero_rpm.assign(n, 0.0);
    rpm_values = &zero_rpm;
  }
  require_length(rpm_values->size(), "channel \"RPM\"");
  const bool delay_enabled = time != nullptr && time->size() >= n;
  Samples own_time;
  // Whichever way it is made, time_values ends up with exactly n entries. Producer indices come
  // from positions in it, so they stay below n and can index the rates and dwell times.
  if (!(whole(time) && n > 0)) own_time = _time_values(static_cast<Index>(n), time);
  const Samples& time_values = whole(time) && n > 0 ? *time : own_time;
  const Samples* logged_tps = channels.find("TPS");
  const Samples* logged_tpd = channels.find("TPD");
  // Follows the precedence of _tps_percent_values: "TPS 10Bit" first, then TPS, then TPD. The
  // 10-bit channel must be scaled to percent, so it can never be read in place.
  const bool tps_in_place =
      !channels.contains("TPS 10Bit") && (logged_tps != nullptr ? whole(logged_tps) : whole(logged_tpd));
  const Samples own_tps = tps_in_place ? Samples() : _tps_percent_values(channels, static_cast<Index>(n));
  const Samples& tps_values = tps_in_place ? (logged_tps != nullptr ? *logged_tps : *logged_tpd) : own_tps;
  require_length(tps_values.size(), "throttle channel");
  const Samples* o2_values = channels.find(settings.o2_channel);
  // The O2 channel is optional: missing or empty merely lowers the confidence in _sample_weight.
  // One with some samples must cover all n, because it is indexed there without a further check.
  if (o2_values != nullptr && !o2_values->empty()) {
    require_length(o2_values->size(), "channel \"" + settings.o2_channel + "\"");
  }
  const Samples* logged_acceleration = channels.find(ENGINE_ACCELERATION_CHANNEL_NAME);
  const bool acceleration_in_place = whole(logged_acceleration);
  const Samples own_acceleration =
      acceleration_in_place
          ? Samples()
          : _engine_acceleration_values(channels, *rpm_values, time_values, static_cast<Index>(n));
  const Samples& engine_acceleration = acceleration_in_place ? *logged_acceleration : own_acceleration;
  require_length(engine_acceleration.size(), "engine acceleration");
  const Samples tps_rates = _rates(tps_values, time_values);
  Samples rpm_rates;
  rpm_rates.reserve(engine_acceleration.size());
  // An unknown acceleration becomes an infinite rate, so any finite limit refuses the sample. This
  // is stricter than _rates, where an unreadable throttle step counts as 0.
  for (const double a : engine_acceleration) rpm_rates.push_back(std::isfinite(a) ? std::fabs(a) : INF);
  const Samples dwell_times = _dwell_times(tps_values, *rpm_values, time_values);
  const ExcludedChannels excluded_channels = _excluded_channels(channels);
  const NamedChannels named(channels);
  // SpanChecks, like the lists above, points into channels rather than copying it, so the map must
  // stay unchanged until the loop has finished.
  const SpanChecks spans(settings, excluded_channels, named.load);
  // Checked once for the whole series because ProducerSearch is right only on times that never
  // fall. Otherwise each sample goes through the full bisection of _producer_index.
  const bool ascending_time = delay_enabled && ProducerSearch::ascending(time_values);

  // Sample i adds only to entry i of each sum, once, to 0.0: the sums are
  // those single terms, and the confidences hold the weight sums until the
  // largest is known. The samples are independent, so they are judged in
  // parallel chunks.
  Samples factors(n);
  Samples confidences(n);
  Samples affected_rpms(n);
  parallel_for(n, [&](std::size_t begin, std::size_t end) {
    ProducerSearch producers(time_values, begin);
    for (std::size_t i = begin; i < end; ++i) {
      double factor = NaN;
      double weight_sum = 0.0;
      double affected_rpm = NaN;
      const double e = source[i];
      const auto index = static_cast<Index>(i);
      Index producer = index;
      if (std::isfinite(e) && delay_enabled) {
        if (ascending_time) {
          const double target = time_values[i] - _delay_seconds((*rpm_values)[i]);
          const std::size_t later = producers.upper_bound(target);
          // later counts the times not after the target, so the producer is the last of them.
          // Times 0, 1, 2, 3 with target 1.4 give later = 2 and producer 1. A target before the
          // log began falls back to sample 0.
          producer = later == 0 ? 0 : static_cast<Index>(later) - 1;
        } else {
          producer = _producer_index(index, (*rpm_values)[i], time_values);
        }
      }
      if (std::isfinite(e) && _sample_is_usable(named, spans, index, producer, tps_rates, rpm_rates)) {
        const double ego_factor = e / 100.0;
        const double delta_ego = _delta_factor(source, index);
        const double correction = _biased_correction(ego_factor);
        const double weight = _sample_weight(index, producer, tps_rates, rpm_rates, dwell_times,
                                             (*rpm_values)[i], delta_ego, o2_values);
        // A weight equal to the minimum is kept. A sample below it, or refused earlier, keeps the
        // NaN factor and a weight of 0.
        if (!(weight < settings.min_weight)) {
          const double weighted_sum = 0.0 + correction * weight;
          weight_sum = 0.0 + weight;
          factor = weight_sum != 0.0 ? weighted_sum / weight_sum : NaN;
          const double affected = _affected_rpm((*rpm_values)[i], engine_acceleration[i]);
          // A sample without a usable affected rpm still keeps its factor and weight; only its rpm
          // entry stays NaN.
          if (std::isfinite(affected)) {
            const double affected_sum = 0.0 + affected * weight;
            const double affected_weight_sum = 0.0 + weight;
            affected_rpm = affected_weight_sum != 0.0 ? affected_sum / affected_weight_sum : NaN;
          }
        }
      }
      factors[i] = factor;
      confidences[i] = weight_sum;
      affected_rpms[i] = affected_rpm;
    }
  });

  double largest = n == 0 ? 0.0 : confidences[0];
  for (std::size_t i = 1; i < n; ++i) {
    if (confidences[i] > largest) largest = confidences[i];
  }
  for (double& confidence : confidences) {
    // Confidences are relative to the best sample of this run, so they cannot be compared between
    // logs: weights 0.2, 0.4 and 0 become 50, 100 and 0. When no sample earned a weight there is
    // no scale, and all of them become NaN.
    if (largest != 0.0) {
      const double scaled = (confidence / largest) * 100.0;
      confidence = scaled < 100.0 ? scaled : 100.0;
    } else {
      confidence = NaN;
    }
  }
  confidence_values = std::move(confidences);
  affected_rpm_values = std::move(affected_rpms);
  return factors;
}

// Collects the channels of the log that the settings name; a name that was not logged is skipped.
// The entries hold raw pointers to samples owned by channels and are valid only as long as it is.
FuelCorrection::ExcludedChannels FuelCorrection::_excluded_channels(const ChannelMap& channels) const {
  const auto& names = settings.excluded_correction_channels;
  ExcludedChannels result;
  for (const auto& [name, samples] : channels) {
    if (std::find(names.begin(), names.end(), name) != names.end()) result.emplace_back(name, samples.get());
  }
  return result;
}

// ---------------------------------------------------------------------------
// Acceptance and weight

bool FuelCorrection::_sample_is_usable(const ChannelMap& channels, const ExcludedChannels& excluded_channels,
                                       Index index, Index producer_index, const Samples& tps_rates,
                                       const Samples& rpm_rates) const {
  // Tests the same conditions as the overload below, but walks each span sample by sample. A
  // change to one overload must be made in the other too.
  const NamedChannels named(channels);
  return _warm_enough(named, index) && _warm_enough(named, producer_index) &&
         _closed_loop_active(named, index) && _closed_loop_active(named, producer_index) &&
         !_has_active_enrichment_in_span(excluded_channels, producer_index, index) &&
         _load_is_stable_in_span(channels, producer_index, index) &&
         tps_rates[static_cast<std::size_t>(index)] <= settings.max_tps_rate_percent_per_s &&
         rpm_rates[static_cast<std::size_t>(index)] <= settings.max_rpm_rate_per_s &&
         tps_rates[static_cast<std::size_t>(producer_index)] <= settings.max_tps_rate_percent_per_s &&
         rpm_rates[static_cast<std::size_t>(producer_index)] <= settings.max_rpm_rate_per_s;
}

// Both the sample and its producer must be warm, in closed loop and within the rate limits, while
// enrichment and load are judged over the whole span between them. A NaN rate fails its comparison
// and refuses the sample.
bool FuelCorrection::_sample_is_usable(const NamedChannels& named, const SpanChecks& spans, Index index,
                                       Index producer_index, const Samples& tps_rates,
                                       const Samples& rpm_rates) const {
  // The conditions have no side effects; the cheap ones go first.
  return tps_rates[static_cast<std::size_t>(index)] <= settings.max_tps_rate_percent_per_s &&
         rpm_rates[static_cast<std::size_t>(index)] <= settings.max_rpm_rate_per_s &&
         tps_rates[static_cast<std::size_t>(producer_index)] <= settings.max_tps_rate_percent_per_s &&
         rpm_rates[static_cast<std::size_t>(producer_index)] <= settings.max_rpm_rate_per_s &&
         _warm_enough(named, index) && _warm_enough(named, producer_index) &&
         _closed_loop_active(named, index) && _closed_loop_active(named, producer_index) &&
         !spans.has_active_enrichment(producer_index, index) && spans.load_is_stable(producer_index, index);
}

// Multiplies independent shares, so a single weak one pulls the whole weight down. With steady
// rates, a dwell of 1.5 s, a delay of 0.6 s and no O2 reading this gives 0.5 * 0.8 * 0.75 = 0.3.
double FuelCorrection::_sample_weight(Index index, Index producer_index, const Samples& tps_rates,
                                      const Samples& rpm_rates, const Samples& dwell_times, double rpm,
                                      double delta_ego, const Samples* o2_values) const {
  const auto i = static_cast<std::size_t>(index);
  const auto p = static_cast<std::size_t>(producer_index);
  const FuelCorrectionSettings& s = settings;
  const double stable_tps =
      _stability_weight(tps_rates[i], s.stable_tps_rate_percent_per_s, s.max_tps_rate_percent_per_s);
  const double stable_rpm = _stability_weight(rpm_rates[i], s.stable_rpm_rate_per_s, s.max_rpm_rate_per_s);
  const double producer_tps =
      _stability_weight(tps_rates[p], s.stable_tps_rate_percent_per_s, s.max_tps_rate_percent_per_s);
  const double producer_rpm = _stability_weight(rpm_rates[p], s.stable_rpm_rate_per_s, s.max_rpm_rate_per_s);
  // The dwell is taken at the producer, not at the sample. Full credit needs 3 s, and the floor of
  // 0.1 keeps a sample right after a change from being zeroed by this term alone.
  const double dwell_share = dwell_times[p] / 3.0;
  const double dwell = dwell_share < 1.0 ? dwell_share : 1.0;
  const double dwell_term = dwell > 0.1 ? dwell : 0.1;
  // A longer delay makes the match to a producer less certain: 0.6 s gives 0.8, and from 1.5 s on
  // the term stays at 0.5.
  const double delay_share = _delay_seconds(rpm) / 3.0;
  const double delay_confidence = 1.0 - (delay_share < 0.5 ? delay_share : 0.5);
  std::optional<double> o2_value;
  if (o2_values != nullptr && !o2_values->empty()) o2_value = (*o2_values)[i];
  const double controller_confidence = _controller_confidence(delta_ego, o2_value);
  return stable_tps * stable_rpm * producer_tps * producer_rpm * dwell_term * delay_confidence *
         controller_confidence;
}

// Only limits the factor to the configured range. With bounds 0.75 and 1.25, 1.4 becomes 1.25 and
// 0.6 becomes 0.75. The upper bound is applied last, so it wins if the two are set crossed.
double FuelCorrection::_biased_correction(double ego_factor) const {
  // The bound comes first, so it wins a tie.
  const double floor =
      ego_factor > settings.min_correction_factor ? ego_factor : settings.min_correction_factor;
  return floor < settings.max_correction_factor ? floor : settings.max_correction_factor;
}

bool FuelCorrection::_warm_enough(const ChannelMap& channels, Index index) const {
  return _warm_enough(NamedChannels(channels), index);
}

// CLT decides when it covers the index; CLT_F is asked only otherwise, with the limit converted,
// so 60 becomes 140. With neither the sample passes, but a NaN temperature fails the comparison
// and is refused.
bool FuelCorrection::_warm_enough(const NamedChannels& named, Index index) const {
  if (covers(named.clt, index))
    return (*named.clt)[static_cast<std::size_t>(index)] >= settings.min_engine_temp_c;
  if (covers(named.clt_f, index)) {
    return (*named.clt_f)[static_cast<std::size_t>(index)] >= settings.min_engine_temp_c * 9.0 / 5.0 + 32.0;
  }
  return true;
}

bool FuelCorrection::_closed_loop_active(const ChannelMap& channels, Index index) const {
  return _closed_loop_active(NamedChannels(channels), index);
}

bool FuelCorrection::_closed_loop_active(const NamedChannels& named, Index index) const {
  if (!settings.require_closed_loop) return true;
  // For these two a deviation in either direction ends closed loop, with 0.01 allowed around 100.
  // Non-finite values and positions past a channel's end are no evidence against it.
  for (const Samples* channel : {named.ol_corr, named.wot_corr}) {
    if (covers(channel, index)) {
      const double value = (*channel)[static_cast<std::size_t>(index)];
      if (std::isfinite(value) && std::fabs(value - 100.0) > 0.01) return false;
    }
  }
  // Only a reduction counts here: 98 refuses the sample, while 103 does not.
  if (covers(named.decel_corr, index)) {
    const double value = (*named.decel_corr)[static_cast<std::size_t>(index)];
    if (std::isfinite(value) && value < 99.99) return false;
  }
  return true;
}

bool FuelCorrection::_has_active_enrichment_in_span(const ExcludedChannels& excluded_channels,
                                                    Index start_index, Index end_index) const {
  const Index lo = std::max<Index>(0, std::min(start_index, end_index));
  const Index hi = std::max(start_index, end_index);
  for (const auto& [name, samples] : excluded_channels) {
    const double neutral = neutral_value_for(settings, name);
    // Each channel is clipped to its own length, so a short one leaves the rest of the span to the
    // others.
    const Index last = std::min(hi, static_cast<Index>(samples->size()) - 1);
    for (Index j = lo; j <= last; ++j) {
      const double value = (*samples)[static_cast<std::size_t>(j)];
      if (std::isfinite(value) && _correction_is_active(name, value, neutral, settings.correction_epsilon)) {
        return true;
      }
    }
  }
  return false;
}

// With a neutral value of 100 and an epsilon of 0.5, a reading of 98 is active for other channels
// but not for WUE, while 102 is active for both.
bool FuelCorrection::_correction_is_active(std::string_view name, double value, double neutral,
                                           double epsilon) {
  // Warm-up enrichment only counts when it adds fuel.
  if (name == "WUE") return value > neutral + epsilon;
  return std::fabs(value - neutral) > epsilon;
}

// The direct form of SpanChecks::load_is_stable, with the same reference at start_index and the
// same treatment of missing and non-finite loads. Both must give the same answer for the same
// span.
bool FuelCorrection::_load_is_stable_in_span(const ChannelMap& channels, Index start_index,
                                             Index end_index) const {
  const Samples* load = channels.find("Load");
  if (load == nullptr || load->empty()) return true;
  const auto length = static_cast<Index>(load->size());
  const Index lo = std::max<Index>(0, std::min(start_index, end_index));
  const Index hi = std::min(std::max(start_index, end_index), length - 1);
  const double reference =
      (start_index >= 0 && start_index < length) ? (*load)[static_cast<std::size_t>(start_index)] : NaN;
  if (!std::isfinite(reference)) return false;
  for (Index j = lo; j <= hi; ++j) {
    const double value = (*load)[static_cast<std::size_t>(j)];
    if (!std::isfinite(value) || std::fabs(value - reference) > settings.max_load_change_during_delay) {
      return false;
    }
  }
  return true;
}

// Falls in a straight line from 1 at stable_rate to 0 at max_rate: with 10 and 30, a rate of 15
// gives 0.75. The two early returns also guard the division, since a rate strictly between the
// limits means that they differ.
double FuelCorrection::_stability_weight(double rate, double stable_rate, double max_rate) {
  if (rate <= stable_rate) return 1.0;
  if (rate >= max_rate) return 0.0;
  return 1.0 - (rate - stable_rate) / (max_rate - stable_rate);
}

// The voltages between the two limits say nothing and give nullopt, as does a missing or
// non-finite reading. The limits themselves belong to lean and rich.
std::optional<std::string_view> FuelCorrection::_o2_state(std::optional<double> o2_value) const {
  if (!o2_value || !std::isfinite(*o2_value)) return std::nullopt;
  if (*o2_value <= settings.o2_lean_voltage) return "lean";
  if (*o2_value >= settings.o2_rich_voltage) return "rich";
  return std::nullopt;
}

// An unknown mixture gives a fixed 0.75. A step that agrees with the sensor earns 0.85 to 1.0, one
// against it 0.55 to 0.65, rising with the step size. Lean with a step of +0.01 and an expected
// step of 0.02 gives 0.85 + 0.15 * 0.5 = 0.925. No step at all counts as agreeing.
double FuelCorrection::_controller_confidence(double delta_ego, std::optional<double> o2_value) const {
  const std::optional<std::string_view> state = _o2_state(o2_value);
  if (!state) return 0.75;
  double step_ratio = 1.0;
  if (settings.expected_ego_step_factor > 0.0) {
    const double share = std::fabs(delta_ego) / settings.expected_ego_step_factor;
    step_ratio = share < 1.0 ? share : 1.0;
  }
  const bool agreeing = (*state == "lean" && delta_ego >= 0.0) || (*state == "rich" && delta_ego <= 0.0);
  if (agreeing) return 0.85 + 0.15 * step_ratio;
  return 0.55 + 0.1 * step_ratio;
}

// The change since the previous sample on the same scale as the factor, so 102 to 104 gives 0.02.
// The first sample and any pair with a non-finite value count as no change.
double FuelCorrection::_delta_factor(const Samples& source, Index index) {
  if (index <= 0) return 0.0;
  const double current = source[static_cast<std::size_t>(index)];
  const double previous = source[static_cast<std::size_t>(index - 1)];
  if (!std::isfinite(current) || !std::isfinite(previous)) return 0.0;
  return (current - previous) / 100.0;
}

// ---------------------------------------------------------------------------
// Feedback delay

double FuelCorrection::_delay_seconds(double rpm) const {
  // Two straight lines meeting at the cruise delay, halfway between idle_rpm and high_rpm. With
  // 1000 and 5000 rpm and delays of 1.0, 0.6 and 0.2 s, 2000 rpm gives 0.8 s and 4000 rpm gives
  // 0.4 s.
  const FuelCorrectionSettings& s = settings;
  if (rpm <= s.idle_rpm) return s.idle_delay_s;
  if (rpm >= s.high_rpm) return s.high_rpm_delay_s;
  const double span = s.high_rpm - s.idle_rpm;
  // A NaN rpm passes both returns above. With a positive span it then fails the two comparisons
  // below, which leaves the cruise delay.
  const double position = span > 0.0 ? (rpm - s.idle_rpm) / span : 1.0;
  const double rising = position * 2.0;
  const double low_delay =
      s.idle_delay_s + (s.cruise_delay_s - s.idle_delay_s) * (rising < 1.0 ? rising : 1.0);
  const double past_middle = (position - 0.5) * 2.0;
  return low_delay + (s.high_rpm_delay_s - s.cruise_delay_s) * (past_middle > 0.0 ? past_middle : 0.0);
}

// Finds the sample that was current one delay before this one. Times 0, 0.5, 1, 1.5, 2 with index
// 4 and a delay of 0.8 s give target 1.2, lo ends at 3 and the producer is 2. Over times that fall
// the result can lie after index, which is why the span checks accept their ends in either order.
FuelCorrection::Index FuelCorrection::_producer_index(Index index, double rpm,
                                                      const Samples& time_values) const {
  const double target = time_values[static_cast<std::size_t>(index)] - _delay_seconds(rpm);
  // Upper-bound bisection with these exact probes: the times need not ascend.
  std::size_t lo = 0;
  std::size_t hi = time_values.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (target < time_values[mid]) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo == 0 ? 0 : static_cast<Index>(lo) - 1;
}

// Extrapolates back over the delay at constant acceleration: 3000 rpm rising by 200 per second
// with a delay of 0.5 s gives 2900.
double FuelCorrection::_affected_rpm(double rpm, double engine_acceleration) const {
  if (!std::isfinite(rpm) || !std::isfinite(engine_acceleration)) return NaN;
  return rpm - engine_acceleration * _delay_seconds(rpm);
}

// ---------------------------------------------------------------------------
// Input series

Samples FuelCorrection::_time_values(Index sample_count, const Samples* time) {
  const auto count = static_cast<std::size_t>(std::max<Index>(0, sample_count));
  if (time != nullptr && !time->empty() && time->size() >= count) return leading(*time, count);
  Samples result;
  result.reserve(count);
  // Sample numbers replace missing times, so rates become changes per sample and dwell times count
  // samples.
  for (std::size_t i = 0; i < count; ++i) result.push_back(static_cast<double>(i));
  return result;
}

Samples FuelCorrection::_tps_percent_values(const ChannelMap& channels, Index sample_count) {
  const auto count = static_cast<std::size_t>(std::max<Index>(0, sample_count));
  // Full scale is 1023, so a raw 1023 becomes 100 percent. The result is as short as the channel,
  // and _calculate refuses it if that is fewer than n.
  if (const Samples* raw = channels.find("TPS 10Bit")) {
    Samples result;
    result.reserve(std::min(count, raw->size()));
    for (std::size_t i = 0; i < std::min(count, raw->size()); ++i)
      result.push_back((*raw)[i] / 1023.0 * 100.0);
    return result;
  }
  if (const Samples* tps = channels.find("TPS")) return leading(*tps, count);
  if (const Samples* tpd = channels.find("TPD")) return leading(*tpd, count);
  // With no throttle channel at all the throttle reads as steady at 0, so its rate tests pass and
  // only rpm can restart a dwell.
  return Samples(count, 0.0);
}

Samples FuelCorrection::_engine_acceleration_values(const ChannelMap& channels, const Samples& rpm_values,
                                                    const Samples& time_values, Index sample_count) {
  const auto count = static_cast<std::size_t>(std::max<Index>(0, sample_count));
  const Samples* logged = channels.find(ENGINE_ACCELERATION_CHANNEL_NAME);
  // A logged channel that is too short is dropped as a whole and the acceleration is derived from
  // rpm; the two sources are never mixed.
  if (logged != nullptr && logged->size() >= count) return leading(*logged, count);
  return engine_acceleration_from_rpm(leading(rpm_values, count), leading(time_values, count));
}

// The absolute change per second since the previous sample: 20 to 23 within 0.1 s gives 30. The
// first sample, a time step that is not positive and non-finite values give 0, which reads as
// steady. The result is as long as values, even where the times end earlier.
Samples FuelCorrection::_rates(const Samples& values, const Samples& time_values) {
  const std::size_t count = std::min(values.size(), time_values.size());
  Samples result;
  result.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    double rate = 0.0;
    if (i > 0 && i < count) {
      const double dt = time_values[i] - time_values[i - 1];
      if (dt > 0.0 && std::isfinite(values[i]) && std::isfinite(values[i - 1])) {
        rate = std::fabs(values[i] - values[i - 1]) / dt;
      }
    }
    result.push_back(rate);
  }
  return result;
}

// How long throttle and rpm have stayed in one area, counted from the last jump. At steady rpm and
// times 0, 1, 2, 3, throttle 10, 10.5, 14, 14.2 gives 0, 1, 0, 1, because the step to 14 exceeds 1
// percent.
Samples FuelCorrection::_dwell_times(const Samples& tps_values, const Samples& rpm_values,
                                     const Samples& time_values) {
  const std::size_t count = std::min({tps_values.size(), rpm_values.size(), time_values.size()});
  Samples result;
  result.reserve(tps_values.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < tps_values.size(); ++i) {
    double dwell = 0.0;
    if (i > 0 && i < count) {
      // Each sample is compared with its predecessor, so a slow drift never restarts the dwell.
      const bool same_area = std::fabs(tps_values[i] - tps_values[i - 1]) <= 1.0 &&
                             std::fabs(rpm_values[i] - rpm_values[i - 1]) <= 100.0;
      // A NaN in either series fails the comparisons, so it restarts the dwell at its own sample
      // and again at the next.
      if (!same_area) start = i;
      const double since = time_values[i] - time_values[start];
      // Times that run backwards or are NaN give a dwell of 0 rather than a negative or NaN weight
      // later on.
      dwell = since > 0.0 ? since : 0.0;
    }
    result.push_back(dwell);
  }
  return result;
}

}  // namespace tracemill
