#include "app/action_modules/map_commands.h"

#include "app/app.h"

#include <cstddef>
#include <utility>

namespace tracemill {

MapValueChangeCommand::MapValueChangeCommand(App& app, std::vector<MapCellChange> changes, std::string info)
    : app(app), changes(std::move(changes)) {
  this->info = std::move(info);
}

bool MapValueChangeCommand::can_execute() { return app.map_file_data.has_value() && !changes.empty(); }

void MapValueChangeCommand::undo() { _apply(false); }

void MapValueChangeCommand::redo() { _apply(true); }

void MapValueChangeCommand::_apply(bool use_after) {
  if (!app.map_file_data) return;
  for (const MapCellChange& change : changes) {
    MapData* map = app.map_file_data->maps.find(change.map_name);
    if (map == nullptr) continue;
    if (change.row < 0 || static_cast<std::size_t>(change.row) >= map->values.size()) continue;
    std::vector<double>& row = map->values[static_cast<std::size_t>(change.row)];
    if (change.col < 0 || static_cast<std::size_t>(change.col) >= row.size()) continue;
    row[static_cast<std::size_t>(change.col)] = use_after ? change.after_value : change.before_value;
    std::set<MapCell>& modified = app.modified_map_cells[change.map_name];
    const MapCell cell{change.row, change.col};
    if (use_after ? change.after_modified : change.before_modified)
      modified.insert(cell);
    else
      modified.erase(cell);
  }
}

}  // namespace tracemill
