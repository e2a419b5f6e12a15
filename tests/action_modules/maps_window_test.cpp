// The map side on the real window: a generated ride and map set, cells chosen
// in the value table, a fuel-map adaptation through its menu, undo and redo
// through the shortcuts, typed edits through the table's own editor and the
// keys that follow them, the selection that stays what it looks like, AFR
// target maps loaded and saved under the history, and the refresh that
// follows every change of the undo history.
#include "app/action_modules/map_commands.h"
#include "app/afr_target.h"
#include "app/gui/canvas3d.h"
#include "app/gui/shortcuts.h"
#include "tests/action_modules/maps_fixture.h"
#include "tests/support/generated_files.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <array>
#include <mutex>

namespace tracemill::testing {
namespace {

class MapWindowTest : public MapsTest {
 protected:
  void SetUp() override {
    MapsTest::SetUp();
    write_generated_map(dir / "maps.msq");
    write_generated_log(dir / "ride.msl", 4000);
    put_maps(*window, dir / "maps.msq");
    put_afr_target(*window, STANDARD_AFR_TARGET_PATH);
    put_log(*window, dir / "ride.msl");
    {
      const QSignalBlocker blocker(window->map_combo);
      for (const std::string& name : window->map_file_data->maps.names())
        window->map_combo->addItem(QString::fromStdString(name));
      window->map_combo->setCurrentIndex(-1);
    }
    window->map_combo->setCurrentText("veBins1");
    {
      const QSignalBlocker blocker(window->calculation_channel_combo);
      for (const std::string& name : window->log_data->channel_names())
        window->calculation_channel_combo->addItem(QString::fromStdString(name));
      window->calculation_channel_combo->setCurrentIndex(-1);
    }
    // Through the combo's signal: the value table refreshes itself. The generated ride stays below 180 °C.
    window->calculation_channel_combo->setCurrentText("EGO Corr.");
    window->min_temp_c_spinbox->setValue(60.0);
  }
  void shortcut(const QKeySequence& key) {
    for (QShortcut* s : window->shortcuts->shortcuts)
      if (s->key() == key) emit s->activated();
  }
  void right_click_value_table(int data_row, int col) {
    QTableWidget* table = window->calculation_table;
    const QPoint point = table->visualItemRect(value_item(data_row, col)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, point, table->viewport()->mapToGlobal(point));
    QCoreApplication::sendEvent(table->viewport(), &event);
  }
  // The window shown and active, so that keys reach the widget with the focus.
  void show_window() {
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    run_until_idle();
  }
  // Runs the event loop until it has nothing left to do, deferred deletions included.
  static void run_until_idle() {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    for (int round = 0; round < 100; ++round) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      if (!dispatcher->processEvents(QEventLoop::AllEvents)) break;
    }
  }
  // A double-click as the platform delivers it: press, release, double-click, release.
  void double_click_map_cell(int data_row, int col) {
    QWidget* viewport = window->map_table->viewport();
    const QPoint point = map_cell_point(data_row, col);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, point);
    run_until_idle();
  }
  QPoint map_cell_point(int data_row, int col) {
    return window->map_table->visualItemRect(map_item(data_row, col)).center();
  }
  // Keys as a person types them: to whatever has the focus, then the loop runs until idle.
  void type(const QString& text) {
    for (const QChar key : text) {
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr);
      QTest::keyClicks(focus, QString(key));
      run_until_idle();
    }
  }
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, key, modifiers);
    run_until_idle();
  }
  // Double-click, the text, Return: a value typed into a cell as a person does it.
  void edit_cell(int data_row, int col, const QString& text) {
    double_click_map_cell(data_row, col);
    type(text);
    press(Qt::Key_Return);
  }
  void trigger_menu_entry(const QString& label) {
    for (QAction* action : window->findChildren<QAction*>())
      if (action->text() == label) action->trigger();
    run_until_idle();
  }
  void right_click_map_table(int data_row, int col) {
    QTableWidget* table = window->map_table;
    const QPoint point = map_cell_point(data_row, col);
    QContextMenuEvent event(QContextMenuEvent::Mouse, point, table->viewport()->mapToGlobal(point));
    QCoreApplication::sendEvent(table->viewport(), &event);
    run_until_idle();
  }
  void choose_map(const QString& name) {
    window->map_combo->setCurrentText(name);
    run_until_idle();
  }
  std::vector<std::string> infos() const {
    std::vector<std::string> out;
    for (const auto& command : window->undo_stack.stack) out.push_back(command->info);
    return out;
  }
  std::vector<MapCell> filled_value_cells() {
    std::vector<MapCell> cells;
    for (int r = 0; r < static_cast<int>(window->calculation_hits.size()); ++r)
      for (int c = 0; c < static_cast<int>(window->calculation_hits[r].size()); ++c)
        if (!value_text(r, c).isEmpty()) cells.push_back({r, c});
    return cells;
  }
};

