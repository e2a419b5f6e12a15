// The window's signal wiring, connection by connection in the order it is
// made, on the real window with a generated ride and map file installed:
// each widget reaches its operation once, and the widgets left unwired
// reach nothing.
#include "tests/action_modules/integration_fixture.h"

#include "app/gui/canvas3d.h"

#include <qcustomplot.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <set>

namespace tracemill::testing {
namespace {

std::vector<std::string> visible_rows(QListWidget* list) {
  std::vector<std::string> rows;
  for (int i = 0; i < list->count(); ++i)
    if (!list->item(i)->isHidden()) rows.push_back(list->item(i)->text().toStdString());
  return rows;
}

std::vector<std::string> rows_containing(QListWidget* list, const QString& text) {
  std::vector<std::string> rows;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text().toLower().contains(text)) rows.push_back(list->item(i)->text().toStdString());
  return rows;
}

QListWidgetItem* list_row(QListWidget* list, const QString& text) {
  const QList<QListWidgetItem*> found = list->findItems(text, Qt::MatchExactly);
  return found.isEmpty() ? nullptr : found.front();
}

// Every read of a combo's item texts, tagged into one log shared with the
// other probes: what a refresh reads shows that it ran, and in which order.
class ReadLoggingModel : public QStandardItemModel {
 public:
  ReadLoggingModel(std::vector<std::string>& log, std::string tag, QObject* parent,
                   std::function<void()> before_each = {})
      : QStandardItemModel(parent), log_(log), tag_(std::move(tag)), before_each_(std::move(before_each)) {}
  QVariant data(const QModelIndex& index, int role) const override {
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
      if (before_each_) before_each_();
      log_.push_back(tag_);
    }
    return QStandardItemModel::data(index, role);
  }

 private:
  std::vector<std::string>& log_;
  std::string tag_;
  std::function<void()> before_each_;
};

// Logs the scatter histogram's rebuilds into the shared log when it catches
// up, before every 3-D read and when the test asks: a rebuild's place among the reads shows.
class HistogramRebuildLogger {
 public:
  HistogramRebuildLogger(const GuiApp& window, std::vector<std::string>& log)
      : window_(window), log_(log), seen_(window.scatter_histogram_rebuilds) {}
  void catch_up() {
    for (; seen_ < window_.scatter_histogram_rebuilds; ++seen_) log_.push_back("histogram");
  }

 private:
  const GuiApp& window_;
  std::vector<std::string>& log_;
  int seen_;
};

std::vector<std::string> runs(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& tag : log)
    if (out.empty() || out.back() != tag) out.push_back(tag);
  return out;
}

class WiringTest : public IntegrationTest {
 protected:
  // A ride of two minutes and the generated map file, installed the way the
  // File menu's loads install them.
  void load(bool show = true) {
    if (show)
      shown_window();
    else if (!window)
      make_window();
    actions().load_map_file(maps());
    actions().load_log_file(ride());
    QApplication::processEvents();
    ASSERT_TRUE(window->log_data);
    ASSERT_NE(window->current_map, nullptr);
  }

  // How many times the value table was rebuilt: every rebuild starts from an empty table.
  int value_table_rebuilds(const std::function<void()>& body) {
    QSignalSpy resets(w().calculation_table->model(), &QAbstractItemModel::modelReset);
    body();
    return static_cast<int>(resets.count());
  }

  void time_plot_laid_out() {
    w().plot_tabs->setCurrentIndex(0);
    QApplication::processEvents();
    w().canvas->replot(QCustomPlot::rpImmediateRefresh);
  }
  QCPAxis* time_axis() { return w().axes->axis(QCPAxis::atBottom); }
  QPointF time_plot_pixel(double time) {
    return QPointF(time_axis()->coordToPixel(time), w().axes->rect().center().y());
  }
};

