// Channels of a log: one insertion-ordered map of name to samples. Samples
// are shared, so views that only read them never copy a channel.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tracemill {

using Samples = std::vector<double>;
using SharedSamples = std::shared_ptr<const Samples>;

// The same numbers to the bit, so that a NaN matches itself.
bool same_samples(const Samples& a, const Samples& b);
// One list, or two of the same numbers: a channel computed again to the same values.
bool same_samples(const SharedSamples& a, const SharedSamples& b);

class ChannelMap {
 public:
  using Entry = std::pair<std::string, SharedSamples>;

  bool contains(const std::string& name) const;
  // Throws LookupError when the channel is missing.
  const Samples& at(const std::string& name) const;
  SharedSamples shared(const std::string& name) const;
  // nullptr when missing.
  const Samples* find(const std::string& name) const;

  // Replaces in place (keeping the position) or appends.
  void set(const std::string& name, Samples samples);
  void set(const std::string& name, SharedSamples samples);
  // Returns false when there was no such channel.
  bool erase(const std::string& name);
  void clear();

  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tracemill
