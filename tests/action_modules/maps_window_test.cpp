// The map side on the real window: a generated ride and map set, cells chosen
// in the value table, a fuel-map adaptation through its menu, undo and redo
// through the shortcuts, a typed edit through the table's own editor, and the
// refresh that follows every change of the undo history.
#include "app/action_modules/map_commands.h"
#include "app/afr_target.h"
#include "app/gui/shortcuts.h"
#include "tests/action_modules/maps_fixture.h"
#include "tests/support/generated_files.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>

#include <gtest/gtest.h>

namespace tracemill::testing {
namespace {

class MapWindowTest : public MapsTest {
 protected:
  void SetUp() override {
    MapsTest::SetUp();
    write_generated_map(dir / "maps.msq");
    write_generated_log(dir / "ride.msl", 4000);
    put_maps(*window, dir / "maps.msq");
    put_afr_target(*window, STANDARD_AFR_TARGET_PATH);
    put_log(*window, dir / "ride.msl");
    {
      const QSignalBlocker blocker(window->map_combo);
      for (const std::string& name : window->map_file_data->maps.names())
        window->map_combo->addItem(QString::fromStdString(name));
      window->map_combo->setCurrentIndex(-1);
    }
    window->map_combo->setCurrentText("veBins1");
    {
      const QSignalBlocker blocker(window->calculation_channel_combo);
      for (const std::string& name : window->log_data->channel_names())
        window->calculation_channel_combo->addItem(QString::fromStdString(name));
      window->calculation_channel_combo->setCurrentIndex(-1);
    }
    // Through the combo's signal: the value table refreshes itself. The generated ride stays below 180 °C.
    window->calculation_channel_combo->setCurrentText("EGO Corr.");
    window->min_temp_c_spinbox->setValue(60.0);
  }
  void shortcut(const QKeySequence& key) {
    for (QShortcut* s : window->shortcuts->shortcuts)
      if (s->key() == key) emit s->activated();
  }
  void right_click_value_table(int data_row, int col) {
    QTableWidget* table = window->calculation_table;
    const QPoint point = table->visualItemRect(value_item(data_row, col)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, point, table->viewport()->mapToGlobal(point));
    QCoreApplication::sendEvent(table->viewport(), &event);
  }
  std::vector<MapCell> filled_value_cells() {
    std::vector<MapCell> cells;
    for (int r = 0; r < static_cast<int>(window->calculation_hits.size()); ++r)
      for (int c = 0; c < static_cast<int>(window->calculation_hits[r].size()); ++c)
        if (!value_text(r, c).isEmpty()) cells.push_back({r, c});
    return cells;
  }
};

TEST_F(MapWindowTest, AdaptBothFuelMapsThenUndoAndRedo) {
  ASSERT_EQ(window->current_map->name, "veBins1");
  ASSERT_EQ(window->calculation_table->rowCount(), 13);
  const std::vector<MapCell> filled = filled_value_cells();
  ASSERT_GE(filled.size(), 6u);
  const std::vector<MapCell> chosen(filled.begin(), filled.begin() + 6);
  for (const MapCell& cell : chosen) value_item(cell.row, cell.col)->setSelected(true);
  ASSERT_EQ(window->selected_map_cells, std::set<MapCell>(chosen.begin(), chosen.end()));
  ASSERT_EQ(window->selected_map_cells_source, "value_table");

  const MapFileData before = *window->map_file_data;
  std::vector<double> factors;
  for (const MapCell& cell : chosen) factors.push_back(value_text(cell.row, cell.col).toDouble());

  answers.menu_choice = "Adapt both fuel maps";
  right_click_value_table(chosen[2].row, chosen[2].col);
  ASSERT_EQ(window->undo_stack.stack.size(), 1u);
  EXPECT_EQ(window->undo_stack.stack[0]->info, "adapt fuel map");

  auto expect_adapted = [&](bool adapted) {
    for (const char* name : {"veBins1", "veBins2"}) {
      for (std::size_t i = 0; i < chosen.size(); ++i) {
        const MapCell& cell = chosen[i];
        const double old = before.maps.find(name)->values[cell.row][cell.col];
        const double expected = adapted ? std::nearbyint(old * factors[i]) : old;
        EXPECT_EQ(value_at(name, cell.row, cell.col), expected) << name << " " << cell.row << "," << cell.col;
        EXPECT_EQ(marked(name, cell.row, cell.col), adapted && expected != old);
      }
    }
    EXPECT_EQ(window->map_file_data->maps.find("advTable1")->values, before.maps.find("advTable1")->values);
    EXPECT_EQ(window->afr_target_map->values, before.maps.find(AFR_TARGET_MAP_NAME)->values);
  };
  expect_adapted(true);
  // The map table shows the new values, bold where they changed.
  const MapCell& first = chosen[0];
  EXPECT_EQ(map_text(first.row, first.col), QString::number(value_at("veBins1", first.row, first.col)));
  EXPECT_EQ(map_item(first.row, first.col)->font().bold(), marked("veBins1", first.row, first.col));
  // The value table was rebuilt by the history's refresh, which dropped the selection.
  EXPECT_TRUE(window->selected_map_cells.empty());

  shortcut(QKeySequence("Ctrl+Z"));
  expect_adapted(false);
  EXPECT_FALSE(map_item(first.row, first.col)->font().bold());
  shortcut(QKeySequence("Ctrl+Y"));
  expect_adapted(true);
  EXPECT_EQ(window->undo_stack.index, 1u);
}

TEST_F(MapWindowTest, TypedEditThroughTheTablesEditor) {
  window->show();
  QTableWidget* table = window->map_table;
  QTableWidgetItem* item = map_item(4, 5);
  const double old = value_at("veBins1", 4, 5);
  table->setCurrentItem(item);
  table->editItem(item);
  auto* editor = table->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->setText("*2");  // not a value: the cell shows the old one again
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(editor, &enter);
  QCoreApplication::processEvents();
  EXPECT_EQ(value_at("veBins1", 4, 5), old);
  EXPECT_EQ(map_text(4, 5), QString::number(old));
  EXPECT_TRUE(window->undo_stack.stack.empty());
  // The rebuild closed the editor: none is left over the table.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(table->viewport()->findChildren<QLineEdit*>().isEmpty());

  item = map_item(4, 5);
  table->setCurrentItem(item);
  table->editItem(item);
  editor = table->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->setText(QString::number(old) + "+7.5");
  QKeyEvent enter_again(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(editor, &enter_again);
  QCoreApplication::processEvents();
  EXPECT_EQ(value_at("veBins1", 4, 5), std::nearbyint(old + 7.5));
  EXPECT_EQ(map_text(4, 5), QString::number(std::nearbyint(old + 7.5)));
  EXPECT_TRUE(map_item(4, 5)->font().bold());
  ASSERT_EQ(window->undo_stack.stack.size(), 1u);
  EXPECT_EQ(window->undo_stack.stack[0]->info, "edit Map value");
}

TEST_F(MapWindowTest, EveryHistoryChangeRecomputesTheBuiltInChannelsAndTheValueTable) {
  // The AFR target channel follows an edit of the AFR target map.
  const auto target_channel = [&] { return window->log_data->channels.shared(AFR_TARGET_CHANNEL_NAME); };
  const Samples before = *target_channel();
  const std::vector<double> rpm = *actions().active_channel_values("RPM");
  const std::vector<double> load = *actions().active_channel_values("Load");
  const MapCell cell{
      static_cast<int>(MapActions::_nearest_bin_index(window->afr_target_map->row_bins, load[0])),
      static_cast<int>(MapActions::_nearest_bin_index(window->afr_target_map->col_bins, rpm[0]))};
  window->calculation_table->item(0, 0)->setText("typed");
  auto cmd = std::make_shared<MapValueChangeCommand>(
      *window, std::vector<MapCellChange>{MapCellChange(AFR_TARGET_MAP_NAME, cell.row, cell.col,
                                                        window->afr_target_map->values[cell.row][cell.col],
                                                        11.11, false, true)});
  ASSERT_TRUE(window->undo_stack.push(cmd));
  EXPECT_EQ((*target_channel())[0], 11.11);
  EXPECT_NE(window->calculation_table->item(0, 0)->text(), "typed");  // rebuilt
  window->undo_stack.undo();
  EXPECT_EQ((*target_channel())[0], before[0]);

  // Without an AFR target map only the map views follow.
  window->afr_target_map = nullptr;
  window->calculation_table->item(0, 0)->setText("typed");
  ASSERT_TRUE(window->undo_stack.push(std::make_shared<MapValueChangeCommand>(
      *window, std::vector<MapCellChange>{
                   MapCellChange("veBins1", 0, 0, value_at("veBins1", 0, 0), 1, false, true)})));
  EXPECT_EQ(window->calculation_table->item(0, 0)->text(), "typed");
  EXPECT_EQ(map_text(0, 0), "1");
  window->undo_stack.flush_stack();
  EXPECT_EQ(map_text(0, 0), "1");
  EXPECT_TRUE(map_item(0, 0)->font().bold());
}

TEST_F(MapWindowTest, TheCursorCellFollowsTheMapAndTheValueTableCounts) {
  actions().refresh_map_cursor();
  ASSERT_TRUE(window->cursor_map_cell);
  const MapCell cursor = *window->cursor_map_cell;
  EXPECT_TRUE(window->map_status->text().startsWith("Current Map Cell: Row "));
  EXPECT_TRUE(window->map_status->text().contains(" from Load, RPM "));
  EXPECT_EQ(window->hits_label->text(), QString::number(window->calculation_hits[cursor.row][cursor.col]));
  EXPECT_EQ(map_item(cursor.row, cursor.col)->background().color(), QColor("#ffe680"));
  EXPECT_EQ(value_item(cursor.row, cursor.col)->background().color(), QColor("#ffe680"));
  std::int64_t total = 0;
  for (const auto& row : window->calculation_hits)
    for (std::int64_t count : row) total += count;
  EXPECT_GT(total, 1000);
  EXPECT_LE(total, 4000);
}

}  // namespace
}  // namespace tracemill::testing
