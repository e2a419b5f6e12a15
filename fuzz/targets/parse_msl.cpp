// Log files (.msl), read by both cell readers (the four-cells-at-a-time one
// and the portable one) and by the parallel reader on several threads with
// small chunks: all must give the same log, or the same error.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>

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

struct Outcome {
  std::optional<LogData> log;
  std::string error;
};

Outcome read(const std::filesystem::path& path, bool wide, unsigned threads, std::size_t chunk) {
  _allow_wide_cells(wide);
  _set_parse_threads(threads);
  _set_parse_chunk_bytes(chunk);
  Outcome out;
  try {
    out.log = parse_msl(path);
  } catch (const Error& e) {
    out.error = e.what();
  }
  _allow_wide_cells(true);
  _set_parse_threads(0);
  _set_parse_chunk_bytes(0);
  return out;
}

void expect_same(const Outcome& got, const Outcome& want, const std::string& what) {
  if (got.error != want.error || got.log.has_value() != want.log.has_value())
    fuzz::fail(what + " disagrees on the error: \"" + got.error + "\", not \"" + want.error + "\"");
  if (!want.log) return;
  const LogData &a = *got.log, &b = *want.log;
  if (a.channel_names() != b.channel_names() || a.original_names != b.original_names ||
      !same_samples(a.time, b.time))
    fuzz::fail(what + " disagrees on the header or the time base");
  for (const auto& [name, samples] : b.channels)
    if (!same_samples(a.channels.at(name), *samples)) fuzz::fail(what + " disagrees on channel " + name);
}

}  // namespace

TRACEMILL_FUZZ_TARGET(parse_msl) {
  const auto path = fuzz::input_file("parse_msl", data, size);
  const Outcome wide = read(path, true, 1, 0);
  if (wide.log)
    for (const auto& [name, samples] : wide.log->channels)
      if (samples->size() != wide.log->time.size()) fuzz::fail("channel " + name + " is not as long as Time");
  expect_same(read(path, false, 1, 0), wide, "the portable cell reader");
  // Threads cost far more than the reading itself (the more so on a busy
  // machine, where each round waits for a helper to be scheduled), so the
  // splits are read for a sample of the inputs, picked by their bytes so
  // that an input always gets the same reads: a few chunks on two threads
  // for one input in 32, their size picked by the input's last byte so that
  // the fuzzer moves the boundaries; and for one in 256 also the fuller
  // splits (chunks of a byte put a boundary at every place; at most 1024
  // chunks keep long inputs quick). The replay of the seeds and the kept
  // findings reads every input every way.
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
#if defined(TRACEMILL_FUZZ_REPLAY)
  hash = 0;
#endif
  if (hash % 32 != 0) return;
  const std::size_t picked = size ? 1 + data[size - 1] % 61 : 1;
  expect_same(read(path, true, 2, std::max(size / 8, picked)), wide, "2 threads with few chunks");
  if (hash % 256 != 0) return;
  const std::size_t fewest = std::max<std::size_t>(1, size / 1024);
  const std::pair<unsigned, std::size_t> splits[] = {
      {2, fewest}, {3, std::max(fewest, picked)}, {16, std::max<std::size_t>(1, size / 16)}};
  for (const auto& [threads, chunk] : splits)
    expect_same(read(path, true, threads, chunk), wide,
                std::to_string(threads) + " threads with chunks of " + std::to_string(chunk));
}
