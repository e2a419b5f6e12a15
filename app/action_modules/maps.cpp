/*
 * Runs the map table and its links to the value table, the log cursor and the plots: it fills the
 * cells, turns typed text, expressions and correction factors into edits, follows the selection
 * and colours the cells. Cells are addressed by data row, while the tables show the last data row
 * at the top, so rows are converted wherever a table item is reached. Each editing path gathers
 * its changes in a list, pushes them as one undo command and then redraws the table and the plot.
 * The current map, the cursor cell, the selection and the modified marks live in the window
 * object, so they must be set before the refreshes that read them.
 */
#include "app/action_modules/maps.h"

#include "app/action_modules/map_commands.h"
#include "app/actions.h"
#include "app/afr_target.h"
#include "app/errors.h"
#include "app/expressions.h"
#include "app/fuel_correction.h"
#include "app/gui/canvas3d.h"
#include "app/gui/dialogs.h"
#include "app/gui/gui_main.h"
#include "app/text.h"

#include <QAction>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPoint>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStringList>
#include <QTableWidget>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tracemill {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Changes the letters A to Z alone, so the bytes of multi-byte UTF-8 characters pass through
// unchanged and the result does not depend on the locale.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The cell (r, c) of rows that may differ in length, or nullptr.
template <class Rows>
auto* cell_of(Rows& rows, int r, int c) {
  using Pointer = decltype(&rows[0][0]);
  // The null returns are built as Pointer because a deduced return type must be the same at each
  // return; Pointer also carries the constness of rows, so a const map gives a pointer to const.
  if (r < 0 || c < 0 || static_cast<std::size_t>(r) >= rows.size()) return Pointer{nullptr};
  auto& row = rows[static_cast<std::size_t>(r)];
  if (static_cast<std::size_t>(c) >= row.size()) return Pointer{nullptr};
  return &row[static_cast<std::size_t>(c)];
}

// A map without stored originals yields one shared empty table, so callers can pass the result
// straight to cell_of, which then returns nullptr for any cell.
const std::vector<std::vector<double>>& originals_of(const App& app, const std::string& map_name) {
  static const std::vector<std::vector<double>> none;
  auto it = app.original_map_values.find(map_name);
  return it == app.original_map_values.end() ? none : it->second;
}

// The item of a data cell in a map-shaped table, or nullptr where the table has none.
QTableWidgetItem* cell_item(const QTableWidget* table, const MapCell& cell) {
  // In a table of 3 rows, data row 0 is display row 2, and data row 3 would be display row -1,
  // which the next test refuses.
  const int display_row = MapActions::_display_row_for_data_row(table, cell.row);
  if (display_row < 0 || display_row >= table->rowCount() || cell.col < 0 || cell.col >= table->columnCount())
    return nullptr;
  return table->item(display_row, cell.col);
}

// A table item's text read as a number, or nothing.
std::optional<double> item_number(const QTableWidgetItem* item) {
  // A missing item and an empty text both mean that there is no number, which is not the same as
  // zero: such a cell gets no colour and gives no factor.
  if (item == nullptr) return std::nullopt;
  const QString text = item->text();
  if (text.isEmpty()) return std::nullopt;
  return parse_number_form(text.toStdString());
}

// A colour channel cut to an integer; only out-of-range inputs of the static
// colour functions reach the clamp, which keeps the cast defined.
int channel(double value) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0 instead of
  // reaching the cast.
  if (!(value >= 0.0)) return 0;
  if (value >= 255.0) return 255;
  return static_cast<int>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Map table

void MapActions::select_map(const std::string& name) {
  GuiApp& app = window();
  if (!app.map_file_data || name.empty()) return;
  MapData* map = app.map_file_data->maps.find(name);
  // The combo holds only loaded names; anything else changes nothing.
  if (map == nullptr) return;
  app.current_map = map;
  // The selected cells are indices into the map shown before and would point at unrelated cells of
  // the new one, so they go before the refreshes below read them.
  app.selected_map_cell.reset();
  app.selected_map_cells = {};
  Actions& actions = facade();
  actions.refresh_map_table();
  actions.refresh_map_plot();
  actions.refresh_value_table();
  actions.refresh_map_cursor();
  actions.refresh_curve_map_selection_overlay();
  actions.refresh_scatter_histogram_plot();
}

void MapActions::refresh_map_table() {
  GuiApp& app = window();
  QTableWidget* table = app.map_table;
  if (app.current_map == nullptr) {
    {
      // The blocker ends with this scope, so the table's signals are back on before the value
      // table is refreshed.
      const QSignalBlocker blocker(table);
      table->clear();
      table->setRowCount(0);
      table->setColumnCount(0);
    }
    // The value table shows the current map's cells: none now either.
    facade().refresh_value_table();
    return;
  }
  Actions& actions = facade();
  actions._ensure_fuel_control_area_overlay();
  const MapData& map = *app.current_map;
  {
    // Setting text, data, font and colour can each emit itemChanged; without the blocker a plain
    // fill would look like a series of typed edits.
    const QSignalBlocker blocker(table);
    // Updated in place, never cleared: a commit from the table's own editor
    // lands here, and a clear would take that editor and the current cell with
    // it, so that the next keys typed went to another cell. The compaction
    // after the fill sets every width and height again: shape and labels suffice here.
    _shape_map_shaped_table(table, map);
    const std::set<MapCell>& modified = _modified_cells_for_map(map.name);
    static const QColor modified_color(QStringLiteral("#00008b"));
    static const QColor plain_color(QStringLiteral("black"));
    QFont bold;
    bold.setBold(true);
    for (int display_row = 0; display_row < table->rowCount(); ++display_row) {
      // The loop runs over display rows, and the converted row r is the one used for both the map
      // values and the modified marks.
      const int r = _data_row_for_display_row(table, display_row);
      for (int c = 0; c < table->columnCount(); ++c) {
        const double* value = cell_of(map.values, r, c);
        if (value == nullptr) {
          // Rows may differ in length, so a short row leaves places without a value. takeItem
          // hands over ownership, hence the delete, which does nothing where there was no item.
          delete table->takeItem(display_row, c);
          continue;
        }
        const QString text = _format_map_table_value(*value);
        QTableWidgetItem* item = table->item(display_row, c);
        if (item == nullptr) {
          item = new QTableWidgetItem;
          table->setItem(display_row, c, item);
        }
        item->setText(text);
        // The copy under UserRole records the text as filled in. map_table_item_changed compares
        // it with the shown text to tell a typed edit from a change of font or colour, so the two
        // must be set together.
        item->setData(Qt::UserRole, text);
        if (modified.contains(MapCell{r, c})) {
          item->setFont(bold);
          item->setForeground(modified_color);
        } else {
          // An empty variant removes the bold font of an earlier mark, so the item falls back to
          // the table's own font.
          item->setData(Qt::FontRole, QVariant());
          item->setForeground(plain_color);
        }
      }
    }
  }
  // Comes after the fill because the widths are measured from the item texts.
  _resize_map_table_cells(table);
  actions._update_fuel_control_area_overlay();
  actions.apply_table_highlights();
}

