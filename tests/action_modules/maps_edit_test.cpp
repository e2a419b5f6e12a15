// Typed map-cell edits, the map table's menu with the original value and the
// reset, and "Modify…" expressions: each edit one undoable command.
#include "app/action_modules/map_commands.h"
#include "tests/action_modules/maps_fixture.h"

#include <QContextMenuEvent>
#include <QCoreApplication>

#include <gtest/gtest.h>

namespace tracemill::testing {
namespace {

// Edits go in the way a user makes them, through the table's items and context events. The tests
// then compare four things that have to agree: the stored value, the cell's text, the modified
// mark and the undo stack.
class MapEditTest : public MapsTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first: it makes the window that receives the maps.
    MapsTest::SetUp();
    // veBins1: data row r, column c holds 100 + 10 r + c; the AFR target has an empty cell at (1, 1).
    put_map_set({grid_map("veBins1", 3, 3), make_map("AFR Target", {{13.2, 14.7, 13.0}, {12.5, NaN, 14.0}},
                                                     {10, 20}, {1000, 2000, 3000})});
    // Selecting the map fills the map table; type() dereferences the cell's item, so the map must
    // be on show.
    actions().select_map("veBins1");
  }
  void type(int row, int col, const QString& text) { map_item(row, col)->setText(text); }
  // Tests compare this count before and after an edit to see whether a command was pushed.
  std::size_t commands() const { return window->undo_stack.stack.size(); }
  // Reads the back of the stack, so call it only once a command has been pushed.
  const std::string& last_info() const { return window->undo_stack.stack.back()->info; }
  // The cast to a reference throws std::bad_cast if the newest command is of another type, which
  // fails the test. The stack still owns the command.
  MapValueChangeCommand& last_command() {
    return dynamic_cast<MapValueChangeCommand&>(*window->undo_stack.stack.back());
  }
  // Right-clicks the map table at the centre of a cell (data coordinates), or at `point`.
  void right_click(QTableWidget* table, QPoint point) {
    // The event carries viewport coordinates, the same ones itemAt() and visualItemRect() use, and
    // so goes to the viewport. sendEvent() delivers it synchronously: the menu and any prompt have
    // been answered when this returns.
    QContextMenuEvent event(QContextMenuEvent::Mouse, point, table->viewport()->mapToGlobal(point));
    QCoreApplication::sendEvent(table->viewport(), &event);
  }
  QPoint centre(QTableWidget* table, int data_row, int col) {
    return table->visualItemRect(cell_item(table, data_row, col)).center();
  }
};

TEST_F(MapEditTest, TypedValuesAreEvaluatedAndRoundedToIntegers) {
  struct Case {
    const char* text;
    double stored;
  };
  // Halves go to the even integer: 2.5 becomes 2 and 3.5 becomes 4. Each stored value differs from
  // the one before it, because an edit that leaves the value as it was pushes no command.
  const Case cases[] = {{"2.5", 2},     {"3.5", 4},  {"100*1.05", 105}, {"(120+130)/2", 125},
                        {" -2.5 ", -2}, {"2.51", 3}, {"-0.4", 0}};
  for (const Case& c : cases) {
    const std::size_t before = commands();
    type(0, 0, c.text);
    EXPECT_EQ(value_at("veBins1", 0, 0), c.stored) << c.text;
    // An ASSERT, because last_info() reads the newest command.
    ASSERT_EQ(commands(), before + 1) << c.text;
    EXPECT_EQ(last_info(), "edit Map value");
    EXPECT_TRUE(marked("veBins1", 0, 0));
    // The cell shows the stored result, not the typed text: "100*1.05" turns into "105".
    EXPECT_EQ(map_text(0, 0), QString::number(c.stored)) << c.text;
  }
  // Each one undoable: back through all of them to the value as loaded.
  for (std::size_t i = 0; i < std::size(cases); ++i) window->undo_stack.undo();
  EXPECT_EQ(value_at("veBins1", 0, 0), 100);
  EXPECT_FALSE(marked("veBins1", 0, 0));
  EXPECT_EQ(map_text(0, 0), "100");
  // With every edit undone, a redo replays the oldest one, "2.5" stored as 2.
  window->undo_stack.redo();
  EXPECT_EQ(value_at("veBins1", 0, 0), 2);
  EXPECT_TRUE(marked("veBins1", 0, 0));
  EXPECT_EQ(map_text(0, 0), "2");
}

