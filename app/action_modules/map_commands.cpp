#include "app/action_modules/map_commands.h"

#include "app/app.h"

#include <utility>

namespace tracemill {

MapValueChangeCommand::MapValueChangeCommand(App& app, std::vector<MapCellChange> changes, std::string info)
    : app(app), changes(std::move(changes)) {
  this->info = std::move(info);
}

// Not built yet.
bool MapValueChangeCommand::can_execute() { return false; }
void MapValueChangeCommand::redo() {}
void MapValueChangeCommand::undo() {}
void MapValueChangeCommand::_apply(bool) {}

}  // namespace tracemill