void MapActions::_configure_map_shaped_table(QTableWidget* table, const MapData& map_data) {
  _shape_map_shaped_table(table, map_data);
  _resize_map_table_cells(table);
}

void MapActions::_shape_map_shaped_table(QTableWidget* table, const MapData& map_data) {
  const int rows = static_cast<int>(map_data.values.size());
  std::size_t longest = 0;
  // The longest row sets the column count, so no value is cut off when rows differ in length.
  for (const auto& row : map_data.values) longest = std::max(longest, row.size());
  const int cols = static_cast<int>(longest);
  table->setRowCount(rows);
  table->setColumnCount(cols);
  QStringList col_labels;
  if (map_data.col_bins.empty()) {
    for (int c = 0; c < cols; ++c) col_labels << QString::number(c);
  } else {
    for (double bin : map_data.col_bins) col_labels << qs(format_general(bin));
  }
  QStringList row_labels;
  if (map_data.row_bins.empty()) {
    for (int r = 0; r < rows; ++r) row_labels << QString::number(r);
  } else {
    // Walked from the last bin to the first, so that each label stands beside its data row. With
    // bins 20, 40 and 60, the top row is labelled 60 and holds data row 2.
    for (auto it = map_data.row_bins.rbegin(); it != map_data.row_bins.rend(); ++it)
      row_labels << qs(format_general(*it));
  }
  table->setHorizontalHeaderLabels(col_labels);
  table->setVerticalHeaderLabels(row_labels);
}

void MapActions::_resize_map_table_cells(QTableWidget* table) {
  // This first width is the upper bound; the end of the column loop narrows a column but never
  // widens it.
  table->resizeColumnsToContents();
  const QFontMetrics metrics = table->fontMetrics();
  // The row height follows the font with 6 pixels to spare and does not fall below 20, so a font
  // height of 12 gives 20 and one of 18 gives 24.
  const int row_height = std::max(metrics.height() + 6, 20);
  table->verticalHeader()->setDefaultSectionSize(row_height);
  const int rows = table->rowCount();
  for (int r = 0; r < rows; ++r) table->setRowHeight(r, row_height);
  // Map values repeat: each text is measured once.
  QHash<QString, int> advances;
  auto advance = [&](const QString& text) {
    auto it = advances.constFind(text);
    if (it == advances.constEnd()) it = advances.insert(text, metrics.horizontalAdvance(text));
    return *it;
  };
  for (int c = 0; c < table->columnCount(); ++c) {
    const QTableWidgetItem* header = table->horizontalHeaderItem(c);
    int widest_width = advance(header ? header->text() : QString());
    for (int r = 0; r < rows; ++r) {
      const QTableWidgetItem* item = table->item(r, c);
      if (item != nullptr) widest_width = std::max(widest_width, advance(item->text()));
    }
    // A widest text of 18 pixels gives 30, raised to 34; one of 40 pixels gives 52. The column
    // then takes this width or the one fitted to its contents, whichever is smaller.
    const int compact = std::max(widest_width + 12, 34);
    table->setColumnWidth(c, std::min(table->columnWidth(c), compact));
  }
}

// The formula is its own inverse: with 16 rows, data row 0 is display row 15 and display row 15 is
// data row 0. Nothing is clamped, so a row outside the table gives a result outside it and callers
// check the range.
int MapActions::_display_row_for_data_row(const QTableWidget* table, int data_row) {
  return table->rowCount() - 1 - data_row;
}

int MapActions::_data_row_for_display_row(const QTableWidget* table, int display_row) {
  return table->rowCount() - 1 - display_row;
}

QString MapActions::_format_map_table_value(double value) {
  // NaN and infinity are shown as an empty cell, which is how an AFR target cell without a value
  // appears.
  if (!std::isfinite(value)) return {};
  return qs(format_general(value));
}

std::set<MapCell>& MapActions::_modified_cells_for_map(const std::string& map_name) {
  // Returns the live set and creates an empty one for a name not seen before. An applied command
  // alters this same set, so the editing methods read a cell's old mark before they push.
  return window().modified_map_cells[map_name];
}

// ---------------------------------------------------------------------------
// Typed edits, the map-table menu and resets