TEST_F(MapEditTest, RejectedTextsRestoreTheCellSilently) {
  // Covers words, blanks, non-finite and overflowing numbers, division by zero, a channel name and
  // broken syntax. Blank text is refused here, while the AFR target takes it as an empty cell. The
  // cell starts at 100 + 10 + 2 = 112 and has to show that again.
  for (const char* text :
       {"abc", "", "   ", "nan", "inf", "1e400", "1/0", "5%0", "10**400", "sqrt(-1)", "RPM*2", "1+", "2 3"}) {
    type(1, 2, text);
    EXPECT_EQ(value_at("veBins1", 1, 2), 112) << text;
    EXPECT_EQ(map_text(1, 2), "112") << text;
    EXPECT_EQ(commands(), 0u) << text;
    EXPECT_FALSE(marked("veBins1", 1, 2)) << text;
  }
  // A typed error raises no dialog; only the "Modify…" prompt reports its failures.
  EXPECT_TRUE(answers.warnings.empty());
}

TEST_F(MapEditTest, UnchangedTextsColoursAndRoundedBackValuesPushNothing) {
  // Same text, and the highlight pass's background changes.
  type(1, 1, "111");
  // Qt reports a changed background through the same itemChanged signal as a changed text, so
  // painting must not count as an edit.
  actions().apply_table_highlights();
  // 111.4 rounds back to 111: nothing pushed, the cell shows the stored value.
  type(1, 1, "111.4");
  EXPECT_EQ(commands(), 0u);
  EXPECT_EQ(value_at("veBins1", 1, 1), 111);
  // Although no command runs, the typed "111.4" has to be replaced by the stored value's text.
  EXPECT_EQ(map_text(1, 1), "111");
}

TEST_F(MapEditTest, AfrTargetCellsKeepTwoDecimalsAndCanBeEmptied) {
  actions().select_map("AFR Target");
  type(0, 0, "14.567");
  EXPECT_EQ(value_at("AFR Target", 0, 0), 14.57);
  EXPECT_TRUE(window->afr_target_modified);
  EXPECT_EQ(map_text(0, 0), "14.57");

  // Cleared by hand so that the check below proves that emptying a cell sets the flag too.
  window->afr_target_modified = false;
  // An empty cell is stored as NaN and shown as empty text.
  type(0, 1, "");
  EXPECT_TRUE(std::isnan(value_at("AFR Target", 0, 1)));
  EXPECT_EQ(map_text(0, 1), "");
  EXPECT_TRUE(window->afr_target_modified);
  EXPECT_EQ(last_info(), "edit Map value");
  EXPECT_TRUE(marked("AFR Target", 0, 1));

  // An empty cell cleared again: nothing to do.
  const std::size_t before = commands();
  // The cell already holds NaN, which compares unequal to itself. The test for a change must treat
  // two NaN values as equal, or this blank text would push a command.
  map_item(1, 1)->setText(" ");
  EXPECT_EQ(commands(), before);

  window->undo_stack.undo();
  EXPECT_EQ(value_at("AFR Target", 0, 1), 14.7);
  EXPECT_FALSE(marked("AFR Target", 0, 1));
}

