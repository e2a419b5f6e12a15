// The map side on the shown window (the ride of 1,000,000 or 144,000 rows, its
// maps and the standard AFR target map opened through the File menu): "Modify…"
// on 20 selected cells, adapting the open fuel map from the value table, undo
// and redo by their keys, a change of the value channel and of the map on view.
// Menus and the expression prompt are answered through the dialog seam; each
// action is timed from its input until the event loop is idle and the window is drawn.
#include "bench/support/window_session.h"

#include "tests/support/window_input.h"

#include <QComboBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <benchmark/benchmark.h>

namespace tracemill::bench {
namespace {

using testing::shown_cell;

QPoint cell_center(QTableWidget* table, QTableWidgetItem* item) {
  return table->visualItemRect(item).center();
}

// A right-click's menu request on a table cell.
void context_menu(QTableWidget* table, QTableWidgetItem* item) {
  testing::send_context_menu(table->viewport(), cell_center(table, item));
}

// "Modify…" with "+1" and "-1" in turn on the 20 cells of four rows by five columns.
void BM_ModifyCells(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  QTableWidget* table = w.map_table;
  QTableWidgetItem* first = shown_cell(table, 3, 2);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell_center(table, first));
  QTableWidgetItem* last = shown_cell(table, 6, 6);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ShiftModifier, cell_center(table, last));
  run_until_idle();
  if (w.selected_map_cells.size() != 20) return state.SkipWithError("the clicks did not select 20 cells");
  session->dialogs.menu_choice = QStringLiteral("Modify…");
  const std::size_t before = w.undo_stack.stack.size();
  bool up = true;
  time_each(
      state, *session, [&] { context_menu(table, last); },
      [&] {
        session->dialogs.text_answer = up ? QStringLiteral("+1") : QStringLiteral("-1");
        up = !up;
      });
  session->dialogs.menu_choice.clear();
  session->dialogs.text_answer.reset();
  if (w.undo_stack.stack.size() != before + static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("a modification was not taken");
}

// The value table's whole grid selected; "Adapt open fuel map" from its menu, undone between the runs.
void BM_AdaptOpenFuelMap(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  QTableWidget* values = w.calculation_table;
  session->dialogs.menu_choice = QStringLiteral("Adapt open fuel map");
  QTableWidgetItem* filled = nullptr;
  for (int r = 0; r < values->rowCount() && filled == nullptr; ++r)
    for (int c = 0; c < values->columnCount() && filled == nullptr; ++c)
      if (values->item(r, c) != nullptr && !values->item(r, c)->text().isEmpty()) filled = values->item(r, c);
  if (filled == nullptr) return state.SkipWithError("the value table holds no value");
  const std::size_t before = w.undo_stack.stack.size();
  time_each(
      state, *session, [&] { context_menu(values, filled); },
      [&] {
        if (w.undo_stack.stack.size() > before) w.actions->undo();
        values->scrollToItem(filled);
        values->selectAll();
      });
  session->dialogs.menu_choice.clear();
  if (w.undo_stack.stack.size() <= before) state.SkipWithError("the adaptation was not taken");
}

// Ctrl+Z and Ctrl+Y on the window after an adaptation of the open fuel map: range(1) 0 undoes, 1 redoes.
void BM_UndoRedoKey(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  QTableWidget* values = w.calculation_table;
  values->selectAll();
  std::set<MapCell> cells = w.selected_map_cells;
  w.actions->adapt_fuel_maps_from_value_table(cells, false);
  run_until_idle();
  const bool redo = state.range(1) == 1;
  const std::size_t done = w.undo_stack.index;
  w.map_table->setFocus();
  time_each(
      state, *session, [&] { QTest::keyClick(&w, redo ? Qt::Key_Y : Qt::Key_Z, Qt::ControlModifier); },
      [&] {
        if (redo && w.undo_stack.index == done) w.actions->undo();
        if (!redo && w.undo_stack.index != done) w.actions->redo();
      });
  if (w.undo_stack.index != (redo ? done : done - 1))
    state.SkipWithError("the key did not reach the history");
}

// The value table's channel between "EGO Corr." and "fuel_corrections".
void BM_ValueChannelChange(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  QComboBox* channel = session->window().calculation_channel_combo;
  time_each(state, *session, [&] {
    channel->setCurrentText(channel->currentText() == "EGO Corr." ? QStringLiteral("fuel_corrections")
                                                                  : QStringLiteral("EGO Corr."));
  });
}

// The map on view between the two fuel maps.
void BM_MapChoice(benchmark::State& state) {
  WindowSession* session = session_on_tab(state, 0);
  if (session == nullptr) return;
  QComboBox* maps = session->window().map_combo;
  time_each(state, *session, [&] {
    maps->setCurrentText(maps->currentText() == "veBins1" ? QStringLiteral("veBins2")
                                                          : QStringLiteral("veBins1"));
  });
  maps->setCurrentText(QStringLiteral("veBins1"));
  run_until_idle();
}

const bool registered = register_for_both_rides({
    {"BM_ModifyCells", BM_ModifyCells, 10},
    {"BM_AdaptOpenFuelMap", BM_AdaptOpenFuelMap, 6},
    {"BM_UndoRedoKey", BM_UndoRedoKey, 6, {{0}, {1}}},
    {"BM_ValueChannelChange", BM_ValueChannelChange, 10},
    {"BM_MapChoice", BM_MapChoice, 10},
});

}  // namespace
}  // namespace tracemill::bench
