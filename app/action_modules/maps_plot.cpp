// The 3-D plot of the current map beside the map table, and the
// fuel-control-area overlay over the table.
#include "app/action_modules/maps.h"

#include "app/action_modules/fuel_control_area_overlay.h"
#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/gui_main.h"
#include "app/paths.h"
#include "app/text.h"

#include <QComboBox>
#include <QScrollBar>
#include <QTableWidget>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>

namespace tracemill {

std::filesystem::path _CONTROL_AREAS_PATH = resource_path("fuel_control_areas.json");

namespace {

// Bigger files are not lines a person wrote: reading them in a paint event would stall the window.
constexpr std::int64_t CONTROL_AREAS_MAX_BYTES = 1 << 20;

std::shared_ptr<const Json> control_areas_fallback() {
  Json fallback = Json::object();
  fallback["lines"] = Json::array();
  fallback["line_color"] = "#444444";
  fallback["line_width"] = 1.25;
  return std::make_shared<const Json>(std::move(fallback));
}

// What tells one state of the file from another: besides time and size, the
// file itself, so a replaced file within one clock tick is noticed too.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified_s = st.st_mtim.tv_sec;
  s.modified_ns = st.st_mtim.tv_nsec;
  s.changed_s = st.st_ctim.tv_sec;
  s.changed_ns = st.st_ctim.tv_nsec;
  return s;
}

struct ControlAreasCache {
  std::filesystem::path path;
  FileStamp stamp;
  std::shared_ptr<const Json> definition;
};

// The parsed file, or nothing when it cannot be used; `stamp` is the state that was read.
std::shared_ptr<const Json> read_control_areas(const std::filesystem::path& path, FileStamp& stamp) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= CONTROL_AREAS_MAX_BYTES;
  if (ok) {
    stamp = stamp_of(st);
    text.resize(static_cast<std::size_t>(st.st_size));
    ok = std::fread(text.data(), 1, text.size(), file) == text.size();
  }
  std::fclose(file);
  if (!ok || !is_valid_utf8(text)) return nullptr;
  try {
    return std::make_shared<const Json>(parse_json(text));
  } catch (const std::exception&) {
    return nullptr;
  }
}

struct PlotView {
  double elevation, azimuth, roll;
  std::array<Limits, 3> limits;
};

// The install that brought a map; the AFR target map has its own. Saving under
// another name keeps the map, so the path it was read from does not tell.
std::uint64_t map_load(const GuiApp& app, const MapData& map) {
  return &map == app.afr_target_map ? app.afr_target_loads : app.map_set_loads;
}