TEST_F(MapEditTest, TheModifiedMarkFollowsTheOriginalValue) {
  type(2, 2, "130");
  EXPECT_TRUE(marked("veBins1", 2, 2));
  // The mark compares the new value with the loaded one, not with the previous 130, so returning
  // to 122 clears it.
  type(2, 2, "122");  // the original value again
  EXPECT_FALSE(marked("veBins1", 2, 2));
  // The command keeps the mark from both sides of the edit: set before it, clear after it.
  EXPECT_FALSE(last_command().changes.front().after_modified);
  EXPECT_TRUE(last_command().changes.front().before_modified);

  // Without stored originals the old value stands in: every accepted edit is marked.
  window->original_map_values.erase("veBins1");
  // Each edit is now compared with the value it replaces: 122 to 125 differs, and so does 125 to
  // 122. The cell ends up marked although it holds its loaded number.
  type(2, 2, "125");
  type(2, 2, "122");
  EXPECT_TRUE(marked("veBins1", 2, 2));

  // An emptied AFR target cell whose original is empty too still differs (NaN differs from itself).
  actions().select_map("AFR Target");
  type(1, 1, "14");
  type(1, 1, "");
  EXPECT_TRUE(std::isnan(value_at("AFR Target", 1, 1)));
  EXPECT_TRUE(marked("AFR Target", 1, 1));
}

TEST_F(MapEditTest, EditValueNormalisation) {
  const MapData& fuel = *window->map_file_data->maps.find("veBins1");
  const MapData& afr = *window->map_file_data->maps.find("AFR Target");
  const std::pair<double, double> integers[] = {{2.5, 2},    {3.5, 4},    {-2.5, -2}, {2.51, 3},
                                                {-0.4, 0.0}, {-0.0, 0.0}, {7, 7}};
  for (const auto& [value, expected] : integers) {
    // Calls the rounding step directly, with no table or command involved.
    const double rounded = actions()._map_edit_value(value, fuel);
    EXPECT_EQ(rounded, expected) << value;
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(rounded) && rounded == 0.0) << value;  // an integer zero has no sign
  }
  EXPECT_FALSE(window->afr_target_modified);
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even hundredth: 0.12
  // and 0.38. The double nearest 2.675 lies slightly below it and therefore gives 2.67.
  const std::pair<double, double> hundredths[] = {{2.675, 2.67}, {14.567, 14.57},      {0.125, 0.12},
                                                  {0.375, 0.38}, {13.2 * 1.05, 13.86}, {-0.001, -0.0}};
  for (const auto& [value, expected] : hundredths)
    EXPECT_EQ(actions()._map_edit_value(value, afr), expected) << value;
  // Normalising a value for the AFR target sets this flag by itself; no command was pushed here.
  // The integer map above left it clear.
  EXPECT_TRUE(window->afr_target_modified);
  // Hundredths keep the sign of a negative zero, where integer maps drop it.
  EXPECT_TRUE(std::signbit(actions()._map_edit_value(-0.001, afr)));
}

