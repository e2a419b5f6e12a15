// The map side on a long ride: map edits with every view refreshed, the value
// table, adapting a fuel map from it with its undo and redo, and the map table.
// A generated ride (1,000,000 or 144,000 samples) with a 16 × 16 fuel map and
// an AFR target map made for it; the map table on a 32 × 32 map.
#include "app/actions.h"
#include "app/afr_target.h"
#include "app/gui/gui_main.h"
#include "tests/support/generated_files.h"
#include "tests/support/window_state.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalBlocker>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tracemill;

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/tracemill-maps-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    const fs::path path(made);
    setenv("HOME", made, 1);
    setenv("XDG_CONFIG_HOME", (path / ".config").c_str(), 1);
    setenv("CORVANTA_SETTINGS", (path / "settings.json").c_str(), 1);
    return path;
  }();
  return dir;
}

std::vector<double> steps(double first, double step, std::size_t count) {
  std::vector<double> bins;
  for (std::size_t i = 0; i < count; ++i) bins.push_back(first + step * static_cast<double>(i));
  return bins;
}

// A window with the ride, the map set on `size` × `size` bins, its AFR target map, and the value
// table on "EGO Corr." — as the file actions leave them after their installs.
std::unique_ptr<GuiApp> make_window(std::size_t samples, std::size_t size) {
  const fs::path& dir = bench_dir();
  auto window = std::make_unique<GuiApp>();
  const fs::path map_path = dir / ("maps" + std::to_string(size) + ".msq");
  testing::write_generated_map(map_path, steps(10, 150.0 / static_cast<double>(size - 1), size),
                               steps(800, 7200.0 / static_cast<double>(size - 1), size));
  testing::put_maps(*window, map_path);
  MapData target = blank_afr_target_for_fuel_map(*window->map_file_data->maps.find("veBins1"));
  for (std::size_t r = 0; r < target.values.size(); ++r)
    for (std::size_t c = 0; c < target.values[r].size(); ++c)
      target.values[r][c] = 12.5 + 0.1 * static_cast<double>((r + c) % 20);
  window->original_map_values[AFR_TARGET_MAP_NAME] = target.values;
  window->map_file_data->maps.set(AFR_TARGET_MAP_NAME, std::move(target));
  window->afr_target_map = window->map_file_data->maps.find(AFR_TARGET_MAP_NAME);
  const fs::path log_path = dir / ("ride" + std::to_string(samples) + ".msl");
  if (!fs::exists(log_path)) testing::write_generated_log(log_path, samples);
  testing::put_log(*window, log_path);
  {
    const QSignalBlocker maps(window->map_combo);
    for (const std::string& name : window->map_file_data->maps.names())
      window->map_combo->addItem(QString::fromStdString(name));
    const QSignalBlocker channels(window->calculation_channel_combo);
    for (const std::string& name : window->log_data->channel_names())
      window->calculation_channel_combo->addItem(QString::fromStdString(name));
    window->calculation_channel_combo->setCurrentText("EGO Corr.");
    const QSignalBlocker temperature(window->min_temp_c_spinbox);
    window->min_temp_c_spinbox->setValue(60.0);
  }
  window->actions->select_map("veBins1");
  window->resize(1300, 850);
  window->show();
  return window;
}

// Kept to the end of the process: a window must not outlive the QApplication that main destroys first.
GuiApp& ride(std::size_t samples) {
  static auto* windows = new std::map<std::size_t, GuiApp*>;
  GuiApp*& window = (*windows)[samples];
  if (window == nullptr) window = make_window(samples, 16).release();
  return *window;
}

std::set<MapCell> filled_value_cells(GuiApp& window) {
  std::set<MapCell> cells;
  QTableWidget* table = window.calculation_table;
  for (int r = 0; r < table->rowCount(); ++r)
    for (int c = 0; c < table->columnCount(); ++c)
      if (table->item(r, c) && !table->item(r, c)->text().isEmpty())
        cells.insert({table->rowCount() - 1 - r, c});
  return cells;
}

