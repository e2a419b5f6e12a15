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

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <charconv>
#include <memory>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tracemill {
namespace {

namespace fs = std::filesystem;

constexpr int CHANNELS = 60;
// The two logs, by size in bytes.
constexpr std::uintmax_t LOG_BYTES[] = {136'000'000, 1'000'000'000};

// One column of the generated log: a value around `centre` with `decimals`
// (see `decimals_of`).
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

// Two more decimals than the kind has, three in one column of three: about
// 455 bytes a row, so that the 1 GB log holds 2,200,000 rows.
int decimals_of(int column) { return KINDS[column % std::size(KINDS)].decimals + 2 + (column % 3 == 1); }

struct LogFile {
  fs::path path;
  std::uintmax_t bytes = 0;
  long rows = 0;
};

fs::path log_path(int which) {
  return fs::temp_directory_path() /
         ("tracemill_bench_" + std::to_string(::getpid()) + "_" + std::to_string(which) + ".msl");
}

// Rows of slowly varying, noisy values until the log reaches its size.
LogFile write_log(int which) {
  LogFile f;
  f.path = log_path(which);
  std::ofstream out(f.path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::string text = "Logged by bench rig 2, session 14\n";
  std::string header = "Time", units = "s";
  for (int c = 0; c < CHANNELS; ++c) {
    const Column& k = KINDS[c % std::size(KINDS)];
    header += '\t';
    header += k.name;
    if (c >= static_cast<int>(std::size(KINDS))) header += '_' + std::to_string(c);
    units += std::string("\t") + k.unit;
  }
  text += header + '\n' + units + '\n';
  std::uintmax_t written = 0;
  char buf[64];
  auto number = [&](double v, int decimals) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    text.append(buf, r.ptr);
  };
  for (long r = 0; written + text.size() < LOG_BYTES[which]; ++r) {
    number(static_cast<double>(r) * 0.02, 3);
    for (int c = 0; c < CHANNELS; ++c) {
      const Column& k = KINDS[c % std::size(KINDS)];
      const double v =
          k.centre + k.spread * (0.7 * std::sin(static_cast<double>(r) * 0.001 * (c + 1)) + 0.3 * noise(rng));
      text += '\t';
      number(v, decimals_of(c));
    }
    text += '\n';
    ++f.rows;
    if (text.size() > (1 << 20)) {
      out << text;
      written += text.size();
      text.clear();
    }
  }
  out << text;
  out.close();
  f.bytes = fs::file_size(f.path);
  return f;
}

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