TEST_F(WiringTest, Row1EveryKeystrokeInTheChannelFilterFiltersOnce) {
  load();
  QLineEdit* filter = w().channel_filter;
  QSignalSpy edits(filter, &QLineEdit::textChanged);
  QString typed;
  for (const char key : {'a', 'f', 'r'}) {
    typed += QChar(key);
    QTest::keyClick(filter, key);
    SCOPED_TRACE(typed.toStdString());
    EXPECT_EQ(filter->text(), typed);
    // Each keystroke's text, not the last one's: the filter ran for every one of them.
    EXPECT_EQ(visible_rows(w().channel_list), rows_containing(w().channel_list, typed));
  }
  EXPECT_EQ(edits.count(), 3);
  EXPECT_LT(visible_rows(w().channel_list).size(), static_cast<std::size_t>(w().channel_list->count()));
  QTest::keyClick(filter, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(filter, Qt::Key_Backspace);
  EXPECT_EQ(visible_rows(w().channel_list).size(), static_cast<std::size_t>(w().channel_list->count()));
}

TEST_F(WiringTest, Row2EveryChangeOfARowTakesTheSelectionAgain) {
  load();
  QListWidgetItem* load_row = list_row(w().channel_list, "Load");
  ASSERT_NE(load_row, nullptr);
  ASSERT_EQ(load_row->checkState(), Qt::Unchecked);
  const std::size_t curves = w().plot_lines.size();
  load_row->setCheckState(Qt::Checked);
  EXPECT_NE(std::find(w().selected_channels.begin(), w().selected_channels.end(), "Load"),
            w().selected_channels.end());
  EXPECT_EQ(w().plot_lines.size(), curves + 1);
  const Json saved = saved_settings()["selected_channels"];
  EXPECT_NE(std::find(saved.begin(), saved.end(), Json("Load")), saved.end());

  // Not only the check box: a new tool tip runs the same reaction, which saves the selection again.
  fs::remove(settings_file);
  load_row->setToolTip(QStringLiteral("engine load"));
  EXPECT_TRUE(fs::exists(settings_file));
  EXPECT_EQ(saved_settings()["selected_channels"], saved);
}

TEST_F(WiringTest, Rows3To5TheSidebarButtons) {
  load();
  QTest::mouseClick(w().add_calculated_channel_button, Qt::LeftButton);
  ASSERT_EQ(script.dialog_titles.size(), 1u);
  EXPECT_EQ(script.dialog_titles.back(), "Add Calculated Channel");

  ASSERT_FALSE(w().selected_channels.empty());
  QTest::mouseClick(w().select_none_button, Qt::LeftButton);
  EXPECT_TRUE(w().selected_channels.empty());
  EXPECT_TRUE(w().plot_lines.empty());
  EXPECT_EQ(saved_settings()["selected_channels"], Json::array());
  for (int i = 0; i < w().channel_list->count(); ++i)
    EXPECT_EQ(w().channel_list->item(i)->checkState(), Qt::Unchecked);

  QTest::mouseClick(w().sample_filter_button, Qt::LeftButton);
  ASSERT_EQ(script.dialog_titles.size(), 2u);
  EXPECT_EQ(script.dialog_titles.back(), "Plot filters");
  EXPECT_TRUE(script.warnings.empty());
}

TEST_F(WiringTest, Row6ARightClickOnARowOpensItsMenu) {
  load();
  QListWidget* list = w().channel_list;
  QListWidgetItem* afr = list_row(list, "AFR");
  ASSERT_NE(afr, nullptr);
  list->scrollToItem(afr);
  send_context_menu(list->viewport(), list->visualItemRect(afr).center());
  ASSERT_EQ(script.menus.size(), 1u);
  const std::vector<QString> expected = {"Set Value time offset…", "Clear Value time offset", "",
                                         "Edit wideband AFR"};
  EXPECT_EQ(script.menus[0].entries, expected);

  // Below the last row: no row, no menu.
  list->scrollToBottom();
  const QRect last = list->visualItemRect(list->item(list->count() - 1));
  if (last.bottom() + 10 < list->viewport()->height()) {
    send_context_menu(list->viewport(), QPoint(last.center().x(), last.bottom() + 8));
    EXPECT_EQ(script.menus.size(), 1u);
  }
}

TEST_F(WiringTest, Row7RemoveSpikesEmptiesTheCacheAndRedraws) {
  load();
  ASSERT_TRUE(w().spike_filter_checkbox->isChecked());
  ASSERT_FALSE(w().filtered_channels.empty() && w().plot_lines.empty());
  // The scatter views drawn once, then the time plot on view.
  w().plot_tabs->setCurrentIndex(1);
  w().plot_tabs->setCurrentIndex(2);
  QApplication::processEvents();
  const std::shared_ptr<Axes3D> scatter = w().scatter3d_axes;
  ASSERT_FALSE(w().scatter3d_sample_indices.empty());
  w().plot_tabs->setCurrentIndex(0);
  QApplication::processEvents();
  const std::vector<QPointer<QCPAbstractPlottable>> curves(w().plot_lines.begin(), w().plot_lines.end());
  const int histograms = w().scatter_histogram_rebuilds;
  const int rebuilds =
      value_table_rebuilds([&] { QTest::mouseClick(w().spike_filter_checkbox, Qt::LeftButton); });
  QApplication::processEvents();
  EXPECT_FALSE(w().spike_filter_checkbox->isChecked());
  EXPECT_TRUE(w().filtered_channels.empty());
  // The time plot drew its curves again: the old ones are gone, as many new ones are there.
  for (const QPointer<QCPAbstractPlottable>& curve : curves) EXPECT_TRUE(curve.isNull());
  EXPECT_EQ(w().plot_lines.size(), curves.size());
  EXPECT_EQ(rebuilds, 1);

  // Behind their tabs the scatter views wait; each draws the logged samples once shown.
  EXPECT_EQ(w().scatter3d_axes, scatter);
  EXPECT_EQ(w().scatter_histogram_rebuilds, histograms);
  w().plot_tabs->setCurrentIndex(2);
  QApplication::processEvents();
  EXPECT_NE(w().scatter3d_axes, scatter);
  const PointSet& cloud = w().scatter3d_axes->point_sets().front();
  const Samples& logged_x =
      *w().log_data->channels.shared(w().scatter3d_x_channel_combo->currentText().toStdString());
  ASSERT_EQ(cloud.size(), w().scatter3d_sample_indices.size());
  for (std::size_t k = 0; k < cloud.size(); ++k)
    ASSERT_EQ(cloud.x[k], logged_x[w().scatter3d_sample_indices[k]]) << k;
  w().plot_tabs->setCurrentIndex(1);
  QApplication::processEvents();
  EXPECT_EQ(w().scatter_histogram_rebuilds, histograms + 1);
}

TEST_F(WiringTest, Row8TheMapListChoosesTheMap) {
  load();
  ASSERT_EQ(w().current_map->name, "veBins1");
  w().map_combo->setCurrentText(QStringLiteral("advTable2"));
  ASSERT_NE(w().current_map, nullptr);
  EXPECT_EQ(w().current_map->name, "advTable2");
  // The table shows the chosen map: its top row is the map's last data row.
  const MapData& map = *w().current_map;
  EXPECT_EQ(w().map_table->item(0, 0)->text().toStdString(), format_general(map.values.back()[0]));
}

TEST_F(WiringTest, Rows9And10ValueChannelAndMethodRebuildTheValueTableOnce) {
  load();
  // The ride stays below the usual minimum temperature.
  w().min_temp_c_spinbox->setValue(-40.0);
  ASSERT_EQ(value_table_rebuilds([&] { actions().refresh_value_table(); }), 1);
  QComboBox* channel = w().calculation_channel_combo;
  ASSERT_GE(channel->findText("RPM"), 0);
  EXPECT_EQ(value_table_rebuilds([&] { channel->setCurrentText("RPM"); }), 1);
  // The table now groups RPM: its cells read the RPM of their samples.
  bool some = false;
  for (int r = 0; r < w().calculation_table->rowCount() && !some; ++r)
    for (int c = 0; c < w().calculation_table->columnCount(); ++c)
      if (QTableWidgetItem* item = w().calculation_table->item(r, c); item && !item->text().isEmpty()) {
        some = true;
        break;
      }
  EXPECT_TRUE(some);
  EXPECT_EQ(value_table_rebuilds([&] { w().calculation_method_combo->setCurrentText("Median"); }), 1);
}

TEST_F(WiringTest, Rows11To14Each3dComboSavesTheFourChoicesAndRedraws) {
  load();
  // The combos above the 3-D scatter, on its tab.
  w().plot_tabs->setCurrentIndex(2);
  QApplication::processEvents();
  QComboBox* combos[] = {w().scatter3d_x_channel_combo, w().scatter3d_y_channel_combo,
                         w().scatter3d_z_channel_combo, w().scatter3d_color_channel_combo};
  const char* keys[] = {"x", "y", "z", "color"};
  const char* choices[] = {"Extra 1", "Extra 2", "Extra 3", "CLT"};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(keys[k]);
    ASSERT_GE(combos[k]->findText(choices[k]), 0);
    const std::shared_ptr<Axes3D> before = w().scatter3d_axes;
    combos[k]->setCurrentText(choices[k]);
    const Json saved = saved_settings()["scatter3d_channels"];
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.size(), 4u);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(saved[keys[j]], combos[j]->currentText().toStdString());
    EXPECT_EQ(saved[keys[k]], choices[k]);
    EXPECT_NE(w().scatter3d_axes, before);
  }
}

