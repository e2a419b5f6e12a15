// What the tuner waits for around a load, on the shown window: a ride opened
// through the File menu (the worker's parse and derive, the install, every
// view drawn), the first map edit after a ride or a map file was opened, a
// later edit, the reload of every derived channel from scratch, and the
// longest time the GUI thread was not turning its event loop meanwhile. A
// 1 GB ride is opened in a process of its own for its peak memory.
//
//   bench_gui_load --benchmark_filter=OpenRide/        1,000,000 and 144,000 rows of 60 channels
//   bench_gui_load --benchmark_filter=FirstEdit         after a ride (0) or a map file (1) was opened
//   bench_gui_load --benchmark_filter=OpenMapWithRide   the map file opened again under the ride
//   bench_gui_load --benchmark_filter=LaterEdit         an edit right after an edit
//   bench_gui_load --benchmark_filter=ReloadFromScratch every derived channel made again, nothing reused
//   bench_gui_load --benchmark_filter=WorkerStages      the worker's parse and derive alone (0: the 1 GB
//   ride) bench_gui_load --benchmark_filter=OpenHugeRide      1 GB ride, its own process on 4 cores
//
// TRACEMILL_BENCH_PHASES=1 writes each status message's time and the peak
// memory so far to standard error.
//
// Every figure is the input until the event loop is idle and the whole
// window is grabbed; counters: longest_gap_ms (GUI thread) and grab_ms.
#include "app/action_modules/files.h"
#include "app/actions.h"
#include "app/gui/gui_main.h"
#include "bench/support/calculated_channels.h"
#include "bench/support/load_harness.h"
#include "bench/support/measured_log.h"
#include "tests/support/generated_files.h"

#include <QElapsedTimer>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>

