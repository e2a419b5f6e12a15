// The 3-D views on the real window, offscreen, at the window's own canvas
// sizes: the 3-D scatter of a million samples (rebuild, rotation and zoom
// frames, a pick, a rebuild from the last drawing's inputs), the map plot of a
// 32 × 32 map, and a map-table repaint with the fuel-control-area overlay.
#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "tests/support/generated_files.h"
#include "tests/support/window_state.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QTabWidget>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace tracemill {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t SAMPLES = 1000000;

struct Fixture {
  fs::path dir;
  std::unique_ptr<GuiApp> window;
};

void choose(QComboBox* combo, const QString& text) {
  const QSignalBlocker block(combo);
  if (combo->findText(text) < 0) combo->addItem(text);
  combo->setCurrentText(text);
}

std::vector<double> bins(double first, double step, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(first + step * i);
  return out;
}

// The map table as a map-shaped table shows the current map: last data row on top.
void fill_map_table(GuiApp& w) {
  const MapData& map = *w.current_map;
  QTableWidget* table = w.map_table;
  const QSignalBlocker block(table);
  table->clear();
  table->setRowCount(static_cast<int>(map.values.size()));
  table->setColumnCount(static_cast<int>(map.col_bins.size()));
  for (int r = 0; r < table->rowCount(); ++r) {
    for (int c = 0; c < table->columnCount(); ++c) {
      const double v = map.values[map.values.size() - 1 - r][c];
      table->setItem(r, c, new QTableWidgetItem(QString::number(v)));
    }
  }
  table->resizeColumnsToContents();
  table->resizeRowsToContents();
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    char pattern[] = "/tmp/tracemill-views3d-bench-XXXXXX";
    made->dir = mkdtemp(pattern);
    setenv("HOME", made->dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (made->dir / ".config").c_str(), 1);
    setenv("CORVANTA_SETTINGS", (made->dir / "settings.json").c_str(), 1);
    made->window = std::make_unique<GuiApp>();
    GuiApp& w = *made->window;
    testing::write_generated_log(made->dir / "ride.msl", SAMPLES);
    testing::put_log(w, made->dir / "ride.msl");
    testing::write_generated_map(made->dir / "map.msq", bins(10, 5, 32), bins(500, 250, 32));
    testing::put_maps(w, made->dir / "map.msq");
    w.resize(1300, 850);
    w.show();
    QApplication::processEvents();
    choose(w.scatter3d_x_channel_combo, "RPM");
    choose(w.scatter3d_y_channel_combo, "Load");
    choose(w.scatter3d_z_channel_combo, "TPS 10Bit");
    choose(w.scatter3d_color_channel_combo, "Density");
    choose(w.map_combo, "veBins1");
    w.current_map = w.map_file_data->maps.find("veBins1");
    w.cursor_map_cell = MapCell{12, 20};
    // Spike-filtered channels are made once per log; every later rebuild reads the cache.
    w.actions->active_channel_values("RPM");
    w.actions->active_channel_values("Load");
    w.actions->active_channel_values("TPS 10Bit");
    w.actions->active_channel_values("EGO Corr.");
    QApplication::processEvents();
    std::fprintf(stderr, "3-D scatter canvas %d x %d, map plot canvas %d x %d\n", w.scatter3d_canvas->width(),
                 w.scatter3d_canvas->height(), w.map_plot_canvas->width(), w.map_plot_canvas->height());
    return made;
  }();
  return *f;
}

GuiApp& shown_scatter3d(const char* colour) {
  GuiApp& w = *fixture().window;
  choose(w.scatter3d_color_channel_combo, colour);
  if (w.plot_tabs->currentIndex() != 2) w.plot_tabs->setCurrentIndex(2);
  return w;
}

// A rebuild from new inputs: the cloud is binned, sorted and coloured afresh.
void scatter3d_rebuild(benchmark::State& state, const char* colour) {
  GuiApp& w = shown_scatter3d(colour);
  for (auto _ : state) {
    w.scatter3d_last_cloud.reset();
    w.actions->refresh_scatter3d_plot();
    benchmark::DoNotOptimize(w.scatter3d_sample_indices.data());
  }
  state.counters["points"] = static_cast<double>(w.scatter3d_sample_indices.size());
}
BENCHMARK_CAPTURE(scatter3d_rebuild, density, "Density")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scatter3d_rebuild, channel_colour, "EGO Corr.")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scatter3d_rebuild, plain, "None")->Unit(benchmark::kMillisecond);