TEST_F(MapEditTest, ContextMenuEntriesAndTheCellsTheyActOn) {
  QTableWidget* table = window->map_table;
  // Three selected cells, so that the menu's count tells the whole selection from a single cell.
  map_item(0, 0)->setSelected(true);
  map_item(0, 1)->setSelected(true);
  map_item(2, 2)->setSelected(true);

  right_click(table, centre(table, 0, 1));  // a selected cell: the whole selection
  ASSERT_EQ(answers.menus.size(), 1u);
  // Use this reference only until the next right click: that pushes another menu onto the vector,
  // which may move its elements.
  const std::vector<MenuEntry>& menu = answers.menus[0];
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].text, "Modify…");
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[2].text, "Original value: 3 cells");
  EXPECT_FALSE(menu[2].enabled);
  EXPECT_EQ(menu[3].text, "Reset value");
  // None of the three cells is marked, so there is nothing to reset.
  EXPECT_FALSE(menu[3].enabled);

  right_click(table, centre(table, 1, 0));  // an unselected cell: that cell alone
  EXPECT_EQ(answers.menus.back()[2].text, "Original value: 110");
  // Right-clicking an unselected cell leaves the selection alone.
  EXPECT_EQ(table->selectedItems().size(), 3);

  // Beside the items: the selection; with nothing selected, no menu.
  const QPoint beside(5000, 5000);
  // Makes sure the point really misses every item; otherwise the checks below would test a cell's
  // menu.
  ASSERT_EQ(table->itemAt(beside), nullptr);
  right_click(table, beside);
  EXPECT_EQ(answers.menus.back()[2].text, "Original value: 3 cells");
  table->clearSelection();
  const std::size_t shown = answers.menus.size();
  right_click(table, beside);
  EXPECT_EQ(answers.menus.size(), shown);

  // The modify entry opens the prompt for the cells the menu settled.
  answers.menu_choice = "Modify…";
  // Both answers must be set before the click, because the menu and the prompt run inside it.
  answers.text_answer = "+5";
  right_click(table, centre(table, 1, 0));
  ASSERT_EQ(answers.asked.back(), "Modify Map Cells");
  EXPECT_EQ(answers.labels.back(), "Expression (for example *1.02 or +.1):");
  EXPECT_EQ(answers.initial_texts.back(), "");
  // Only the clicked cell changes, 110 + 5 = 115; the selected (0, 0) stays at 100.
  EXPECT_EQ(value_at("veBins1", 1, 0), 115);
  EXPECT_EQ(value_at("veBins1", 0, 0), 100);

  // Reset is enabled once one of the cells is marked, and resets them.
  answers.menu_choice = "Reset value";
  right_click(table, centre(table, 1, 0));
  EXPECT_TRUE(answers.menus.back()[3].enabled);
  EXPECT_EQ(value_at("veBins1", 1, 0), 110);
  EXPECT_FALSE(marked("veBins1", 1, 0));
  EXPECT_EQ(last_info(), "reset Map values");
}

TEST_F(MapEditTest, OriginalValueLine) {
  // Uneven rows on purpose: (1, 1) lies past the end of its row and (2, 0) past the last row. Both
  // give a dash, as does a map with no stored originals.
  window->original_map_values["veBins1"] = {{120, 121}, {130}};
  window->original_map_values["AFR Target"] = {{13.2, 14.7, 13.0}, {12.5, NaN, 14.0}};
  struct Case {
    const char* map;
    std::set<MapCell> cells;
    const char* text;
  };
  const Case cases[] = {{"veBins1", {{0, 0}, {0, 1}, {1, 0}}, "Original value: 3 cells"},
                        {"veBins1", {}, "Original value: 0 cells"},
                        {"veBins1", {{0, 0}}, "Original value: 120"},
                        {"veBins1", {{1, 1}}, "Original value: —"},
                        {"veBins1", {{2, 0}}, "Original value: —"},
                        {"advTable9", {{0, 0}}, "Original value: —"},
                        {"AFR Target", {{1, 1}}, "Original value: nan"},
                        {"AFR Target", {{0, 0}}, "Original value: 13.2"}};
  for (const Case& c : cases) EXPECT_EQ(actions()._original_value_label(c.map, c.cells), c.text);
}