TEST_F(WiringTest, Rows15To20EachHistogramControlSavesTheSixChoicesAndRedraws) {
  load();
  // The controls above the scatter histogram, on its tab.
  w().plot_tabs->setCurrentIndex(1);
  QApplication::processEvents();
  const std::vector<std::function<void()>> changes = {
      [&] { w().scatter_histogram_x_channel_combo->setCurrentText("Extra 1"); },
      [&] { w().scatter_histogram_y_channel_combo->setCurrentText("Extra 2"); },
      [&] { w().scatter_histogram_value_channel_combo->setCurrentText("CLT"); },
      [&] { w().scatter_histogram_method_combo->setCurrentText("Median"); },
      [&] { w().scatter_histogram_x_bins_spinbox->setValue(17); },
      [&] { w().scatter_histogram_y_bins_spinbox->setValue(23); },
  };
  for (std::size_t k = 0; k < changes.size(); ++k) {
    SCOPED_TRACE(k);
    const int rebuilds = w().scatter_histogram_rebuilds;
    changes[k]();
    const Json saved = saved_settings()["scatter_histogram"];
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.size(), 6u);
    EXPECT_EQ(saved["x"], w().scatter_histogram_x_channel_combo->currentText().toStdString());
    EXPECT_EQ(saved["y"], w().scatter_histogram_y_channel_combo->currentText().toStdString());
    EXPECT_EQ(saved["value"], w().scatter_histogram_value_channel_combo->currentText().toStdString());
    EXPECT_EQ(saved["method"], w().scatter_histogram_method_combo->currentText().toStdString());
    EXPECT_EQ(saved["x_bins"], w().scatter_histogram_x_bins_spinbox->value());
    EXPECT_EQ(saved["y_bins"], w().scatter_histogram_y_bins_spinbox->value());
    EXPECT_EQ(w().scatter_histogram_rebuilds, rebuilds + 1);
  }
  EXPECT_EQ(saved_settings()["scatter_histogram"]["x_bins"], 17);
  EXPECT_EQ(saved_settings()["scatter_histogram"]["method"], "Median");
}

