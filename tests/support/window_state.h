// Puts a log or a map set straight into a window's state, as the file
// actions' installs leave it, without their refreshes: for tests of one
// action group that need data but not the whole install.
#pragma once

#include "app/action_modules/files.h"
#include "app/afr_target.h"
#include "app/gui/gui_main.h"
#include "app/parsers.h"

#include <filesystem>
#include <utility>

namespace tracemill::testing {

// The log with its derived channels (the window's settings and AFR target map), cursor on the first sample.
inline void put_log(GuiApp& window, const std::filesystem::path& path) {
  LogLoadResult result = load_log(path, window.settings, window.afr_target_map);
  window.log_data = std::move(result.log_data);
  window.calculated_channel_names = std::move(result.calculated_channel_names);
  window.calculated_channel_errors = std::move(result.calculated_channel_errors);
  window.cursor_index = 0;
  window.filtered_channels.clear();
}

// The map set with its first map current, originals kept and nothing modified.
inline void put_maps(GuiApp& window, MapFileData maps) {
  window.afr_target_map = nullptr;
  window.map_file_data = std::move(maps);
  ++window.map_set_loads;
  window.original_map_values.clear();
  window.modified_map_cells.clear();
  window.selected_map_cell.reset();
  window.selected_map_cells.clear();
  window.current_map = nullptr;
  for (auto& [name, map] : window.map_file_data->maps) {
    window.original_map_values[name] = map.values;
    if (window.current_map == nullptr) window.current_map = &map;
  }
}

inline void put_maps(GuiApp& window, const std::filesystem::path& path) { put_maps(window, parse_msq(path)); }

// An AFR target map made for the first fuel map, held both as the window's
// AFR target map and as the map set's "AFR Target" entry.
inline void put_afr_target(GuiApp& window, const std::filesystem::path& path) {
  MapData* fuel = window.map_file_data->maps.find("veBins1");
  MapData target = load_afr_target_json(path, fuel ? *fuel : *window.current_map);
  window.map_file_data->maps.set(AFR_TARGET_MAP_NAME, std::move(target));
  window.afr_target_map = window.map_file_data->maps.find(AFR_TARGET_MAP_NAME);
  ++window.afr_target_loads;
  window.original_map_values[AFR_TARGET_MAP_NAME] = window.afr_target_map->values;
}

}  // namespace tracemill::testing