void MapActions::map_table_item_changed(QTableWidgetItem* item) {
  GuiApp& app = window();
  if (app.current_map == nullptr || item == nullptr) return;
  const QString shown = item->text();
  // Equal texts mean that only the look of the item changed, as when apply_table_highlights sets a
  // background with signals on. Without this test such a repaint would be taken for an edit.
  if (item->data(Qt::UserRole).toString() == shown) return;
  MapData& map = *app.current_map;
  const int row = _data_row_for_display_row(app.map_table, item->row());
  const int col = item->column();
  const double* cell = cell_of(map.values, row, col);
  if (cell == nullptr) return;
  const double old_value = *cell;
  const std::string text(strip_unicode_space(shown.toStdString()));
  // The item may be gone after any refresh below: nothing reads it from here on.
  double new_value = 0.0;
  // Clearing a cell is an edit in the AFR target map alone, where it stores NaN. In other maps the
  // empty text goes to the evaluator below like any other input.
  if (text.empty() && map.name == AFR_TARGET_MAP_NAME) {
    if (!std::isfinite(old_value)) return;
    new_value = std::nan("");
    app.afr_target_modified = true;
  } else {
    try {
      new_value = _map_edit_value(evaluate_numeric_expression(text), map);
    } catch (...) {
      // Text that cannot be evaluated changes no value; the refresh puts the stored number back
      // over what was typed.
      refresh_map_table();
      return;
    }
  }
  // NaN is not equal to itself, so two values without a number are compared separately. Typing
  // 12.3 over 12 in a map of whole numbers rounds to 12 and also ends here.
  if (new_value == old_value || (!std::isfinite(new_value) && !std::isfinite(old_value))) {
    // The value stands; show it as stored rather than as typed.
    refresh_map_table();
    return;
  }
  const std::set<MapCell>& modified = _modified_cells_for_map(map.name);
  const double* original = cell_of(originals_of(app, map.name), row, col);
  // Where no original is known, the old value stands in for it. The new value differs from the old
  // one at this point, so the cell is then marked as modified.
  const double original_value = original ? *original : old_value;
  std::vector<MapCellChange> changes;
  changes.emplace_back(map.name, row, col, old_value, new_value, modified.contains(MapCell{row, col}),
                       new_value != original_value);
  // The command writes the value and the mark itself; the redraw is left to the caller and happens
  // when push returns true.
  if (app.undo_stack.push(
          std::make_shared<MapValueChangeCommand>(app, std::move(changes), "edit Map value"))) {
    refresh_map_table();
    facade().refresh_map_plot();
  }
}

// Brings a new value to the precision of its map: two decimals for the AFR target map, whole
// numbers for the others, so 14.684 becomes 14.68 in the first and 15 in the rest. A value that is
// not finite passes through unchanged, and the callers have to deal with it.
double MapActions::_map_edit_value(double value, const MapData& map_data) {
  if (map_data.name == AFR_TARGET_MAP_NAME) {
    window().afr_target_modified = true;
    if (!std::isfinite(value)) return value;
    // The nearest multiple of 0.01 to the stored double, ties to even: the
    // correctly rounded two-decimal text read back.
    char buffer[400];
    // The longest double in this form has a sign, 309 digits, a point and two decimals, 313
    // characters in all, so the buffer of 400 is large enough. Should the conversion fail, the
    // value is returned unrounded.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    double rounded = value;
    if (ec == std::errc()) std::from_chars(buffer, end, rounded);
    return rounded;
  }
  // In the default rounding mode the rounding below takes halves to the even neighbour: 2.5
  // becomes 2 and 3.5 becomes 4.
  if (!std::isfinite(value)) return value;
  // An integer has no sign of its own at zero: -0.4 becomes 0, shown "0", not "-0".
  return std::nearbyint(value) + 0.0;
}

void MapActions::map_table_context_menu_requested(const QPoint& position) {
  GuiApp& app = window();
  QTableWidget* table = app.map_table;
  std::set<MapCell> cells = _painted_selected_cells(table);
  if (const QTableWidgetItem* item = table->itemAt(position)) {
    const MapCell clicked{_data_row_for_display_row(table, item->row()), item->column()};
    // A right click inside the selection acts on the whole of it; a click on a cell outside acts
    // on that cell alone and leaves the stored selection as it is.
    if (!cells.contains(clicked)) cells = {clicked};
  }
  if (cells.empty() || app.current_map == nullptr) return;
  const std::string map_name = app.current_map->name;
  const std::set<MapCell>& modified = _modified_cells_for_map(map_name);
  // One marked cell is enough to enable the reset; reset_map_values then passes over the unmarked
  // cells that already hold their original value.
  const bool any_modified =
      std::any_of(cells.begin(), cells.end(), [&](const MapCell& cell) { return modified.contains(cell); });
  QMenu menu(table);
  QAction* modify = menu.addAction(QStringLiteral("Modify…"));
  menu.addSeparator();
  QAction* original = menu.addAction(qs(_original_value_label(map_name, cells)));
  // The entry only informs, so it is disabled and the choice made below cannot be this one.
  original->setEnabled(false);
  QAction* reset = menu.addAction(QStringLiteral("Reset value"));
  reset->setEnabled(any_modified);
  QAction* chosen = dialogs().exec_menu(menu, table->viewport()->mapToGlobal(position));
  if (chosen == nullptr || !chosen->isEnabled()) return;
  if (chosen == modify)
    modify_map_values_dialog(cells);
  else if (chosen == reset)
    reset_map_values(cells);
}

std::string MapActions::_original_value_label(const std::string& map_name, const std::set<MapCell>& cells) {
  // A number is shown for a single cell; several cells may have different originals, so their
  // count is given instead.
  if (cells.size() != 1) return "Original value: " + std::to_string(cells.size()) + " cells";
  const MapCell& cell = *cells.begin();
  const double* original = cell_of(originals_of(window(), map_name), cell.row, cell.col);
  if (original == nullptr) return "Original value: —";
  return "Original value: " + format_general(*original);
}

void MapActions::reset_map_values(const std::set<MapCell>& cells) {
  GuiApp& app = window();
  if (app.current_map == nullptr) return;
  const MapData& map = *app.current_map;
  const auto& originals = originals_of(app, map.name);
  const std::set<MapCell>& modified = _modified_cells_for_map(map.name);
  std::vector<MapCellChange> changes;
  for (const MapCell& cell : cells) {
    const double* value = cell_of(map.values, cell.row, cell.col);
    const double* original = cell_of(originals, cell.row, cell.col);
    if (value == nullptr || original == nullptr) continue;
    const bool marked = modified.contains(cell);
    // A cell that equals its original but still carries a mark is kept in the list, so that the
    // reset clears the mark as well.
    if (*value == *original && !marked) continue;
    // The last argument is the mark after the edit: a cell back at its original value counts as
    // unmodified.
    changes.emplace_back(map.name, cell.row, cell.col, *value, *original, marked, false);
  }
  // The list may be empty here, when no cell needed a reset. The command's can_execute is false in
  // that case.
  if (app.undo_stack.push(
          std::make_shared<MapValueChangeCommand>(app, std::move(changes), "reset Map values"))) {
    refresh_map_table();
    facade().refresh_map_plot();
  }
}