TEST_F(WiringTest, Rows21And22EveryTabChangeRedraws3dThenHistogramOnceEach) {
  std::vector<std::string> log;
  make_window();
  // The probe: a model that logs the 3-D refresh's reads of its X selector,
  // and the histogram's rebuilds in between.
  HistogramRebuildLogger histogram_probe(w(), log);
  {
    const QSignalBlocker quiet(w().scatter3d_x_channel_combo);
    w().scatter3d_x_channel_combo->setModel(new ReadLoggingModel(
        log, "3d", w().scatter3d_x_channel_combo, [&histogram_probe] { histogram_probe.catch_up(); }));
  }
  load(false);
  ASSERT_FALSE(w().scatter3d_axes->point_sets().empty());

  // What one refresh of each leaves in the log, called directly.
  histogram_probe.catch_up();
  log.clear();
  actions().refresh_scatter3d_plot();
  const std::size_t reads_per_3d_refresh = log.size();

  ASSERT_GT(reads_per_3d_refresh, 0u);
  ASSERT_TRUE(std::all_of(log.begin(), log.end(), [](const std::string& t) { return t == "3d"; }));
  log.clear();
  actions().refresh_scatter_histogram_plot();
  histogram_probe.catch_up();
  ASSERT_EQ(log, std::vector<std::string>{"histogram"});

  for (const int tab : {1, 2, 0, 2, 1, 0}) {
    SCOPED_TRACE(tab);
    histogram_probe.catch_up();
    log.clear();
    const std::shared_ptr<Axes3D> scatter = w().scatter3d_axes;
    w().plot_tabs->setCurrentIndex(tab);
    histogram_probe.catch_up();
    ASSERT_EQ(w().plot_tabs->currentIndex(), tab);
    EXPECT_EQ(runs(log), (std::vector<std::string>{"3d", "histogram"}));
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), "3d")), reads_per_3d_refresh);
    EXPECT_EQ(std::count(log.begin(), log.end(), "histogram"), 1);
    EXPECT_NE(w().scatter3d_axes, scatter);
  }
}