TEST_F(MapWindowTest, AdaptBothFuelMapsThenUndoAndRedo) {
  ASSERT_EQ(window->current_map->name, "veBins1");
  ASSERT_EQ(window->calculation_table->rowCount(), 13);
  const std::vector<MapCell> filled = filled_value_cells();
  ASSERT_GE(filled.size(), 6u);
  const std::vector<MapCell> chosen(filled.begin(), filled.begin() + 6);
  for (const MapCell& cell : chosen) value_item(cell.row, cell.col)->setSelected(true);
  ASSERT_EQ(window->selected_map_cells, std::set<MapCell>(chosen.begin(), chosen.end()));
  ASSERT_EQ(window->selected_map_cells_source, "value_table");

  const MapFileData before = *window->map_file_data;
  std::vector<double> factors;
  for (const MapCell& cell : chosen) factors.push_back(value_text(cell.row, cell.col).toDouble());

  answers.menu_choice = "Adapt both fuel maps";
  right_click_value_table(chosen[2].row, chosen[2].col);
  ASSERT_EQ(window->undo_stack.stack.size(), 1u);
  EXPECT_EQ(window->undo_stack.stack[0]->info, "adapt fuel map");

  auto expect_adapted = [&](bool adapted) {
    for (const char* name : {"veBins1", "veBins2"}) {
      for (std::size_t i = 0; i < chosen.size(); ++i) {
        const MapCell& cell = chosen[i];
        const double old = before.maps.find(name)->values[cell.row][cell.col];
        const double expected = adapted ? std::nearbyint(old * factors[i]) : old;
        EXPECT_EQ(value_at(name, cell.row, cell.col), expected) << name << " " << cell.row << "," << cell.col;
        EXPECT_EQ(marked(name, cell.row, cell.col), adapted && expected != old);
      }
    }
    EXPECT_EQ(window->map_file_data->maps.find("advTable1")->values, before.maps.find("advTable1")->values);
    EXPECT_EQ(window->afr_target_map->values, before.maps.find(AFR_TARGET_MAP_NAME)->values);
  };
  expect_adapted(true);
  // The map table shows the new values, bold where they changed.
  const MapCell& first = chosen[0];
  EXPECT_EQ(map_text(first.row, first.col), QString::number(value_at("veBins1", first.row, first.col)));
  EXPECT_EQ(map_item(first.row, first.col)->font().bold(), marked("veBins1", first.row, first.col));
  // The value table was rebuilt by the history's refresh, which dropped the selection.
  EXPECT_TRUE(window->selected_map_cells.empty());

  shortcut(QKeySequence("Ctrl+Z"));
  expect_adapted(false);
  EXPECT_FALSE(map_item(first.row, first.col)->font().bold());
  shortcut(QKeySequence("Ctrl+Y"));
  expect_adapted(true);
  EXPECT_EQ(window->undo_stack.index, 1u);
}

TEST_F(MapWindowTest, TypedEditThroughTheTablesEditor) {
  window->show();
  QTableWidget* table = window->map_table;
  QTableWidgetItem* item = map_item(4, 5);
  const double old = value_at("veBins1", 4, 5);
  table->setCurrentItem(item);
  table->editItem(item);
  auto* editor = table->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->setText("*2");  // not a value: the cell shows the old one again
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(editor, &enter);
  QCoreApplication::processEvents();
  EXPECT_EQ(value_at("veBins1", 4, 5), old);
  EXPECT_EQ(map_text(4, 5), QString::number(old));
  EXPECT_TRUE(window->undo_stack.stack.empty());
  // The rebuild closed the editor: none is left over the table.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(table->viewport()->findChildren<QLineEdit*>().isEmpty());

  item = map_item(4, 5);
  table->setCurrentItem(item);
  table->editItem(item);
  editor = table->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->setText(QString::number(old) + "+7.5");
  QKeyEvent enter_again(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(editor, &enter_again);
  QCoreApplication::processEvents();
  EXPECT_EQ(value_at("veBins1", 4, 5), std::nearbyint(old + 7.5));
  EXPECT_EQ(map_text(4, 5), QString::number(std::nearbyint(old + 7.5)));
  EXPECT_TRUE(map_item(4, 5)->font().bold());
  ASSERT_EQ(window->undo_stack.stack.size(), 1u);
  EXPECT_EQ(window->undo_stack.stack[0]->info, "edit Map value");
}

// The table's own delegate, counting how often the cells are measured.
class MeasuringDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    ++measured;
    return QStyledItemDelegate::sizeHint(option, index);
  }
  mutable int measured = 0;
};

