// The map table: shape, header labels, cell texts, modified look, compact
// geometry and the choice of the current map.
#include "app/action_modules/map_commands.h"
#include "tests/action_modules/maps_fixture.h"

#include <QFontMetrics>
#include <QHeaderView>

#include <gtest/gtest.h>

#include <memory>

namespace tracemill::testing {
namespace {

using MapTableTest = MapsTest;

// A section without a header item comes back as "<default>", so a label that was never set can't
// pass for one that was set to a number.
QStringList column_labels(QTableWidget* table) {
  QStringList labels;
  for (int c = 0; c < table->columnCount(); ++c) {
    QTableWidgetItem* item = table->horizontalHeaderItem(c);
    labels << (item ? item->text() : QStringLiteral("<default>"));
  }
  return labels;
}

// Labels run from the top of the screen down, so front() belongs to the highest data row and
// back() to data row 0.
QStringList row_labels(QTableWidget* table) {
  QStringList labels;
  for (int r = 0; r < table->rowCount(); ++r) {
    QTableWidgetItem* item = table->verticalHeaderItem(r);
    labels << (item ? item->text() : QStringLiteral("<default>"));
  }
  return labels;
}

// Display and data rows mirror each other: display row = row count - 1 - data row, the same
// formula both ways. With 16 rows, display row 3 is 16 - 1 - 3 = data row 12, and 12 maps back to
// 3. The labels are reversed along with the values, so "160" stands on top and "10" at the bottom.
TEST_F(MapTableTest, LastDataRowOnTopWithReversedRowLabels) {
  put_map_set({grid_map("veBins1", 16, 3)});
  actions().select_map("veBins1");
  QTableWidget* table = window->map_table;
  ASSERT_EQ(table->rowCount(), 16);
  ASSERT_EQ(table->columnCount(), 3);
  EXPECT_EQ(table->item(15, 0)->text(), "100");  // data row 0 at the bottom
  EXPECT_EQ(table->item(0, 2)->text(), "252");   // data row 15 on top
  EXPECT_EQ(MapActions::_data_row_for_display_row(table, 3), 12);
  EXPECT_EQ(MapActions::_display_row_for_data_row(table, 12), 3);
  EXPECT_EQ(row_labels(table).front(), "160");
  EXPECT_EQ(row_labels(table).back(), "10");
  EXPECT_EQ(column_labels(table), (QStringList{"1000", "1500", "2000"}));
}

// The rows are turned round by position, not sorted by bin. Bins 90, 50, 10 therefore read 10, 50,
// 90 from the top, and each keeps its own values: {5, 6} stays beside 10.
TEST_F(MapTableTest, DescendingRowBinsStayBesideTheirRows) {
  put_map_set({make_map("veBins1", {{1, 2}, {3, 4}, {5, 6}}, {90, 50, 10}, {1000, 2000})});
  actions().select_map("veBins1");
  EXPECT_EQ(row_labels(window->map_table), (QStringList{"10", "50", "90"}));
  EXPECT_EQ(window->map_table->item(0, 0)->text(), "5");  // row bin 10 is data row 2
}

// Numbers get six significant digits: 123456 still fits, while 1234567 becomes 1.23457e+06. Small
// values switch to an exponent below 0.0001. Negative zero keeps its sign, and NaN and both
// infinities show as blank cells.
TEST_F(MapTableTest, CellTextsInTheGeneralNumberFormat) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{1500, "1500"},
                        {2.0, "2"},
                        {12.345678, "12.3457"},
                        {1234567, "1.23457e+06"},
                        {0.0001, "0.0001"},
                        {0.00001, "1e-05"},
                        {-0.0, "-0"},
                        {123456, "123456"},
                        {NaN, ""},
                        {INF, ""},
                        {-INF, ""}};
  std::vector<double> row;
  for (const Case& c : cases) row.push_back(c.value);
  // All cases form a single data row, so the index of a case is also its column.
  put_map_set({make_map("AFR Target", {row}, {1}, {})});
  actions().select_map("AFR Target");
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    QTableWidgetItem* item = map_item(0, static_cast<int>(c));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), cases[c].text) << cases[c].value;
    // The user role carries the same text as the display, so a change of number format has to
    // reach both.
    EXPECT_EQ(item->data(Qt::UserRole).toString(), cases[c].text);
    // This holds for the blank non-finite cells too, so a number can still be typed into them.
    EXPECT_TRUE(item->flags() & Qt::ItemIsEditable);
  }
}

