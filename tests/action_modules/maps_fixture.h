// What the map and value-table tests share: a window with hand-made maps and
// log channels, and menus and prompts the test answers.
#pragma once

#include "app/actions.h"
#include "app/gui/gui_main.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/window_state.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QSignalBlocker>
#include <QTableWidget>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tracemill::testing {

// It compares unequal to everything, itself included, so check for it with std::isnan().
inline const double NaN = std::numeric_limits<double>::quiet_NaN();
inline const double INF = std::numeric_limits<double>::infinity();

// Holds copies of what an entry showed when its menu opened, so tests can read it after the menu
// and its actions are gone.
struct MenuEntry {
  QString text;  // empty for a separator
  bool enabled = true;
  bool separator = false;
};

// Records every menu and prompt; chooses the menu entry named `menu_choice` and gives the set answers.
class AnsweringDialogs : public RecordingDialogs {
 public:
  // Logs the title and ignores the folder and filter; unless a test sets it, the answer is an
  // empty path.
  QString open_file_name(QWidget*, const QString& title, const QString&, const QString&) override {
    asked.push_back(title);
    return open_answer;
  }
  QString save_file_name(QWidget*, const QString& title, const QString&, const QString&) override {
    asked.push_back(title);
    return save_answer;
  }
  // Gives back the matching action without triggering it, or null, as for a menu closed without a
  // choice. The text has to match exactly. Whether an entry is enabled does not affect the choice,
  // so tests check that in the recorded entries.
  QAction* exec_menu(QMenu& menu, const QPoint&) override {
    std::vector<MenuEntry> entries;
    QAction* chosen = nullptr;
    for (QAction* action : menu.actions()) {
      entries.push_back({action->text(), action->isEnabled(), action->isSeparator()});
      // A separator has empty text and would match a menu_choice left empty, hence the first test.
      if (!action->isSeparator() && action->text() == menu_choice) chosen = action;
    }
    menus.push_back(std::move(entries));
    return chosen;
  }
  // std::nullopt means cancelled; an empty string is an accepted answer. The title list is shared
  // with the other prompts and the label list with get_double(), so an index in one list need not
  // fit another.
  std::optional<QString> get_text(QWidget*, const QString& title, const QString& label,
                                  const QString& text) override {
    asked.push_back(title);
    labels.push_back(label);
    initial_texts.push_back(text);
    return text_answer;
  }
  std::optional<double> get_double(QWidget*, const QString& title, const QString& label, double value,
                                   double min, double max, int decimals) override {
    asked.push_back(title);
    labels.push_back(label);
    initial_values.push_back(value);
    // The number of decimals is stored as a double to sit beside the limits. The answer returned
    // below is not held to that range.
    ranges.push_back({min, max, static_cast<double>(decimals)});
    return double_answer;
  }

  std::vector<std::vector<MenuEntry>> menus;
  // This choice and the answers below stay in force for later menus and prompts until a test
  // changes them.
  QString menu_choice;
  std::vector<QString> labels;
  std::vector<QString> initial_texts;
  std::vector<double> initial_values;
  std::vector<std::vector<double>> ranges;
  std::optional<QString> text_answer;
  std::optional<double> double_answer;
  QString open_answer;
  QString save_answer;
};

// Bins are taken as given, without comparing their counts with the values, so a test may leave
// them empty.
inline MapData make_map(std::string name, std::vector<std::vector<double>> values,
                        std::vector<double> row_bins, std::vector<double> col_bins) {
  MapData map;
  map.name = std::move(name);
  map.values = std::move(values);
  map.row_bins = std::move(row_bins);
  map.col_bins = std::move(col_bins);
  return map;
}

// rows × cols cells, value base + 10 * row + col.
inline MapData grid_map(std::string name, std::size_t rows, std::size_t cols, double base = 100.0) {
  // For 3 × 3 cells the row bins are 10, 20, 30 and the column bins 1000, 1500, 2000; with the
  // default base, cell (1, 2) holds 100 + 10 + 2 = 112.
  std::vector<std::vector<double>> values(rows, std::vector<double>(cols));
  std::vector<double> row_bins(rows);
  std::vector<double> col_bins(cols);
  for (std::size_t r = 0; r < rows; ++r) {
    row_bins[r] = 10.0 * static_cast<double>(r + 1);
    for (std::size_t c = 0; c < cols; ++c)
      values[r][c] = base + 10.0 * static_cast<double>(r) + static_cast<double>(c);
  }
  for (std::size_t c = 0; c < cols; ++c) col_bins[c] = 1000.0 + 500.0 * static_cast<double>(c);
  return make_map(std::move(name), std::move(values), std::move(row_bins), std::move(col_bins));
}