namespace {

using namespace tracemill;
using namespace tracemill::bench;

fs::path ride_file(std::size_t rows) {
  return kept_file("ride_" + std::to_string(rows) + "x60.msl",
                   [rows](const fs::path& path) { testing::write_generated_log(path, rows, 60); });
}

fs::path map_file() {
  return kept_file("maps.msq", [](const fs::path& path) { testing::write_generated_map(path); });
}

constexpr std::uintmax_t HUGE_RIDE_BYTES = 1'000'000'000;

fs::path huge_ride_file() {
  return kept_file("ride_1GB.msl", [](const fs::path& path) { write_measured_log(path, HUGE_RIDE_BYTES); });
}

// One window for the whole run, with three calculated channels defined and
// the map file (and so the standard AFR target map) opened through the menu.
// Never destroyed: its widgets must not outlive the QApplication of main.
BenchWindow& bench_window() {
  static BenchWindow* const bench = [] {
    auto* made = new BenchWindow;
    made->window().settings["calculated_channels"] = bench_calculated_channels();
    made->open_through_menu(QStringLiteral("Open Map…"), map_file());
    return made;
  }();
  return *bench;
}

void report(benchmark::State& state, const Timing& timing) {
  state.SetIterationTime(timing.total_ms / 1000.0);
  state.counters["longest_gap_ms"] = timing.longest_gap_ms;
  state.counters["grab_ms"] = timing.grab_ms;
}

void fail_on(benchmark::State& state, const std::exception& error) { state.SkipWithError(error.what()); }

// The ride opened from the File menu while the map file and its AFR target map are loaded.
void BM_OpenRide(benchmark::State& state) {
  const fs::path ride = ride_file(static_cast<std::size_t>(state.range(0)));
  BenchWindow& bench = bench_window();
  for (auto _ : state) {
    try {
      report(state, bench.open_through_menu(QStringLiteral("Open Log File…"), ride));
    } catch (const std::exception& error) {
      fail_on(state, error);
    }
  }
}
BENCHMARK(BM_OpenRide)
    ->Arg(1'000'000)
    ->Arg(144'000)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The worker's two stages on their own: the log reader, then every derived
// channel (with the settings and AFR target map the window hands the worker).
// Argument: the ride's rows, 0 for the 1 GB ride.
void BM_WorkerStages(benchmark::State& state) {
  const fs::path ride =
      state.range(0) == 0 ? huge_ride_file() : ride_file(static_cast<std::size_t>(state.range(0)));
  BenchWindow& bench = bench_window();
  const Json settings = bench.window().settings;
  const MapData afr_target = *bench.window().afr_target_map;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    LogData log = parse_msl(ride);
    const double parse_ms = clock.nsecsElapsed() / 1e6;
    clock.restart();
    LogLoadResult result = _calculate_log_channels(std::move(log), settings, &afr_target);
    const double derive_ms = clock.nsecsElapsed() / 1e6;
    benchmark::DoNotOptimize(result.log_data.channels.size());
    state.SetIterationTime((parse_ms + derive_ms) / 1000.0);
    state.counters["parse_ms"] = parse_ms;
    state.counters["derive_ms"] = derive_ms;
  }
}
BENCHMARK(BM_WorkerStages)
    ->Arg(1'000'000)
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A value one above or below the cell's typed into the open map's table.
Timing type_next_value(BenchWindow& bench, bool up) {
  QTableWidget* table = bench.window().map_table;
  const int row = table->rowCount() / 2;
  const int col = table->columnCount() / 2;
  const double value = table->item(row, col)->data(Qt::UserRole).toString().toDouble();
  return bench.type_into_map_table(row, col, QString::number(value + (up ? 1.0 : -1.0)));
}

// The map file opened again from the File menu while the ride is loaded: the
// maps installed, the AFR target map tried again and its channels made anew.
void BM_OpenMapWithRide(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  BenchWindow& bench = bench_window();
  for (auto _ : state) {
    try {
      if (!bench.window().log_data || bench.window().log_data->time.size() != rows)
        bench.open_through_menu(QStringLiteral("Open Log File…"), ride_file(rows));
      report(state, bench.open_through_menu(QStringLiteral("Open Map…"), map_file()));
    } catch (const std::exception& error) {
      fail_on(state, error);
    }
  }
}
BENCHMARK(BM_OpenMapWithRide)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The ride (0) or the map file (1) opened from the File menu, untimed; then
// a value typed into the map table.
void BM_FirstEdit(benchmark::State& state) {
  const fs::path ride = ride_file(static_cast<std::size_t>(state.range(0)));
  BenchWindow& bench = bench_window();
  bool up = true;
  for (auto _ : state) {
    try {
      if (state.range(1) == 0 || !bench.window().log_data)
        bench.open_through_menu(QStringLiteral("Open Log File…"), ride);
      if (state.range(1) == 1) bench.open_through_menu(QStringLiteral("Open Map…"), map_file());
      report(state, type_next_value(bench, up = !up));
    } catch (const std::exception& error) {
      fail_on(state, error);
    }
  }
}
BENCHMARK(BM_FirstEdit)
    ->ArgsProduct({{1'000'000, 144'000}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// An edit right after an edit.
void BM_LaterEdit(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  BenchWindow& bench = bench_window();
  bool up = true;
  for (auto _ : state) {
    try {
      if (!bench.window().log_data || bench.window().log_data->time.size() != rows)
        bench.open_through_menu(QStringLiteral("Open Log File…"), ride_file(rows));
      type_next_value(bench, up = !up);
      report(state, type_next_value(bench, up = !up));
    } catch (const std::exception& error) {
      fail_on(state, error);
    }
  }
}
BENCHMARK(BM_LaterEdit)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Every derived channel computed again with nothing to reuse (the results of
// earlier computations dropped first), every list refilled and view redrawn.
void BM_ReloadFromScratch(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  BenchWindow& bench = bench_window();
  for (auto _ : state) {
    try {
      if (!bench.window().log_data || bench.window().log_data->time.size() != rows)
        bench.open_through_menu(QStringLiteral("Open Log File…"), ride_file(rows));
      bench.window().channel_actions_cache.reset();
      report(state, bench.timed([&] { bench.actions().reload_calculated_channels(); }, [] { return true; }));
    } catch (const std::exception& error) {
      fail_on(state, error);
    }
  }
}
BENCHMARK(BM_ReloadFromScratch)
    ->Arg(1'000'000)
    ->Arg(144'000)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The 1 GB ride opened in a fresh process on the first `cores` processors,
// after the map file: the open's time and longest GUI gap as the child
// measured them, and the child's peak resident memory against the file size.
constexpr const char* HUGE_RESULT_VARIABLE = "TRACEMILL_LOAD_BENCH_RESULT";
constexpr int HUGE_RIDE_CORES = 4;

void BM_OpenHugeRide(benchmark::State& state) {
  const fs::path ride = huge_ride_file();
  const fs::path result = load_bench_dir() / "huge_result.txt";
  setenv(HUGE_RESULT_VARIABLE, result.c_str(), 1);
  for (auto _ : state) {
    try {
      std::error_code ec;
      fs::remove(result, ec);
      const double peak = peak_memory_of_child({"--benchmark_filter=^BM_OpenHugeRideHere/"}, HUGE_RIDE_CORES);
      Timing timing;
      double before = 0.0;
      std::ifstream(result) >> timing.total_ms >> timing.longest_gap_ms >> timing.grab_ms >> before;
      if (timing.total_ms <= 0.0) throw std::runtime_error("the measuring process reported nothing");
      report(state, timing);
      const auto bytes = static_cast<double>(fs::file_size(ride));
      state.counters["peak_MB"] = peak / 1e6;
      state.counters["peak_per_file"] = peak / bytes;
      state.counters["before_open_MB"] = before / 1e6;
    } catch (const std::exception& error) {
      fail_on(state, error);
    }
  }
  unsetenv(HUGE_RESULT_VARIABLE);
}
BENCHMARK(BM_OpenHugeRide)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

long resident_bytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The child's side; registered only in the process BM_OpenHugeRide starts.
void BM_OpenHugeRideHere(benchmark::State& state) {
  for (auto _ : state) {
    try {
      BenchWindow& bench = bench_window();
      const long before = resident_bytes();
      const Timing timing = bench.open_through_menu(QStringLiteral("Open Log File…"), huge_ride_file());
      std::ofstream(std::getenv(HUGE_RESULT_VARIABLE)) << timing.total_ms << ' ' << timing.longest_gap_ms
                                                       << ' ' << timing.grab_ms << ' ' << before << '\n';
    } catch (const std::exception& error) {
      fail_on(state, error);
    }
  }
}
const bool child_registered = [] {
  if (std::getenv(HUGE_RESULT_VARIABLE) != nullptr)
    benchmark::RegisterBenchmark("BM_OpenHugeRideHere", BM_OpenHugeRideHere)->Iterations(1);
  return true;
}();

}  // namespace
