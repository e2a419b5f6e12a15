// The time plot's gestures on the shown window (the ride of 1,000,000 or
// 144,000 rows and its maps opened through the File menu): a left click that
// moves the cursor, a wheel step and a middle-drag step, over the whole ride
// (range(1) 0) or a 60-second stretch (range(1) 60), each timed from the event
// until the event loop is idle and the window is drawn.
#include "bench/support/window_session.h"

#include "tests/support/window_input.h"

#include <qcustomplot.h>

#include <QTabWidget>
#include <QTest>

#include <benchmark/benchmark.h>

namespace tracemill::bench {
namespace {

using testing::send_mouse;
using testing::send_wheel;

QCPAxis* time_axis(GuiApp& w) { return w.axes->axis(QCPAxis::atBottom); }

// The curve tab on view, over the whole ride or a stretch round a third of it.
WindowSession* time_plot(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return nullptr;
  GuiApp& w = session->window();
  const std::vector<double>& t = w.log_data->time;
  const double seconds = static_cast<double>(state.range(1));
  if (seconds > 0.0) {
    const double middle = t[t.size() / 3];
    time_axis(w)->setRange(middle - seconds / 2.0, middle + seconds / 2.0);
  } else {
    const double span = t.back() - t.front();
    time_axis(w)->setRange(t.front() - span * 0.05, t.back() + span * 0.05);
  }
  w.canvas->replot(QCustomPlot::rpQueuedReplot);
  run_until_idle();
  return session;
}

QPointF inside_axes(GuiApp& w, double fraction) {
  const QRect rect = w.axes->rect();
  return QPointF(rect.left() + rect.width() * fraction, rect.center().y());
}

// A left click at 40 % and at 60 % of the plot's width in turn: the cursor moves there.
void BM_CursorClick(benchmark::State& state) {
  WindowSession* session = time_plot(state);
  if (session == nullptr) return;
  GuiApp* w = &session->window();
  double fraction = 0.4;
  std::int64_t moved = 0;
  time_each(state, *session, [&] {
    const std::int64_t before = w->cursor_index;
    QTest::mouseClick(w->canvas, Qt::LeftButton, {}, inside_axes(*w, fraction).toPoint());
    fraction = 1.0 - fraction;
    moved += w->cursor_index != before;
  });
  if (moved == 0) state.SkipWithError("no click moved the cursor");
}

// One wheel step about the pointer, in and out in turn.
void BM_WheelZoomStep(benchmark::State& state) {
  WindowSession* session = time_plot(state);
  if (session == nullptr) return;
  GuiApp* w = &session->window();
  const QPointF at = inside_axes(*w, 0.4);
  int delta = 120;
  time_each(state, *session, [&] {
    send_wheel(w->canvas, at, delta);
    delta = -delta;
  });
}

// One step of a middle-button drag, left and right in turn.
void BM_MiddleDragStep(benchmark::State& state) {
  WindowSession* session = time_plot(state);
  if (session == nullptr) return;
  GuiApp* w = &session->window();
  const QPointF start = inside_axes(*w, 0.5);
  send_mouse(w->canvas, QEvent::MouseButtonPress, start, Qt::MiddleButton, Qt::MiddleButton);
  if (!w->pan_start) return state.SkipWithError("the middle press did not start a drag");
  double offset = 12.0;
  time_each(state, *session, [&] {
    send_mouse(w->canvas, QEvent::MouseMove, start + QPointF(offset, 0.0), Qt::NoButton, Qt::MiddleButton);
    offset = -offset;
  });
  send_mouse(w->canvas, QEvent::MouseButtonRelease, start, Qt::MiddleButton, Qt::NoButton);
  run_until_idle();
}

const bool registered = register_for_both_rides({
    {"BM_CursorClick", BM_CursorClick, 10, {{0}, {60}}},
    {"BM_WheelZoomStep", BM_WheelZoomStep, 10, {{0}, {60}}},
    {"BM_MiddleDragStep", BM_MiddleDragStep, 10, {{0}, {60}}},
});

}  // namespace
}  // namespace tracemill::bench
