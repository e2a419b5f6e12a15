#include "app/action_modules/maps.h"

#include "app/actions.h"
#include "app/afr_target.h"
#include "app/gui/canvas3d.h"
#include "app/gui/gui_main.h"

#include <QPoint>
#include <QTableWidget>

#include <algorithm>
#include <cctype>
#include <type_traits>

namespace tracemill {

std::set<MapCell>& MapActions::_modified_cells_for_map(const std::string& map_name) {
  return window().modified_map_cells[map_name];
}

bool MapActions::_is_fuel_map(const std::string& name) {
  if (name == AFR_TARGET_MAP_NAME) return false;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("fuel") != std::string::npos || lower.rfind("vebins", 0) == 0 ||
         lower.rfind("ve_bins", 0) == 0;
}

std::optional<std::string> MapActions::_map_row_source(const MapData& map_data) {
  GuiApp& app = window();
  if (!app.log_data) return std::nullopt;
  const ChannelMap& channels = app.log_data->channels;
  if (channels.contains("Load")) return std::string("Load");
  if (!map_data.row_bins.empty() &&
      *std::max_element(map_data.row_bins.begin(), map_data.row_bins.end()) <= 255.0) {
    for (const char* name : {"TPD", "TPP"})
      if (channels.contains(name)) return std::string(name);
  }
  if (channels.contains("TPS 10Bit")) return std::string("TPS 10Bit");
  return std::nullopt;
}

SharedSamples MapActions::_map_row_values(const MapData& map_data) {
  const std::optional<std::string> source = _map_row_source(map_data);
  if (!source) return nullptr;
  return facade().active_channel_values(*source);
}

std::size_t MapActions::_nearest_bin_index(const std::vector<double>& bins, double value) {
  return tracemill::_nearest_bin_index(bins, value);
}

// Not built yet.
void MapActions::select_map(const std::string&) {}
void MapActions::refresh_map_table() {}
void MapActions::_configure_map_shaped_table(QTableWidget*, const MapData&) {}
void MapActions::_resize_map_table_cells(QTableWidget*) {}
int MapActions::_display_row_for_data_row(const QTableWidget*, int) { return {}; }
int MapActions::_data_row_for_display_row(const QTableWidget*, int) { return {}; }
QString MapActions::_format_map_table_value(double) { return {}; }
void MapActions::map_table_item_changed(QTableWidgetItem*) {}
double MapActions::_map_edit_value(double, const MapData&) { return {}; }
void MapActions::map_table_context_menu_requested(const QPoint&) {}
std::string MapActions::_original_value_label(const std::string&, const std::set<MapCell>&) { return {}; }
void MapActions::reset_map_values(const std::set<MapCell>&) {}
void MapActions::modify_map_values_dialog(const std::set<MapCell>&) {}
void MapActions::apply_map_value_expression(const std::set<MapCell>&, const std::string&) {}
double MapActions::_evaluate_map_value_expression(const std::string&, double) { return {}; }
void MapActions::value_table_context_menu_requested(const QPoint&) {}
void MapActions::adapt_fuel_maps_from_value_table(const std::set<MapCell>&, bool) {}
bool MapActions::_value_channel_is_ego_correction() { return {}; }
std::optional<double> MapActions::_value_table_factor(int, int) { return {}; }
std::vector<std::string> MapActions::_fuel_map_names() { return {}; }
void MapActions::refresh_map_cursor() {}
void MapActions::map_cell_clicked(int, int) {}
void MapActions::map_table_selection_changed() {}
void MapActions::calculation_cell_clicked(int, int) {}
void MapActions::calculation_table_selection_changed() {}
void MapActions::update_hits_label() {}
std::set<MapCell> MapActions::_selected_table_cells(QTableWidget*) { return {}; }
std::optional<double> MapActions::_cursor_channel_value(const std::string&) { return {}; }
std::optional<double> MapActions::_cursor_map_row_value(const MapData&) { return {}; }
void MapActions::apply_table_highlights() {}
void MapActions::_apply_value_gradient(QTableWidget*, bool) {}
QColor MapActions::_gradient_color(double, double, double) { return {}; }
QColor MapActions::_correction_gradient_color(double, double, double) { return {}; }
QColor MapActions::_mix_color(const QColor&, const QColor&, double) { return {}; }
void MapActions::_highlight_cell(QTableWidget*, const MapCell&, const QString&) {}

}  // namespace tracemill
