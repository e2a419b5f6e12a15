#include "app/action_modules/maps.h"

#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/gui_main.h"

#include <type_traits>

namespace tracemill {

// Not built yet.
void MapActions::refresh_map_plot() {}
void MapActions::zoom_map_plot(const std::string&) {}
void MapActions::_plot_map_marker(Axes3D&, const MapData&, const std::optional<MapCell>&, const std::string&,
                                  const std::string&) {}
void MapActions::_plot_map_markers(Axes3D&, const MapData&, const std::set<MapCell>&, const std::string&,
                                   const std::string&) {}
void MapActions::_ensure_fuel_control_area_overlay() {}
void MapActions::_update_fuel_control_area_overlay() {}
Json MapActions::_fuel_control_area_definition() { return {}; }

}  // namespace tracemill