template <typename T>
void append_raw(std::string& key, const T& value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void append_text(std::string& key, const std::string& text) {
  append_raw(key, text.size());
  key += text;
}

void append_numbers(std::string& key, const std::vector<double>& values) {
  append_raw(key, values.size());
  key.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

void append_cell(std::string& key, const std::optional<MapCell>& cell) {
  append_raw(key, cell.has_value());
  if (cell) append_raw(key, std::pair{cell->row, cell->col});
}

// Axis positions: the first `count` bins, the index where a bin is missing.
std::vector<double> grid_positions(const std::vector<double>& bins, std::size_t count) {
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = i < bins.size() ? bins[i] : static_cast<double>(i);
  return out;
}

}  // namespace

void MapActions::refresh_map_plot() {
  GuiApp& app = window();
  if (app.map_plot_canvas == nullptr) return;
  std::optional<PlotView> carried;
  if (app.map_plot_has_data && app.map_plot_axes) {
    const Axes3D& old = *app.map_plot_axes;
    carried = PlotView{old.elevation(), old.azimuth(), old.roll(), {old.xlim(), old.ylim(), old.zlim()}};
  }

  const MapData* map = app.current_map;
  const bool shows_map = map != nullptr && !map->values.empty();
  const std::string title = app.map_combo ? app.map_combo->currentText().toStdString() : std::string();
  const std::string row_label = shows_map ? _map_row_source(*map).value_or("Row") : std::string();
  std::string drawn;
  if (shows_map) {
    // Values and bins to the bit, the markers, the texts, and the install that brought the map.
    append_text(drawn, map->name);
    append_raw(drawn, map_load(app, *map));
    append_raw(drawn, map->values.size());
    for (const auto& row : map->values) append_numbers(drawn, row);
    append_numbers(drawn, map->row_bins);
    append_numbers(drawn, map->col_bins);
    append_cell(drawn, app.cursor_map_cell);
    append_cell(drawn, app.selected_map_cell);
    append_raw(drawn, app.selected_map_cells.size());
    for (const MapCell& cell : app.selected_map_cells) append_cell(drawn, cell);
    append_text(drawn, app.map_combo ? title : map->name);
    append_text(drawn, row_label);
    // Another view or another map's refresh with nothing changed keeps the picture as it is.
    if (app.map_plot_has_data && app.map_plot_axes && drawn == app.map_plot_drawn) return;
  }
  app.map_plot_drawn = drawn;

  std::shared_ptr<Axes3D> axes = app.map_plot_canvas->clear();
  axes->set_mouse_buttons(Qt::RightButton, Qt::MiddleButton);
  app.map_plot_axes = axes;

  if (!shows_map) {
    app.map_plot_has_data = false;
    app.map_plot_canvas->update();
    return;
  }

  const std::size_t m = map->values.size();
  std::size_t n = 0;
  for (const auto& row : map->values) n = std::max(n, row.size());
  std::vector<double> heights(m * n, NAN);
  for (std::size_t i = 0; i < m; ++i) {
    const auto& row = map->values[i];
    std::copy(row.begin(), row.end(), heights.begin() + static_cast<std::ptrdiff_t>(i * n));
  }
  SurfaceStyle surface;
  surface.colormap = &viridis_colormap();
  surface.edge_color = QColor("black");
  surface.edge_width = 0.2;
  surface.alpha = 0.9;
  axes->plot_surface(grid_positions(map->col_bins, n), grid_positions(map->row_bins, m), std::move(heights),
                     surface);

  _plot_map_marker(*axes, *map, app.cursor_map_cell, "#ffe680", "Cursor");
  _plot_map_markers(*axes, *map, app.selected_map_cells, "#1f77b4", "Selected");

  axes->set_title(app.map_combo ? title : map->name);
  axes->set_xlabel("RPM");
  axes->set_ylabel(row_label);
  axes->set_zlabel("Map value");

  // Rotation stays; the zoom and pan only while the plot shows the same map.
  std::pair<std::string, std::uint64_t> shown{map->name, map_load(app, *map)};
  if (carried) {
    axes->view_init(carried->elevation, carried->azimuth, carried->roll);
  } else {
    axes->view_init(25.0, -135.0, 0.0);
  }
  if (carried && app.map_plot_map == shown) {
    for (int a = 0; a < 3; ++a) axes->set_lim(a, carried->limits[a].first, carried->limits[a].second);
  } else {
    axes->fit_limits();
  }
  app.map_plot_map = std::move(shown);
  if (app.cursor_map_cell || app.selected_map_cell) axes->add_legend();

  app.map_plot_has_data = true;
  app.map_plot_canvas->update();
}

void MapActions::zoom_map_plot(const std::string& wheel_direction) {
  GuiApp& app = window();
  if (!app.map_plot_axes) return;
  const double scale = wheel_direction == "up" ? 0.8 : 1.25;
  Axes3D& axes = *app.map_plot_axes;
  for (int a = 0; a < 3; ++a) {
    const auto [low, high] = axes.lim(a);
    const double centre = (low + high) / 2.0;
    const double half_span = (high - low) * scale / 2.0;
    axes.set_lim(a, centre - half_span, centre + half_span);
  }
  if (app.map_plot_canvas) app.map_plot_canvas->update();
}

void MapActions::_plot_map_marker(Axes3D& axes, const MapData& map_data, const std::optional<MapCell>& cell,
                                  const std::string& color, const std::string& label) {
  if (!cell) return;
  _plot_map_markers(axes, map_data, std::set<MapCell>{*cell}, color, label);
}

void MapActions::_plot_map_markers(Axes3D& axes, const MapData& map_data, const std::set<MapCell>& cells,
                                   const std::string& color, const std::string& label) {
  std::vector<double> x, y, z;
  for (const MapCell& cell : cells) {
    if (cell.row < 0 || cell.col < 0) continue;
    const auto row = static_cast<std::size_t>(cell.row), col = static_cast<std::size_t>(cell.col);
    if (row >= map_data.values.size() || col >= map_data.values[row].size()) continue;
    x.push_back(col < map_data.col_bins.size() ? map_data.col_bins[col] : static_cast<double>(col));
    y.push_back(row < map_data.row_bins.size() ? map_data.row_bins[row] : static_cast<double>(row));
    z.push_back(map_data.values[row][col]);
  }
  if (x.empty()) return;
  PointStyle marker;
  marker.area = 55.0;
  marker.face_color = QColor(QString::fromStdString(color));
  marker.edge_color = QColor("black");
  marker.label = label;
  axes.scatter(std::move(x), std::move(y), std::move(z), marker);
}

void MapActions::_ensure_fuel_control_area_overlay() {
  GuiApp& app = window();
  if (app.fuel_control_area_overlay != nullptr || app.map_table == nullptr) return;
  auto* overlay = new FuelControlAreaOverlay(app);
  app.fuel_control_area_overlay = overlay;
  // Scrolling moves the viewport's children with its contents, while the
  // vertices already follow the cells: the overlay is put back over the viewport.
  QWidget* viewport = app.map_table->viewport();
  const auto repaint = [overlay, viewport](int) noexcept {
    overlay->setGeometry(viewport->rect());
    overlay->update();
  };
  QObject::connect(app.map_table->horizontalScrollBar(), &QScrollBar::valueChanged, overlay, repaint);
  QObject::connect(app.map_table->verticalScrollBar(), &QScrollBar::valueChanged, overlay, repaint);
}

void MapActions::_update_fuel_control_area_overlay() {
  GuiApp& app = window();
  QWidget* overlay = app.fuel_control_area_overlay;
  if (overlay == nullptr || app.map_table == nullptr) return;
  overlay->setGeometry(app.map_table->viewport()->rect());
  overlay->raise();
  overlay->update();
}

std::shared_ptr<const Json> MapActions::_fuel_control_area_definition() {
  // One file for the process: the GUI thread alone reads it.
  static ControlAreasCache cache;
  const std::filesystem::path path = _CONTROL_AREAS_PATH;
  struct stat st {};
  FileStamp now;
  if (::stat(path.c_str(), &st) == 0) now = stamp_of(st);
  if (cache.definition && cache.path == path && cache.stamp == now) return cache.definition;
  FileStamp read = now;
  std::shared_ptr<const Json> definition = now.exists ? read_control_areas(path, read) : nullptr;
  cache.path = path;
  cache.stamp = read;
  cache.definition = definition ? definition : control_areas_fallback();
  return cache.definition;
}

}  // namespace tracemill