// A typed edit lays the map table out once, as one refresh of it does: the
// undo history's refresh after the edit is the only one.
TEST_F(MapWindowTest, ATypedEditLaysTheMapTableOutOnce) {
  show_window();
  MeasuringDelegate delegate;
  window->map_table->setItemDelegate(&delegate);
  edit_cell(10, 2, "66");
  ASSERT_EQ(value_at("veBins1", 10, 2), 66);
  const int by_the_edit = delegate.measured;
  delegate.measured = 0;
  actions().refresh_map_table();
  run_until_idle();
  const int by_one_refresh = delegate.measured;
  window->map_table->setItemDelegate(nullptr);
  ASSERT_GT(by_one_refresh, 0);
  EXPECT_EQ(by_the_edit, by_one_refresh);
}

// The map plot is drawn again only when what it shows changes: not for
// "Remove spikes", which changes no map, cell or marker; for an edit, yes.
TEST_F(MapWindowTest, TheMapPlotIsDrawnAgainOnlyWhenWhatItShowsChanges) {
  show_window();
  const std::shared_ptr<Axes3D> before = window->map_plot_axes;
  ASSERT_TRUE(before);
  QCheckBox* spikes = window->spike_filter_checkbox;
  QTest::mouseClick(spikes, Qt::LeftButton, {}, spikes->rect().center());
  run_until_idle();
  EXPECT_EQ(window->map_plot_axes, before) << "the same picture, not a new one";
  edit_cell(10, 2, "66");
  ASSERT_EQ(value_at("veBins1", 10, 2), 66);
  EXPECT_NE(window->map_plot_axes, before);
}

TEST_F(MapWindowTest, EveryHistoryChangeRecomputesTheBuiltInChannelsAndTheValueTable) {
  // The AFR target channel follows an edit of the AFR target map.
  const auto target_channel = [&] { return window->log_data->channels.shared(AFR_TARGET_CHANNEL_NAME); };
  const Samples before = *target_channel();
  const std::vector<double> rpm = *actions().active_channel_values("RPM");
  const std::vector<double> load = *actions().active_channel_values("Load");
  const MapCell cell{
      static_cast<int>(MapActions::_nearest_bin_index(window->afr_target_map->row_bins, load[0])),
      static_cast<int>(MapActions::_nearest_bin_index(window->afr_target_map->col_bins, rpm[0]))};
  window->calculation_table->item(0, 0)->setText("typed");
  auto cmd = std::make_shared<MapValueChangeCommand>(
      *window, std::vector<MapCellChange>{MapCellChange(AFR_TARGET_MAP_NAME, cell.row, cell.col,
                                                        window->afr_target_map->values[cell.row][cell.col],
                                                        11.11, false, true)});
  ASSERT_TRUE(window->undo_stack.push(cmd));
  EXPECT_EQ((*target_channel())[0], 11.11);
  EXPECT_NE(window->calculation_table->item(0, 0)->text(), "typed");  // rebuilt
  window->undo_stack.undo();
  EXPECT_EQ((*target_channel())[0], before[0]);

  // Without an AFR target map only the map views follow.
  window->afr_target_map = nullptr;
  window->calculation_table->item(0, 0)->setText("typed");
  ASSERT_TRUE(window->undo_stack.push(std::make_shared<MapValueChangeCommand>(
      *window, std::vector<MapCellChange>{
                   MapCellChange("veBins1", 0, 0, value_at("veBins1", 0, 0), 1, false, true)})));
  EXPECT_EQ(window->calculation_table->item(0, 0)->text(), "typed");
  EXPECT_EQ(map_text(0, 0), "1");
  window->undo_stack.flush_stack();
  EXPECT_EQ(map_text(0, 0), "1");
  EXPECT_TRUE(map_item(0, 0)->font().bold());
}

