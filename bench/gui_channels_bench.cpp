// The channel actions on the real window: the derived-channel reload, a
// keystroke in the channel filter, a tick in the channel list and a second
// read of a spike-filtered channel. A ride of 1,000,000 or 144,000 samples of
// 60 logged channels, with the standard AFR target map loaded.
#include "app/action_modules/channels.h"
#include "app/action_modules/files.h"
#include "app/actions.h"
#include "app/afr_target.h"
#include "app/gui/gui_main.h"
#include "app/settings.h"
// GCC 12 at -O2 sees an impossible overlap in the map text's string joins (its bug 105329).
#include "tests/support/generated_files.h"
#include "tests/support/window_state.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace tracemill;
namespace fs = std::filesystem;

// The columns of tests/support/generated_files.h, made in memory: a text file
// of a million rows would only time the reader.
LogData ride(std::size_t rows, std::size_t channels) {
  static const char* const named[] = {"RPM", "Load", "TPS 10Bit", "speed mph", "EGO Corr.", "BAS", "CLT"};
  std::vector<Samples> columns(channels, Samples(rows));
  LogData log;
  log.time.resize(rows);
  std::mt19937 random(1);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (std::size_t i = 0; i < rows; ++i) {
    const double t = static_cast<double>(i) / 20.0;
    log.time[i] = t;
    const double phase = t / 37.0;
    const double values[] = {
        3800.0 + 3000.0 * std::sin(phase) + 300.0 * std::sin(t / 3.1) + 20.0 * noise(random),
        70.0 + 55.0 * std::sin(phase * 1.3 + 0.5) + 2.0 * noise(random),
        512.0 + 400.0 * std::sin(phase * 1.3 + 0.5),
        std::fmax(0.0, 45.0 + 40.0 * std::sin(phase * 0.7)),
        100.0 + 6.0 * std::sin(t / 5.0) + noise(random),
        2.3 + 0.6 * std::sin(t / 2.0) + 0.05 * noise(random),
        std::fmin(195.0, 60.0 + t * 0.5)};
    for (std::size_t c = 0; c < channels; ++c)
      columns[c][i] = c < 7 ? values[c] : 10.0 * std::sin(t / (3.0 + static_cast<double>(c))) + noise(random);
  }
  for (std::size_t c = 0; c < channels; ++c)
    log.channels.set(c < 7 ? std::string(named[c]) : "Extra " + std::to_string(c - 6), std::move(columns[c]));
  return log;
}

// One window for every benchmark, holding the log of the size last asked for.
class Bench {
 public:
  static Bench& with_rows(std::size_t rows) {
    // Never destroyed: its widgets must not outlive the QApplication of main.
    static Bench* const bench = new Bench;
    bench->install(rows);
    return *bench;
  }

  GuiApp& window() { return *window_; }

 private:
  Bench() {
    char pattern[] = "/tmp/tracemill-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("CORVANTA_SETTINGS", (dir_ / "settings.json").c_str(), 1);
    window_ = std::make_unique<GuiApp>();
    testing::write_generated_map(dir_ / "maps.msq");
    testing::put_maps(*window_, dir_ / "maps.msq");
    testing::put_afr_target(*window_, STANDARD_AFR_TARGET_PATH);
    Json definitions = Json::array();
    for (auto [name, expression] :
         {std::pair{"TPS percent", "channel(\"TPS 10Bit\") / 1023 * 100"}, std::pair{"Half RPM", "RPM / 2"},
          std::pair{"Lean", "AFR - channel(\"AFR Target\")"}}) {
      Json entry = Json::object();
      entry["name"] = name;
      entry["expression"] = expression;
      definitions.push_back(entry);
    }
    window_->settings["calculated_channels"] = definitions;
    window_->settings["selected_channels"] = Json::array({"RPM", "Load", "AFR", "Half RPM"});
  }
  void install(std::size_t rows) {
    if (rows == rows_) return;
    window_->log_data.reset();
    LogLoadResult loaded =
        _calculate_log_channels(ride(rows, 60), window_->settings, window_->afr_target_map);
    window_->log_data = std::move(loaded.log_data);
    window_->calculated_channel_names = std::move(loaded.calculated_channel_names);
    window_->calculated_channel_errors = std::move(loaded.calculated_channel_errors);
    window_->filtered_channels.clear();
    window_->channel_actions_cache.reset();
    Actions& actions = *window_->actions;
    actions.populate_channel_list();
    actions.populate_calculation_channels();
    actions.populate_scatter_channels();
    actions.restore_or_select_common_channels();
    rows_ = rows;
  }

  fs::path dir_;
  std::unique_ptr<GuiApp> window_;
  std::size_t rows_ = 0;
};

