// What a tuner waits for in the window, one benchmark per action: the shown
// window at 1300 × 850 with a generated ride of 1,000,000 or 144,000 rows and
// 60 logged channels, the generated map file and the standard AFR target map,
// all opened through the File menu. Each action is the real input (a click, a
// key, an editor's Return) timed until the event loop is idle and the whole
// window is drawn; median_ms is the median of the iterations.
#include "bench/support/window_session.h"

#include "app/map_cell.h"
#include "tests/support/item_views.h"

#include <qcustomplot.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace tracemill::bench {
namespace {

constexpr std::int64_t MILLION = 1'000'000;
constexpr std::int64_t SHORT_RIDE = 144'000;

WindowSession* session_for(benchmark::State& state) {
  WindowSession* session = session_with_ride(static_cast<std::size_t>(state.range(0)));
  if (session == nullptr) state.SkipWithError("the ride and the maps did not open");
  return session;
}

QListWidgetItem* channel_item(GuiApp& w, const QString& name) {
  const QList<QListWidgetItem*> found = w.channel_list->findItems(name, Qt::MatchExactly);
  return found.isEmpty() ? nullptr : found.front();
}

// The item of a map-shaped table at a data cell, scrolled into view.
QTableWidgetItem* shown_cell(QTableWidget* table, int data_row, int col) {
  QTableWidgetItem* item = table->item(table->rowCount() - 1 - data_row, col);
  if (item != nullptr) table->scrollToItem(item);
  return item;
}

QPoint cell_center(QTableWidget* table, QTableWidgetItem* item) { return table->visualItemRect(item).center(); }

void show_curve_tab(WindowSession& session) {
  session.window().plot_tabs->setCurrentIndex(0);
  run_until_idle();
}

// A click on the check box of a channel that is not ticked yet, then on it again.
void BM_TickChannel(benchmark::State& state) {
  WindowSession* session = session_for(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  show_curve_tab(*session);
  QListWidgetItem* item = channel_item(w, QStringLiteral("Extra 10"));
  if (item == nullptr) return state.SkipWithError("no channel Extra 10");
  w.channel_list->scrollToItem(item);
  run_until_idle();
  IterationTimes times;
  for (auto _ : state) {
    const Qt::CheckState before = item->checkState();
    const QPoint at = testing::check_box_center(w.channel_list, item);
    const Timing timing =
        session->time([&] { QTest::mouseClick(w.channel_list->viewport(), Qt::LeftButton, {}, at); });
    if (item->checkState() == before) return state.SkipWithError("the click did not tick the channel");
    times.add(state, timing);
  }
  times.report(state);
}

// A click on "Remove spikes", off and on in turn.
void BM_RemoveSpikes(benchmark::State& state) {
  WindowSession* session = session_for(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  show_curve_tab(*session);
  QCheckBox* box = w.spike_filter_checkbox;
  IterationTimes times;
  for (auto _ : state) {
    const bool before = box->isChecked();
    const Timing timing = session->time([&] { QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center()); });
    if (box->isChecked() == before) return state.SkipWithError("the click did not switch the box");
    times.add(state, timing);
  }
  if (!box->isChecked()) QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
  run_until_idle();
  times.report(state);
}

// The Right arrow to the next stretch of samples in the selected map cells,
// the Left arrow back when there is none further; the plot shows the whole
// ride's width, as it does after the open.
void BM_ArrowKeyJump(benchmark::State& state) {
  WindowSession* session = session_for(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  show_curve_tab(*session);
  // Cells round 3700-4000 rpm and 70-80 % load, where the ride often passes.
  QTableWidget* table = w.map_table;
  QTableWidgetItem* first = shown_cell(table, 7, 10);
  if (first == nullptr) return state.SkipWithError("no map cell (7, 10)");
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell_center(table, first));
  QTableWidgetItem* last = shown_cell(table, 8, 11);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ShiftModifier, cell_center(table, last));
  run_until_idle();
  if (w.selected_map_cells.size() != 4) return state.SkipWithError("the clicks did not select four cells");
  w.canvas->setFocus();
  run_until_idle();
  Qt::Key key = Qt::Key_Right;
  int moves = 0;
  IterationTimes times;
  for (auto _ : state) {
    const std::int64_t before = w.cursor_index;
    const Timing timing = session->time([&] { QTest::keyClick(w.canvas, key); });
    times.add(state, timing);
    if (w.cursor_index == before) {
      key = key == Qt::Key_Right ? Qt::Key_Left : Qt::Key_Right;
    } else {
      ++moves;
    }
  }
  if (moves == 0) return state.SkipWithError("no key moved the cursor");
  times.report(state);
}

// A value typed into a cell of the fuel map and committed with Return, one
// more or one less than the cell holds; the AFR target map is loaded, so every
// edit recomputes the built-in channels and refreshes the log's views.
void BM_TypedMapCellEdit(benchmark::State& state) {
  WindowSession* session = session_for(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  show_curve_tab(*session);
  QTableWidget* table = w.map_table;
  bool up = true;
  IterationTimes times;
  for (auto _ : state) {
    QTableWidgetItem* item = shown_cell(table, 5, 3);
    if (item == nullptr) return state.SkipWithError("no map cell (5, 3)");
    const int value = item->text().toInt() + (up ? 1 : -1);
    up = !up;
    table->setCurrentItem(item);
    table->editItem(item);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (editor == nullptr) return state.SkipWithError("no editor opened on the cell");
    editor->setText(QString::number(value));
    run_until_idle();
    const Timing timing = session->time([&] { QTest::keyClick(editor, Qt::Key_Return); });
    if (table->item(table->rowCount() - 1 - 5, 3)->text() != QString::number(value))
      return state.SkipWithError("the typed value was not taken");
    times.add(state, timing);
  }
  times.report(state);
}

// A click on a tab of the plots (range(1): 0 "Curve", 1 "Scatter Histogram",
// 2 "3D Scatter"), from the tab before it.
void BM_TabChange(benchmark::State& state) {
  WindowSession* session = session_for(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  const int tab = static_cast<int>(state.range(1));
  QTabBar* bar = w.plot_tabs->tabBar();
  IterationTimes times;
  for (auto _ : state) {
    w.plot_tabs->setCurrentIndex((tab + 2) % 3);
    run_until_idle();
    session->draw();
    const Timing timing = session->time([&] { QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(tab).center()); });
    if (w.plot_tabs->currentIndex() != tab) return state.SkipWithError("the click did not change the tab");
    times.add(state, timing);
  }
  show_curve_tab(*session);
  times.report(state);
}

// The map file opened again through the File menu: its maps installed, the
// last AFR target map loaded again, every view of the map side refreshed.
void BM_OpenMapFile(benchmark::State& state) {
  WindowSession* session = session_for(state);
  if (session == nullptr) return;
  show_curve_tab(*session);
  const fs::path maps = generated_maps();
  IterationTimes times;
  for (auto _ : state) {
    const Timing timing = session->time([&] {
      session->choose_in_file_menu(QStringLiteral("Open Map…"), maps);
      wait_until([&] { return !session->loading(); });
    });
    if (!session->dialogs.warnings.empty()) return state.SkipWithError("the map file did not open");
    times.add(state, timing);
  }
  times.report(state);
}

// The ride opened again through the File menu, until every view is drawn.
void BM_OpenRide(benchmark::State& state) {
  WindowSession* session = session_for(state);
  if (session == nullptr) return;
  show_curve_tab(*session);
  const fs::path ride = generated_ride(static_cast<std::size_t>(state.range(0)));
  IterationTimes times;
  for (auto _ : state) {
    const Timing timing = session->time([&] {
      session->choose_in_file_menu(QStringLiteral("Open Log File…"), ride);
      wait_until([&] { return !session->loading(); });
    });
    if (!session->dialogs.warnings.empty()) return state.SkipWithError("the ride did not open");
    times.add(state, timing);
  }
  times.report(state);
}

// The first typed map-cell edit after the ride (range(1) 0) or the map file
// (range(1) 1) was opened again; the open itself is not timed.
void BM_FirstEditAfterOpen(benchmark::State& state) {
  WindowSession* session = session_for(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  show_curve_tab(*session);
  const bool after_map = state.range(1) == 1;
  const fs::path opened = after_map ? generated_maps() : generated_ride(static_cast<std::size_t>(state.range(0)));
  QTableWidget* table = w.map_table;
  IterationTimes times;
  for (auto _ : state) {
    const bool ok = after_map ? session->open_map(opened) : session->open_log(opened);
    if (!ok) return state.SkipWithError("the file did not open again");
    QTableWidgetItem* item = shown_cell(table, 5, 3);
    if (item == nullptr) return state.SkipWithError("no map cell (5, 3)");
    const QString typed = QString::number(item->text().toInt() + 1);
    table->setCurrentItem(item);
    table->editItem(item);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (editor == nullptr) return state.SkipWithError("no editor opened on the cell");
    editor->setText(typed);
    run_until_idle();
    const Timing timing = session->time([&] { QTest::keyClick(editor, Qt::Key_Return); });
    times.add(state, timing);
  }
  times.report(state);
}

// Every benchmark of one ride length before the next: one window at a time.
void register_all() {
  for (const std::int64_t rows : {MILLION, SHORT_RIDE}) {
    const auto ms = [](benchmark::internal::Benchmark* b) {
      return b->Unit(benchmark::kMillisecond)->UseManualTime();
    };
    ms(benchmark::RegisterBenchmark("BM_TickChannel", BM_TickChannel)->Arg(rows))->Iterations(10);
    ms(benchmark::RegisterBenchmark("BM_RemoveSpikes", BM_RemoveSpikes)->Arg(rows))->Iterations(10);
    ms(benchmark::RegisterBenchmark("BM_ArrowKeyJump", BM_ArrowKeyJump)->Arg(rows))->Iterations(10);
    ms(benchmark::RegisterBenchmark("BM_TypedMapCellEdit", BM_TypedMapCellEdit)->Arg(rows))->Iterations(10);
    for (const std::int64_t tab : {1, 2, 0})
      ms(benchmark::RegisterBenchmark("BM_TabChange", BM_TabChange)->Args({rows, tab}))->Iterations(6);
    ms(benchmark::RegisterBenchmark("BM_OpenMapFile", BM_OpenMapFile)->Arg(rows))->Iterations(6);
    ms(benchmark::RegisterBenchmark("BM_FirstEditAfterOpen", BM_FirstEditAfterOpen)->Args({rows, 1}))
        ->Iterations(4);
    ms(benchmark::RegisterBenchmark("BM_FirstEditAfterOpen", BM_FirstEditAfterOpen)->Args({rows, 0}))
        ->Iterations(3);
    ms(benchmark::RegisterBenchmark("BM_OpenRide", BM_OpenRide)->Arg(rows))->Iterations(3);
  }
}
const bool registered = (register_all(), true);

}  // namespace
}  // namespace tracemill::bench