TEST_F(MapWindowTest, TheCursorCellFollowsTheMapAndTheValueTableCounts) {
  actions().refresh_map_cursor();
  ASSERT_TRUE(window->cursor_map_cell);
  const MapCell cursor = *window->cursor_map_cell;
  EXPECT_TRUE(window->map_status->text().startsWith("Current Map Cell: Row "));
  EXPECT_TRUE(window->map_status->text().contains(" from Load, RPM "));
  EXPECT_EQ(window->hits_label->text(), QString::number(window->calculation_hits[cursor.row][cursor.col]));
  EXPECT_EQ(map_item(cursor.row, cursor.col)->background().color(), QColor("#ffe680"));
  EXPECT_EQ(value_item(cursor.row, cursor.col)->background().color(), QColor("#ffe680"));
  std::int64_t total = 0;
  for (const auto& row : window->calculation_hits)
    for (std::int64_t count : row) total += count;
  EXPECT_GT(total, 1000);
  EXPECT_LE(total, 4000);
}

// Qt's warnings while a test runs, kept to look at.
class QtWarnings {
 public:
  QtWarnings() {
    seen().clear();
    previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
      if (type == QtWarningMsg) seen().push_back(text);
    });
  }
  ~QtWarnings() { qInstallMessageHandler(previous_); }
  static std::vector<QString>& seen() {
    static std::vector<QString> texts;
    return texts;
  }

 private:
  QtMessageHandler previous_ = nullptr;
};

TEST_F(MapWindowTest, KeysTypedAfterACommittedEditGoToTheCurrentCell) {
  show_window();
  const QtWarnings warnings;
  const MapData loaded = *window->map_file_data->maps.find("veBins1");
  const auto others_unchanged = [&](const std::set<MapCell>& edited) {
    for (int r = 0; r < static_cast<int>(loaded.values.size()); ++r) {
      for (int c = 0; c < static_cast<int>(loaded.values[r].size()); ++c) {
        if (edited.contains(MapCell{r, c})) continue;
        EXPECT_EQ(value_at("veBins1", r, c), loaded.values[r][c]) << r << "," << c;
      }
    }
  };
  // Return: the cell stays current, and the next keys edit it again.
  double_click_map_cell(10, 2);
  type("66");
  press(Qt::Key_Return);
  EXPECT_EQ(value_at("veBins1", 10, 2), 66);
  type("55");
  press(Qt::Key_Return);
  EXPECT_EQ(value_at("veBins1", 10, 2), 55);
  EXPECT_EQ(map_text(10, 2), "55");
  others_unchanged({{10, 2}});
  EXPECT_EQ(infos(), (std::vector<std::string>{"edit Map value", "edit Map value"}));
  shortcut(QKeySequence("Ctrl+Z"));
  EXPECT_EQ(value_at("veBins1", 10, 2), 66);
  shortcut(QKeySequence("Ctrl+Z"));
  EXPECT_EQ(value_at("veBins1", 10, 2), loaded.values[10][2]);
  others_unchanged({});

  // Tab: the next cell of the row opens, and what is typed lands there.
  double_click_map_cell(9, 1);
  type("66");
  press(Qt::Key_Tab);
  type("55");
  press(Qt::Key_Return);
  EXPECT_EQ(value_at("veBins1", 9, 1), 66);
  EXPECT_EQ(value_at("veBins1", 9, 2), 55);
  EXPECT_EQ(map_text(9, 2), "55");
  EXPECT_TRUE(map_item(9, 2)->font().bold());
  others_unchanged({{9, 1}, {9, 2}});
  EXPECT_EQ(infos(), (std::vector<std::string>{"edit Map value", "edit Map value"}));
  for (const QString& text : QtWarnings::seen())
    EXPECT_FALSE(text.contains("closeEditor")) << text.toStdString();
}

TEST_F(MapWindowTest, AValueStillBeingTypedIsAskedAboutWhenTheWindowCloses) {
  show_window();
  const double loaded = value_at("veBins1", 10, 2);
  double_click_map_cell(10, 2);
  type("66");
  // Closed before Return: Cancel keeps the window, and the value typed is the cell's.
  answers.discard_answers = {false};
  EXPECT_FALSE(window->windowHandle()->close());
  run_until_idle();
  ASSERT_EQ(answers.questions.size(), 1u);
  EXPECT_EQ(answers.questions[0].text, "veBins1 has edits that were not saved. Discard them and quit?");
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(value_at("veBins1", 10, 2), 66);
  EXPECT_EQ(infos(), (std::vector<std::string>{"edit Map value"}));
  shortcut(QKeySequence("Ctrl+Z"));
  EXPECT_EQ(value_at("veBins1", 10, 2), loaded);
}