// ---------------------------------------------------------------------------
// Modify by expression

void MapActions::modify_map_values_dialog(const std::set<MapCell>& cells) {
  GuiApp& app = window();
  if (cells.empty() || app.current_map == nullptr) return;
  const std::optional<QString> entered =
      dialogs().get_text(app.map_table, QStringLiteral("Modify Map Cells"),
                         QStringLiteral("Expression (for example *1.02 or +.1):"), QString());
  // No value means that the dialog was cancelled, whereas an empty text goes on and is reported as
  // an invalid expression.
  if (!entered) return;
  try {
    // Anything the evaluator throws arrives here as an ExpressionError, because
    // _evaluate_map_value_expression converts the other exceptions; the handler below needs no
    // further cases.
    apply_map_value_expression(cells, entered->toStdString());
  } catch (const ExpressionError& error) {
    dialogs().warning(app.map_table, QStringLiteral("Invalid expression"), QString::fromUtf8(error.what()));
  }
}

void MapActions::apply_map_value_expression(const std::set<MapCell>& cells, const std::string& expression) {
  GuiApp& app = window();
  if (app.current_map == nullptr) return;
  const std::string stripped(strip_unicode_space(expression));
  if (stripped.empty()) throw ExpressionError("Expression is empty");
  const MapData& map = *app.current_map;
  const std::set<MapCell>& modified = _modified_cells_for_map(map.name);
  const auto& originals = originals_of(app, map.name);
  // Changes are only collected in the loop. If the expression fails for one cell, for example
  // through its particular value, the exception leaves before the push and no cell has been
  // altered.
  std::vector<MapCellChange> changes;
  for (const MapCell& cell : cells) {
    const double* value = cell_of(map.values, cell.row, cell.col);
    if (value == nullptr) continue;
    const double before = *value;
    // For *1.02 on a cell of 50 the evaluator gets (50)*1.02 and the result is 51. For +.1 on the
    // same cell 50.1 is rounded back to 50, and the next line drops the cell; in the AFR target
    // map 14.7 would become 14.8.
    const double after = _map_edit_value(_evaluate_map_value_expression(stripped, before), map);
    if (after == before) continue;
    const double* original = cell_of(originals, cell.row, cell.col);
    const double original_value = original ? *original : before;
    changes.emplace_back(map.name, cell.row, cell.col, before, after, modified.contains(cell),
                         after != original_value);
  }
  if (app.undo_stack.push(
          std::make_shared<MapValueChangeCommand>(app, std::move(changes), "modify Map values"))) {
    refresh_map_table();
    facade().refresh_map_plot();
  }
}

double MapActions::_evaluate_map_value_expression(const std::string& expression, double current_value) {
  std::string text;
  // A leading operator applies the expression to the cell's value, otherwise the expression
  // replaces it: on a cell of 20, -5 gives (20)-5, that is 15, while 5 gives 5. A plain negative
  // number can therefore not be entered this way. The parentheses keep a negative cell value
  // together.
  if (!expression.empty() && std::string_view("+-*/%").find(expression.front()) != std::string_view::npos) {
    text += '(';
    text += format_general(current_value);
    text += ')';
  }
  text += expression;
  try {
    return evaluate_numeric_expression(text);
  } catch (const ExpressionError&) {
    throw;
  } catch (...) {
    throw ExpressionError("Expression could not be evaluated");
  }
}

// ---------------------------------------------------------------------------
// Adapting fuel maps from the value table

void MapActions::value_table_context_menu_requested(const QPoint& position) {
  // The menu is offered only while the value table shows a correction channel, since its numbers
  // are used as factors; the averages of another channel would scale the map by nonsense.
  if (!_value_channel_is_ego_correction()) return;
  QTableWidget* table = window().calculation_table;
  std::set<MapCell> cells = _painted_selected_cells(table);
  if (const QTableWidgetItem* item = table->itemAt(position)) {
    const MapCell clicked{_data_row_for_display_row(table, item->row()), item->column()};
    if (!cells.contains(clicked)) cells = {clicked};
  }
  if (cells.empty()) return;
  QMenu menu(table);
  QAction* open_map = menu.addAction(QStringLiteral("Adapt open fuel map"));
  QAction* both_maps = menu.addAction(QStringLiteral("Adapt both fuel maps"));
  QAction* chosen = dialogs().exec_menu(menu, table->viewport()->mapToGlobal(position));
  // A menu closed without a choice gives a null action, which matches neither entry, so nothing
  // happens.
  if (chosen == open_map)
    adapt_fuel_maps_from_value_table(cells, false);
  else if (chosen == both_maps)
    adapt_fuel_maps_from_value_table(cells, true);
}