// Gives each test a new window whose dialogs are answered by `answers`. The put_ helpers write the
// window's state directly, so a test itself calls whatever should then select a map or repaint.
class MapsTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    make_window();
    // Hand-made samples are read as they are.
    const QSignalBlocker blocker(window->spike_filter_checkbox);
    // With signals blocked, only the box's state changes and nothing connected to it runs.
    window->spike_filter_checkbox->setChecked(false);
  }

  Actions& actions() { return *window->actions; }

  // The maps in this order, the first one current (as the install leaves it, without its refreshes).
  void put_map_set(std::vector<MapData> maps) {
    MapFileData data;
    data.path = dir / "maps.msq";
    for (MapData& map : maps) {
      // Copied first, because the map is moved in the same call that takes its name, and the order
      // in which arguments are evaluated is not fixed.
      const std::string name = map.name;
      data.maps.set(name, std::move(map));
    }
    put_maps(*window, std::move(data));
    // Looked up in the window's own data, since `data` has been moved from.
    if (window->map_file_data->maps.contains(AFR_TARGET_MAP_NAME))
      window->afr_target_map = window->map_file_data->maps.find(AFR_TARGET_MAP_NAME);
  }

  void put_log_channels(std::vector<double> time,
                        std::vector<std::pair<std::string, std::vector<double>>> channels) {
    LogData log;
    log.path = dir / "ride.msl";
    log.time = std::move(time);
    for (auto& [name, samples] : channels) log.channels.set(name, std::move(samples));
    window->log_data = std::move(log);
    // The cursor goes back to the first sample and the filtered channels are dropped, so nothing
    // derived from an earlier log remains.
    window->cursor_index = 0;
    window->filtered_channels.clear();
  }

  // Fills the value-channel combo with the log's channels, signals blocked, and chooses `channel`.
  void set_value_channel(const std::string& channel) {
    QComboBox* combo = window->calculation_channel_combo;
    const QSignalBlocker blocker(combo);
    combo->clear();
    if (window->log_data)
      for (const std::string& name : window->log_data->channel_names())
        combo->addItem(QString::fromStdString(name));
    // A combo that is not editable can select only entries it holds, so a channel the log lacks,
    // or any channel when there is no log, is added first.
    if (combo->findText(QString::fromStdString(channel)) < 0) combo->addItem(QString::fromStdString(channel));
    combo->setCurrentText(QString::fromStdString(channel));
  }

  // Table rows run opposite to data rows: with three rows, data row 0 is table row 2. The result
  // is null where the table has no item.
  static QTableWidgetItem* cell_item(QTableWidget* table, int data_row, int col) {
    return table->item(table->rowCount() - 1 - data_row, col);
  }
  QTableWidgetItem* map_item(int data_row, int col) { return cell_item(window->map_table, data_row, col); }
  QTableWidgetItem* value_item(int data_row, int col) {
    return cell_item(window->calculation_table, data_row, col);
  }
  QString map_text(int data_row, int col) {
    QTableWidgetItem* item = map_item(data_row, col);
    // A marker text keeps a missing item apart from an item with empty text.
    return item ? item->text() : QStringLiteral("<no item>");
  }
  QString value_text(int data_row, int col) {
    QTableWidgetItem* item = value_item(data_row, col);
    return item ? item->text() : QStringLiteral("<no item>");
  }
  // The map must exist and the cell must lie inside it; neither is checked.
  double value_at(const std::string& map, int row, int col) {
    return window->map_file_data->maps.find(map)
        ->values[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)];
  }
  bool marked(const std::string& map, int row, int col) {
    // find() instead of operator[], so that asking about a map does not create an entry for it.
    auto it = window->modified_map_cells.find(map);
    return it != window->modified_map_cells.end() && it->second.contains(MapCell{row, col});
  }

  // The value table shaped like the current map, with these texts (data row, column, text) and nothing else.
  void put_value_texts(const std::vector<std::tuple<int, int, QString>>& texts) {
    QTableWidget* table = window->calculation_table;
    table->clear();
    // Takes its shape from the current map, so a map must have been selected before.
    actions()._configure_map_shaped_table(table, *window->current_map);
    for (const auto& [row, col, text] : texts)
      table->setItem(table->rowCount() - 1 - row, col, new QTableWidgetItem(text));
  }

  // Declared before scoped_answers, which is built from it. Members are destroyed in reverse
  // order, so the answers outlive the object that uses them.
  AnsweringDialogs answers;
  ScopedDialogs scoped_answers{answers};
};

}  // namespace tracemill::testing