// In the shown window a tab change redraws the scatter view it shows, once;
// the view behind another tab is left as it is until it shows.
TEST_F(WiringTest, Rows21And22InTheShownWindowATabChangeRedrawsOnlyTheScatterViewItShows) {
  load();
  for (const int tab : {1, 0, 2, 1, 2, 0}) {
    SCOPED_TRACE(tab);
    // Held, so a new drawing cannot take the old one's place unseen.
    const std::shared_ptr<Axes3D> scatter = w().scatter3d_axes;
    const int histograms = w().scatter_histogram_rebuilds;
    w().plot_tabs->setCurrentIndex(tab);
    QApplication::processEvents();
    ASSERT_EQ(w().plot_tabs->currentIndex(), tab);
    EXPECT_EQ(w().scatter3d_axes != scatter, tab == 2);
    EXPECT_EQ(w().scatter_histogram_rebuilds, histograms + (tab == 1 ? 1 : 0));
  }
  EXPECT_FALSE(w().scatter3d_sample_indices.empty());
  EXPECT_FALSE(w().scatter_histogram_bin_samples.empty());
}

TEST_F(WiringTest, Rows23And24EachTemperatureSetsTheOtherAndRebuildsOnce) {
  load();
  // Temperatures count only for channels other than the fuel corrections.
  w().calculation_channel_combo->setCurrentText("EGO Corr.");
  QSignalSpy fahrenheit(w().min_temp_f_spinbox, &QDoubleSpinBox::valueChanged);
  QSignalSpy celsius(w().min_temp_c_spinbox, &QDoubleSpinBox::valueChanged);
  EXPECT_EQ(value_table_rebuilds([&] { w().min_temp_c_spinbox->setValue(100.0); }), 1);
  EXPECT_EQ(w().min_temp_f_spinbox->value(), 212.0);
  EXPECT_EQ(fahrenheit.count(), 0);
  EXPECT_EQ(celsius.count(), 1);
  EXPECT_EQ(value_table_rebuilds([&] { w().min_temp_f_spinbox->setValue(32.0); }), 1);
  EXPECT_EQ(w().min_temp_c_spinbox->value(), 0.0);
  EXPECT_EQ(celsius.count(), 1);
  EXPECT_EQ(fahrenheit.count(), 1);
  // The new minimum reached the table: at 0 °C every sample with a value counts.
  std::int64_t counted = 0;
  for (const auto& row : w().calculation_hits)
    for (std::int64_t hits : row) counted += hits;
  EXPECT_EQ(counted, static_cast<std::int64_t>(w().log_data->time.size()));
}

TEST_F(WiringTest, Row25TheMinimumCountRebuildsTheValueTableOnce) {
  load();
  EXPECT_EQ(value_table_rebuilds([&] { w().min_hits_spinbox->setValue(1000000); }), 1);
  for (int r = 0; r < w().calculation_table->rowCount(); ++r)
    for (int c = 0; c < w().calculation_table->columnCount(); ++c)
      if (QTableWidgetItem* item = w().calculation_table->item(r, c)) {
        EXPECT_TRUE(item->text().isEmpty());
      }
}