void MapActions::adapt_fuel_maps_from_value_table(const std::set<MapCell>& cells, bool both) {
  GuiApp& app = window();
  if (app.current_map == nullptr || !_value_channel_is_ego_correction()) return;
  // The single-map case uses the open map whatever its name; the name test of _is_fuel_map matters
  // only when both maps are asked for.
  const std::vector<std::string> names =
      both ? _fuel_map_names() : std::vector<std::string>{app.current_map->name};
  // Factors are read once per cell: every adapted map gets the same one.
  std::vector<std::pair<MapCell, double>> factors;
  for (const MapCell& cell : cells) {
    const std::optional<double> factor = _value_table_factor(cell.row, cell.col);
    // A factor that is not finite (typed into the value table) cannot scale a cell.
    if (factor && std::isfinite(*factor)) factors.emplace_back(cell, *factor);
  }
  // The value table has the open map's axes. A cell of a map with other axes
  // is the one at the same row and RPM bins, never the one at the same index:
  // where the map has no such cell it is left alone, and the status line says so.
  const MapData& shown = *app.current_map;
  std::vector<std::string> notes;
  std::vector<MapCellChange> changes;
  for (const std::string& name : names) {
    if (!app.map_file_data) break;
    const MapData* map = app.map_file_data->maps.find(name);
    if (map == nullptr) continue;
    // With equal axes the cell index can be used as it is, which also covers maps without bins.
    // Otherwise the cell is looked up by its bin values.
    const bool same_axes =
        map == &shown || (map->row_bins == shown.row_bins && map->col_bins == shown.col_bins);
    const std::set<MapCell>& modified = _modified_cells_for_map(name);
    std::set<MapCell> adapted;
    std::size_t unplaced = 0;
    for (const auto& [cell, factor] : factors) {
      const std::optional<MapCell> target = same_axes ? cell : _cell_with_bins_of(*map, shown, cell);
      // Repeated bins in the open map can lead two of its cells to the same target. The first one
      // wins, since a second change built from the same old value would overwrite it rather than
      // add to it.
      if (!target || adapted.contains(*target)) {
        ++unplaced;
        continue;
      }
      const double* value = cell_of(map->values, target->row, target->col);
      if (value == nullptr) continue;
      adapted.insert(*target);
      const double old_value = *value;
      const double product = old_value * factor;
      // A cell of 60 with factor 1.05 becomes 63. A cell of 10 with factor 1.03 gives 10.3, is
      // rounded back to 10 and is left out below as unchanged.
      const double new_value = _map_edit_value(product, *map);
      // An empty AFR target cell or an overflow has no adapted value.
      if (!std::isfinite(new_value)) continue;
      if (new_value == old_value) continue;
      changes.emplace_back(name, target->row, target->col, old_value, new_value, modified.contains(*target),
                           true);
    }
    // The second condition keeps a map out of the notes when no factor could be read at all, since
    // 0 unplaced of 0 factors would also count as equal.
    if (unplaced == factors.size() && unplaced > 0)
      notes.push_back(name + " left alone: its row and RPM bins differ from those of " + shown.name);
    else if (unplaced > 0)
      notes.push_back(name + ": " + std::to_string(unplaced) + " of the " + std::to_string(factors.size()) +
                      " cells left alone: it has no cell at their row and RPM bins");
  }
  // The fixed start of the text also serves to recognise this method's own note in the status bar,
  // so messages from elsewhere are not cleared.
  const std::string note_start = "Adapt both fuel maps: ";
  if (!notes.empty()) {
    std::string text = note_start;
    for (std::size_t i = 0; i < notes.size(); ++i) text += (i > 0 ? "; " : "") + notes[i];
    app.statusBar()->showMessage(qs(text + "."));
  } else if (app.statusBar()->currentMessage().startsWith(qs(note_start))) {
    // The note of an earlier adaptation would name maps this one adapted.
    app.statusBar()->clearMessage();
  }
  // The changes of all adapted maps go into one command, so a single undo takes back the whole
  // adaptation.
  if (app.undo_stack.push(
          std::make_shared<MapValueChangeCommand>(app, std::move(changes), "adapt fuel map"))) {
    refresh_map_table();
    facade().refresh_map_plot();
  }
}

// Matches by exact bin value, not by nearness. With shown row bins 20, 40, 60 and map row bins 40,
// 60, 80, shown row 1 is map row 0, and shown row 0 has no counterpart. Of repeated bins the first
// is taken, and both axes must match.
std::optional<MapCell> MapActions::_cell_with_bins_of(const MapData& map, const MapData& shown,
                                                      const MapCell& cell) {
  const auto index_of = [](const std::vector<double>& bins, const std::vector<double>& shown_bins,
                           int index) -> std::optional<int> {
    if (index < 0 || static_cast<std::size_t>(index) >= shown_bins.size()) return std::nullopt;
    const auto it = std::find(bins.begin(), bins.end(), shown_bins[static_cast<std::size_t>(index)]);
    if (it == bins.end()) return std::nullopt;
    return static_cast<int>(it - bins.begin());
  };
  const std::optional<int> row = index_of(map.row_bins, shown.row_bins, cell.row);
  const std::optional<int> col = index_of(map.col_bins, shown.col_bins, cell.col);
  if (!row || !col) return std::nullopt;
  return MapCell{*row, *col};
}

bool MapActions::_value_channel_is_ego_correction() {
  // Only the combo's text is lowered, so the names it is compared with, channel_name included,
  // have to be in lower case to match.
  const std::string channel = ascii_lower(window().calculation_channel_combo->currentText().toStdString());
  return channel == "ego" || channel == "ego corr." || channel == "gego" ||
         channel == FuelCorrection::channel_name;
}

std::optional<double> MapActions::_value_table_factor(int row, int col) {
  // Reads the text shown in the value table, not the computed average, so a number typed there is
  // used as the factor. An empty or missing cell gives nothing.
  return item_number(cell_item(window().calculation_table, MapCell{row, col}));
}

bool MapActions::_is_fuel_map(const std::string& name) {
  // The AFR target map is ruled out first, whatever its name contains. After that, ignoring case,
  // a name counts if it has "fuel" anywhere or begins with one of the two prefixes; rfind with
  // position 0 tests just the beginning.
  if (name == AFR_TARGET_MAP_NAME) return false;
  const std::string lower = ascii_lower(name);
  return lower.find("fuel") != std::string::npos || lower.rfind("vebins", 0) == 0 ||
         lower.rfind("ve_bins", 0) == 0;
}

std::vector<std::string> MapActions::_fuel_map_names() {
  GuiApp& app = window();
  std::vector<std::string> names;
  if (!app.map_file_data) return names;
  for (const auto& [name, map] : app.map_file_data->maps)
    if (_is_fuel_map(name)) names.push_back(name);
  // With no matching name the open map stands in, so the command still has a map to work on. The
  // list is empty only if no map set is loaded or there is neither a match nor an open map.
  if (names.empty() && app.current_map != nullptr) names.push_back(app.current_map->name);
  return names;
}

// ---------------------------------------------------------------------------
// Map cursor and cell selection

