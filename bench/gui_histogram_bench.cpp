// The scatter histogram on the real window (offscreen, 1300 × 850) with a log
// of a million samples: a full rebuild and render, a bin spin-box step and
// tab changes, each timed until the event loop has painted the result.
#include "app/action_modules/scatter_raster.h"
#include "app/actions.h"
#include "app/gui/gui_main.h"
#include "tests/support/generated_files.h"
#include "tests/support/window_state.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>

#include <qcustomplot.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace tracemill {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t SAMPLES = 1'000'000;

// A two-hour-plus ride at 20 Hz: RPM and Load sweep the whole map, with noise.
LogData million_sample_log() {
  LogData log;
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> time(SAMPLES), rpm(SAMPLES), load(SAMPLES), clt(SAMPLES), ego(SAMPLES);
  for (std::size_t i = 0; i < SAMPLES; ++i) {
    const double t = static_cast<double>(i) / 20.0;
    time[i] = t;
    rpm[i] = 3800.0 + 3000.0 * std::sin(t / 37.0) + 300.0 * std::sin(t / 3.1) + 20.0 * noise(random);
    load[i] = 70.0 + 55.0 * std::sin(t / 28.0 + 0.5) + 2.0 * noise(random);
    clt[i] = std::fmin(195.0, 60.0 + t * 0.01) + noise(random);
    ego[i] = 100.0 + 6.0 * std::sin(t / 5.0) + noise(random);
  }
  log.time = std::move(time);
  log.channels.set("RPM", std::move(rpm));
  log.channels.set("Load", std::move(load));
  log.channels.set("CLT", std::move(clt));
  log.channels.set("EGO Corr.", std::move(ego));
  return log;
}

// Two fuel maps on the standard AFR target map's bins, the second with a
// higher last RPM bin: switching between them makes every redraw bin anew.
MapFileData fuel_map_set() {
  MapFileData maps;
  maps.path = fs::path("bench.msq");
  for (const std::string& name : {"veBins1"s, "veBins2"s}) {
    MapData map;
    map.name = name;
    map.row_bins = testing::STANDARD_LOAD_BINS;
    map.col_bins = testing::STANDARD_RPM_BINS;
    if (name == "veBins2") map.col_bins.back() = 8100.0;
    map.row_units = "%"s;
    map.col_units = "rpm"s;
    map.units = "%"s;
    map.values.assign(map.row_bins.size(), std::vector<double>(map.col_bins.size(), 60.0));
    maps.maps.set(map.name, map);
  }
  return maps;
}

void choose(QComboBox* combo, const QStringList& items, const QString& current) {
  const QSignalBlocker blocker(combo);
  if (!items.isEmpty()) {
    combo->clear();
    combo->addItems(items);
  }
  combo->setCurrentText(current);
}

// One window for every benchmark: building it and the log takes seconds.
struct Scene {
  fs::path dir;
  std::unique_ptr<GuiApp> window;

