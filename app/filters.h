// Sample filters for the plots, the one-sample spike filter and 0-1 normalisation.
#pragma once

#include "app/channel_map.h"
#include "app/json.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace tracemill {

// One entry per log sample; true where the sample passes every enabled filter.
using SampleMask = std::vector<bool>;

// filters: the plot-filter records (JSON objects with enabled, channel, min, max);
// channels: the samples of each filtered channel the log has.
SampleMask sample_filter_mask(const ChannelMap& channels, const std::vector<Json>& filters,
                              std::size_t sample_count);

// A finite bound, or nullopt for null, the empty text or anything unreadable.
std::optional<double> _optional_float(const Json& value);

// Replaces isolated one-sample spikes by the midpoint of their neighbours.
std::vector<double> spike_filter(const std::vector<double>& values, int window = 3);

// 0.0 for no values. NaN values sort after every number.
double _median(std::vector<double> values);

struct NormalizedChannel {
  std::vector<double> values;
  double low;
  double high;
};

// Scales to 0..1; a constant or all-NaN channel becomes 0.5 everywhere.
NormalizedChannel normalize(const std::vector<double>& values);

}  // namespace tracemill