TEST_F(WiringTest, Rows26To29TheMapTable) {
  load();
  QTableWidget* table = w().map_table;
  // 26 and 28: a click selects the cell, in data coordinates, from the map table.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table_cell_center(table, 2, 5));
  ASSERT_TRUE(w().selected_map_cell);
  EXPECT_EQ(*w().selected_map_cell, (MapCell{2, 5}));
  EXPECT_EQ(w().selected_map_cells, (std::set<MapCell>{{2, 5}}));
  EXPECT_EQ(w().selected_map_cells_source, "map");
  QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ShiftModifier, table_cell_center(table, 3, 6));
  EXPECT_EQ(w().selected_map_cells, (std::set<MapCell>{{2, 5}, {2, 6}, {3, 5}, {3, 6}}));

  // 27: a typed value is one undoable edit of the map.
  const int display_row = table->rowCount() - 1 - 1;
  table->item(display_row, 1)->setText("77");
  EXPECT_EQ(w().map_file_data->maps.find("veBins1")->values[1][1], 77.0);
  ASSERT_EQ(w().undo_stack.index, 1u);
  EXPECT_EQ(w().undo_stack.stack.back()->info, "edit Map value");

  // 29: a right-click on a cell opens the map table's menu.
  send_context_menu(table->viewport(), table_cell_center(table, 1, 1));
  ASSERT_EQ(script.menus.size(), 1u);
  ASSERT_GE(script.menus[0].entries.size(), 4u);
  EXPECT_EQ(script.menus[0].entries[0], "Modify…");
  EXPECT_EQ(script.menus[0].entries[1], "");
  EXPECT_TRUE(script.menus[0].entries[2].startsWith("Original value"));
  EXPECT_EQ(script.menus[0].entries[3], "Reset value");
}

TEST_F(WiringTest, Rows30To32TheValueTable) {
  load();
  QTableWidget* table = w().calculation_table;
  ASSERT_GT(table->rowCount(), 3);
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table_cell_center(table, 3, 4));
  ASSERT_TRUE(w().selected_map_cell);
  EXPECT_EQ(*w().selected_map_cell, (MapCell{3, 4}));
  EXPECT_EQ(w().selected_map_cells, (std::set<MapCell>{{3, 4}}));
  EXPECT_EQ(w().selected_map_cells_source, "value_table");

  // The value channel the install chose is an EGO correction: its menu offers the adaption.
  ASSERT_EQ(w().calculation_channel_combo->currentText(), "fuel_corrections");
  send_context_menu(table->viewport(), table_cell_center(table, 3, 4));
  ASSERT_EQ(script.menus.size(), 1u);
  EXPECT_EQ(script.menus[0].entries, (std::vector<QString>{"Adapt open fuel map", "Adapt both fuel maps"}));
  // Another channel: no menu.
  w().calculation_channel_combo->setCurrentText("RPM");
  send_context_menu(table->viewport(), table_cell_center(table, 3, 4));
  EXPECT_EQ(script.menus.size(), 1u);
}

TEST_F(WiringTest, Rows33To36TheTimePlotCanvas) {
  load();
  time_plot_laid_out();
  QWidget* canvas = w().canvas;
  const QCPRange range = time_axis()->range();
  ASSERT_GT(range.size(), 60.0);

  // 33: a left press sets the cursor at the time under the pointer.
  const QPointF at_30 = time_plot_pixel(30.0);
  send_mouse(canvas, QEvent::MouseButtonPress, at_30, Qt::LeftButton, Qt::LeftButton);
  const double clicked = time_axis()->pixelToCoord(at_30.x());
  EXPECT_EQ(w().cursor_index, std::lround(clicked * 20.0));
  send_mouse(canvas, QEvent::MouseButtonRelease, at_30, Qt::LeftButton, Qt::NoButton);

  // 33, 35, 34: a middle drag pans by the distance dragged, and its release ends it.
  const QPointF from = time_plot_pixel(range.lower + range.size() * 0.6);
  const QPointF to = time_plot_pixel(range.lower + range.size() * 0.4);
  const double dragged = time_axis()->pixelToCoord(from.x()) - time_axis()->pixelToCoord(to.x());
  send_mouse(canvas, QEvent::MouseButtonPress, from, Qt::MiddleButton, Qt::MiddleButton);
  ASSERT_TRUE(w().pan_start);
  send_mouse(canvas, QEvent::MouseMove, to, Qt::NoButton, Qt::MiddleButton);
  EXPECT_NEAR(time_axis()->range().lower, range.lower + dragged, 1e-9 * range.size());
  EXPECT_NEAR(time_axis()->range().upper, range.upper + dragged, 1e-9 * range.size());
  send_mouse(canvas, QEvent::MouseButtonRelease, to, Qt::MiddleButton, Qt::NoButton);
  EXPECT_FALSE(w().pan_start);
  const QCPRange panned = time_axis()->range();
  send_mouse(canvas, QEvent::MouseMove, from, Qt::NoButton, Qt::MiddleButton);
  EXPECT_EQ(time_axis()->range(), panned);

  // 36: a wheel step up zooms in about the pointer.
  send_wheel(canvas, time_plot_pixel(panned.center()), 120);
  EXPECT_NEAR(time_axis()->range().size(), panned.size() * 0.8, 1e-9 * panned.size());
  // The cursor stayed where the left press put it.
  EXPECT_EQ(w().cursor_index, std::lround(clicked * 20.0));
}