// One expression over 20 cells: one command, then the history's refresh of every view and the editor's own.
void BM_Edit20Cells(benchmark::State& state) {
  GuiApp& window = ride(static_cast<std::size_t>(state.range(0)));
  std::set<MapCell> cells;
  for (int i = 0; i < 20; ++i) cells.insert({3 + i / 5, 2 + i % 5});
  bool up = true;
  for (auto _ : state) {
    window.actions->apply_map_value_expression(cells, up ? "+1" : "-1");
    up = !up;
  }
  window.undo_stack.flush_stack();
}
BENCHMARK(BM_Edit20Cells)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One value typed into one cell of the table, one more or one less than it holds.
void BM_TypedCell(benchmark::State& state) {
  GuiApp& window = ride(static_cast<std::size_t>(state.range(0)));
  QTableWidget* table = window.map_table;
  bool up = true;
  for (auto _ : state) {
    QTableWidgetItem* item = table->item(5, 5);
    item->setText(QString::number(item->data(Qt::UserRole).toString().toDouble() + (up ? 1 : -1)));
    up = !up;
  }
  state.counters["commands"] = static_cast<double>(window.undo_stack.stack.size());
  window.undo_stack.flush_stack();
}
BENCHMARK(BM_TypedCell)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The value table as it is redrawn again and again (channel caches in place).
void BM_ValueTableRefresh(benchmark::State& state) {
  GuiApp& window = ride(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) window.actions->refresh_value_table();
}
BENCHMARK(BM_ValueTableRefresh)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first value table after the built-in channels were recomputed (as after every history change:
// the spike-filtered samples are new, the samples themselves the same), and after a new log (nothing
// kept). Second argument: "Remove spikes" on (1) or off (0).
void value_table_after(benchmark::State& state, bool new_log) {
  GuiApp& window = ride(static_cast<std::size_t>(state.range(0)));
  window.spike_filter_checkbox->blockSignals(true);
  window.spike_filter_checkbox->setChecked(state.range(1) != 0);
  window.spike_filter_checkbox->blockSignals(false);
  for (auto _ : state) {
    state.PauseTiming();
    window.filtered_channels.clear();
    if (new_log) {
      window.value_table_row_bin_index = {};
      window.value_table_col_bin_index = {};
    }
    state.ResumeTiming();
    window.actions->refresh_value_table();
  }
  window.spike_filter_checkbox->blockSignals(true);
  window.spike_filter_checkbox->setChecked(true);
  window.spike_filter_checkbox->blockSignals(false);
}
void BM_ValueTableAfterChannelChange(benchmark::State& state) { value_table_after(state, false); }
void BM_ValueTableAfterNewLog(benchmark::State& state) { value_table_after(state, true); }
BENCHMARK(BM_ValueTableAfterChannelChange)
    ->ArgsProduct({{1'000'000, 144'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ValueTableAfterNewLog)
    ->ArgsProduct({{1'000'000, 144'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The adaptation of the open fuel map from every filled value-table cell, with the refreshes it causes.
void BM_AdaptFuelMap(benchmark::State& state) {
  GuiApp& window = ride(static_cast<std::size_t>(state.range(0)));
  const std::set<MapCell> cells = filled_value_cells(window);
  for (auto _ : state) {
    window.actions->adapt_fuel_maps_from_value_table(cells, false);
    state.PauseTiming();
    window.undo_stack.undo();
    state.ResumeTiming();
  }
  state.counters["cells"] = static_cast<double>(cells.size());
  window.undo_stack.flush_stack();
}
BENCHMARK(BM_AdaptFuelMap)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UndoAdaptation(benchmark::State& state) {
  GuiApp& window = ride(static_cast<std::size_t>(state.range(0)));
  window.actions->adapt_fuel_maps_from_value_table(filled_value_cells(window), false);
  for (auto _ : state) {
    window.actions->undo();
    state.PauseTiming();
    window.actions->redo();
    state.ResumeTiming();
  }
  window.undo_stack.flush_stack();
}
BENCHMARK(BM_UndoAdaptation)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RedoAdaptation(benchmark::State& state) {
  GuiApp& window = ride(static_cast<std::size_t>(state.range(0)));
  window.actions->adapt_fuel_maps_from_value_table(filled_value_cells(window), false);
  for (auto _ : state) {
    state.PauseTiming();
    window.actions->undo();
    state.ResumeTiming();
    window.actions->redo();
  }
  window.undo_stack.flush_stack();
}
BENCHMARK(BM_RedoAdaptation)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The map table of a 32 × 32 map, with gradients on both tables, the cursor cell and 20 selected cells.
void BM_MapTableRefresh32(benchmark::State& state) {
  static GuiApp* const window = make_window(144'000, 32).release();
  window->actions->refresh_map_cursor();
  for (int i = 0; i < 20; ++i) window->selected_map_cells.insert({10 + i / 5, 4 + i % 5});
  for (auto _ : state) window->actions->refresh_map_table();
  state.counters["value_cells"] = static_cast<double>(filled_value_cells(*window).size());
}
BENCHMARK(BM_MapTableRefresh32)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the history's refresh spends outside the map side: the built-in channels alone, and the whole refresh.
void BM_BuiltinChannels(benchmark::State& state) {
  GuiApp& window = ride(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) window.actions->apply_builtin_channels();
}
BENCHMARK(BM_BuiltinChannels)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistoryRefresh(benchmark::State& state) {
  GuiApp& window = ride(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) window.actions->refresh_after_undo_stack_change();
}
BENCHMARK(BM_HistoryRefresh)->Arg(1'000'000)->Arg(144'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