// Unlike cells, headers do print non-finite bins, as "nan" and "inf". Surplus column bins are
// dropped from the end. Surplus row bins are dropped from the front, because the order is reversed
// first: {2.5, 99} becomes 99, 2.5 and the only row takes 99. An axis without bins is numbered
// from 0, and for rows this counts from the top, so "0" stands beside data row 2 of three.
TEST_F(MapTableTest, HeaderLabelsOfAxesAndTheirFallbacks) {
  // Non-finite bins, more labels than columns, and no row bins at all.
  put_map_set({make_map("veBins1", {{1, 2}, {3, 4}, {5, 6}}, {}, {NaN, INF, -INF, 7})});
  actions().select_map("veBins1");
  EXPECT_EQ(column_labels(window->map_table), (QStringList{"nan", "inf"}));
  EXPECT_EQ(row_labels(window->map_table), (QStringList{"0", "1", "2"}));

  put_map_set({make_map("veBins1", {{1, 2, 3}}, {2.5, 99}, {})});
  actions().select_map("veBins1");
  EXPECT_EQ(column_labels(window->map_table), (QStringList{"0", "1", "2"}));
  // Two labels for one row: the last bin goes on the top (only) row.
  EXPECT_EQ(row_labels(window->map_table), (QStringList{"99"}));
}

// A short row gets no items past its end: data row 1 holds one value in a table three columns
// wide, so columns 1 and 2 are null there. Code that walks the table must check each item before
// using it.
TEST_F(MapTableTest, RowsOfUnequalLengthAndMapsWithoutRows) {
  put_map_set({make_map("veBins1", {{1, 2, 3}, {4}}, {1, 2}, {1, 2, 3}), make_map("empty", {}, {}, {})});
  actions().select_map("veBins1");
  QTableWidget* table = window->map_table;
  EXPECT_EQ(table->columnCount(), 3);
  EXPECT_EQ(map_text(1, 0), "4");
  EXPECT_EQ(map_item(1, 1), nullptr);
  EXPECT_EQ(map_item(1, 2), nullptr);

  // The table still holds the previous map here, so both counts have to drop to 0.
  actions().select_map("empty");
  EXPECT_EQ(table->rowCount(), 0);
  EXPECT_EQ(table->columnCount(), 0);
}

TEST_F(MapTableTest, ModifiedCellsBoldDarkBlueUntilUndoRemovesTheMark) {
  put_map_set({grid_map("veBins1", 2, 2)});
  actions().select_map("veBins1");
  EXPECT_TRUE(window->modified_map_cells.contains("veBins1"));  // made empty by the fill
  EXPECT_EQ(map_item(0, 0)->foreground().color(), QColor("black"));
  EXPECT_FALSE(map_item(0, 0)->font().bold());

  // The change replaces 100 by 90 in data row 0, column 0. Pushing the command also applies it and
  // redraws the table; nothing else is called before the cell is read.
  auto cmd = std::make_shared<MapValueChangeCommand>(
      *window, std::vector<MapCellChange>{MapCellChange("veBins1", 0, 0, 100, 90, false, true)});
  ASSERT_TRUE(window->undo_stack.push(cmd));
  EXPECT_EQ(map_text(0, 0), "90");
  EXPECT_TRUE(map_item(0, 0)->font().bold());
  EXPECT_EQ(map_item(0, 0)->foreground().color(), QColor("#00008b"));
  EXPECT_FALSE(map_item(0, 1)->font().bold());

  window->undo_stack.undo();
  EXPECT_EQ(map_text(0, 0), "100");
  EXPECT_FALSE(map_item(0, 0)->font().bold());
  EXPECT_EQ(map_item(0, 0)->foreground().color(), QColor("black"));
}