// A definition changed (the built-in results are reused), everything refilled and refreshed.
void BM_ReloadAfterDefinitionChange(benchmark::State& state) {
  GuiApp& w = Bench::with_rows(static_cast<std::size_t>(state.range(0))).window();
  w.actions->reload_calculated_channels();
  int i = 0;
  for (auto _ : state) {
    w.settings["calculated_channels"][1]["expression"] = ++i % 2 ? "RPM / 2" : "RPM / 3";
    w.actions->reload_calculated_channels();
  }
}
BENCHMARK(BM_ReloadAfterDefinitionChange)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond);

// The wideband line changed: AFR, AFR delta and the fuel corrections (which read every channel) are made
// again.
void BM_ReloadAfterWidebandChange(benchmark::State& state) {
  GuiApp& w = Bench::with_rows(static_cast<std::size_t>(state.range(0))).window();
  w.actions->reload_calculated_channels();
  int i = 0;
  for (auto _ : state) {
    w.settings["wideband"]["afr_high"] = ++i % 2 ? 20.5 : 20.0;
    w.actions->reload_calculated_channels();
  }
}
BENCHMARK(BM_ReloadAfterWidebandChange)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond);

// A fuel-correction setting changed: the estimator runs again, the other steps are reused.
void BM_ReloadAfterFuelCorrectionChange(benchmark::State& state) {
  GuiApp& w = Bench::with_rows(static_cast<std::size_t>(state.range(0))).window();
  w.actions->reload_calculated_channels();
  int i = 0;
  for (auto _ : state) {
    w.settings["fuel_correction"]["idle_delay_s"] = ++i % 2 ? 1.0 : 0.9;
    w.actions->reload_calculated_channels();
  }
}
BENCHMARK(BM_ReloadAfterFuelCorrectionChange)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond);

// The first reload after a log install: nothing to reuse.
void BM_ReloadFromScratch(benchmark::State& state) {
  GuiApp& w = Bench::with_rows(static_cast<std::size_t>(state.range(0))).window();
  for (auto _ : state) {
    w.channel_actions_cache.reset();
    w.actions->reload_calculated_channels();
  }
}
BENCHMARK(BM_ReloadFromScratch)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond);

// The first reload after a log load (installed through the window's own
// steps, untimed): the built-in results the load's worker computed are taken
// over, so only the user channels and the views cost.
void BM_FirstReloadAfterLoad(benchmark::State& state) {
  GuiApp& w = Bench::with_rows(static_cast<std::size_t>(state.range(0))).window();
  for (auto _ : state) {
    state.PauseTiming();
    w.channel_actions_cache.reset();
    w.actions->_install_calculated_log_data(_calculate_log_channels(
        ride(static_cast<std::size_t>(state.range(0)), 60), w.settings, w.afr_target_map));
    state.ResumeTiming();
    w.actions->reload_calculated_channels();
  }
}
BENCHMARK(BM_FirstReloadAfterLoad)
    ->Arg(1'000'000)
    ->Arg(144'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One keystroke in the channel filter (the list holds 60 logged, 10 built-in and 3 user channels).
void BM_FilterKeystroke(benchmark::State& state) {
  GuiApp& w = Bench::with_rows(1'000'000).window();
  int i = 0;
  for (auto _ : state) w.channel_filter->setText(++i % 2 ? "ex" : "ext");
  state.counters["rows"] = w.channel_list->count();
  w.channel_filter->clear();
}
BENCHMARK(BM_FilterKeystroke)->Unit(benchmark::kMillisecond);

// One tick by the user: the selection synced and saved, the time plot and its values redrawn.
void BM_TickChannel(benchmark::State& state) {
  GuiApp& w = Bench::with_rows(1'000'000).window();
  QListWidgetItem* row = w.channel_list->item(10);
  for (auto _ : state) row->setCheckState(row->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}
BENCHMARK(BM_TickChannel)->Unit(benchmark::kMillisecond);

// A spike-filtered channel read again within one refresh.
void BM_SpikeFilteredSecondRead(benchmark::State& state) {
  GuiApp& w = Bench::with_rows(1'000'000).window();
  w.spike_filter_checkbox->setChecked(true);
  w.actions->active_channel_values("RPM");
  for (auto _ : state) benchmark::DoNotOptimize(w.actions->active_channel_values("RPM").get());
}
BENCHMARK(BM_SpikeFilteredSecondRead)->Unit(benchmark::kMicrosecond);

// The plot-filter mask of two filters, asked again with nothing changed, and made anew.
void BM_SampleMask(benchmark::State& state) {
  GuiApp& w = Bench::with_rows(1'000'000).window();
  w.settings["sample_filters"] = Json::array({Json::object({{"channel", "RPM"}, {"min", "2000"}}),
                                              Json::object({{"channel", "Load"}, {"max", "90"}})});
  const bool again = state.range(0) == 1;
  int i = 0;
  for (auto _ : state) {
    if (!again) w.settings["sample_filters"][0]["min"] = ++i % 2 ? "2000" : "2001";
    benchmark::DoNotOptimize(w.actions->active_sample_mask().size());
  }
  w.settings["sample_filters"] = Json::array();
}
BENCHMARK(BM_SampleMask)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
