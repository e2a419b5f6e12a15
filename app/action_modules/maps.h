// The map table, the 3-D map plot, map-cell selection and editing, and the
// fuel-control-area overlay.
#pragma once

#include "app/action_modules/group.h"
#include "app/app.h"
#include "app/json.h"
#include "app/map_cell.h"
#include "app/parsers.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QColor>
#include <QString>

class QPoint;
class QTableWidget;
class QTableWidgetItem;

namespace tracemill {

class Axes3D;

// "fuel_control_areas.json" in the resource folder; not const only so tests can point elsewhere.
extern std::filesystem::path _CONTROL_AREAS_PATH;

class MapActions : public ActionGroup<MapActions> {
 public:
  // Makes the named map current and redraws every map view; nothing for an
  // unknown name, an empty name or without a map set.
  void select_map(const std::string& name);
  // Fills map_table from current_map (its signals blocked), modified cells bold dark blue, then the
  // highlights. Items are updated in place, so an open editor and the current cell stay; without a
  // current map both map-shaped tables are emptied.
  void refresh_map_table();
  // Shape and header labels of a map-shaped table, then the compact geometry.
  void _configure_map_shaped_table(QTableWidget* table, const MapData& map_data);
  // The shape and header labels alone, for callers that fill the table and then compact it.
  static void _shape_map_shaped_table(QTableWidget* table, const MapData& map_data);
  // Rows max(font height + 6, 20) high; columns no wider than their widest text + 12 (at least 34).
  void _resize_map_table_cells(QTableWidget* table);
  // Row count − 1 − row, unchecked: the last data row is the top row.
  static int _display_row_for_data_row(const QTableWidget* table, int data_row);
  static int _data_row_for_display_row(const QTableWidget* table, int display_row);
  // Empty for NaN or infinite values, else the general number format.
  static QString _format_map_table_value(double value);
  // The modified cells of a map, created empty on first use.
  std::set<MapCell>& _modified_cells_for_map(const std::string& map_name);

  // A value typed into a map-table cell: one undoable "edit Map value"; a text that does not
  // evaluate only redraws the table.
  void map_table_item_changed(QTableWidgetItem* item);
  // AFR target: 2 decimals (and marks it modified); other maps: an integer, halves to even.
  double _map_edit_value(double value, const MapData& map_data);
  // "Modify…", the original value and "Reset value" for the cell under `position` (viewport
  // coordinates) or the cells painted selected.
  void map_table_context_menu_requested(const QPoint& position);
  // "Original value: " and the value as loaded, "—" without one, or the number of cells.
  std::string _original_value_label(const std::string& map_name, const std::set<MapCell>& cells);
  // The cells' values as loaded, their marks cleared: one undoable "reset Map values".
  void reset_map_values(const std::set<MapCell>& cells);

  // Asks for an expression and applies it; a failure shows "Invalid expression".
  void modify_map_values_dialog(const std::set<MapCell>& cells);
  // One undoable "modify Map values"; throws ExpressionError, and then nothing changes.
  void apply_map_value_expression(const std::set<MapCell>& cells, const std::string& expression);
  // A leading + - * / % works on the current value; every failure is an ExpressionError.
  static double _evaluate_map_value_expression(const std::string& expression, double current_value);

  // "Adapt open fuel map" / "Adapt both fuel maps" over the value table's cells, for EGO-correction channels.
  void value_table_context_menu_requested(const QPoint& position);
  // The cells times the value table's factors, in the open map or every fuel map: one undoable
  // "adapt fuel map"; a factor or product that is not finite is skipped. A map with other axes
  // is adapted at the cells of the same row and RPM bins only; the status line names the cells
  // and maps left alone.
  void adapt_fuel_maps_from_value_table(const std::set<MapCell>& cells, bool both);
  // The value channel, in lower case, is "ego", "ego corr.", "gego" or "fuel_corrections".
  bool _value_channel_is_ego_correction();
  // The number the value table shows for a cell (data coordinates), or nothing.
  std::optional<double> _value_table_factor(int row, int col);
  // Not "AFR Target"; lower-case name contains "fuel" or begins with "vebins" or "ve_bins".
  static bool _is_fuel_map(const std::string& name);
  // The fuel maps in map-set order, else the open map alone.
  std::vector<std::string> _fuel_map_names();
  // The cell of `map` at the row and RPM bins of `cell` in `shown`; nothing when `map` has no such bins.
  static std::optional<MapCell> _cell_with_bins_of(const MapData& map, const MapData& shown,
                                                   const MapCell& cell);