void MapActions::refresh_map_cursor() {
  GuiApp& app = window();
  if (!app.log_data) return;
  if (app.current_map == nullptr) {
    // No map yet, or the last one went with its map set: no cell to name.
    app.cursor_map_cell.reset();
    app.map_status->setText(QStringLiteral("Current Map Cell: —"));
    return;
  }
  // The checks that follow go from no sample, through missing channels and missing axes, to a
  // sample without numbers. Each resets the cursor cell, so no highlight or hit count can rest on
  // an earlier cursor position.
  const MapData& map = *app.current_map;
  // An empty log, or a cursor outside it, addresses no sample to read.
  if (app.cursor_index < 0 || static_cast<std::size_t>(app.cursor_index) >= app.log_data->time.size()) {
    app.cursor_map_cell.reset();
    app.map_status->setText(QStringLiteral("Current Map Cell: —"));
    return;
  }
  const std::optional<double> rpm = _cursor_channel_value("RPM");
  const std::optional<double> row_value = _cursor_map_row_value(map);
  if (!rpm || !row_value) {
    app.cursor_map_cell.reset();
    app.map_status->setText(QStringLiteral("Current Map Cell: missing RPM or row channel"));
    return;
  }
  if (map.row_bins.empty() || map.col_bins.empty()) {
    app.cursor_map_cell.reset();
    app.map_status->setText(QStringLiteral("Current Map Cell: map axes unavailable"));
    return;
  }
  Actions& actions = facade();
  if (!std::isfinite(*rpm) || !std::isfinite(*row_value)) {
    // A sample without an RPM or a row value lies in no cell (the nearest-bin rule would say the first).
    app.cursor_map_cell.reset();
    actions.apply_table_highlights();
    actions.update_hits_label();
    app.map_status->setText(QStringLiteral("Current Map Cell: —"));
    return;
  }
  // Both axes are known to have bins here, so the indices are valid for the label below. With RPM
  // bins 1000, 1500 and 2000, a cursor at 1700 is 200 from 1500 and 300 from 2000 and falls in
  // column 1.
  const std::size_t row = _nearest_bin_index(map.row_bins, *row_value);
  const std::size_t col = _nearest_bin_index(map.col_bins, *rpm);
  app.cursor_map_cell = MapCell{static_cast<int>(row), static_cast<int>(col)};
  // Both calls read cursor_map_cell, so they come after it is set.
  actions.apply_table_highlights();
  actions.update_hits_label();
  // The row value above came through the same lookup, so a source exists here and the empty
  // fallback merely satisfies the type.
  const std::string source = _map_row_source(map).value_or(std::string());
  app.map_status->setText(qs("Current Map Cell: Row " + format_general(map.row_bins[row]) + ", RPM " +
                             format_general(map.col_bins[col]) + " (cursor row " +
                             format_general(*row_value) + " from " + source + ", RPM " +
                             format_general(*rpm) + ")"));
}

void MapActions::map_cell_clicked(int row, int col) {
  _select_table_cells(window().map_table, MapCell{_data_row_for_display_row(window().map_table, row), col},
                      std::nullopt);
}

void MapActions::map_table_selection_changed() {
  _select_table_cells(window().map_table, std::nullopt, "map");
}

void MapActions::calculation_cell_clicked(int row, int col) {
  _select_table_cells(window().calculation_table,
                      MapCell{_data_row_for_display_row(window().calculation_table, row), col},
                      "value_table");
}

void MapActions::calculation_table_selection_changed() {
  _select_table_cells(window().calculation_table, std::nullopt, "value_table");
}

// Common end of clicks and selection changes. A click passes its cell in data rows, a selection
// change passes none. The source, when given, names the table in which apply_table_highlights
// keeps the cells selected.
void MapActions::_select_table_cells(QTableWidget* table, const std::optional<MapCell>& clicked,
                                     const std::optional<std::string>& source) {
  GuiApp& app = window();
  std::set<MapCell> cells = _selected_table_cells(table);
  if (clicked) {
    // A click stands for the clicked cell, alone when the table selects nothing.
    app.selected_map_cell = *clicked;
    if (cells.empty()) cells = {*clicked};
  } else if (cells.empty()) {
    app.selected_map_cell.reset();
  } else {
    // A selection change names no single cell, so the first in set order represents the selection,
    // for instance in the hit count.
    app.selected_map_cell = *cells.begin();
  }
  // The new selection is stored before the calls below, which read it; cells is empty after the
  // move and must not be used again.
  app.selected_map_cells = std::move(cells);
  if (source) app.selected_map_cells_source = *source;
  Actions& actions = facade();
  actions.apply_table_highlights();
  actions.refresh_curve_map_selection_overlay();
  actions.refresh_scatter_histogram_plot();
  actions.update_hits_label();
}

void MapActions::update_hits_label() {
  GuiApp& app = window();
  // A selected cell takes precedence over the cursor's cell. If there is neither, or the cell lies
  // outside the hit counts, the label shows 0.
  const std::optional<MapCell> cell = app.selected_map_cell ? app.selected_map_cell : app.cursor_map_cell;
  const std::int64_t* count = cell ? cell_of(app.calculation_hits, cell->row, cell->col) : nullptr;
  app.hits_label->setText(count ? QString::number(*count) : QStringLiteral("0"));
}

std::set<MapCell> MapActions::_selected_table_cells(QTableWidget* table) {
  std::set<MapCell> cells;
  // Qt lists existing items only, so a selected place without an item, such as the end of a short
  // row, is not part of the result.
  for (const QTableWidgetItem* item : table->selectedItems())
    cells.insert(MapCell{_data_row_for_display_row(table, item->row()), item->column()});
  return cells;
}

std::set<MapCell> MapActions::_painted_selected_cells(QTableWidget* table) {
  std::set<MapCell> cells;
  // The stored selection may have been made in the other table, which can have another shape, so
  // cells without an item in this table are dropped.
  for (const MapCell& cell : window().selected_map_cells)
    if (cell_item(table, cell) != nullptr) cells.insert(cell);
  return cells;
}

