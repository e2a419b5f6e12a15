// The time plot with 8 ticked curves over 1,000,000 samples in a 1300 × 850
// window: a rebuild, a cursor move, a wheel step, a middle-drag step (each
// rendered), and a jump to the next stretch of samples in the selected map cells.
#include "app/actions.h"
#include "app/gui/gui_main.h"
#include "app/gui/shortcuts.h"
// GCC 12 sees an overlapping copy in the map text's string concatenation that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "tests/support/generated_files.h"
#pragma GCC diagnostic pop
#include "tests/support/window_state.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QMouseEvent>
#include <QShortcut>
#include <QWheelEvent>

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace tracemill {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t SAMPLES = 1'000'000;

struct Scene {
  fs::path dir;
  std::unique_ptr<GuiApp> window;
};

// One window for every benchmark: the log takes seconds to make and read.
Scene& scene() {
  static Scene* made = [] {
    auto* s = new Scene;
    char pattern[] = "/tmp/tracemill-timeplot-bench-XXXXXX";
    s->dir = mkdtemp(pattern);
    static const fs::path* const to_remove = new fs::path(s->dir);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*to_remove, ec);
    });
    setenv("CORVANTA_SETTINGS", (s->dir / "settings.json").c_str(), 1);
    testing::write_generated_log(s->dir / "ride.msl", SAMPLES);
    testing::write_generated_map(s->dir / "map.msq");
    s->window = std::make_unique<GuiApp>();
    GuiApp& w = *s->window;
    testing::put_log(w, s->dir / "ride.msl");
    testing::put_maps(w, s->dir / "map.msq");
    w.selected_channels = {"RPM", "Load", "TPS 10Bit", "speed mph", "EGO Corr.", "BAS", "CLT", "Extra 1"};
    // Cells round 3700-4000 rpm and 70-80 % load, where the ride often passes.
    w.selected_map_cells = {{7, 10}, {7, 11}, {8, 10}, {8, 11}};
    w.resize(1300, 850);
    w.show();
    w.actions->refresh_plot();
    QCoreApplication::processEvents();
    w.canvas->replot(QCustomPlot::rpImmediateRefresh);
    return s;
  }();
  return *made;
}

// Runs the queued replot and paints the canvas, as the event loop would.
void render(GuiApp& w) {
  QCoreApplication::processEvents();
  w.canvas->repaint();
}

QCPAxis* time_axis(GuiApp& w) { return w.axes->axis(QCPAxis::atBottom); }

void whole_log(GuiApp& w) {
  time_axis(w)->setRange(-2500.0, 52500.0);
  render(w);
}

void window_of(GuiApp& w, double seconds) {
  const double t = w.log_data->time[static_cast<std::size_t>(w.cursor_index)];
  time_axis(w)->setRange(t - seconds / 2.0, t + seconds / 2.0);
  render(w);
}

QPointF inside_axes(GuiApp& w, double fraction) {
  const QRect rect = w.axes->rect();
  return QPointF(rect.left() + rect.width() * fraction, rect.center().y());
}

void BM_RefreshPlot(benchmark::State& state) {
  GuiApp& w = *scene().window;
  whole_log(w);
  for (auto _ : state) {
    w.actions->refresh_plot();
    render(w);
  }
}
BENCHMARK(BM_RefreshPlot)->Unit(benchmark::kMillisecond)->UseRealTime();