TEST_F(MapTableTest, CompactRowsAndColumns) {
  put_map_set({make_map("veBins1", {{1, 2, 1234567}, {3, 4, 5}}, {1, 2}, {1, 20000, 3})});
  for (int pixels : {9, 14}) {
    QFont font = window->map_table->font();
    font.setPixelSize(pixels);
    window->map_table->setFont(font);
    // Row heights and column widths are worked out from the font while the table is filled, so the
    // map is selected again after each font change.
    actions().select_map("veBins1");
    QTableWidget* table = window->map_table;
    const QFontMetrics metrics = table->fontMetrics();
    // Six pixels of padding with a floor of 20: a font height of 12 gives 20, one of 17 gives 23.
    const int height = std::max(metrics.height() + 6, 20);
    EXPECT_EQ(table->verticalHeader()->defaultSectionSize(), height);
    for (int r = 0; r < table->rowCount(); ++r) EXPECT_EQ(table->rowHeight(r), height);
    // Column 1: header "20000" is its widest text; column 2: the cell "1.23457e+06".
    const int widest[] = {metrics.horizontalAdvance("1"), metrics.horizontalAdvance("20000"),
                          metrics.horizontalAdvance("1.23457e+06")};
    // The widths are copied first because resizeColumnsToContents() overwrites them with Qt's own.
    std::vector<int> widths;
    for (int c = 0; c < 3; ++c) widths.push_back(table->columnWidth(c));
    table->resizeColumnsToContents();
    for (int c = 0; c < 3; ++c) {
      // A text 10 pixels wide gives 22, raised to 34; one of 60 gives 72. The column then takes
      // Qt's content width if that is smaller still.
      const int compact = std::max(widest[c] + 12, 34);
      EXPECT_EQ(widths[static_cast<std::size_t>(c)], std::min(table->columnWidth(c), compact)) << c;
    }
  }
}

TEST_F(MapTableTest, RefreshKeepsTheSelectionAsItIsPainted) {
  put_map_set({grid_map("veBins1", 3, 3), grid_map("veBins2", 3, 3, 200)});
  actions().select_map("veBins1");
  map_item(1, 1)->setSelected(true);
  map_item(2, 0)->setSelected(true);
  // NoUpdate moves the current cell alone; the default would replace the two selected cells.
  window->map_table->setCurrentItem(map_item(0, 2), QItemSelectionModel::NoUpdate);
  QTableWidgetItem* shown = map_item(1, 1);
  ASSERT_EQ(window->selected_map_cells, (std::set<MapCell>{{1, 1}, {2, 0}}));
  // Written straight into the map, past the undo history, so only the refresh below can bring the
  // 7 into the table.
  window->map_file_data->maps.find("veBins1")->values[1][1] = 7;
  actions().refresh_map_table();
  EXPECT_EQ(actions()._selected_table_cells(window->map_table), (std::set<MapCell>{{1, 1}, {2, 0}}));
  EXPECT_EQ(window->selected_map_cells, (std::set<MapCell>{{1, 1}, {2, 0}}));
  EXPECT_EQ(map_item(1, 1)->background().color(), QColor("#9ecbff"));
  // The items are updated where they stand, so the current cell stays.
  EXPECT_EQ(map_item(1, 1), shown);
  EXPECT_EQ(map_text(1, 1), "7");
  EXPECT_EQ(window->map_table->currentItem(), map_item(0, 2));
  // Another map of the same shape shows its own values, with nothing left of the first one's marks.
  window->modified_map_cells["veBins1"].insert({0, 0});
  actions().refresh_map_table();
  ASSERT_TRUE(map_item(0, 0)->font().bold());
  // The shape is unchanged, so items that are reused must have their bold font, colour and
  // selection reset.
  actions().select_map("veBins2");
  EXPECT_EQ(map_text(0, 0), "200");
  EXPECT_FALSE(map_item(0, 0)->font().bold());
  EXPECT_EQ(map_item(0, 0)->foreground().color(), QColor("black"));
  EXPECT_TRUE(window->map_table->selectedItems().isEmpty());
}