void MapActions::_hold_selected_cells(QTableWidget* table, const std::set<MapCell>& cells) {
  std::set<MapCell> wanted;
  QItemSelection selection;
  for (const MapCell& cell : cells) {
    const QTableWidgetItem* item = cell_item(table, cell);
    if (item == nullptr) continue;
    wanted.insert(cell);
    const QModelIndex index = table->model()->index(item->row(), item->column());
    selection.select(index, index);
  }
  // An equal selection is left untouched, which spares the table a needless reselection on each
  // highlight pass. Cells this table lacks were left out of the comparison, or it would never
  // match.
  if (wanted == _selected_table_cells(table)) return;
  // Not a selection by the user: the handlers stay silent.
  const QSignalBlocker blocker(table);
  // An empty selection simply clears the table, which is how the other table is emptied. The
  // blocker silences the table's own signals but not those of its selection model, so the view
  // still repaints.
  table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

std::optional<double> MapActions::_cursor_channel_value(const std::string& channel) {
  GuiApp& app = window();
  if (!app.log_data || !app.log_data->channels.contains(channel)) return std::nullopt;
  const SharedSamples samples = facade().active_channel_values(channel);
  // The cursor is checked against this channel's own length, so a channel shorter than the time
  // axis gives nothing instead of a read past its end.
  if (app.cursor_index < 0 || static_cast<std::size_t>(app.cursor_index) >= samples->size())
    return std::nullopt;
  return (*samples)[static_cast<std::size_t>(app.cursor_index)];
}

std::optional<std::string> MapActions::_map_row_source(const MapData& map_data) {
  GuiApp& app = window();
  if (!app.log_data) return std::nullopt;
  const ChannelMap& channels = app.log_data->channels;
  // The order of the tests is the priority. With row bins up to 100 and both TPP and TPS 10Bit
  // logged, TPP is used; with bins up to 1023 the 255 limit rules it out and TPS 10Bit is used.
  // Without row bins the middle step is skipped, as there is no largest bin to test.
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
  // A null pointer stands for a map without a usable row channel; callers must test it before
  // reading samples.
  if (!source) return nullptr;
  return facade().active_channel_values(*source);
}

std::optional<double> MapActions::_cursor_map_row_value(const MapData& map_data) {
  GuiApp& app = window();
  const SharedSamples samples = _map_row_values(map_data);
  if (!samples) return std::nullopt;
  if (app.cursor_index < 0 || static_cast<std::size_t>(app.cursor_index) >= samples->size())
    return std::nullopt;
  return (*samples)[static_cast<std::size_t>(app.cursor_index)];
}

std::size_t MapActions::_nearest_bin_index(const std::vector<double>& bins, double value) {
  // The qualified name selects the free function; without it the method would call itself without
  // end.
  return tracemill::_nearest_bin_index(bins, value);
}

std::vector<std::uint32_t> MapActions::_nearest_bin_indices(const std::vector<double>& bins,
                                                            const Samples& values) {
  // Index 0 is preset, so samples that are not finite or lie below the first bin can be skipped,
  // and maps with one bin or none need no search.
  std::vector<std::uint32_t> indices(values.size(), 0);
  const std::size_t n = bins.size();
  if (n <= 1) return indices;
  // The fast search needs finite bins that do not fall; equal neighbours are allowed. Anything
  // else, such as falling bins, takes the slower scan for each sample.
  bool ascending = std::isfinite(bins[0]);
  for (std::size_t i = 1; ascending && i < n; ++i)
    ascending = std::isfinite(bins[i]) && bins[i - 1] <= bins[i];
  if (!ascending) {
    for (std::size_t s = 0; s < values.size(); ++s)
      indices[s] = static_cast<std::uint32_t>(tracemill::_nearest_bin_index(bins, values[s]));
    return indices;
  }
  // Distances to ascending bins fall, then rise: the nearest bin is the last
  // one at or below the value (or the first of the bins as far from it) or
  // the next one, the lower index winning a tie, as the full scan decides.
  const double* b = bins.data();
  for (std::size_t s = 0; s < values.size(); ++s) {
    const double v = values[s];
    if (!std::isfinite(v) || v < b[0]) continue;
    // Halving search with base[0] <= v held throughout. For bins 1000, 1500, 2000, 3000 and v =
    // 1800, 2000 is too high, then 1500 fits, so k is 1. The distances are 300 down and 200 up, so
    // the result is index 2.
    const double* base = b;
    std::size_t len = n;
    while (len > 1) {
      const std::size_t half = len / 2;
      base = base[half] <= v ? base + half : base;
      len -= half;
    }
    std::size_t k = static_cast<std::size_t>(base - b);
    const double below = b[k] - v;
    // Steps back over repeated bins to the first of them: with 1000, 1500, 1500, 2000 and v = 1600
    // the search ends at index 2 and this gives 1.
    std::size_t j = k;
    while (j > 0 && b[j - 1] - v == below) --j;
    // The next bin wins only if it is strictly nearer: 1250 between 1000 and 1500 is 250 from both
    // and stays with the lower one.
    if (k + 1 < n && !(-below <= b[k + 1] - v)) j = k + 1;
    indices[s] = static_cast<std::uint32_t>(j);
  }
  return indices;
}

const std::vector<std::uint32_t>& MapActions::_cached_nearest_bin_indices(SampleBinIndex& index,
                                                                          const SharedSamples& samples,
                                                                          const std::vector<double>& bins) {
  // The indices depend on both samples and bins, so a change of either rebuilds them. The samples
  // pointer must not be null, and the returned reference lives in index, so the next call with the
  // same index may change what it shows.
  if (!same_samples(index.samples, samples) || !same_samples(index.bins, bins)) {
    index.indices = _nearest_bin_indices(bins, *samples);
    index.bins = bins;
  }
  // Held so that the samples' address cannot be reused for other samples.
  index.samples = samples;
  return index.indices;
}

// ---------------------------------------------------------------------------
// Highlights and colour gradients

void MapActions::apply_table_highlights() {
  GuiApp& app = window();
  Actions& actions = facade();
  // The gradient sets the background of each item and so wipes earlier highlights. It has to run
  // first, followed by the cursor and then the selection; a cell that is both ends up in the
  // selection colour.
  _apply_value_gradient(app.map_table, false);
  _apply_value_gradient(app.calculation_table, _value_channel_is_ego_correction());
  // The table the cells were chosen in holds them selected, also after a rebuild,
  // and the other table holds none, so that no cell looks selected that the
  // menus and the next Ctrl-click do not take as selected.
  const bool from_value_table = app.selected_map_cells_source == "value_table";
  // The second call passes an empty set to the other table, so just one of the two shows a
  // selection.
  _hold_selected_cells(from_value_table ? app.calculation_table : app.map_table, app.selected_map_cells);
  _hold_selected_cells(from_value_table ? app.map_table : app.calculation_table, {});
  static const QString cursor_color = QStringLiteral("#ffe680");
  static const QString selection_color = QStringLiteral("#9ecbff");
  if (app.cursor_map_cell) {
    _highlight_cell(app.map_table, *app.cursor_map_cell, cursor_color);
    _highlight_cell(app.calculation_table, *app.cursor_map_cell, cursor_color);
  }
  // A copy: a repaint may report item changes that reach the selection.
  const std::set<MapCell> selected = app.selected_map_cells;
  for (const MapCell& cell : selected) {
    _highlight_cell(app.map_table, cell, selection_color);
    _highlight_cell(app.calculation_table, cell, selection_color);
  }
  actions._update_fuel_control_area_overlay();
  actions.refresh_map_plot();
}

void MapActions::_apply_value_gradient(QTableWidget* table, bool neutral_correction) {
  // Works in two passes, because a colour depends on the lowest and highest number of the whole
  // table, and these are known only once each cell has been read.
  const int rows = table->rowCount();
  const int cols = table->columnCount();
  // The sizes are cast before the multiplication so that it is not done in int.
  std::vector<std::optional<double>> numbers(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  bool any = false;
  double low = 0.0;
  double high = 0.0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      std::optional<double> number = item_number(table->item(r, c));
      // Text typed into a value-table cell may read as nan or inf: such a cell has no colour.
      if (number && !std::isfinite(*number)) number.reset();
      if (!number) continue;
      numbers[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] =
          number;
      // The first number sets both ends; starting from 0 would stretch the range for a table whose
      // values lie between, say, 40 and 90.
      if (!any) {
        low = high = *number;
        any = true;
      } else {
        low = std::min(low, *number);
        high = std::max(high, *number);
      }
    }
  }
  static const QColor white(QStringLiteral("white"));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      QTableWidgetItem* item = table->item(r, c);
      if (item == nullptr) continue;
      const std::optional<double>& number =
          numbers[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)];
      if (!number)
        item->setBackground(white);
      else
        item->setBackground(neutral_correction ? _correction_gradient_color(*number, low, high)
                                               : _gradient_color(*number, low, high));
    }
  }
}

