// Time and peak memory of the log reader on generated logs of about 136 MB
// and 1 GB (61 channels: Time and 60 others), on one thread and on several,
// and the map reader's time against the number of constants.
//
//   bench_parsers --benchmark_filter=ParseMsl/            time; arguments: log (0: 136 MB, 1: 1 GB), threads
//   bench_parsers --benchmark_filter=ParseMslPeakMemory/1/8   peak memory (own run per case)
//   bench_parsers --benchmark_filter=ParseMsqManyConstants  linear, not quadratic
//
// The logs are written to the temporary directory on first use and removed
// when the program ends.
#include "app/parsers.h"
#include "bench/support/measured_log.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <memory>

#include <filesystem>
#include <fstream>
#include <string>

namespace tracemill {
namespace {

namespace fs = std::filesystem;

// The two logs, by size in bytes.
constexpr std::uintmax_t LOG_BYTES[] = {136'000'000, 1'000'000'000};

using LogFile = bench::MeasuredLog;

fs::path log_path(int which) {
  return fs::temp_directory_path() /
         ("tracemill_bench_" + std::to_string(::getpid()) + "_" + std::to_string(which) + ".msl");
}

LogFile write_log(int which) { return bench::write_measured_log(log_path(which), LOG_BYTES[which]); }

const LogFile& generated_log(int which) {
  static LogFile logs[2];
  if (logs[which].rows == 0) logs[which] = write_log(which);
  return logs[which];
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    for (int which = 0; which < 2; ++which) fs::remove(log_path(which), ec);
  }
} cleanup;

void BM_ParseMsl(benchmark::State& state) {
  const LogFile& f = generated_log(static_cast<int>(state.range(0)));
  _set_parse_threads(static_cast<unsigned>(state.range(1)));
  for (auto _ : state) {
    auto log = std::make_unique<LogData>(parse_msl(f.path));
    benchmark::DoNotOptimize(log->time.data());
    // Handing the columns back to the system is the caller's cost, not the reader's.
    state.PauseTiming();
    if (_threads_of_last_parse() != static_cast<unsigned>(state.range(1)))
      state.SkipWithError("thread count");
    log.reset();
    state.ResumeTiming();
  }
  _set_parse_threads(0);
  state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes) * state.iterations());
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.counters["rows"] = static_cast<double>(f.rows);
}
BENCHMARK(BM_ParseMsl)
    ->ArgsProduct({{0, 1}, {1, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// A map file of many two-by-two maps and no axis constants, so that every
// map looks for an earlier axis; the time should grow with the count, not
// with its square.
void BM_ParseMsqManyConstants(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const fs::path path = fs::temp_directory_path() / ("tracemill_bench_" + std::to_string(::getpid()) + "_" +
                                                     std::to_string(count) + ".msq");
  {
    std::ofstream out(path, std::ios::binary);
    out << "<msq>\n";
    for (int i = 0; i < count; ++i)
      out << "<constant name=\"m" << i << "\" rows=\"2\" cols=\"2\">1 2 3 4</constant>\n";
    out << "</msq>\n";
  }
  for (auto _ : state) {
    MapFileData file = parse_msq(path);
    benchmark::DoNotOptimize(file.maps.size());
  }
  state.counters["maps"] = count;
  state.SetComplexityN(count);
  std::error_code ec;
  fs::remove(path, ec);
}
BENCHMARK(BM_ParseMsqManyConstants)
    ->Arg(10'000)
    ->Arg(40'000)
    ->Arg(160'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Peak resident memory that one parse adds, beyond the doubles it returns.
// Each case wants a process of its own: memory a case hands back may stay
// with the process and hide the next case's peak.
void BM_ParseMslPeakMemory(benchmark::State& state) {
  const LogFile& f = generated_log(static_cast<int>(state.range(0)));
  _set_parse_threads(static_cast<unsigned>(state.range(1)));
  for (auto _ : state) {
    long before = status_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the high-water mark to the current RSS
    LogData log = parse_msl(f.path);
    long peak = status_kb("VmHWM:");
    double doubles = static_cast<double>(log.time.size()) * 8.0;
    for (const auto& [name, samples] : log.channels) doubles += static_cast<double>(samples->size()) * 8.0;
    double added = static_cast<double>(peak - before) * 1024.0;
    state.counters["peak_added_MB"] = added / 1e6;
    state.counters["doubles_MB"] = doubles / 1e6;
    state.counters["beyond_doubles_MiB"] = (added - doubles) / (1 << 20);
  }
  _set_parse_threads(0);
}
BENCHMARK(BM_ParseMslPeakMemory)
    ->ArgsProduct({{0, 1}, {1, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace tracemill