TEST_F(MapEditTest, ResetWritesOriginalsBackAndClearsMarks) {
  type(0, 0, "150");
  type(0, 1, "151");
  window->modified_map_cells["veBins1"].insert({2, 2});  // marked although it holds its original
  const std::size_t before = commands();
  // A cell is reset if its value differs from the original or if it is marked; (2, 2) qualifies by
  // its mark alone.
  actions().reset_map_values({{0, 0}, {0, 1}, {2, 2}, {1, 1}, {5, 5}});
  ASSERT_EQ(commands(), before + 1);
  EXPECT_EQ(last_info(), "reset Map values");
  EXPECT_EQ(last_command().changes.size(), 3u);  // (1, 1) unchanged and unmarked, (5, 5) outside
  EXPECT_EQ(value_at("veBins1", 0, 0), 100);
  EXPECT_EQ(value_at("veBins1", 0, 1), 101);
  EXPECT_TRUE(window->modified_map_cells["veBins1"].empty());
  EXPECT_EQ(map_text(0, 0), "100");

  // Cells that hold their originals unmarked: nothing pushed.
  actions().reset_map_values({{0, 0}, {1, 1}});
  EXPECT_EQ(commands(), before + 1);

  // After an undo a mark follows the value: (2, 2) holds its original.
  window->undo_stack.undo();
  // The undo brings back 150 and its mark, but not the mark inserted by hand at (2, 2), whose
  // value equals its original.
  EXPECT_EQ(value_at("veBins1", 0, 0), 150);
  EXPECT_TRUE(marked("veBins1", 0, 0));
  EXPECT_FALSE(marked("veBins1", 2, 2));
  window->undo_stack.redo();
  EXPECT_EQ(value_at("veBins1", 0, 1), 101);
  EXPECT_TRUE(window->modified_map_cells["veBins1"].empty());
}

TEST_F(MapEditTest, ModifyExpressionsAbsoluteAndRelative) {
  window->map_file_data->maps.find("veBins1")->values[0] = {100, 50, 3};
  window->map_file_data->maps.find("veBins1")->values[1] = {10, 20, 30};
  // The originals are replaced along with the values, so that marks are judged against these
  // numbers and not against the loaded grid.
  window->original_map_values["veBins1"] = window->map_file_data->maps.find("veBins1")->values;

  // An expression that starts with an operator is applied to each cell's own value: 100 * 1.02 =
  // 102 and 50 * 1.02 = 51. Both changes share one command, so one undo takes back the pair.
  actions().apply_map_value_expression({{0, 0}, {0, 1}}, "*1.02");
  EXPECT_EQ(value_at("veBins1", 0, 0), 102);
  EXPECT_EQ(value_at("veBins1", 0, 1), 51);
  EXPECT_EQ(last_info(), "modify Map values");
  EXPECT_EQ(commands(), 1u);
  window->undo_stack.undo();
  EXPECT_EQ(value_at("veBins1", 0, 0), 100);
  EXPECT_EQ(value_at("veBins1", 0, 1), 50);
  EXPECT_FALSE(marked("veBins1", 0, 0));
  window->undo_stack.redo();
  EXPECT_EQ(value_at("veBins1", 0, 1), 51);
  EXPECT_TRUE(marked("veBins1", 0, 1));
  window->undo_stack.undo();

  actions().apply_map_value_expression({{0, 2}}, "*1.5");
  EXPECT_EQ(value_at("veBins1", 0, 2), 4);  // 4.5 to the even integer

  const std::size_t before = commands();
  actions().apply_map_value_expression({{1, 0}}, "+.1");  // 10.1 rounds back to 10
  EXPECT_EQ(commands(), before);

  // Blanks around the text are ignored, and a leading minus subtracts: 10 - 5 = 5 and 20 - 5 = 15.
  actions().apply_map_value_expression({{1, 0}, {1, 1}}, "   -5 ");
  EXPECT_EQ(value_at("veBins1", 1, 0), 5);
  EXPECT_EQ(value_at("veBins1", 1, 1), 15);
  // Setting a negative number takes brackets or a leading 0, since a bare "-5" is relative.
  for (const char* absolute : {"(-5)", "0-5"}) {
    actions().apply_map_value_expression({{1, 0}, {1, 1}, {1, 2}}, absolute);
    EXPECT_EQ(value_at("veBins1", 1, 2), -5) << absolute;
    EXPECT_EQ(value_at("veBins1", 1, 0), -5) << absolute;
  }
  // The cell's -5 is squared as a whole, giving 25; a power that bound tighter than the sign would
  // give -25.
  actions().apply_map_value_expression({{1, 2}}, "**2");
  EXPECT_EQ(value_at("veBins1", 1, 2), 25);
  actions().apply_map_value_expression({{1, 2}, {7, 7}, {-1, 0}},
                                       "30");  // back to the original; outside skipped
  EXPECT_EQ(value_at("veBins1", 1, 2), 30);
  EXPECT_FALSE(last_command().changes.front().after_modified);
  EXPECT_FALSE(marked("veBins1", 1, 2));

  actions().select_map("AFR Target");
  actions().apply_map_value_expression({{0, 1}}, "+.1");
  // Rounding to hundredths makes the sum exactly 14.8, whatever its last binary digits.
  EXPECT_EQ(value_at("AFR Target", 0, 1), 14.8);
}

