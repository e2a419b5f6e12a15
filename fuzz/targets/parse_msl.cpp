// Log files (.msl), read by both cell readers: the four-cells-at-a-time one
// and the portable one must give the same log.
#include <bit>
#include <cstdint>

#include "app/parsers.h"
#include "fuzz/fuzz_target.h"

using namespace tracemill;

namespace {

bool same_samples(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

}  // namespace

TRACEMILL_FUZZ_TARGET(parse_msl) {
  const auto path = fuzz::input_file("parse_msl", data, size);
  _allow_wide_cells(true);
  const LogData wide = parse_msl(path);
  _allow_wide_cells(false);
  const LogData portable = parse_msl(path);
  _allow_wide_cells(true);
  for (const auto& [name, samples] : wide.channels)
    if (samples->size() != wide.time.size()) fuzz::fail("channel " + name + " is not as long as Time");
  if (wide.channel_names() != portable.channel_names() || wide.original_names != portable.original_names ||
      !same_samples(wide.time, portable.time))
    fuzz::fail("the two cell readers disagree on the header or the time base");
  for (const auto& [name, samples] : wide.channels)
    if (!same_samples(*samples, portable.channels.at(name)))
      fuzz::fail("the two cell readers disagree on channel " + name);
}