  // Places the cursor sample in the nearest cell of the current map and writes the status line;
  // no log: nothing; no map, no sample under the cursor, or one without an RPM or row value: no cell
  // and "—".
  void refresh_map_cursor();
  // Display row and column: the clicked cell, with the table's selection (or that cell alone).
  void map_cell_clicked(int row, int col);
  // The selected cells become the map table's, source "map".
  void map_table_selection_changed();
  void calculation_cell_clicked(int row, int col);
  void calculation_table_selection_changed();
  // The value-table count of the selected cell, else of the cursor cell, else "0".
  void update_hits_label();
  // The selected items in data coordinates.
  std::set<MapCell> _selected_table_cells(QTableWidget* table);
  // The selected cells that have an item in `table`: the cells painted selected there.
  std::set<MapCell> _painted_selected_cells(QTableWidget* table);
  // Makes the table's own selection exactly these cells (those with an item), its signals blocked.
  void _hold_selected_cells(QTableWidget* table, const std::set<MapCell>& cells);
  // What the four table handlers share: the selection fields (the source only when given), then the repaints.
  void _select_table_cells(QTableWidget* table, const std::optional<MapCell>& clicked,
                           const std::optional<std::string>& source);
  // The channel's active sample under the cursor; nothing without the channel or the sample.
  std::optional<double> _cursor_channel_value(const std::string& channel);
  // "Load"; else, for row bins up to 255, "TPD" or "TPP"; else "TPS 10Bit"; else nothing.
  std::optional<std::string> _map_row_source(const MapData& map_data);
  // The row-source channel's active samples, or nullptr.
  SharedSamples _map_row_values(const MapData& map_data);
  // The row channel's active sample under the cursor, or nothing.
  std::optional<double> _cursor_map_row_value(const MapData& map_data);
  // Nearest bin, ties to the lower index; 0 for no bins or a NaN value.
  static std::size_t _nearest_bin_index(const std::vector<double>& bins, double value);
  // _nearest_bin_index of every value (a bisection where the bins are finite and ascending).
  static std::vector<std::uint32_t> _nearest_bin_indices(const std::vector<double>& bins,
                                                         const Samples& values);
  // The indices kept in `index` when its samples (same object or same bits) and bins still hold, else found
  // anew.
  static const std::vector<std::uint32_t>& _cached_nearest_bin_indices(SampleBinIndex& index,
                                                                       const SharedSamples& samples,
                                                                       const std::vector<double>& bins);

  // Cursor cell, selection and gradients on both map-shaped tables, then the map plot. The table the
  // selection came from holds it as its own selection, the other table none.
  void apply_table_highlights();
  // Each cell coloured by its number within the table's range; no number, white.
  void _apply_value_gradient(QTableWidget* table, bool neutral_correction = false);
  // Green, yellow, red from low to high; "#fff176" for a flat range.
  static QColor _gradient_color(double value, double low, double high);
  // Blue below 1.0, green at 1.0, orange to red above.
  static QColor _correction_gradient_color(double value, double low, double high);
  // ratio held within 0 to 1 (NaN as 0); channels cut to integers.
  static QColor _mix_color(const QColor& start, const QColor& end, double ratio);
  // cell in data coordinates; color as "#rrggbb".
  void _highlight_cell(QTableWidget* table, const MapCell& cell, const QString& color);

  // Rebuilds the 3-D surface of the current map, keeping view angles and limits.
  void refresh_map_plot();
  // Each axis range becomes centre ± width × (0.8 for "up", else 1.25) / 2.
  void zoom_map_plot(const std::string& wheel_direction);
  void _plot_map_marker(Axes3D& axes, const MapData& map_data, const std::optional<MapCell>& cell,
                        const std::string& color, const std::string& label);
  void _plot_map_markers(Axes3D& axes, const MapData& map_data, const std::set<MapCell>& cells,
                         const std::string& color, const std::string& label);

  // Creates the overlay over the map table's viewport the first time.
  void _ensure_fuel_control_area_overlay();
  // Geometry, stacking and a repaint of the overlay, when there is one.
  void _update_fuel_control_area_overlay();
  // The fuel-control-area lines of _CONTROL_AREAS_PATH, or the fallback (no lines) when the file
  // is missing, larger than 1 MiB, not UTF-8 or not JSON. Parsed again only when the file changes.
  std::shared_ptr<const Json> _fuel_control_area_definition();

 protected:
  MapActions() = default;
  ~MapActions() = default;
};

}  // namespace tracemill
