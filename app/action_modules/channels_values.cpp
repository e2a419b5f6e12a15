// The one read path every view takes: a channel's samples as the views show
// them (spike-filtered when "Remove spikes" is on) and the plot-filter mask.
// It calls nothing above it, so every group may read through it.
#include "app/action_modules/channels.h"

#include "app/action_modules/channels_cache.h"
#include "app/action_modules/channels_support.h"
#include "app/actions.h"
#include "app/errors.h"
#include "app/gui/gui_main.h"

#include <QCheckBox>

#include <string>
#include <utility>
#include <vector>

namespace tracemill {

using namespace channel_support;

namespace channel_cache {

ChannelActionsCache& cache_of(GuiApp& app) {
  if (!app.channel_actions_cache) app.channel_actions_cache = std::make_shared<ChannelActionsCache>();
  return *app.channel_actions_cache;
}

// One owner can hold several channels (an aliasing pointer), so the address
// must match as well; while `current` lives, the held pointer can be locked.
bool same_object(const std::weak_ptr<const Samples>& held, const SharedSamples& current) {
  if (held.owner_before(current) || current.owner_before(held)) return false;
  return !current || held.lock().get() == current.get();
}

SharedSamples spike_result_for(ChannelActionsCache& cache, const SharedSamples& samples) {
  for (const auto& result : cache.spike_results)
    if (same_object(result.source, samples)) return result.filtered;
  return nullptr;
}

void keep_spike_result(ChannelActionsCache& cache, const SharedSamples& samples, SharedSamples filtered) {
  std::erase_if(cache.spike_results, [](const auto& result) { return result.source.expired(); });
  cache.spike_results.push_back({samples, std::move(filtered)});
}

bool spike_removal_on(const GuiApp& app) {
  return app.spike_filter_checkbox != nullptr && app.spike_filter_checkbox->isChecked();
}

}  // namespace channel_cache

using namespace channel_cache;

SharedSamples ChannelActions::active_channel_values(const std::string& channel) {
  GuiApp& app = window();
  if (!app.log_data) throw LookupError("No Log File is loaded");
  SharedSamples samples = app.log_data->channels.shared(channel);
  if (!samples) throw LookupError("Channel not in the Log File: " + channel);
  if (!spike_removal_on(app)) return samples;
  const std::string key = channel + ":3";
  ChannelActionsCache& cache = cache_of(app);
  SharedSamples filtered = spike_result_for(cache, samples);
  if (auto it = app.filtered_channels.find(key); it != app.filtered_channels.end()) {
    // An entry made from other samples (channels changed without the cache
    // being emptied) is never handed out.
    if (filtered && it->second == filtered) return filtered;
    app.filtered_channels.erase(it);
  }
  if (!filtered) {
    filtered = std::make_shared<const Samples>(spike_filter(*samples, 3));
    keep_spike_result(cache, samples, filtered);
  }
  app.filtered_channels.emplace(key, filtered);
  return filtered;
}

SampleMask ChannelActions::active_sample_mask() {
  GuiApp& app = window();
  if (!app.log_data) return {};
  const std::size_t count = app.log_data->time.size();
  const Json* stored = settings_value(app.settings, "sample_filters");
  if (stored == nullptr || !stored->is_array()) return SampleMask(count, true);
  Json active = Json::array();
  for (const Json& entry : *stored) {
    if (!entry.is_object()) continue;
    auto enabled = entry.find("enabled");
    if (enabled != entry.end() && !json_truth(*enabled)) continue;
    active.push_back(entry);
  }
  if (active.empty()) return SampleMask(count, true);

  ChannelMap tested;
  std::vector<SharedSamples> used;
  for (const Json& filter : active) {
    const std::string name = member_text(filter, "channel");
    SharedSamples samples;
    if (app.log_data->channels.contains(name)) {
      samples = active_channel_values(name);
      if (!tested.contains(name)) tested.set(name, samples);
    }
    used.push_back(std::move(samples));
  }

  // The mask is a function of the sample count, the active filters and the
  // samples each one tests; while none of them changes it is the same mask.
  ChannelActionsCache::Mask& held = cache_of(app).mask;
  std::string filters = dump_json_line(active);
  bool same = held.valid && held.sample_count == count && held.filters == filters &&
              held.channels.size() == used.size();
  for (std::size_t i = 0; same && i < used.size(); ++i) same = same_object(held.channels[i], used[i]);
  if (same) return held.mask;

  std::vector<Json> records(active.begin(), active.end());
  SampleMask mask = sample_filter_mask(tested, records, count);
  held.valid = false;
  held.mask = mask;
  held.sample_count = count;
  held.filters = std::move(filters);
  held.channels.assign(used.begin(), used.end());
  held.valid = true;
  return mask;
}

}  // namespace tracemill
