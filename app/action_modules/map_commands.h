// The undoable map-cell edits: every change of map values goes through one of
// these commands on the undo history.
#pragma once

#include "app/undo.h"

#include <string>
#include <utility>
#include <vector>

namespace tracemill {

class App;

// One cell's value and modified mark, before and after the edit.
struct MapCellChange {
  MapCellChange(std::string map_name, int row, int col, double before_value, double after_value,
                bool before_modified, bool after_modified)
      : map_name(std::move(map_name)),
        row(row),
        col(col),
        before_value(before_value),
        after_value(after_value),
        before_modified(before_modified),
        after_modified(after_modified) {}

  const std::string map_name;
  const int row;
  const int col;
  const double before_value;
  const double after_value;
  const bool before_modified;
  const bool after_modified;
};

// An ordered list of cell edits: redo applies the after values, undo the
// before ones, in the same forward order. The push takes the producer's marks;
// every later undo and redo marks a cell exactly when its value differs from
// the one it had when its map was last loaded or saved (the producer's mark
// where that value is not known), since a save between them moves that
// baseline. Redraws nothing.
class MapValueChangeCommand : public Command {
 public:
  MapValueChangeCommand(App& app, std::vector<MapCellChange> changes, std::string info = "change Map values");

  // A map set is loaded and there is at least one change.
  bool can_execute() override;
  void undo() override;
  void redo() override;
  // Writes each change's value and mark into the map set loaded now; a change
  // for a map that is not loaded, or for a cell outside it, is skipped.
  void _apply(bool use_after);

  App& app;
  std::vector<MapCellChange> changes;

 private:
  bool applied_ = false;
};

// Takes every change of `map_name` out of the history's map commands, and the
// commands left without changes: for a map replaced by a newly loaded one,
// whose cells those edits never saw.
void drop_map_changes(CommandStack& stack, const std::string& map_name);

}  // namespace tracemill