// A rebuild from the inputs of the last drawing, as every tab change asks for, on the
// shown tab and behind another one.
void scatter3d_rebuild_same_inputs(benchmark::State& state, int tab) {
  GuiApp& w = shown_scatter3d("Density");
  w.actions->refresh_scatter3d_plot();
  w.plot_tabs->setCurrentIndex(tab);
  for (auto _ : state) {
    w.actions->refresh_scatter3d_plot();
    benchmark::DoNotOptimize(w.scatter3d_sample_indices.data());
  }
  w.plot_tabs->setCurrentIndex(2);
}
BENCHMARK_CAPTURE(scatter3d_rebuild_same_inputs, shown, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scatter3d_rebuild_same_inputs, hidden, 0)->Unit(benchmark::kMillisecond);

// The same while the replaced axes is still held elsewhere: its cloud is copied, not moved.
void scatter3d_rebuild_same_inputs_held(benchmark::State& state) {
  GuiApp& w = shown_scatter3d("Density");
  w.actions->refresh_scatter3d_plot();
  for (auto _ : state) {
    const std::shared_ptr<Axes3D> held = w.scatter3d_axes;
    w.actions->refresh_scatter3d_plot();
    benchmark::DoNotOptimize(held.get());
  }
}
BENCHMARK(scatter3d_rebuild_same_inputs_held)->Unit(benchmark::kMillisecond);

// One frame of a right-button drag: the view turns, the canvas paints.
void scatter3d_rotation_frame(benchmark::State& state) {
  GuiApp& w = shown_scatter3d("Density");
  w.actions->refresh_scatter3d_plot();
  for (auto _ : state) {
    w.scatter3d_axes->drag_rotate(QPointF(0.0, 0.0), QPointF(0.01, 0.005));
    w.scatter3d_canvas->repaint();
  }
}
BENCHMARK(scatter3d_rotation_frame)->Unit(benchmark::kMillisecond);

void scatter3d_zoom_frame(benchmark::State& state) {
  GuiApp& w = shown_scatter3d("Density");
  w.actions->refresh_scatter3d_plot();
  bool in = true;
  for (auto _ : state) {
    w.actions->zoom_scatter3d(in ? "up" : "down");
    in = !in;
    w.scatter3d_canvas->repaint();
  }
}
BENCHMARK(scatter3d_zoom_frame)->Unit(benchmark::kMillisecond);

void scatter3d_pick(benchmark::State& state) {
  GuiApp& w = shown_scatter3d("Density");
  w.actions->refresh_scatter3d_plot();
  double x = -0.3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.actions->_nearest_scatter3d_sample_index(x, 0.1));
    x = x > 0.3 ? -0.3 : x + 0.01;
  }
}
BENCHMARK(scatter3d_pick)->Unit(benchmark::kMillisecond);

// Rebuild of the 32 × 32 map plot with the cursor marker, painted.
void map_plot_rebuild(benchmark::State& state) {
  GuiApp& w = *fixture().window;
  for (auto _ : state) {
    w.actions->refresh_map_plot();
    w.map_plot_canvas->repaint();
  }
}
BENCHMARK(map_plot_rebuild)->Unit(benchmark::kMillisecond);

void map_plot_zoom_step(benchmark::State& state) {
  GuiApp& w = *fixture().window;
  w.actions->refresh_map_plot();
  bool in = true;
  for (auto _ : state) {
    w.actions->zoom_map_plot(in ? "up" : "down");
    in = !in;
    w.map_plot_canvas->repaint();
  }
}
BENCHMARK(map_plot_zoom_step)->Unit(benchmark::kMillisecond);

// The map table's viewport painted with its cells and the overlay's lines over them.
void map_table_repaint_with_overlay(benchmark::State& state) {
  GuiApp& w = *fixture().window;
  fill_map_table(w);
  w.actions->_ensure_fuel_control_area_overlay();
  w.actions->_update_fuel_control_area_overlay();
  QApplication::processEvents();
  for (auto _ : state) w.map_table->viewport()->repaint();
}
BENCHMARK(map_table_repaint_with_overlay)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tracemill