TEST_F(MapWindowTest, TheCellsPaintedSelectedAreTheCellsTheMenuActsOn) {
  show_window();
  QWidget* viewport = window->map_table->viewport();
  // Twelve cells: a click, then a Shift-click on the opposite corner.
  QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, map_cell_point(10, 1));
  QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, map_cell_point(7, 3));
  run_until_idle();
  ASSERT_EQ(window->selected_map_cells.size(), 12u);
  const std::set<MapCell> chosen = window->selected_map_cells;
  const auto painted = [&] {
    std::set<MapCell> cells;
    for (int r = 0; r < window->map_table->rowCount(); ++r)
      for (int c = 0; c < window->map_table->columnCount(); ++c)
        if (map_item(r, c) && map_item(r, c)->background().color() == QColor("#9ecbff")) cells.insert({r, c});
    return cells;
  };
  const auto held = [&] { return actions()._selected_table_cells(window->map_table); };

  answers.menu_choice = "Modify…";
  answers.text_answer = "+1";
  right_click_map_table(8, 2);
  ASSERT_EQ(infos(), (std::vector<std::string>{"modify Map values"}));
  for (const MapCell& cell : chosen) EXPECT_TRUE(marked("veBins1", cell.row, cell.col));
  EXPECT_EQ(painted(), chosen);
  EXPECT_EQ(held(), chosen);

  // The menu, now, is for the twelve cells, as they look.
  answers.menu_choice.clear();
  right_click_map_table(8, 2);
  EXPECT_EQ(answers.menus.back()[2].text, "Original value: 12 cells");
  // A typed edit refreshes the table too; a Ctrl-click then adds to the twelve.
  edit_cell(9, 2, "77");
  ASSERT_EQ(value_at("veBins1", 9, 2), 77);
  EXPECT_EQ(painted(), held());
  QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, map_cell_point(3, 3));
  run_until_idle();
  EXPECT_EQ(window->selected_map_cells.size(), painted().size());
  EXPECT_EQ(painted(), held());
  EXPECT_TRUE(window->selected_map_cells.contains(MapCell{3, 3}));

  // Cells chosen in the value table: the map table paints them, holds none of its own, and its
  // menu acts on the painted cells.
  QWidget* value_viewport = window->calculation_table->viewport();
  const auto value_cell_point = [&](int data_row, int col) {
    return window->calculation_table->visualItemRect(value_item(data_row, col)).center();
  };
  window->calculation_table->scrollToItem(value_item(2, 2));
  QTest::mouseClick(value_viewport, Qt::LeftButton, Qt::NoModifier, value_cell_point(2, 2));
  QTest::mouseClick(value_viewport, Qt::LeftButton, Qt::ControlModifier, value_cell_point(2, 3));
  run_until_idle();
  ASSERT_EQ(window->selected_map_cells, (std::set<MapCell>{{2, 2}, {2, 3}}));
  EXPECT_EQ(painted(), window->selected_map_cells);
  EXPECT_TRUE(held().empty());
  right_click_map_table(2, 3);
  EXPECT_EQ(answers.menus.back()[2].text, "Original value: 2 cells");
}

TEST_F(MapWindowTest, LoadingAnAfrTargetMapDropsTheEditsOfTheOneItReplaces) {
  show_window();
  // An edit of veBins1, then one of the AFR target map.
  const double fuel_loaded = value_at("veBins1", 5, 5);
  edit_cell(5, 5, "44");
  choose_map(AFR_TARGET_MAP_NAME);
  ASSERT_NE(value_at(AFR_TARGET_MAP_NAME, 4, 3), 16.5);
  edit_cell(4, 3, "9.75");
  ASSERT_EQ(value_at(AFR_TARGET_MAP_NAME, 4, 3), 9.75);
  ASSERT_EQ(infos().size(), 2u);

  // Another AFR target file, made for veBins1, whose cell reads 16.5.
  MapData other = *window->afr_target_map;
  other.values[4][3] = 16.5;
  const fs::path path = dir / "other_target.json";
  save_afr_target_json(path, other, *window->map_file_data->maps.find("veBins1"));
  answers.open_answer = qpath(path);
  trigger_menu_entry("Open AFR Target Map…");
  ASSERT_EQ(window->afr_target_path, path);
  EXPECT_EQ(value_at(AFR_TARGET_MAP_NAME, 4, 3), 16.5);
  EXPECT_TRUE(window->modified_map_cells[AFR_TARGET_MAP_NAME].empty());
  EXPECT_EQ(infos(), (std::vector<std::string>{"edit Map value"}));

  // Undo reaches the fuel map's edit and leaves the new target map alone.
  shortcut(QKeySequence("Ctrl+Z"));
  EXPECT_EQ(value_at(AFR_TARGET_MAP_NAME, 4, 3), 16.5);
  EXPECT_TRUE(window->modified_map_cells[AFR_TARGET_MAP_NAME].empty());
  EXPECT_FALSE(map_item(4, 3)->font().bold());
  EXPECT_EQ(value_at("veBins1", 5, 5), fuel_loaded);
  shortcut(QKeySequence("Ctrl+Y"));
  EXPECT_EQ(value_at("veBins1", 5, 5), 44);
  EXPECT_EQ(value_at(AFR_TARGET_MAP_NAME, 4, 3), 16.5);
}