TEST_F(MapEditTest, ModifyRelativeValuesEnterWithSixDigits) {
  // The current value enters the expression with six significant digits, so 1234567 becomes
  // 1234570 even when multiplied by 1.
  EXPECT_EQ(MapActions::_evaluate_map_value_expression("*1", 1234567), 1234570);
  // With no leading operator the current value, 99, plays no part.
  EXPECT_EQ(MapActions::_evaluate_map_value_expression("15", 99), 15);
  EXPECT_THROW(MapActions::_evaluate_map_value_expression("%0", 5), ExpressionError);
}

TEST_F(MapEditTest, ModifyDialogShowsTheFailuresAndChangesNothing) {
  struct Case {
    const char* expression;
    const char* message;
  };
  // Relative cases use the cell's value: "**1e5" raises 100 to a power far beyond the range of a
  // double. A blank answer counts as an empty expression, not as a cancelled prompt.
  const Case cases[] = {{"/0", "Expression could not be evaluated"},
                        {"%0", "Expression could not be evaluated"},
                        {"**1e5", "Expression could not be evaluated"},
                        {"*abc", "Unknown Channel: abc"},
                        {"", "Expression is empty"},
                        {"  ", "Expression is empty"},
                        {"*", "Invalid expression syntax"}};
  for (const Case& c : cases) {
    answers.text_answer = c.expression;
    actions().modify_map_values_dialog({{0, 0}, {1, 1}});
    ASSERT_FALSE(answers.warnings.empty()) << c.expression;
    EXPECT_EQ(answers.warnings.back().title, "Invalid expression");
    EXPECT_EQ(answers.warnings.back().text, c.message) << c.expression;
  }
  EXPECT_EQ(commands(), 0u);
  EXPECT_EQ(value_at("veBins1", 0, 0), 100);
  EXPECT_EQ(value_at("veBins1", 1, 1), 111);

  // Cancelled, or nothing to act on: no change, no prompt for empty cells.
  answers.text_answer.reset();
  actions().modify_map_values_dialog({{0, 0}});
  const std::size_t prompts = answers.asked.size();
  actions().modify_map_values_dialog({});
  EXPECT_EQ(answers.asked.size(), prompts);
  EXPECT_EQ(commands(), 0u);
}

TEST_F(MapEditTest, ModifyOverAnEmptyAfrTargetCell) {
  actions().select_map("AFR Target");
  answers.text_answer = "*1.1";
  actions().modify_map_values_dialog({{0, 0}, {1, 1}});
  ASSERT_EQ(answers.warnings.size(), 1u);
  // The empty cell's NaN enters the expression as the text "nan", which is read as a channel name.
  // That one failure drops the whole edit, so (0, 0) keeps 13.2.
  EXPECT_EQ(answers.warnings[0].text, "Unknown Channel: nan");
  EXPECT_EQ(value_at("AFR Target", 0, 0), 13.2);
  EXPECT_EQ(commands(), 0u);

  // An absolute expression does not read the old value, so it can fill an empty cell.
  answers.text_answer = "14.7";
  actions().modify_map_values_dialog({{0, 0}, {1, 1}});
  EXPECT_EQ(value_at("AFR Target", 0, 0), 14.7);
  EXPECT_EQ(value_at("AFR Target", 1, 1), 14.7);
  EXPECT_EQ(map_text(1, 1), "14.7");
}

}  // namespace
}  // namespace tracemill::testing
