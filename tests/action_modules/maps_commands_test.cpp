// The undoable map-cell edits on the window's undo history.
#include "app/action_modules/map_commands.h"
#include "tests/action_modules/maps_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace tracemill::testing {
namespace {

// Commands made of cell changes are pushed, undone and redone on the window's history, and the
// tests check the map values and the set of modified cells after each step. A change carries map
// name, row, column, the value before and after, and the mark before and after. A push sets the
// marks as given, while undo and redo derive them from the loaded values where there are any. The
// maps are looked up by name at each step, so a set replaced in between is the one written.
class MapCommandsTest : public MapsTest {
 protected:
  void SetUp() override {
    MapsTest::SetUp();
    // Cells count up from the base by 10 a row and 1 a column: veBins1 starts at 100, so (1, 1) is
    // 111, and advTable1 starts at 10, so (1, 0) is 20.
    put_map_set({grid_map("veBins1", 3, 4), grid_map("advTable1", 2, 2, 10.0)});
  }
  std::shared_ptr<MapValueChangeCommand> command(std::vector<MapCellChange> changes) {
    return std::make_shared<MapValueChangeCommand>(*window, std::move(changes));
  }
};

TEST_F(MapCommandsTest, RefusedWithoutChangesOrWithoutMapSet) {
  auto empty = command({});
  EXPECT_EQ(empty->info, "change Map values");
  EXPECT_FALSE(empty->can_execute());
  // A refused push returns false and leaves the history as it was, so no empty step can be undone
  // later.
  EXPECT_FALSE(window->undo_stack.push(empty));
  EXPECT_TRUE(window->undo_stack.stack.empty());

  auto one = command({MapCellChange("veBins1", 0, 0, 100, 101, false, true)});
  EXPECT_TRUE(one->can_execute());
  window->map_file_data.reset();
  window->current_map = nullptr;
  // The same command could run a moment ago: the test for a map set is made at the time of the
  // call, not when the command is built.
  EXPECT_FALSE(one->can_execute());
  EXPECT_FALSE(window->undo_stack.push(one));
  one->_apply(true);  // without a map set: nothing to write, no failure
  EXPECT_TRUE(window->modified_map_cells.empty());
}

TEST_F(MapCommandsTest, PushTakesTheProducersMarksAndUndoAndRedoMarkWhatDiffersFromTheLoadedMap) {
  // As loaded: (0, 0) 100, (1, 1) 105, (2, 0) 120; (2, 3) has no loaded value.
  window->original_map_values["veBins1"][1][1] = 105;
  window->original_map_values["veBins1"][2].resize(3);
  window->map_file_data->maps.find("veBins1")->values[2][0] = 120;
  window->modified_map_cells["veBins1"] = {{1, 1}, {2, 0}, {2, 3}};
  auto cmd = std::make_shared<MapValueChangeCommand>(
      *window,
      std::vector<MapCellChange>{MapCellChange("veBins1", 0, 0, 100, NaN, false, true),
                                 MapCellChange("veBins1", 1, 1, 111, 120, true, true),
                                 MapCellChange("veBins1", 2, 0, 120, 125, true, true),
                                 MapCellChange("veBins1", 2, 3, 123, 123, true, false)},
      "edit Map value");
  window->map_file_data->maps.find("veBins1")->values[0][0] = 100;
  ASSERT_TRUE(window->undo_stack.push(cmd));
  EXPECT_EQ(cmd->info, "edit Map value");
  EXPECT_TRUE(std::isnan(value_at("veBins1", 0, 0)));
  EXPECT_EQ(value_at("veBins1", 1, 1), 120);
  EXPECT_TRUE(marked("veBins1", 0, 0));
  EXPECT_TRUE(marked("veBins1", 1, 1));
  EXPECT_TRUE(marked("veBins1", 2, 0));
  // The change says "not marked" afterwards, and a push follows it even though the cell was marked
  // until now.
  EXPECT_FALSE(marked("veBins1", 2, 3));

  window->undo_stack.undo();
  EXPECT_EQ(value_at("veBins1", 0, 0), 100);
  EXPECT_EQ(value_at("veBins1", 1, 1), 111);
  EXPECT_EQ(value_at("veBins1", 2, 0), 120);
  EXPECT_FALSE(marked("veBins1", 0, 0));
  // 111 still differs from the loaded 105.
  EXPECT_TRUE(marked("veBins1", 1, 1));
  EXPECT_FALSE(marked("veBins1", 2, 0)) << "back at its loaded value, whatever the mark before";
  EXPECT_TRUE(marked("veBins1", 2, 3)) << "no loaded value: the mark as it was";

  window->undo_stack.redo();
  EXPECT_TRUE(std::isnan(value_at("veBins1", 0, 0)));
  EXPECT_EQ(value_at("veBins1", 1, 1), 120);
  EXPECT_TRUE(marked("veBins1", 0, 0));
  EXPECT_TRUE(marked("veBins1", 1, 1));
  EXPECT_TRUE(marked("veBins1", 2, 0));
  // Without a loaded value to compare with, redo falls back on the mark after the change, which is
  // false.
  EXPECT_FALSE(marked("veBins1", 2, 3));

  // The facade refreshed the map table after each step: the cell shows empty and bold.
  EXPECT_EQ(map_text(0, 0), "");
  EXPECT_TRUE(map_item(0, 0)->font().bold());

  // Once the map is saved with these values, undo marks the cells that differ from the saved ones.
  window->original_map_values["veBins1"] = window->map_file_data->maps.find("veBins1")->values;
  window->modified_map_cells["veBins1"].clear();
  window->undo_stack.undo();
  EXPECT_TRUE(marked("veBins1", 0, 0));
  EXPECT_TRUE(marked("veBins1", 1, 1));
  EXPECT_FALSE(marked("veBins1", 2, 3));  // 123 as saved
  window->undo_stack.redo();
  // Each value equals the saved one again. That includes (0, 0), where both are NaN and have to
  // count as equal.
  EXPECT_TRUE(window->modified_map_cells["veBins1"].empty());
}

// NaN compares unequal even to itself, so a plain comparison with the loaded value would leave the
// cell marked after the undo.
TEST_F(MapCommandsTest, EmptyCellsThatWereEmptyAreUnchanged) {
  window->original_map_values["veBins1"][0][0] = NaN;
  ASSERT_TRUE(window->undo_stack.push(command({MapCellChange("veBins1", 0, 0, NaN, 5, false, true)})));
  window->undo_stack.undo();
  EXPECT_TRUE(std::isnan(value_at("veBins1", 0, 0)));
  EXPECT_FALSE(marked("veBins1", 0, 0));
}

TEST_F(MapCommandsTest, DroppingAMapsChangesKeepsTheRestOfTheHistoryInPlace) {
  // Reads the present value as the one before the edit, so an edit has to be built right before
  // its push: the fourth one finds the 4 that the command for both maps wrote.
  const auto edit = [&](const char* map, int row, double after) {
    return command({MapCellChange(map, row, 0, value_at(map, row, 0), after, false, true)});
  };
  ASSERT_TRUE(window->undo_stack.push(edit("veBins1", 0, 1)));
  ASSERT_TRUE(window->undo_stack.push(edit("advTable1", 0, 2)));
  auto both = command({MapCellChange("veBins1", 1, 0, 110, 3, false, true),
                       MapCellChange("advTable1", 1, 0, 20, 4, false, true)});
  ASSERT_TRUE(window->undo_stack.push(both));
  ASSERT_TRUE(window->undo_stack.push(edit("advTable1", 1, 5)));
  window->undo_stack.undo();  // the last one waits for a redo
  ASSERT_EQ(window->undo_stack.index, 3u);

  // Commands that lose their last change leave the history, and the mixed one keeps its veBins1
  // part. The index drops from 3 to 2 because one applied command went; the undone command behind
  // it goes without moving the index.
  drop_map_changes(window->undo_stack, "advTable1");
  ASSERT_EQ(window->undo_stack.stack.size(), 2u);
  EXPECT_EQ(window->undo_stack.index, 2u);
  ASSERT_EQ(both->changes.size(), 1u);
  EXPECT_EQ(both->changes[0].map_name, "veBins1");
  const double advanced = value_at("advTable1", 0, 0);
  window->undo_stack.redo();  // nothing left to redo
  window->undo_stack.undo();
  window->undo_stack.undo();
  EXPECT_EQ(window->undo_stack.index, 0u);
  EXPECT_EQ(value_at("veBins1", 0, 0), 100);
  EXPECT_EQ(value_at("veBins1", 1, 0), 110);
  EXPECT_EQ(value_at("advTable1", 0, 0), advanced);
  // Dropping changes does not revert them: advTable1 keeps the values it had, and the undo steps
  // pass it by.
  EXPECT_EQ(value_at("advTable1", 1, 0), 4);
}

TEST_F(MapCommandsTest, UndoClearsTheMarkInASetReplacedMeanwhile) {
  ASSERT_TRUE(window->undo_stack.push(command({MapCellChange("veBins1", 2, 2, 122, 130, false, true)})));
  // The marks are exchanged behind the command's back. Undo removes the mark of its own cell,
  // which is back at the loaded 122, and leaves that of (0, 1) alone.
  window->modified_map_cells["veBins1"] = {{2, 2}, {0, 1}};
  window->undo_stack.undo();
  EXPECT_EQ(window->modified_map_cells["veBins1"], (std::set<MapCell>{{0, 1}}));
  EXPECT_EQ(value_at("veBins1", 2, 2), 122);
}

TEST_F(MapCommandsTest, ChangesOutsideTheMapsAreSkippedAndTheOthersApply) {
  auto cmd = command({MapCellChange("veBins1", 3, 0, 1, 2, false, true),   // row == row count
                      MapCellChange("veBins1", 0, 4, 1, 2, false, true),   // column == row length
                      MapCellChange("veBins1", -1, 0, 1, 2, false, true),  // negative row
                      MapCellChange("nothing", 0, 0, 1, 2, false, true),   // map not loaded
                      MapCellChange("advTable1", 1, 0, 20, 25, false, true)});
  // One valid change is enough for the push to succeed, and the four others are passed over
  // without a mark.
  ASSERT_TRUE(window->undo_stack.push(cmd));
  EXPECT_EQ(value_at("advTable1", 1, 0), 25);
  EXPECT_TRUE(window->modified_map_cells["veBins1"].empty());
  // Tested with contains, since the index operator would itself create the entry whose absence is
  // checked.
  EXPECT_FALSE(window->modified_map_cells.contains("nothing"));
  EXPECT_EQ(window->undo_stack.index, 1u);
  window->undo_stack.undo();
  EXPECT_EQ(value_at("advTable1", 1, 0), 20);
  EXPECT_FALSE(marked("advTable1", 1, 0));
}

TEST_F(MapCommandsTest, EveryApplyLooksTheMapUpInTheSetLoadedNow) {
  auto cmd = command({MapCellChange("advTable1", 0, 0, 10, 15, false, true)});
  ASSERT_TRUE(window->undo_stack.push(cmd));
  // Another set with a map of that name: the command acts on it.
  put_map_set({make_map("advTable1", {{7, 7}}, {1}, {1, 2})});
  // The command keeps the name and its own values, not a pointer into the old set. Undo therefore
  // writes the recorded 10 over the 7 of the new map.
  window->undo_stack.undo();
  EXPECT_EQ(value_at("advTable1", 0, 0), 10);
}

}  // namespace
}  // namespace tracemill::testing