TEST_F(MapWindowTest, TheThreeDScatterShowsTheTargetChannelAsAnEditOrUndoOfTheTargetMapLeavesIt) {
  show_window();
  // Chosen as a tuner chooses them, so that they are kept when the lists are filled again.
  actions().populate_scatter_channels();
  for (const auto& [combo, name] : {std::pair{window->scatter3d_x_channel_combo, "RPM"},
                                    {window->scatter3d_y_channel_combo, "Load"},
                                    {window->scatter3d_z_channel_combo, AFR_TARGET_CHANNEL_NAME},
                                    {window->scatter3d_color_channel_combo, "None"}}) {
    ASSERT_GE(combo->findText(name), 0) << name;
    combo->setCurrentText(name);
  }
  run_until_idle();
  QTabBar* tabs = window->plot_tabs->tabBar();
  QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(2).center());
  run_until_idle();
  ASSERT_EQ(window->plot_tabs->currentIndex(), 2);
  // Every drawn point's height is the channel's value at its sample, and the edited cell's samples are drawn.
  const auto heights_follow_channel = [&](double expected_in_cell, const MapCell& cell) {
    const Samples& target = *window->log_data->channels.shared(AFR_TARGET_CHANNEL_NAME);
    const Samples& rpm = *window->log_data->channels.shared("RPM");
    const Samples& load = *window->log_data->channels.shared("Load");
    const MapData& map = *window->afr_target_map;
    ASSERT_FALSE(window->scatter3d_axes->point_sets().empty());
    const PointSet& points = window->scatter3d_axes->point_sets().front();
    ASSERT_EQ(points.size(), window->scatter3d_sample_indices.size());
    std::size_t in_cell = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
      const std::size_t i = window->scatter3d_sample_indices[k];
      ASSERT_EQ(points.z[k], target[i]) << "sample " << i;
      if (static_cast<int>(MapActions::_nearest_bin_index(map.row_bins, load[i])) == cell.row &&
          static_cast<int>(MapActions::_nearest_bin_index(map.col_bins, rpm[i])) == cell.col) {
        EXPECT_EQ(points.z[k], expected_in_cell) << "sample " << i;
        ++in_cell;
      }
    }
    EXPECT_GT(in_cell, 0u);
  };
  const Samples& rpm = *window->log_data->channels.shared("RPM");
  const Samples& load = *window->log_data->channels.shared("Load");
  const MapCell cell{
      static_cast<int>(MapActions::_nearest_bin_index(window->afr_target_map->row_bins, load[0])),
      static_cast<int>(MapActions::_nearest_bin_index(window->afr_target_map->col_bins, rpm[0]))};
  const double loaded = value_at(AFR_TARGET_MAP_NAME, cell.row, cell.col);
  heights_follow_channel(loaded, cell);

  // The map beside the plot tabs: the 3-D scatter stays on view while the target map is edited.
  choose_map(AFR_TARGET_MAP_NAME);
  edit_cell(cell.row, cell.col, "9.5");
  ASSERT_EQ(value_at(AFR_TARGET_MAP_NAME, cell.row, cell.col), 9.5);
  heights_follow_channel(9.5, cell);
  shortcut(QKeySequence("Ctrl+Z"));
  run_until_idle();
  heights_follow_channel(loaded, cell);

  // Another target map opened from the File menu.
  MapData other = *window->afr_target_map;
  other.values[cell.row][cell.col] = 16.5;
  const fs::path path = dir / "other_target.json";
  save_afr_target_json(path, other, *window->map_file_data->maps.find("veBins1"));
  answers.open_answer = qpath(path);
  trigger_menu_entry("Open AFR Target Map…");
  ASSERT_EQ(window->afr_target_path, path);
  heights_follow_channel(16.5, cell);
}

