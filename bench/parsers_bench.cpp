// Throughput and peak memory of the log reader on a generated ~100 MB log,
// and the map reader's time against the number of constants.
//
//   bench_parsers --benchmark_filter=ParseMsl/            throughput
//   bench_parsers --benchmark_filter=ParseMslPeakMemory   peak memory (own run)
//   bench_parsers --benchmark_filter=ParseMsqManyConstants  linear, not quadratic
#include "app/parsers.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <memory>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tracemill {
namespace {

namespace fs = std::filesystem;

constexpr int CHANNELS = 60;
constexpr int ROWS = 300'000;

// One column of the generated log: a value around `centre` with `decimals`.
struct Column {
  const char* name;
  const char* unit;
  double centre;
  double spread;
  int decimals;
};

const Column KINDS[] = {
    {"RPM", "rpm", 4500, 3000, 0},  {"Load", "%", 45, 40, 1},      {"TPS", "%", 30, 30, 1},
    {"MAP", "kPa", 70, 25, 1},      {"CLT", "C", 88, 6, 0},        {"IAT", "C", 31, 5, 0},
    {"Battery", "V", 13.8, 0.4, 2}, {"AFR1", "AFR", 14.2, 1.2, 2}, {"Advance", "deg", 24, 10, 1},
    {"PW1", "ms", 4.2, 2.5, 3},     {"EGO", "%", 100, 8, 1},       {"Speed", "km/h", 85, 60, 1},
    {"O2", "V", 0.45, 0.4, 3},      {"Gear", "", 3, 2, 0},         {"Knock", "", 0.3, 0.3, 2},
};

struct LogFile {
  fs::path path;
  std::uintmax_t bytes = 0;
};

const LogFile& generated_log() {
  static LogFile log = [] {
    LogFile f;
    f.path = fs::temp_directory_path() / ("tracemill_bench_" + std::to_string(::getpid()) + ".msl");
    std::ofstream out(f.path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    out << "Logged by bench rig 2, session 14\n";
    std::string header = "Time", units = "s";
    for (int c = 0; c < CHANNELS; ++c) {
      const Column& k = KINDS[c % std::size(KINDS)];
      header += '\t';
      header += k.name;
      if (c >= static_cast<int>(std::size(KINDS))) header += '_' + std::to_string(c);
      units += std::string("\t") + k.unit;
    }
    out << header << '\n' << units << '\n';
    std::string row;
    char buf[64];
    for (int r = 0; r < ROWS; ++r) {
      row.clear();
      std::snprintf(buf, sizeof buf, "%.3f", r * 0.02);
      row += buf;
      for (int c = 0; c < CHANNELS; ++c) {
        const Column& k = KINDS[c % std::size(KINDS)];
        double v = k.centre + k.spread * (0.7 * std::sin(r * 0.001 * (c + 1)) + 0.3 * noise(rng));
        std::snprintf(buf, sizeof buf, "\t%.*f", k.decimals, v);
        row += buf;
      }
      row += '\n';
      out << row;
    }
    out.close();
    f.bytes = fs::file_size(f.path);
    return f;
  }();
  return log;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove(fs::temp_directory_path() / ("tracemill_bench_" + std::to_string(::getpid()) + ".msl"), ec);
  }
} cleanup;

void BM_ParseMsl(benchmark::State& state) {
  const LogFile& f = generated_log();
  for (auto _ : state) {
    auto log = std::make_unique<LogData>(parse_msl(f.path));
    benchmark::DoNotOptimize(log->time.data());
    // Handing the columns back to the system is the caller's cost, not the reader's.
    state.PauseTiming();
    log.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes) * state.iterations());
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(f.bytes) / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMsl)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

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

// Peak resident memory that one parse adds, against the file size plus 1.25
// times the bytes of the doubles it returns.
void BM_ParseMslPeakMemory(benchmark::State& state) {
  const LogFile& f = generated_log();
  for (auto _ : state) {
    long before = status_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the high-water mark to the current RSS
    LogData log = parse_msl(f.path);
    long peak = status_kb("VmHWM:");
    double doubles = static_cast<double>(log.time.size()) * 8.0;
    for (const auto& [name, samples] : log.channels) doubles += static_cast<double>(samples->size()) * 8.0;
    double added = static_cast<double>(peak - before) * 1024.0;
    double limit = static_cast<double>(f.bytes) + 1.25 * doubles;
    state.counters["peak_added_MB"] = added / 1e6;
    state.counters["doubles_MB"] = doubles / 1e6;
    state.counters["limit_MB"] = limit / 1e6;
    state.counters["peak_over_limit"] = added / limit;
  }
}
BENCHMARK(BM_ParseMslPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tracemill