// One sample on: the cursor line, the legend and the cursor values, then the paint.
void BM_CursorStep(benchmark::State& state) {
  GuiApp& w = *scene().window;
  w.actions->set_cursor_index(static_cast<std::int64_t>(SAMPLES / 3));
  if (state.range(0) == 0) {
    whole_log(w);
  } else {
    window_of(w, static_cast<double>(state.range(0)));
  }
  std::int64_t step = 1;
  for (auto _ : state) {
    w.actions->set_cursor_index(w.cursor_index + step);
    step = -step;
    render(w);
  }
}
BENCHMARK(BM_CursorStep)->Arg(0)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Right and Left arrow keys: to the next or previous stretch in the
// selected cells, the plot centred on it, then the paint.
void BM_ArrowKeyJump(benchmark::State& state) {
  GuiApp& w = *scene().window;
  w.actions->set_cursor_index(static_cast<std::int64_t>(SAMPLES / 3));
  if (state.range(0) == 0) {
    whole_log(w);
  } else {
    window_of(w, static_cast<double>(state.range(0)));
  }
  QShortcut* left = w.shortcuts->shortcuts[4];
  QShortcut* right = w.shortcuts->shortcuts[5];
  bool forward = true;
  for (auto _ : state) {
    const std::int64_t before = w.cursor_index;
    emit(forward ? right : left)->activated();
    render(w);
    if (w.cursor_index == before) forward = !forward;
    if (w.cursor_index > static_cast<std::int64_t>(SAMPLES * 9 / 10)) forward = false;
    if (w.cursor_index < static_cast<std::int64_t>(SAMPLES / 10)) forward = true;
  }
}
BENCHMARK(BM_ArrowKeyJump)->Arg(0)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The jump alone, without the paint.
void BM_JumpToSelectedMapArea(benchmark::State& state) {
  GuiApp& w = *scene().window;
  w.actions->set_cursor_index(0);
  whole_log(w);
  w.actions->jump_to_selected_map_area(1);
  int direction = 1;
  for (auto _ : state) {
    const std::int64_t before = w.cursor_index;
    w.actions->jump_to_selected_map_area(direction);
    if (w.cursor_index == before) direction = -direction;
  }
  render(w);
}
BENCHMARK(BM_JumpToSelectedMapArea)->Unit(benchmark::kMillisecond)->UseRealTime();

// One wheel step through the canvas's event adapter, alternately in and out.
void BM_WheelZoomStep(benchmark::State& state) {
  GuiApp& w = *scene().window;
  w.actions->set_cursor_index(static_cast<std::int64_t>(SAMPLES / 3));
  if (state.range(0) == 0) {
    whole_log(w);
  } else {
    window_of(w, static_cast<double>(state.range(0)));
  }
  const QPointF at = inside_axes(w, 0.4);
  int delta = 120;
  for (auto _ : state) {
    QWheelEvent wheel(at, w.canvas->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(w.canvas, &wheel);
    delta = -delta;
    render(w);
  }
}
BENCHMARK(BM_WheelZoomStep)->Arg(0)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// One step of a middle-button drag, alternately left and right.
void BM_MiddleDragStep(benchmark::State& state) {
  GuiApp& w = *scene().window;
  w.actions->set_cursor_index(static_cast<std::int64_t>(SAMPLES / 3));
  if (state.range(0) == 0) {
    whole_log(w);
  } else {
    window_of(w, static_cast<double>(state.range(0)));
  }
  const QPointF start = inside_axes(w, 0.5);
  QMouseEvent press(QEvent::MouseButtonPress, start, w.canvas->mapToGlobal(start), Qt::MiddleButton,
                    Qt::MiddleButton, Qt::NoModifier);
  QApplication::sendEvent(w.canvas, &press);
  if (!w.pan_start) {
    state.SkipWithError("the middle press did not start a drag");
    return;
  }
  double offset = 12.0;
  for (auto _ : state) {
    const QPointF at = start + QPointF(offset, 0.0);
    QMouseEvent move(QEvent::MouseMove, at, w.canvas->mapToGlobal(at), Qt::NoButton, Qt::MiddleButton,
                     Qt::NoModifier);
    QApplication::sendEvent(w.canvas, &move);
    offset = offset > 0 ? -12.0 : 12.0;
    render(w);
  }
  QMouseEvent release(QEvent::MouseButtonRelease, start, w.canvas->mapToGlobal(start), Qt::MiddleButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w.canvas, &release);
}
BENCHMARK(BM_MiddleDragStep)->Arg(0)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The curves alone: the plot's buffers redrawn after a one-second shift of a
// time range of the given width (the whole log, or a stretch inside it),
// without the paint of the window.
void BM_CurvesRedrawn(benchmark::State& state) {
  GuiApp& w = *scene().window;
  whole_log(w);
  const double width = static_cast<double>(state.range(0));
  const double left = width >= 50000.0 ? -2500.0 : 16000.0;
  double shift = 1.0;
  for (auto _ : state) {
    time_axis(w)->setRange(left + shift, left + width + shift);
    shift = -shift;
    w.canvas->replot(QCustomPlot::rpQueuedRefresh);
  }
  render(w);
}
BENCHMARK(BM_CurvesRedrawn)
    ->Arg(55000)
    ->Arg(3600)
    ->Arg(60)
    ->Arg(5)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tracemill