TEST_F(MapWindowTest, AValueStillBeingTypedIsSavedWithTheMap) {
  show_window();
  // A menu entry is reached through a popup, which leaves the cell's editor open.
  const auto typed_then = [&](int row, int col, const QString& text, const QString& entry) {
    double_click_map_cell(row, col);
    type(text);
    ASSERT_NE(window->map_table->viewport()->findChild<QLineEdit*>(), nullptr);
    trigger_menu_entry(entry);
  };
  answers.save_answer = qpath(dir / "saved.msq");
  typed_then(10, 2, "66", "Save Map As…");
  EXPECT_EQ(value_at("veBins1", 10, 2), 66);
  EXPECT_EQ(parse_msq(dir / "saved.msq").maps.find("veBins1")->values[10][2], 66);
  EXPECT_TRUE(actions()._unsaved_map_names().empty());

  choose_map(AFR_TARGET_MAP_NAME);
  answers.save_answer = qpath(dir / "saved_target.json");
  typed_then(4, 3, "9.75", "Save AFR Target Map");
  const MapData& fuel = *window->map_file_data->maps.find("veBins1");
  EXPECT_EQ(value_at(AFR_TARGET_MAP_NAME, 4, 3), 9.75);
  EXPECT_EQ(load_afr_target_json(dir / "saved_target.json", fuel).values[4][3], 9.75);
  EXPECT_FALSE(marked(AFR_TARGET_MAP_NAME, 4, 3));
  // Saved again to the same file, without a chooser.
  ASSERT_EQ(window->afr_target_path, dir / "saved_target.json");
  typed_then(4, 2, "11.25", "Save AFR Target Map");
  EXPECT_EQ(load_afr_target_json(dir / "saved_target.json", fuel).values[4][2], 11.25);
  EXPECT_FALSE(marked(AFR_TARGET_MAP_NAME, 4, 2));
  EXPECT_TRUE(actions()._unsaved_map_names().empty());
}

TEST_F(MapWindowTest, AfterASaveUndoAndRedoMarkTheCellsThatDifferFromTheSavedMap) {
  show_window();
  choose_map(AFR_TARGET_MAP_NAME);
  const double loaded = value_at(AFR_TARGET_MAP_NAME, 4, 3);
  edit_cell(4, 3, "9.75");
  ASSERT_EQ(value_at(AFR_TARGET_MAP_NAME, 4, 3), 9.75);
  answers.save_answer = qpath(dir / "saved_target.json");
  trigger_menu_entry("Save AFR Target Map");
  ASSERT_TRUE(fs::exists(dir / "saved_target.json"));
  EXPECT_FALSE(marked(AFR_TARGET_MAP_NAME, 4, 3));

  const auto reset_offered = [&] {
    answers.menu_choice.clear();
    right_click_map_table(4, 3);
    return answers.menus.back()[3].enabled;
  };
  // Undo: the loaded value differs from the saved one.
  shortcut(QKeySequence("Ctrl+Z"));
  EXPECT_EQ(value_at(AFR_TARGET_MAP_NAME, 4, 3), loaded);
  EXPECT_TRUE(marked(AFR_TARGET_MAP_NAME, 4, 3));
  EXPECT_TRUE(map_item(4, 3)->font().bold());
  EXPECT_TRUE(reset_offered());
  // Redo: the saved value again, so nothing is changed.
  shortcut(QKeySequence("Ctrl+Y"));
  EXPECT_EQ(value_at(AFR_TARGET_MAP_NAME, 4, 3), 9.75);
  EXPECT_FALSE(marked(AFR_TARGET_MAP_NAME, 4, 3));
  EXPECT_FALSE(map_item(4, 3)->font().bold());
  EXPECT_FALSE(reset_offered());
  // Reset after an undo goes back to the saved value.
  shortcut(QKeySequence("Ctrl+Z"));
  answers.menu_choice = "Reset value";
  right_click_map_table(4, 3);
  EXPECT_EQ(value_at(AFR_TARGET_MAP_NAME, 4, 3), 9.75);
  EXPECT_FALSE(marked(AFR_TARGET_MAP_NAME, 4, 3));
}