  Scene() {
    char pattern[] = "/tmp/tracemill-bench-XXXXXX";
    dir = mkdtemp(pattern);
    setenv("CORVANTA_SETTINGS", (dir / "settings.json").c_str(), 1);
    window = std::make_unique<GuiApp>();
    testing::put_maps(*window, fuel_map_set());
    window->log_data = million_sample_log();
    window->cursor_index = 500'000;
    window->selected_map_cells = {{3, 4}, {5, 10}, {6, 10}};
    const QStringList channels = {"RPM", "Load", "CLT", "EGO Corr."};
    choose(window->scatter_histogram_x_channel_combo, channels, "RPM");
    choose(window->scatter_histogram_y_channel_combo, channels, "Load");
    choose(window->scatter_histogram_value_channel_combo, QStringList{"Hit count"} + channels, "Hit count");
    window->resize(1300, 850);
    window->show();
    window->plot_tabs->setCurrentIndex(1);
    settle();
  }
  ~Scene() {
    window.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Runs the queued replot and the paint.
  static void settle() {
    QApplication::processEvents();
    QApplication::processEvents();
  }
  void refresh() {
    window->actions->refresh_scatter_histogram_plot();
    settle();
  }
  void axes(const QString& x, const QString& y, const QString& value, const QString& method) {
    choose(window->scatter_histogram_x_channel_combo, {}, x);
    choose(window->scatter_histogram_y_channel_combo, {}, y);
    choose(window->scatter_histogram_value_channel_combo, {}, value);
    choose(window->scatter_histogram_method_combo, {}, method);
    window->plot_tabs->setCurrentIndex(1);
    refresh();  // also fills the spike-filter cache
  }
};

Scene& scene() {
  static Scene* instance = new Scene;  // outlives the benchmarks; freed at exit by the OS
  return *instance;
}

void report_points(benchmark::State& state) {
  const QCustomPlot* figure = scene().window->scatter_histogram_figure;
  state.counters["points"] = figure->plottableCount() > 0 ? 1.0 : 0.0;
  state.counters["canvas_w"] = figure->width();
  state.counters["canvas_h"] = figure->height();
}

// Rebuild and render: map axes (RPM × Load, hit counts; each redraw on the
// other of two maps) and counted axes coloured by a channel (each redraw with
// the other of two bin counts), with spike removal on (its cache filled) and
// off, on one thread or shared.
void rebuild_and_render(benchmark::State& state) {
  Scene& s = scene();
  {
    const QSignalBlocker blocker(s.window->spike_filter_checkbox);
    s.window->spike_filter_checkbox->setChecked(state.range(1) != 0);
  }
  _allow_parallel_passes(state.range(2) != 0);
  const bool counted = state.range(0) != 0;
  if (counted) {
    s.axes("CLT", "EGO Corr.", "Load", "Mean");
  } else {
    s.axes("RPM", "Load", "Hit count", "Count");
  }
  MapData* maps[] = {s.window->map_file_data->maps.find("veBins1"),
                     s.window->map_file_data->maps.find("veBins2")};
  QSpinBox* bins = s.window->scatter_histogram_x_bins_spinbox;
  int turn = 0;
  for (auto _ : state) {
    turn ^= 1;
    if (counted) {
      const QSignalBlocker blocker(bins);
      bins->setValue(40 + turn);
    } else {
      s.window->current_map = maps[turn];
    }
    s.refresh();
  }
  s.window->current_map = maps[0];
  _allow_parallel_passes(true);
  report_points(state);
}
BENCHMARK(rebuild_and_render)
    ->ArgNames({"counted_axes", "spikes", "threads"})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({0, 0, 1})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One step of the X bins spin box on counted axes, then the redraw its handler asks for.
void bin_spinbox_step(benchmark::State& state) {
  Scene& s = scene();
  s.axes("CLT", "EGO Corr.", "Hit count", "Count");
  QSpinBox* bins = s.window->scatter_histogram_x_bins_spinbox;
  int step = 1;
  for (auto _ : state) {
    bins->setValue(bins->value() + step);
    step = -step;
    s.refresh();
  }
  report_points(state);
}
BENCHMARK(bin_spinbox_step)->Unit(benchmark::kMillisecond)->UseRealTime();

// Tab changes with the wiring's redraws, nothing else changed: to the scatter
// histogram (it renders) and away from it (its refresh runs on a hidden canvas).
void tab_change(benchmark::State& state) {
  Scene& s = scene();
  s.axes("RPM", "Load", "Hit count", "Count");
  const int shown = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    s.window->plot_tabs->setCurrentIndex(shown == 1 ? 0 : 1);
    Scene::settle();
    state.ResumeTiming();
    s.window->plot_tabs->setCurrentIndex(shown);
    Scene::settle();
  }
}
BENCHMARK(tab_change)
    ->ArgName("to_tab")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The picture's arithmetic alone, without the figure.
void picture_only(benchmark::State& state) {
  Scene& s = scene();
  const SharedSamples x = s.window->log_data->channels.shared("RPM");
  const SharedSamples y = s.window->log_data->channels.shared("Load");
  const MapData& map = *s.window->current_map;
  const ScatterHistogramAxisBins x_bins = PlotActions::_bin_edges_from_centers(map.col_bins);
  const ScatterHistogramAxisBins y_bins = PlotActions::_bin_edges_from_centers(map.row_bins);
  for (auto _ : state) {
    ScatterHistogramPicture p =
        PlotActions::_scatter_histogram_picture(*x, *y, nullptr, nullptr, x_bins, y_bins);
    benchmark::DoNotOptimize(p.points.x.data());
  }
}
BENCHMARK(picture_only)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tracemill
