// The undoable map-cell edits.
#pragma once

#include "app/undo.h"

#include <string>
#include <vector>

namespace tracemill {

class App;

// One cell's value and modified mark, before and after.
struct MapCellChange {
  std::string map_name;
  int row = 0;
  int col = 0;
  double before = 0.0;
  double after = 0.0;
  bool before_modified = false;
  bool after_modified = false;
};

// An ordered list of cell edits, applied by redo and taken back by undo.
class MapValueChangeCommand : public Command {
 public:
  MapValueChangeCommand(App& app, std::vector<MapCellChange> changes, std::string info = "change Map values");

  // A map set is loaded and there is at least one change.
  bool can_execute() override;
  void redo() override;
  void undo() override;
  void _apply(bool use_after);

  App& app;
  std::vector<MapCellChange> changes;
};

}  // namespace tracemill