TEST_F(WiringTest, Rows37And38The3dScatterCanvasAndItsUnwiredEvents) {
  load();
  w().plot_tabs->setCurrentIndex(2);
  QApplication::processEvents();
  Canvas3D* canvas = w().scatter3d_canvas;
  ASSERT_GT(canvas->width(), 100);
  ASSERT_FALSE(w().scatter3d_axes->point_sets().empty());
  const PointSet& cloud = w().scatter3d_axes->point_sets().front();
  const std::vector<std::size_t> samples = w().scatter3d_sample_indices;
  ASSERT_EQ(samples.size(), cloud.size());
  auto pixel_of = [&](const Axes3D& axes, std::size_t k) {
    const ViewPoint v = axes.project(cloud.x[k], cloud.y[k], cloud.z[k]);
    return axes.view_to_pixel(QPointF(v.x, v.y));
  };

  // Motion and a release reach no handler of the window.
  const std::int64_t cursor = w().cursor_index;
  const std::shared_ptr<Axes3D> axes = w().scatter3d_axes;
  const QPointF target = pixel_of(*axes, samples.size() / 3);
  send_mouse(canvas, QEvent::MouseMove, target, Qt::NoButton, Qt::NoButton);
  send_mouse(canvas, QEvent::MouseButtonRelease, target, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(w().cursor_index, cursor);
  EXPECT_EQ(w().scatter3d_axes, axes);

  // 37: a left press picks the drawn sample under the pointer.
  send_mouse(canvas, QEvent::MouseButtonPress, target, Qt::LeftButton, Qt::LeftButton);
  send_mouse(canvas, QEvent::MouseButtonRelease, target, Qt::LeftButton, Qt::NoButton);
  const auto picked = std::find(samples.begin(), samples.end(), static_cast<std::size_t>(w().cursor_index));
  ASSERT_NE(picked, samples.end());
  const QPointF picked_pixel = pixel_of(*axes, static_cast<std::size_t>(picked - samples.begin()));
  EXPECT_LT(std::hypot(picked_pixel.x() - target.x(), picked_pixel.y() - target.y()), 1.5);
  EXPECT_NE(w().scatter3d_axes, axes);

  // 38: the wheel zooms all three axes.
  const Limits x = w().scatter3d_axes->xlim();
  send_wheel(canvas, w().scatter3d_axes->layout().plot.center(), 120);
  EXPECT_DOUBLE_EQ(w().scatter3d_axes->xlim().second - w().scatter3d_axes->xlim().first,
                   (x.second - x.first) * 0.8);
}

TEST_F(WiringTest, Row39TheMapPlotAnswersOnlyTheWheel) {
  load();
  Canvas3D* canvas = w().map_plot_canvas;
  ASSERT_GT(canvas->width(), 100);
  const std::shared_ptr<Axes3D> axes = w().map_plot_axes;
  const QPointF centre = axes->layout().plot.center();
  const std::int64_t cursor = w().cursor_index;
  send_click(canvas, centre, Qt::LeftButton);
  EXPECT_EQ(w().cursor_index, cursor);
  EXPECT_EQ(w().map_plot_axes, axes);
  EXPECT_FALSE(w().selected_map_cell);
  const Limits z = axes->zlim();
  send_wheel(canvas, centre, 120);
  EXPECT_DOUBLE_EQ(w().map_plot_axes->zlim().second - w().map_plot_axes->zlim().first,
                   (z.second - z.first) * 0.8);
}

TEST_F(WiringTest, Rows40To43ASplitterDragSavesItsSizesUnderItsName) {
  load();
  const std::pair<const char*, QSplitter*> splitters[] = {
      {"main", w().main_splitter},
      {"top", w().top_splitter},
      {"tables", w().table_splitter},
      {"map_table_content", w().map_table_content_splitter}};
  for (const auto& [name, splitter] : splitters) {
    SCOPED_TRACE(name);
    QSplitterHandle* handle = splitter->handle(1);
    const QPoint grip = handle->rect().center();
    const QPoint step = splitter->orientation() == Qt::Horizontal ? QPoint(40, 0) : QPoint(0, 40);
    const QList<int> before = splitter->sizes();
    send_mouse(handle, QEvent::MouseButtonPress, grip, Qt::LeftButton, Qt::LeftButton);
    send_mouse(handle, QEvent::MouseMove, grip + step / 2, Qt::NoButton, Qt::LeftButton);
    send_mouse(handle, QEvent::MouseMove, grip + step, Qt::NoButton, Qt::LeftButton);
    send_mouse(handle, QEvent::MouseButtonRelease, grip + step, Qt::LeftButton, Qt::NoButton);
    ASSERT_NE(splitter->sizes(), before);
    const Json saved = saved_settings()["splitter_sizes"][name];
    ASSERT_TRUE(saved.is_array());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], splitter->sizes()[0]);
    EXPECT_EQ(saved[1], splitter->sizes()[1]);
  }
  EXPECT_EQ(saved_settings()["splitter_sizes"].size(), 4u);
}