QColor MapActions::_gradient_color(double value, double low, double high) {
  // Equal ends, as with a single number or a uniform table, would divide by zero below, so one
  // fixed colour is used.
  if (!(high > low)) return QColor(QStringLiteral("#fff176"));
  // With low 0 and high 100, a value of 25 has position 0.25 and t 0.5, giving 165.5, 205 and
  // 69.5, cut to 165, 205 and 69. The two halves meet at position 0.5 in the same colour, 255,
  // 235, 59.
  const double position = (value - low) / (high - low);
  double red, green, blue;
  if (position <= 0.5) {
    const double t = 2.0 * position;
    red = 76.0 + 179.0 * t;
    green = 175.0 + 60.0 * t;
    blue = 80.0 - 21.0 * t;
  } else {
    const double t = 2.0 * (position - 0.5);
    red = 255.0 - 11.0 * t;
    green = 235.0 - 168.0 * t;
    blue = 59.0 - 5.0 * t;
  }
  return QColor(channel(red), channel(green), channel(blue));
}

QColor MapActions::_correction_gradient_color(double value, double low, double high) {
  static const QColor blue(QStringLiteral("#2196f3"));
  static const QColor green(QStringLiteral("#4caf50"));
  static const QColor orange(QStringLiteral("#ff9800"));
  static const QColor red(QStringLiteral("#f44336"));
  // Green stands for a factor of 1, wherever the table's range lies, so the same factor may be
  // coloured differently from one table to another except at 1. The tolerance absorbs rounding in
  // the last digits.
  if (std::fabs(value - 1.0) <= 1e-09) return green;
  if (value < 1.0) {
    // The smallest span keeps the division defined when low is not below 1. With low 0.5, a value
    // of 0.75 has ratio 0.5 and lies halfway between blue and green.
    const double span = std::max(1.0 - low, 1e-09);
    const double ratio = std::clamp((value - low) / span, 0.0, 1.0);
    return _mix_color(blue, green, ratio);
  }
  // The upper side has its own span, so it is independent of how far the values fall below 1. With
  // high 1.5, a value of 1.25 has position 0.5, which is pure orange, and 1.5 is pure red.
  const double span = std::max(high - 1.0, 1e-09);
  const double position = std::clamp((value - 1.0) / span, 0.0, 1.0);
  if (position <= 0.5) return _mix_color(green, orange, 2.0 * position);
  return _mix_color(orange, red, 2.0 * (position - 0.5));
}

QColor MapActions::_mix_color(const QColor& start, const QColor& end, double ratio) {
  // A ratio that is not a number stays at the start colour.
  ratio = ratio >= 0.0 ? std::min(ratio, 1.0) : 0.0;
  // Each channel moves linearly and is cut to an integer: halfway from 33, 150, 243 to 76, 175, 80
  // gives 54, 162, 161.
  auto mix = [ratio](int a, int b) { return channel(a + (b - a) * ratio); };
  return QColor(mix(start.red(), end.red()), mix(start.green(), end.green()), mix(start.blue(), end.blue()));
}

void MapActions::_highlight_cell(QTableWidget* table, const MapCell& cell, const QString& color) {
  // A cell the table lacks is skipped, so the same cells can be offered to both tables even if
  // their shapes differ.
  if (QTableWidgetItem* item = cell_item(table, cell)) item->setBackground(QColor(color));
}

}  // namespace tracemill
