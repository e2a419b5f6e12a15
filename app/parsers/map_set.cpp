/*
 * Keeps maps as pairs of name and map in the order they were added, and finds them by a linear
 * search from the front.
 */
#include "app/parsers.h"

#include <algorithm>

namespace tracemill {

bool MapSet::contains(const std::string& name) const { return find(name) != nullptr; }

MapData* MapSet::find(const std::string& name) {
  for (auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

const MapData* MapSet::find(const std::string& name) const {
  for (const auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

void MapSet::set(const std::string& name, MapData map) {
  // A known name keeps its place in the order; only its map is replaced.
  if (MapData* existing = find(name)) {
    *existing = std::move(map);
    return;
  }
  entries_.emplace_back(name, std::move(map));
}

// The caller must know that `name` is absent: a duplicate would be stored too, but `find` stops at
// the earlier entry.
void MapSet::_append_new(const std::string& name, MapData map) {
  entries_.emplace_back(name, std::move(map));
}

bool MapSet::erase(const std::string& name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> MapSet::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

}  // namespace tracemill
