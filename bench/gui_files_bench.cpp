// File actions on the window: a log opened through the window's own path
// (worker parse and derive, then the twelve install steps), and map files saved.
#include "app/action_modules/files.h"
#include "app/actions.h"
#include "app/gui/gui_main.h"
#include "tests/support/generated_files.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStatusBar>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tracemill;

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path made = fs::temp_directory_path() / "tracemill-files-bench";
    fs::create_directories(made);
    setenv("CORVANTA_SETTINGS", (made / "settings.json").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (made / ".config").c_str(), 1);
    return made;
  }();
  return dir;
}

// Generated once and kept between runs: the large one takes a while to write.
fs::path generated_log(std::size_t rows) {
  const fs::path path = bench_dir() / ("ride_" + std::to_string(rows) + "x60.msl");
  if (!fs::exists(path)) {
    const fs::path partial = path.string() + ".part";
    testing::write_generated_log(partial, rows, 60);
    fs::rename(partial, path);
  }
  return path;
}

GuiApp& bench_window() {
  static std::unique_ptr<GuiApp> window = [] {
    bench_dir();
    auto made = std::make_unique<GuiApp>();
    const fs::path maps = bench_dir() / "maps.msq";
    testing::write_generated_map(maps);
    made->actions->load_map_file(maps, false);
    made->actions->load_last_afr_target_map();  // "AFR Target" and "AFR_delta" are computed too
    made->resize(1300, 850);
    made->show();
    return made;
  }();
  return *window;
}

void spin_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Open a log as the menu does; the time runs until the install's last step.
// Counters: the worker's share, the install's share, and the longest gap
// between 5 ms timer ticks on the GUI thread before the install began.
void BM_OpenLogThroughTheWindow(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const fs::path log = generated_log(rows);
  GuiApp& window = bench_window();
  double worker_ms = 0, install_ms = 0, stall_ms = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    QElapsedTimer since_tick;
    qint64 install_start = -1;
    qint64 longest_gap = 0;
    bool done = false;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      if (install_start < 0) longest_gap = std::max(longest_gap, since_tick.elapsed());
      since_tick.restart();
    });
    const auto watch =
        QObject::connect(window.statusBar(), &QStatusBar::messageChanged, [&](const QString& m) {
          if (m == QStringLiteral("Preparing Log File…")) {
            install_start = clock.elapsed();
            longest_gap = std::max(longest_gap, since_tick.elapsed());
          }
          if (m == QStringLiteral("Log File loaded")) done = true;
        });
    clock.start();
    since_tick.start();
    ticker.start();
    window.actions->_load_log_file_in_worker(log);
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 total = clock.elapsed();
    ticker.stop();
    QObject::disconnect(watch);
    state.SetIterationTime(static_cast<double>(total) / 1000.0);
    worker_ms += static_cast<double>(install_start);
    install_ms += static_cast<double>(total - install_start);
    stall_ms = std::max(stall_ms, static_cast<double>(longest_gap));
    while (window.actions->_active_file_loader) spin_for(5);
    if (!window.log_data || window.log_data->time.size() != rows) state.SkipWithError("log not installed");
  }
  state.counters["worker_ms"] = benchmark::Counter(worker_ms / static_cast<double>(state.iterations()));
  state.counters["install_ms"] = benchmark::Counter(install_ms / static_cast<double>(state.iterations()));
  state.counters["max_gui_gap_ms"] = benchmark::Counter(stall_ms);
}
BENCHMARK(BM_OpenLogThroughTheWindow)
    ->Arg(144000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenLogThroughTheWindow)
    ->Arg(1000000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The worker's part alone: parse_msl and every derived channel.
void BM_ParseAndDerive(benchmark::State& state) {
  const fs::path log = generated_log(static_cast<std::size_t>(state.range(0)));
  GuiApp& window = bench_window();
  const Json settings = window.settings;
  const MapData afr_target = *window.afr_target_map;
  for (auto _ : state) {
    LogLoadResult result = load_log(log, settings, &afr_target);
    benchmark::DoNotOptimize(result.log_data.channels.size());
  }
}
BENCHMARK(BM_ParseAndDerive)->Arg(144000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four 16 x 16 tables with non-integer values on their own axes.
MapFileData four_tables(const fs::path& path) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> value(0.0, 200.0);
  MapFileData data;
  data.path = path;
  std::vector<double> rows, cols;
  for (int i = 0; i < 16; ++i) {
    rows.push_back(10.0 + 9.5 * i);
    cols.push_back(800.0 + 487.5 * i);
  }
  for (const char* name : {"veBins1", "veBins2", "advTable1", "advTable2"}) {
    std::vector<std::vector<double>> values(16, std::vector<double>(16));
    for (auto& row : values)
      for (double& v : row) v = value(random);
    data.maps.set(name, MapData{name, values, rows, cols, "kPa", "RPM", "%"});
  }
  return data;
}

void install(GuiApp& window, MapFileData maps) {
  window.afr_target_map = nullptr;
  window.current_map = nullptr;
  window.map_file_data = std::move(maps);
}

void BM_SaveMapFileGenerated(benchmark::State& state) {
  GuiApp& window = bench_window();
  install(window, four_tables(bench_dir() / "dump.bin"));
  const fs::path out = bench_dir() / "generated_out.msq";
  for (auto _ : state) window.actions->save_map_file(out);
}
BENCHMARK(BM_SaveMapFileGenerated)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaveMapFileTemplate(benchmark::State& state) {
  GuiApp& window = bench_window();
  // The template: a generated file of the same four tables, read back.
  const fs::path tune = bench_dir() / "tune16.msq";
  install(window, four_tables(bench_dir() / "dump.bin"));
  window.actions->save_map_file(tune);
  install(window, parse_msq(tune));
  const fs::path out = bench_dir() / "template_out.msq";
  for (auto _ : state) window.actions->save_map_file(out);
}
BENCHMARK(BM_SaveMapFileTemplate)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
