/*
 * Keeps the channels in a vector in insertion order and, beside it, a hash map from name to
 * position in that vector. A lookup goes through the map and then indexes the vector, so the two
 * must change together: the entry at position i has the value i in index_. Replacing a channel
 * swaps only its shared pointer, so lists handed out earlier stay as they were.
 */
#include "app/channel_map.h"

#include "app/errors.h"

#include <cstring>

namespace tracemill {

// Comparing bytes also makes 0.0 and -0.0 differ. Empty lists match without calling memcmp,
// because data() may be null for them.
bool same_samples(const Samples& a, const Samples& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The pointer comparison spares the scan when both share one list. Two nulls match, but a null
// does not match an empty list.
bool same_samples(const SharedSamples& a, const SharedSamples& b) {
  return a == b || (a && b && same_samples(*a, *b));
}

bool ChannelMap::contains(const std::string& name) const { return index_.count(name) != 0; }

const Samples& ChannelMap::at(const std::string& name) const {
  const Samples* samples = find(name);
  if (!samples) throw LookupError(name);
  return *samples;
}

SharedSamples ChannelMap::shared(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : entries_[it->second].second;
}

const Samples* ChannelMap::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : entries_[it->second].second.get();
}

void ChannelMap::set(const std::string& name, Samples samples) {
  set(name, std::make_shared<const Samples>(std::move(samples)));
}

void ChannelMap::set(const std::string& name, SharedSamples samples) {
  // A null list is stored as an empty one, so at() can dereference the pointer of a channel that
  // exists.
  if (!samples) samples = std::make_shared<const Samples>();
  auto it = index_.find(name);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(samples);
    return;
  }
  // The size is read before the append, which makes it the position of the new entry.
  index_.emplace(name, entries_.size());
  entries_.emplace_back(name, std::move(samples));
}

bool ChannelMap::erase(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  const std::size_t pos = it->second;
  index_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  // Later entries have moved down by one: erasing position 1 of 4 puts the old 2 and 3 at 1 and 2,
  // and their index values must follow.
  for (std::size_t i = pos; i < entries_.size(); ++i) index_[entries_[i].first] = i;
  return true;
}

void ChannelMap::clear() {
  entries_.clear();
  index_.clear();
}

std::vector<std::string> ChannelMap::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

}  // namespace tracemill
