// What a tuner waits for in the window, one benchmark per action (the ride's
// opening and the first edit after an open are in gui_load_bench): the shown
// window at 1300 × 850 with a generated ride of 1,000,000 or 144,000 rows and
// 60 logged channels, the generated map file and the standard AFR target map,
// all opened through the File menu. Each action is the real input (a click, a
// key, an editor's Return) timed until the event loop is idle and the whole
// window is drawn; median_ms is the median of the iterations.
#include "bench/support/window_session.h"

#include "tests/support/window_input.h"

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

QListWidgetItem* channel_item(GuiApp& w, const QString& name) {
  const QList<QListWidgetItem*> found = w.channel_list->findItems(name, Qt::MatchExactly);
  return found.isEmpty() ? nullptr : found.front();
}

using testing::check_box_center;
using testing::shown_cell;

QPoint cell_center(QTableWidget* table, QTableWidgetItem* item) {
  return table->visualItemRect(item).center();
}

// An editor opened on the map cell (5, 3) holding the cell's value plus `step`;
// nullptr when the table gives none.
QLineEdit* editor_with_value(QTableWidget* table, int step) {
  QTableWidgetItem* item = shown_cell(table, 5, 3);
  if (item == nullptr) return nullptr;
  table->setCurrentItem(item);
  table->editItem(item);
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  if (editor != nullptr) editor->setText(QString::number(item->text().toInt() + step));
  run_until_idle();
  return editor;
}

// A click on the check box of a channel that is not ticked yet, then on it again.
void BM_TickChannel(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  QListWidgetItem* item = channel_item(w, QStringLiteral("Extra 10"));
  if (item == nullptr) return state.SkipWithError("no channel Extra 10");
  w.channel_list->scrollToItem(item);
  run_until_idle();
  int ticks = 0;
  time_each(state, *session, [&] {
    const Qt::CheckState before = item->checkState();
    QTest::mouseClick(w.channel_list->viewport(), Qt::LeftButton, {}, check_box_center(w.channel_list, item));
    ticks += item->checkState() != before;
  });
  if (ticks != state.iterations()) state.SkipWithError("a click did not tick the channel");
}

// A click on "Remove spikes", off and on in turn.
void BM_RemoveSpikes(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  QCheckBox* box = w.spike_filter_checkbox;
  int switches = 0;
  time_each(state, *session, [&] {
    const bool before = box->isChecked();
    QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
    switches += box->isChecked() != before;
  });
  if (!box->isChecked()) QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
  run_until_idle();
  if (switches != state.iterations()) state.SkipWithError("a click did not switch the box");
}

// The Right arrow to the next stretch of samples in the selected map cells,
// the Left arrow back when there is none further; the plot shows the whole
// ride's width, as it does after the open.
void BM_ArrowKeyJump(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  GuiApp& w = session->window();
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
  time_each(state, *session, [&] {
    const std::int64_t before = w.cursor_index;
    QTest::keyClick(w.canvas, key);
    if (w.cursor_index == before) {
      key = key == Qt::Key_Right ? Qt::Key_Left : Qt::Key_Right;
    } else {
      ++moves;
    }
  });
  if (moves == 0) state.SkipWithError("no key moved the cursor");
}

// A value typed into a cell of the fuel map and committed with Return, one
// more or one less than the cell holds; the AFR target map is loaded, so every
// edit recomputes the built-in channels and refreshes the log's views.
void BM_TypedMapCellEdit(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  QTableWidget* table = session->window().map_table;
  int step = 1;
  QLineEdit* editor = nullptr;
  time_each(
      state, *session, [&] { QTest::keyClick(editor, Qt::Key_Return); },
      [&] {
        editor = editor_with_value(table, step);
        step = -step;
      });
  if (editor == nullptr) state.SkipWithError("no editor opened on the cell");
}

// A click on a tab of the plots (range(1): 0 "Curve", 1 "Scatter Histogram",
// 2 "3D Scatter"), from the tab before it.
void BM_TabChange(benchmark::State& state) {
  WindowSession* session = session_for(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  const int tab = static_cast<int>(state.range(1));
  QTabBar* bar = w.plot_tabs->tabBar();
  time_each(
      state, *session, [&] { QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(tab).center()); },
      [&] {
        w.plot_tabs->setCurrentIndex((tab + 2) % 3);
        run_until_idle();
        session->draw();
      });
  if (w.plot_tabs->currentIndex() != tab) state.SkipWithError("the click did not change the tab");
  w.plot_tabs->setCurrentIndex(0);
  run_until_idle();
}

// The map file opened again through the File menu: its maps installed, the
// last AFR target map loaded again, every view of the map side refreshed.
void BM_OpenMapFile(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  const fs::path maps = generated_maps();
  time_each(state, *session, [&] {
    session->choose_in_file_menu(QStringLiteral("Open Map…"), maps);
    wait_until([&] { return !session->loading(); });
  });
  if (!session->dialogs.warnings.empty()) state.SkipWithError("the map file did not open");
}

const bool registered = register_for_both_rides({
    {"BM_TickChannel", BM_TickChannel, 10},
    {"BM_RemoveSpikes", BM_RemoveSpikes, 10},
    {"BM_ArrowKeyJump", BM_ArrowKeyJump, 10},
    {"BM_TypedMapCellEdit", BM_TypedMapCellEdit, 10},
    {"BM_TabChange", BM_TabChange, 6, {{1}, {2}, {0}}},
    {"BM_OpenMapFile", BM_OpenMapFile, 6},
});

}  // namespace
}  // namespace tracemill::bench