TEST_F(WiringTest, TheUnwiredWidgetsReachNothing) {
  load();
  w().plot_tabs->setCurrentIndex(1);
  QApplication::processEvents();
  const std::string settings_before = read_text(settings_file);
  const std::int64_t cursor = w().cursor_index;
  const QPointer<QCPAxisRect> histogram = w().scatter_histogram_axes;
  const int histograms = w().scatter_histogram_rebuilds;
  const QCPRange x = histogram->axis(QCPAxis::atBottom)->range();
  const std::shared_ptr<Axes3D> scatter = w().scatter3d_axes;
  const std::vector<QCPAbstractPlottable*> curves = w().plot_lines;
  const std::vector<QPointer<QCPAbstractPlottable>> kept_curves(curves.begin(), curves.end());

  // The scatter histogram's canvas: every button, a drag and the wheel.
  QWidget* canvas = w().scatter_histogram_canvas;
  const QPointF centre = histogram->rect().center();
  for (const Qt::MouseButton button : {Qt::LeftButton, Qt::MiddleButton, Qt::RightButton}) {
    send_mouse(canvas, QEvent::MouseButtonPress, centre, button, button);
    send_mouse(canvas, QEvent::MouseMove, centre + QPointF(30, 10), Qt::NoButton, button);
    send_mouse(canvas, QEvent::MouseButtonRelease, centre + QPointF(30, 10), button, Qt::NoButton);
    send_context_menu(canvas, centre.toPoint());
  }
  send_wheel(canvas, centre, 120);

  // The value channel's combo keeps Qt's default policy and opens no menu of the program.
  QComboBox* value_channel = w().calculation_channel_combo;
  EXPECT_EQ(value_channel->contextMenuPolicy(), Qt::DefaultContextMenu);
  send_click(value_channel, value_channel->rect().center(), Qt::RightButton);
  send_context_menu(value_channel, value_channel->rect().center());

  QApplication::processEvents();

  EXPECT_TRUE(script.menus.empty());
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_TRUE(script.asked.empty());
  EXPECT_EQ(w().value_table_time_offset_s, 0.0);
  EXPECT_EQ(w().cursor_index, cursor);
  EXPECT_EQ(w().scatter_histogram_rebuilds, histograms);
  ASSERT_FALSE(histogram.isNull());
  EXPECT_EQ(w().scatter_histogram_axes, histogram.data());
  EXPECT_EQ(histogram->axis(QCPAxis::atBottom)->range(), x);
  EXPECT_EQ(w().scatter3d_axes, scatter);
  for (const QPointer<QCPAbstractPlottable>& curve : kept_curves) EXPECT_FALSE(curve.isNull());
  EXPECT_EQ(w().plot_lines, curves);
  EXPECT_EQ(read_text(settings_file), settings_before);
}

}  // namespace
}  // namespace tracemill::testing
