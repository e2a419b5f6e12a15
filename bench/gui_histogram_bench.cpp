// The scatter histogram's controls on the shown window (the ride of 1,000,000
// or 144,000 rows and its maps opened through the File menu), on the
// histogram's tab: a key step of the X bins spin box, a change of the X
// channel between a map axis and a counted one, and of the colouring value;
// each timed from the input until the event loop is idle and the window is drawn.
#include "bench/support/window_session.h"

#include <QComboBox>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <benchmark/benchmark.h>

namespace tracemill::bench {
namespace {

// The histogram's tab on view with these selectors chosen (their own signals redraw it).
WindowSession* histogram(benchmark::State& state, const QString& x, const QString& y, const QString& value,
                         const QString& method) {
  WindowSession* session = session_on_tab(state, 1);
  if (session == nullptr) return nullptr;
  GuiApp& w = session->window();
  w.scatter_histogram_x_channel_combo->setCurrentText(x);
  w.scatter_histogram_y_channel_combo->setCurrentText(y);
  w.scatter_histogram_value_channel_combo->setCurrentText(value);
  w.scatter_histogram_method_combo->setCurrentText(method);
  run_until_idle();
  if (w.scatter_histogram_x_channel_combo->currentText() != x ||
      w.scatter_histogram_value_channel_combo->currentText() != value) {
    state.SkipWithError("a selector does not offer its channel");
    return nullptr;
  }
  return session;
}

// Up and Down in turn on the X bins spin box, over two counted axes.
void BM_BinsSpinBoxStep(benchmark::State& state) {
  WindowSession* session = histogram(state, "CLT", "EGO Corr.", "Hit count", "Count");
  if (session == nullptr) return;
  QSpinBox* bins = session->window().scatter_histogram_x_bins_spinbox;
  Qt::Key key = Qt::Key_Up;
  time_each(state, *session, [&] {
    QTest::keyClick(bins, key);
    key = key == Qt::Key_Up ? Qt::Key_Down : Qt::Key_Up;
  });
}

// The X channel between "RPM" (the map's columns) and "CLT" (counted bins), Y on the map's rows.
void BM_XChannelChange(benchmark::State& state) {
  WindowSession* session = histogram(state, "RPM", "Load", "Hit count", "Count");
  if (session == nullptr) return;
  QComboBox* x = session->window().scatter_histogram_x_channel_combo;
  time_each(state, *session, [&] {
    x->setCurrentText(x->currentText() == "RPM" ? QStringLiteral("CLT") : QStringLiteral("RPM"));
  });
}

// The colouring between the hit counts and each point's "EGO Corr.".
void BM_ValueChange(benchmark::State& state) {
  WindowSession* session = histogram(state, "RPM", "Load", "EGO Corr.", "Mean");
  if (session == nullptr) return;
  QComboBox* value = session->window().scatter_histogram_value_channel_combo;
  time_each(state, *session, [&] {
    value->setCurrentText(value->currentText() == "Hit count" ? QStringLiteral("EGO Corr.")
                                                              : QStringLiteral("Hit count"));
  });
}

const bool registered = register_for_both_rides({
    {"BM_BinsSpinBoxStep", BM_BinsSpinBoxStep, 10},
    {"BM_XChannelChange", BM_XChannelChange, 10},
    {"BM_ValueChange", BM_ValueChange, 10},
});

}  // namespace
}  // namespace tracemill::bench