TEST_F(MapTableTest, SelectMapDropsTheSelectionAndKeepsSourceAndCursorCell) {
  put_map_set({grid_map("veBins1", 3, 3), grid_map("advTable1", 2, 2)});
  actions().select_map("veBins1");
  window->selected_map_cell = MapCell{1, 1};
  window->selected_map_cells = {{1, 1}, {0, 0}};
  window->selected_map_cells_source = "value_table";
  // This cell lies outside the 2 by 2 map chosen next and is kept all the same, so the cursor cell
  // may be out of range for the current map.
  window->cursor_map_cell = MapCell{2, 2};
  actions().select_map("advTable1");
  // The current map is a pointer into the loaded set, not a copy.
  EXPECT_EQ(window->current_map, window->map_file_data->maps.find("advTable1"));
  EXPECT_FALSE(window->selected_map_cell);
  EXPECT_TRUE(window->selected_map_cells.empty());
  EXPECT_EQ(window->selected_map_cells_source, "value_table");
  EXPECT_EQ(window->cursor_map_cell, (MapCell{2, 2}));
  EXPECT_EQ(window->map_table->rowCount(), 2);
}

TEST_F(MapTableTest, SelectMapIgnoresEmptyAndUnknownNamesAndAMissingMapSet) {
  put_map_set({grid_map("veBins1", 3, 3)});
  actions().select_map("veBins1");
  // A selection that goes through clears these cells, so the one cell left shows that the call was
  // ignored.
  window->selected_map_cells = {{1, 1}};
  MapData* shown = window->current_map;
  // The last name differs from a real one only in case: the lookup is case-sensitive.
  for (const char* name : {"", "veBins9", "vebins1"}) {
    actions().select_map(name);
    EXPECT_EQ(window->current_map, shown) << name;
    EXPECT_EQ(window->selected_map_cells.size(), 1u) << name;
    EXPECT_EQ(window->map_table->rowCount(), 3) << name;
  }
  window->map_file_data.reset();
  actions().select_map("veBins1");
  EXPECT_EQ(window->selected_map_cells.size(), 1u);
}

TEST_F(MapTableTest, TheMapComboChoosesTheMap) {
  put_map_set({grid_map("veBins1", 3, 3), grid_map("advTable1", 2, 5)});
  {
    // Adding the first item to an empty combo box makes it current and emits its signals. Blocking
    // them leaves the choice below as the one change that can select a map.
    const QSignalBlocker blocker(window->map_combo);
    window->map_combo->addItems({"veBins1", "advTable1"});
  }
  window->map_combo->setCurrentText("advTable1");
  EXPECT_EQ(window->current_map->name, "advTable1");
  EXPECT_EQ(window->map_table->columnCount(), 5);
}

TEST_F(MapTableTest, WithoutACurrentMapTheTableIsEmpty) {
  put_map_set({grid_map("veBins1", 3, 3)});
  actions().select_map("veBins1");
  window->current_map = nullptr;
  actions().refresh_map_table();
  EXPECT_EQ(window->map_table->rowCount(), 0);
  EXPECT_EQ(window->map_table->columnCount(), 0);
  // Signals must be on again after this path too, or the table would report no later edit or
  // selection.
  EXPECT_FALSE(window->map_table->signalsBlocked());
}

}  // namespace
}  // namespace tracemill::testing
