/*
 * Applies, reverts and prunes recorded map-cell edits. Undo and redo share one routine, which
 * finds the map by name and the cell by index at the time of the call, writes the recorded value
 * and brings the set of modified cells in line with it. Pruning works on the commands inside the
 * stack first and then removes those left empty.
 */
#include "app/action_modules/map_commands.h"

#include "app/app.h"

#include <cmath>
#include <cstddef>
#include <utility>

namespace tracemill {

namespace {

// The cell's value as its map was last loaded or saved, or nullptr when not known.
const double* original_value(const App& app, const std::string& map_name, int row, int col) {
  // The returned pointer leads into app.original_map_values, so it is good only until that entry
  // changes; the caller reads it at once.
  auto it = app.original_map_values.find(map_name);
  if (it == app.original_map_values.end() || row < 0 || col < 0) return nullptr;
  const auto& rows = it->second;
  if (static_cast<std::size_t>(row) >= rows.size()) return nullptr;
  const auto& values = rows[static_cast<std::size_t>(row)];
  if (static_cast<std::size_t>(col) >= values.size()) return nullptr;
  return &values[static_cast<std::size_t>(col)];
}

}  // namespace

MapValueChangeCommand::MapValueChangeCommand(App& app, std::vector<MapCellChange> changes, std::string info)
    : app(app), changes(std::move(changes)) {
  this->info = std::move(info);
}

bool MapValueChangeCommand::can_execute() { return app.map_file_data.has_value() && !changes.empty(); }

void MapValueChangeCommand::undo() { _apply(false); }

void MapValueChangeCommand::redo() { _apply(true); }

void MapValueChangeCommand::_apply(bool use_after) {
  if (!app.map_file_data) return;
  // Read before applied_ is set, so it is false on the first run alone, and that run keeps the
  // recorded marks.
  const bool marks_follow_values = applied_;
  applied_ = true;
  for (const MapCellChange& change : changes) {
    MapData* map = app.map_file_data->maps.find(change.map_name);
    if (map == nullptr) continue;
    if (change.row < 0 || static_cast<std::size_t>(change.row) >= map->values.size()) continue;
    std::vector<double>& row = map->values[static_cast<std::size_t>(change.row)];
    if (change.col < 0 || static_cast<std::size_t>(change.col) >= row.size()) continue;
    const double value = use_after ? change.after_value : change.before_value;
    row[static_cast<std::size_t>(change.col)] = value;
    bool mark = use_after ? change.after_modified : change.before_modified;
    if (marks_follow_values) {
      // An empty cell that was empty as loaded is unchanged.
      if (const double* original = original_value(app, change.map_name, change.row, change.col))
        mark = !(value == *original || (std::isnan(value) && std::isnan(*original)));
    }
    // The subscript creates an empty set for a map that has no marks yet.
    std::set<MapCell>& modified = app.modified_map_cells[change.map_name];
    const MapCell cell{change.row, change.col};
    if (mark)
      modified.insert(cell);
    else
      modified.erase(cell);
  }
}

void drop_map_changes(CommandStack& stack, const std::string& map_name) {
  // The lists are edited in place, so a command spanning two maps keeps its changes for the other
  // one and can still be undone.
  for (const std::shared_ptr<Command>& command : stack.stack) {
    auto* map_command = dynamic_cast<MapValueChangeCommand*>(command.get());
    if (map_command == nullptr) continue;
    std::vector<MapCellChange> kept;
    for (const MapCellChange& change : map_command->changes)
      if (change.map_name != map_name) kept.push_back(change);
    if (kept.size() != map_command->changes.size()) map_command->changes = std::move(kept);
  }
  // Done after the loop above, so the stack is not altered while it is being walked.
  stack.remove_commands([](Command& command) {
    auto* map_command = dynamic_cast<MapValueChangeCommand*>(&command);
    return map_command != nullptr && map_command->changes.empty();
  });
}

}  // namespace tracemill