TEST_F(MapWindowTest, AMapSetWithoutMapsEmptiesTheValueTableWithTheMapTable) {
  show_window();
  ASSERT_EQ(window->calculation_table->rowCount(), 13);
  ASSERT_FALSE(window->calculation_hits.empty());
  // A chosen cell shades the time plot, and the status line names the cursor's cell.
  actions().refresh_map_cursor();
  QTest::mouseClick(window->map_table->viewport(), Qt::LeftButton, Qt::NoModifier, map_cell_point(5, 5));
  run_until_idle();
  ASSERT_FALSE(window->map_selection_spans.empty());
  ASSERT_TRUE(window->map_status->text().startsWith("Current Map Cell: Row "));
  MapFileData empty;
  empty.path = dir / "empty.msq";
  actions().load_map_data(std::move(empty), false);
  run_until_idle();
  EXPECT_EQ(window->map_table->rowCount(), 0);
  EXPECT_EQ(window->calculation_table->rowCount(), 0);
  EXPECT_EQ(window->calculation_table->columnCount(), 0);
  EXPECT_TRUE(window->calculation_hits.empty());
  EXPECT_EQ(window->hits_label->text(), "0");
  // Nor do the shading of its cells and the cursor's cell outlive the map.
  EXPECT_TRUE(window->map_selection_spans.empty());
  EXPECT_FALSE(window->cursor_map_cell);
  EXPECT_EQ(window->map_status->text(), "Current Map Cell: —");
}

TEST_F(MapWindowTest, TheThreeDViewsKeepTheirZoomWhileWhatTheyShowStaysTheSame) {
  show_window();
  const auto wheel_up = [](Canvas3D* canvas, const Axes3D& axes) {
    const QPointF at = axes.layout().plot.center();
    QWheelEvent event(at, canvas->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &event);
    run_until_idle();
  };
  const auto limits = [](const Axes3D& axes) {
    return std::array<Limits, 3>{axes.xlim(), axes.ylim(), axes.zlim()};
  };
  QTabBar* tabs = window->plot_tabs->tabBar();
  const auto show_tab = [&](int index) {
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(index).center());
    run_until_idle();
    ASSERT_EQ(window->plot_tabs->currentIndex(), index);
  };

  // The 3-D scatter of a computed channel, zoomed in.
  for (const auto& [combo, name] : {std::pair{window->scatter3d_x_channel_combo, "RPM"},
                                    {window->scatter3d_y_channel_combo, "Load"},
                                    {window->scatter3d_z_channel_combo, AFR_TARGET_CHANNEL_NAME},
                                    {window->scatter3d_color_channel_combo, "None"}}) {
    const QSignalBlocker blocker(combo);
    combo->addItem(name);
    combo->setCurrentText(name);
  }
  show_tab(2);
  ASSERT_FALSE(window->scatter3d_sample_indices.empty());
  wheel_up(window->scatter3d_canvas, *window->scatter3d_axes);
  const std::array<Limits, 3> zoomed = limits(*window->scatter3d_axes);
  // A fuel-map edit computes the channels again, to the same samples: the zoom stays.
  show_tab(0);
  edit_cell(5, 5, "44");
  ASSERT_EQ(value_at("veBins1", 5, 5), 44);
  show_tab(2);
  EXPECT_EQ(limits(*window->scatter3d_axes), zoomed);

  // The AFR target map's plot, zoomed in, then saved under another name: still the same map.
  choose_map(AFR_TARGET_MAP_NAME);
  wheel_up(window->map_plot_canvas, *window->map_plot_axes);
  const std::array<Limits, 3> map_zoomed = limits(*window->map_plot_axes);
  answers.save_answer = qpath(dir / "saved_target.json");
  trigger_menu_entry("Save AFR Target Map As…");
  ASSERT_EQ(window->afr_target_path, dir / "saved_target.json");
  // Any redraw, here the one a click on a cell makes.
  QTest::mouseClick(window->map_table->viewport(), Qt::LeftButton, Qt::NoModifier, map_cell_point(3, 3));
  run_until_idle();
  ASSERT_EQ(window->selected_map_cells, (std::set<MapCell>{{3, 3}}));
  EXPECT_EQ(limits(*window->map_plot_axes), map_zoomed);

  // The map file read again after it changed: the same names from the same file, other maps.
  choose_map("veBins1");
  wheel_up(window->map_plot_canvas, *window->map_plot_axes);
  std::vector<double> other_loads = STANDARD_LOAD_BINS;
  other_loads.back() = 250;
  write_generated_map(dir / "maps.msq", other_loads);
  actions().load_map_file(dir / "maps.msq", false);
  run_until_idle();
  ASSERT_EQ(window->current_map->name, "veBins1");
  EXPECT_EQ(window->map_plot_axes->ylim(), Limits(10, 250));
}
}  // namespace
}  // namespace tracemill::testing
