// The 3-D views and the map table on the shown window (the ride of 1,000,000
// or 144,000 rows and its maps opened through the File menu): on the 3-D
// scatter's tab a change of the colour selector, a right-drag step, a wheel
// step and a left click that picks a point; the map plot's wheel step and a
// wheel step that scrolls the map table under its fuel-control-area lines.
// Each is timed from the input until the event loop is idle and the window is drawn.
#include "bench/support/window_session.h"

#include "tests/support/window_input.h"

#include "app/gui/canvas3d.h"

#include <QComboBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <benchmark/benchmark.h>

namespace tracemill::bench {
namespace {

using testing::send_mouse;
using testing::send_wheel;

// The 3-D scatter's tab on view, coloured by density.
WindowSession* scatter3d(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 2);
  if (session == nullptr) return nullptr;
  GuiApp& w = session->window();
  w.scatter3d_color_channel_combo->setCurrentText(QStringLiteral("Density"));
  run_until_idle();
  if (w.scatter3d_sample_indices.empty()) {
    state.SkipWithError("the 3-D scatter drew no point");
    return nullptr;
  }
  return session;
}

QPointF plot_center(GuiApp& w) { return w.scatter3d_axes->layout().plot.center(); }

// The colour selector through "Density", "EGO Corr." and "None": each a new cloud.
void BM_ColourChange(benchmark::State& state) {
  WindowSession* session = scatter3d(state);
  if (session == nullptr) return;
  QComboBox* colour = session->window().scatter3d_color_channel_combo;
  const QString choices[] = {QStringLiteral("EGO Corr."), QStringLiteral("None"), QStringLiteral("Density")};
  int next = 0;
  time_each(state, *session, [&] { colour->setCurrentText(choices[next++ % 3]); });
}

// One step of a right-button drag, which turns the view.
void BM_RotationDragStep(benchmark::State& state) {
  WindowSession* session = scatter3d(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  Canvas3D* canvas = w.scatter3d_canvas;
  const QPointF start = plot_center(w);
  send_mouse(canvas, QEvent::MouseButtonPress, start, Qt::RightButton, Qt::RightButton);
  double offset = 6.0;
  time_each(state, *session, [&] {
    send_mouse(canvas, QEvent::MouseMove, start + QPointF(offset, offset / 2.0), Qt::NoButton,
               Qt::RightButton);
    offset = -offset;
  });
  send_mouse(canvas, QEvent::MouseButtonRelease, start, Qt::RightButton, Qt::NoButton);
  run_until_idle();
}

// One wheel step over the axes, in and out in turn.
void BM_WheelZoomStep(benchmark::State& state) {
  WindowSession* session = scatter3d(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  int delta = 120;
  time_each(state, *session, [&] {
    send_wheel(w.scatter3d_canvas, plot_center(w), delta);
    delta = -delta;
  });
}

// A left click left and right of the middle in turn: the nearest point becomes the cursor.
void BM_PickClick(benchmark::State& state) {
  WindowSession* session = scatter3d(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  const QRectF plot = w.scatter3d_axes->layout().plot;
  double fraction = 0.4;
  time_each(state, *session, [&] {
    const QPointF at(plot.left() + plot.width() * fraction, plot.center().y());
    send_mouse(w.scatter3d_canvas, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    send_mouse(w.scatter3d_canvas, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    fraction = 1.0 - fraction;
  });
}

// One wheel step over the map plot, in and out in turn.
void BM_MapPlotWheelStep(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  int delta = 120;
  time_each(state, *session, [&] {
    send_wheel(w.map_plot_canvas, w.map_plot_axes->layout().plot.center(), delta);
    delta = -delta;
  });
}

// One wheel step over the map table of a fuel map: it scrolls, and its fuel-control-area lines follow.
void BM_MapTableScroll(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  QWidget* viewport = w.map_table->viewport();
  int delta = -120;
  time_each(state, *session, [&] {
    send_wheel(viewport, viewport->rect().center(), delta);
    delta = -delta;
  });
}

const bool registered = register_for_both_rides({
    {"BM_ColourChange", BM_ColourChange, 9},
    {"BM_RotationDragStep", BM_RotationDragStep, 10},
    {"BM_WheelZoomStep", BM_WheelZoomStep, 10},
    {"BM_PickClick", BM_PickClick, 10},
    {"BM_MapPlotWheelStep", BM_MapPlotWheelStep, 10},
    {"BM_MapTableScroll", BM_MapTableScroll, 10},
});

}  // namespace
}  // namespace tracemill::bench
