// What the channel actions keep on the window between calls, shared by the
// derived-channel sequence and the read path every view takes. Internal to
// the channel actions' sources.
#pragma once

#include "app/channel_map.h"
#include "app/filters.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tracemill {

class GuiApp;

// Each built-in step's result is a pure function of its input channels, its
// parameters and (for some) the time base. Inputs and results are held weakly:
// a control block outlives its samples, so a held input can never be mistaken
// for a later channel, and nothing keeps an old log's samples alive.
struct DerivedChannelMemo {
  struct Step {
    std::vector<std::weak_ptr<const Samples>> inputs;
    std::string parameters;
    // The time base the step was computed on; 0 for a step that uses none.
    std::uint64_t time_generation = 0;
    std::vector<std::weak_ptr<const Samples>> outputs;
  };
  std::vector<double> time;
  std::uint64_t time_generation = 0;
  std::map<std::string, Step> steps;
};

// What the channel actions keep on the window between calls.
struct ChannelActionsCache {
  DerivedChannelMemo builtin;

  // Spike-filtered samples by the samples they were made from; filtered_channels
  // is emptied whenever the channels are recomputed, this survives for the
  // channels that did not change.
  struct SpikeResult {
    std::weak_ptr<const Samples> source;
    SharedSamples filtered;
  };
  std::vector<SpikeResult> spike_results;

  // The last plot-filter mask and what it was made from.
  struct Mask {
    bool valid = false;
    std::size_t sample_count = 0;
    std::string filters;
    std::vector<std::weak_ptr<const Samples>> channels;
    SampleMask mask;
  } mask;
};

namespace channel_cache {

// The window's cache, made on first use.
ChannelActionsCache& cache_of(GuiApp& app);

// The same object (not just equal samples); an empty pointer matches only an empty one.
bool same_object(const std::weak_ptr<const Samples>& held, const SharedSamples& current);

// The spike-filtered samples made earlier from these very samples, or nullptr.
SharedSamples spike_result_for(ChannelActionsCache& cache, const SharedSamples& samples);

// Keeps a filtered result with the samples it was made from; results of freed samples go.
void keep_spike_result(ChannelActionsCache& cache, const SharedSamples& samples, SharedSamples filtered);

// Whether "Remove spikes" is on.
bool spike_removal_on(const GuiApp& app);

}  // namespace channel_cache
}  // namespace tracemill
