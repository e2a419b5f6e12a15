// Whole paths through the window, as a tuner takes them: files opened from
// the File menu, cells chosen with the mouse, the fuel map adapted, undone
// and redone from the keyboard, saved and read back, the cursor moved from
// each view, and the AFR target map and the wideband settings changed under
// a loaded log.
#include "tests/action_modules/integration_fixture.h"

#include "app/action_modules/channels.h"
#include "app/afr_target.h"
#include "app/fuel_correction.h"
#include "app/gui/canvas3d.h"
#include "app/wideband.h"

#include <qcustomplot.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace tracemill::testing {
namespace {

// The logged channels of a generated ride with 12 channels, in file order.
const std::vector<std::string> LOGGED = {"RPM", "Load",    "TPS 10Bit", "speed mph", "EGO Corr.", "BAS",
                                         "CLT", "Extra 1", "Extra 2",   "Extra 3",   "Extra 4",   "Extra 5"};

std::vector<std::string> list_rows(QListWidget* list) {
  std::vector<std::string> rows;
  for (int i = 0; i < list->count(); ++i) rows.push_back(list->item(i)->text().toStdString());
  return rows;
}

// The names come in list order, not in the order they were ticked, so tests can compare the result
// with a fixed sequence.
std::vector<std::string> checked_rows(QListWidget* list) {
  std::vector<std::string> rows;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->checkState() == Qt::Checked) rows.push_back(list->item(i)->text().toStdString());
  return rows;
}

std::vector<QString> combo_items(QComboBox* combo) {
  std::vector<QString> items;
  for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemText(i));
  return items;
}

// The name part of a legend label, and what it reads at the cursor.
std::string legend_channel(const QString& label) { return label.left(label.indexOf(" [")).toStdString(); }
// Takes what follows the first "] ": a label "CLT [C] 80" would read "80". Without a "] " in the
// label indexOf gives -1, and the result would start at the second character.
QString legend_reading(const QString& label) { return label.mid(label.indexOf("] ") + 2); }

// The expectations here work out what the window should show from the log samples, the map bins
// and the cursor index, then compare it with what the widgets hold. The helpers dereference the
// loaded log and map without a check, so a test opens a ride and a map file before it calls them.
class PathsTest : public IntegrationTest {
 protected:
  // The result of the lookup is dereferenced unchecked, so the channel must exist in the loaded
  // log. The caller gets a vector of its own, which stays as it was when the log's channels are
  // recomputed.
  std::vector<double> active(const std::string& channel) { return *actions().active_channel_values(channel); }

  // Every curve's legend label reads its channel's active value at the cursor.
  void expect_legend_at_cursor() {
    const auto cursor = static_cast<std::size_t>(w().cursor_index);
    // An ASSERT in a helper leaves only the helper; the calling test records the failure and goes
    // on with its next statement.
    ASSERT_FALSE(w().plot_lines.empty());
    for (QCPAbstractPlottable* line : w().plot_lines) {
      const QString label = line->name();
      const std::string channel = legend_channel(label);
      SCOPED_TRACE(label.toStdString());
      const std::vector<double> values = active(channel);
      // The cast above turns a negative cursor index into a huge one, so this check stops that
      // case as well as an index past the end.
      ASSERT_LT(cursor, values.size());
      const QString reading = legend_reading(label);
      // A sample without a value must read as a dash. For a number only the start of the reading
      // is compared, which leaves room for text after it.
      if (std::isnan(values[cursor]))
        EXPECT_EQ(reading, "—");
      else
        EXPECT_TRUE(reading.startsWith(qs(format_general(values[cursor])))) << reading.toStdString();
    }
  }

  // The map cell the cursor sample falls into on the current map (Load rows, RPM columns).
  MapCell cursor_cell() {
    const auto cursor = static_cast<std::size_t>(w().cursor_index);
    const MapData& map = *w().current_map;
    // nearest() works on each axis alone: with bins 40 and 50, a load of 45 is equally far from
    // both and stays on index 0. A NaN sample also ends on index 0, because no comparison with it
    // is true.
    return MapCell{nearest(map.row_bins, active("Load")[cursor]),
                   nearest(map.col_bins, active("RPM")[cursor])};
  }

  // The cell is worked out again from the samples, so a stale cell kept by the window after a
  // cursor move shows up here, in the stored cell as well as in the status text.
  void expect_map_cursor_follows() {
    const MapCell cell = cursor_cell();
    ASSERT_TRUE(w().cursor_map_cell);
    EXPECT_EQ(*w().cursor_map_cell, cell);
    const MapData& map = *w().current_map;
    // The trailing space matters for the prefix check below: without it an expected "RPM 50" would
    // also accept a status text that says "RPM 500".
    const QString expected =
        qs("Current Map Cell: Row " + format_general(map.row_bins[static_cast<std::size_t>(cell.row)]) +
           ", RPM " + format_general(map.col_bins[static_cast<std::size_t>(cell.col)]) + " ");
    EXPECT_TRUE(w().map_status->text().startsWith(expected)) << w().map_status->text().toStdString();
  }

  void expect_cursor_line_at_cursor() {
    auto* line = dynamic_cast<QCPItemStraightLine*>(w().cursor_line);
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->visible());
    // Exact equality is intended: the line must stand on the time of the sample itself, not on the
    // time under the clicked pixel.
    EXPECT_EQ(line->point1->key(), w().log_data->time[static_cast<std::size_t>(w().cursor_index)]);
  }

  // The table shows data row 0 at the bottom, so the row is flipped: with 13 rows, data row 0 is
  // table row 12 and data row 12 is table row 0. A cell without an item gives an empty string.
  QString map_text(int data_row, int col) {
    QTableWidgetItem* item = w().map_table->item(w().map_table->rowCount() - 1 - data_row, col);
    return item ? item->text() : QString();
  }
  // Uses the same flip as map_text. The tests take an empty string to mean that the cell has no
  // number, and pick or count cells by it.
  QString value_text(int data_row, int col) {
    QTableWidgetItem* item =
        w().calculation_table->item(w().calculation_table->rowCount() - 1 - data_row, col);
    return item ? item->text() : QString();
  }

  // A left click in the time plot at this time; the sample the click lands nearest.
  std::int64_t click_time_plot(double time) {
    // The plot's tab has to be on view and freshly drawn before the axis is asked for pixels;
    // otherwise the conversion could use an old range or layout and the click would land at
    // another time.
    w().plot_tabs->setCurrentIndex(0);
    QApplication::processEvents();
    w().canvas->replot(QCustomPlot::rpImmediateRefresh);
    QCPAxis* axis = w().axes->axis(QCPAxis::atBottom);
    const QPointF at(axis->coordToPixel(time), w().axes->rect().center().y());
    send_click(w().canvas, at, Qt::LeftButton);
    // The factor 20 is the ride's sample rate, so this holds for a ride that starts at time zero:
    // 50 s gives sample 1000.
    return std::lround(axis->pixelToCoord(at.x()) * 20.0);
  }

  // Keyboard shortcuts such as undo reach only an active window, so tests that press keys call
  // this after the window is shown and before the first press.
  void activate() {
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
  }
  // A key pressed while the time plot has the focus.
  void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // The key goes to the canvas, and handling the pending events afterwards lets the window
    // finish its reaction before the test reads the cursor or the maps.
    w().canvas->setFocus();
    QTest::keyClick(w().canvas, static_cast<Qt::Key>(key), modifiers);
    QApplication::processEvents();
  }
};

TEST_F(PathsTest, OpeningARideAndAMapFileFillsEveryView) {
  open_ride_and_maps();
  EXPECT_EQ(w().windowTitle(), QStringLiteral("Corvanta — ride.msl"));

  // The logged channels in file order, then the calculated ones.
  const std::vector<std::string> rows = list_rows(w().channel_list);
  // This has to stop the test: the next check takes an iterator range of LOGGED.size() rows, which
  // a shorter list does not have.
  ASSERT_GT(rows.size(), LOGGED.size());
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + static_cast<long>(LOGGED.size())), LOGGED);
  for (std::size_t i = LOGGED.size(); i < rows.size(); ++i)
    EXPECT_TRUE(APP_CALCULATED_CHANNEL_NAMES.contains(rows[i])) << rows[i];
  for (const char* derived : {"AFR", "AFR Target", "AFR_delta", "fuel_corrections"})
    EXPECT_NE(std::find(rows.begin(), rows.end(), derived), rows.end()) << derived;

  // The map file's maps, the AFR target map last; the first one on view.
  EXPECT_EQ(combo_items(w().map_combo),
            (std::vector<QString>{"veBins1", "veBins2", "advTable1", "advTable2", "AFR Target"}));
  EXPECT_EQ(w().map_combo->currentText(), "veBins1");
  ASSERT_EQ(w().current_map->name, "veBins1");
  EXPECT_EQ(w().map_table->rowCount(), 13);
  EXPECT_EQ(w().map_table->columnCount(), 20);
  EXPECT_EQ(map_text(0, 0), "40");
  // The cell is data row 12, column 19, and 31 is their sum, so 40 + 2 * 31 = 102 is expected.
  // Together with cell (0, 0) this checks two opposite corners of the 13 by 20 grid.
  EXPECT_EQ(map_text(12, 19), qs(format_general(40 + 2 * 31)));
  EXPECT_EQ(w().map_file_label->text(), qpath(dir / "maps.msq"));

  // The value table groups the preferred value channel per cell.
  EXPECT_EQ(w().calculation_channel_combo->currentText(), "fuel_corrections");
  int filled = 0;
  for (int r = 0; r < 13; ++r)
    for (int c = 0; c < 20; ++c) filled += !value_text(r, c).isEmpty();
  EXPECT_GT(filled, 0);

  // Nothing saved yet: the common channels, drawn as curves in list order.
  const std::vector<std::string> shown = checked_rows(w().channel_list);
  EXPECT_EQ(shown, (std::vector<std::string>{"RPM", "TPS 10Bit", "speed mph", "EGO Corr.", "CLT",
                                             "speed km/h", "fuel_corrections"}));
  // The sizes must agree before the loop below indexes plot_lines with positions of the shown
  // list.
  ASSERT_EQ(w().plot_lines.size(), shown.size());
  for (std::size_t k = 0; k < shown.size(); ++k)
    EXPECT_EQ(legend_channel(w().plot_lines[k]->name()), shown[k]);
  EXPECT_EQ(w().cursor_index, 0);
  expect_legend_at_cursor();
  expect_cursor_line_at_cursor();
  expect_map_cursor_follows();

  // The scatter tabs chose their default channels.
  EXPECT_EQ(w().scatter3d_x_channel_combo->currentText(), "RPM");
  EXPECT_EQ(w().scatter3d_y_channel_combo->currentText(), "Load");
  EXPECT_EQ(w().scatter_histogram_x_channel_combo->currentText(), "RPM");
  // Each is drawn once its tab is shown.
  w().plot_tabs->setCurrentIndex(2);
  QApplication::processEvents();
  EXPECT_FALSE(w().scatter3d_sample_indices.empty());
  w().plot_tabs->setCurrentIndex(1);
  QApplication::processEvents();
  EXPECT_FALSE(w().scatter_histogram_bin_samples.empty());
}

TEST_F(PathsTest, ASavedSelectionComesBackWithTheNextRide) {
  open_ride_and_maps();
  QListWidget* list = w().channel_list;
  // Clearing the default selection first makes the two channels ticked next the whole selection,
  // so the comparison after the second load can be exact.
  QTest::mouseClick(w().select_none_button, Qt::LeftButton);
  for (const char* name : {"Load", "AFR_delta"})
    list->findItems(name, Qt::MatchExactly).front()->setCheckState(Qt::Checked);
  // The list pointer taken above is used again after this load, so the test also relies on the
  // window refilling the same widget instead of replacing it.
  open_log(ride(1200, 12, "second.msl"));
  EXPECT_EQ(w().windowTitle(), QStringLiteral("Corvanta — second.msl"));
  EXPECT_EQ(checked_rows(list), (std::vector<std::string>{"Load", "AFR_delta"}));
  ASSERT_EQ(w().plot_lines.size(), 2u);
  expect_legend_at_cursor();
}

struct AdaptCase {
  const char* value_channel;
  double min_temp_c;
};

// Each case runs the whole path in a window of its own, with another channel supplying the factors
// of the value table.
class AdaptPathTest : public PathsTest, public ::testing::WithParamInterface<AdaptCase> {};

TEST_P(AdaptPathTest, AdaptUndoRedoSaveAndReadBack) {
  open_ride_and_maps(4800);
  activate();
  w().calculation_channel_combo->setCurrentText(GetParam().value_channel);
  w().min_temp_c_spinbox->setValue(GetParam().min_temp_c);
  // setCurrentText leaves a combo box that is not editable unchanged when no entry matches.
  // Without this check a missing channel would go unnoticed and the test would adapt with the
  // wrong factors.
  ASSERT_EQ(w().calculation_channel_combo->currentText(), GetParam().value_channel);

  // Up to four cells the value table has numbers for, chosen with Ctrl+click.
  std::vector<MapCell> cells;
  // Both loop conditions test the size, so the search ends as soon as the fourth cell is found. It
  // starts at data row 0, the bottom row of the table.
  for (int r = 0; r < 13 && cells.size() < 4; ++r)
    for (int c = 0; c < 20 && cells.size() < 4; ++c)
      if (!value_text(r, c).isEmpty()) cells.push_back({r, c});
  // With a single cell the test could not tell whether Ctrl+click adds to the selection or
  // replaces it.
  ASSERT_GE(cells.size(), 2u);
  QTableWidget* table = w().calculation_table;
  for (const MapCell& cell : cells)
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      table_cell_center(table, cell.row, cell.col));
  EXPECT_EQ(w().selected_map_cells, std::set<MapCell>(cells.begin(), cells.end()));
  EXPECT_EQ(w().selected_map_cells_source, "value_table");

  // What the adaption must give: each cell times the factor the table shows, as an integer.
  const std::vector<std::vector<double>> before = w().map_file_data->maps.find("veBins1")->values;
  std::map<MapCell, double> expected;
  for (const MapCell& cell : cells) {
    // The factor is read from the text in the table, with its rounding, so the adaption is held to
    // the number the user sees. A cell of 40 under a shown factor of 1.05 must become 42.
    const double factor = value_text(cell.row, cell.col).toDouble();
    expected[cell] = std::nearbyint(
        before[static_cast<std::size_t>(cell.row)][static_cast<std::size_t>(cell.col)] * factor);
  }

  // The choice must be set before the event is sent, because the scripted exec_menu answers while
  // the event is handled. It matches the entry's whole text; with no match it returns null and
  // nothing is chosen.
  script.menu_choice = QStringLiteral("Adapt open fuel map");
  send_context_menu(table->viewport(), table_cell_center(table, cells[0].row, cells[0].col));
  ASSERT_EQ(script.menus.size(), 1u);
  // Compares all 260 cells, in the data and in the table's text, so a change that spills into a
  // cell outside the selection fails too. With `adapted` false every cell must hold its value from
  // before. An ASSERT in here leaves only the lambda, not the test.
  auto check_adapted = [&](bool adapted) {
    const MapData& map = *w().map_file_data->maps.find("veBins1");
    for (int r = 0; r < 13; ++r)
      for (int c = 0; c < 20; ++c) {
        const auto it = expected.find({r, c});
        const double want = adapted && it != expected.end()
                                ? it->second
                                : before[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
        ASSERT_EQ(map.values[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)], want)
            << r << "," << c;
        ASSERT_EQ(map_text(r, c), qs(format_general(want))) << r << "," << c;
      }
    // The other fuel map is left alone.
    EXPECT_EQ(w().map_file_data->maps.find("veBins2")->values, w().original_map_values["veBins2"]);
  };
  check_adapted(true);
  // Adapting the whole selection counts as one step, so a single undo must bring all the chosen
  // cells back.
  ASSERT_EQ(w().undo_stack.index, 1u);
  EXPECT_EQ(w().undo_stack.stack.back()->info, "adapt fuel map");
  std::set<MapCell> changed;
  // Only cells whose number really changed count as modified: 40 times 1.01 is 40.4, which rounds
  // back to 40, and such a cell must not be marked.
  for (const auto& [cell, value] : expected)
    if (value != before[static_cast<std::size_t>(cell.row)][static_cast<std::size_t>(cell.col)])
      changed.insert(cell);
  EXPECT_EQ(w().modified_map_cells["veBins1"], changed);

  // Undo has to restore the values and clear the marks of modified cells; the redo that follows
  // must give exactly the first result again.
  press(Qt::Key_Z, Qt::ControlModifier);
  check_adapted(false);
  EXPECT_TRUE(w().modified_map_cells["veBins1"].empty());
  press(Qt::Key_Y, Qt::ControlModifier);
  check_adapted(true);

  // Saved and read back, the file holds what the table showed.
  std::vector<std::vector<QString>> shown(13, std::vector<QString>(20));
  // The texts are copied now because opening the saved file below refills the table they come
  // from.
  for (int r = 0; r < 13; ++r)
    for (int c = 0; c < 20; ++c)
      shown[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = map_text(r, c);
  const fs::path saved = dir / "adapted.msq";
  // The answer must be queued before the menu entry is triggered: the chooser takes it during the
  // trigger, and an empty queue counts as cancelled.
  script.save_answers.push_back(qpath(saved));
  trigger(QStringLiteral("File"), QStringLiteral("Save Map As…"));
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list of warnings.
  ASSERT_TRUE(script.warnings.empty()) << script.warnings.front().text.toStdString();
  ASSERT_TRUE(fs::exists(saved));
  // The file is parsed here directly, apart from the window, so an error in writing it is told
  // apart from an error in showing it.
  const MapFileData read_back = parse_msq(saved);
  for (const char* name : {"veBins1", "veBins2", "advTable1", "advTable2"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(read_back.maps.contains(name));
    EXPECT_EQ(read_back.maps.find(name)->values, w().map_file_data->maps.find(name)->values);
    EXPECT_EQ(read_back.maps.find(name)->row_bins, w().map_file_data->maps.find(name)->row_bins);
    EXPECT_EQ(read_back.maps.find(name)->col_bins, w().map_file_data->maps.find(name)->col_bins);
  }

  open_map(saved);
  EXPECT_EQ(w().map_file_label->text(), qpath(saved));
  ASSERT_EQ(w().current_map->name, "veBins1");
  for (int r = 0; r < 13; ++r)
    for (int c = 0; c < 20; ++c)
      EXPECT_EQ(map_text(r, c), shown[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)])
          << r << "," << c;
  // The opened file is the new starting point: its adapted values count as unmodified, and the
  // steps of the earlier file can no longer be undone.
  EXPECT_TRUE(w().modified_map_cells["veBins1"].empty());
  EXPECT_EQ(w().undo_stack.stack.size(), 0u);
}

// The cases need names of their own because the channel names hold an underscore or a space and a
// dot, which test names should not or may not contain. The lambda tells only two cases apart: a
// third would get the second one's name again, and duplicate names are refused.
INSTANTIATE_TEST_SUITE_P(ValueChannels, AdaptPathTest,
                         ::testing::Values(AdaptCase{"fuel_corrections", 180.0},
                                           AdaptCase{"EGO Corr.", 60.0}),
                         [](const auto& info) { return info.index == 0 ? "FuelCorrections" : "EgoCorr"; });

TEST_F(PathsTest, APickInThe3dScatterMovesTheCursorEverywhere) {
  open_ride_and_maps();
  w().plot_tabs->setCurrentIndex(2);
  QApplication::processEvents();
  // Holding the shared pointer keeps the old drawing alive after the click replaces it. The
  // references into it stay valid, and the new drawing cannot get the same address, which the last
  // check of this test depends on.
  const std::shared_ptr<Axes3D> shown = w().scatter3d_axes;
  const Axes3D& axes = *shown;
  ASSERT_FALSE(axes.point_sets().empty());
  const PointSet& cloud = axes.point_sets().front();
  // Copied before the click, since the redraw that follows may fill the window's own list again.
  const std::vector<std::size_t> samples = w().scatter3d_sample_indices;
  // A point two thirds along, such as 1600 of 2400, lies well away from sample 0, where the cursor
  // starts, so a click without effect is noticed.
  const std::size_t k = samples.size() * 2 / 3;
  const ViewPoint v = axes.project(cloud.x[k], cloud.y[k], cloud.z[k]);
  const QPointF at = axes.view_to_pixel(QPointF(v.x, v.y));
  send_click(w().scatter3d_canvas, at, Qt::LeftButton);

  ASSERT_NE(w().cursor_index, 0);
  // Several points can project to nearly the same pixel, so the pick need not be point k itself;
  // it only has to be one of the samples drawn.
  EXPECT_NE(std::find(samples.begin(), samples.end(), static_cast<std::size_t>(w().cursor_index)),
            samples.end());
  expect_cursor_line_at_cursor();
  expect_legend_at_cursor();
  expect_map_cursor_follows();
  // The new 3-D drawing marks the picked sample.
  EXPECT_NE(w().scatter3d_axes, shown);
}

TEST_F(PathsTest, AClickInTheTimePlotAndTheArrowKeysMoveTheCursor) {
  open_ride_and_maps(4800);
  activate();
  w().plot_tabs->setCurrentIndex(0);
  QApplication::processEvents();
  w().canvas->replot(QCustomPlot::rpImmediateRefresh);
  QCPAxis* time_axis = w().axes->axis(QCPAxis::atBottom);

  const QPointF at(time_axis->coordToPixel(100.0), w().axes->rect().center().y());
  send_click(w().canvas, at, Qt::LeftButton);
  // The expected sample is worked out from the clicked pixel at 20 samples a second, so a click at
  // 100 s should land on sample 2000.
  EXPECT_EQ(w().cursor_index, std::lround(time_axis->pixelToCoord(at.x()) * 20.0));
  expect_cursor_line_at_cursor();
  expect_legend_at_cursor();
  expect_map_cursor_follows();

  // The cell of the map whose samples come back most often, chosen in the map table.
  const MapData& map = *w().current_map;
  const std::vector<double> load = active("Load");
  const std::vector<double> rpm = active("RPM");
  // One mask per cell the ride visits, with one flag for each sample of the whole ride. The resize
  // below gives a new mask its full length and changes nothing on later visits.
  std::map<MapCell, std::vector<bool>> masks;
  for (std::size_t i = 0; i < load.size(); ++i) {
    const MapCell cell{nearest(map.row_bins, load[i]), nearest(map.col_bins, rpm[i])};
    auto& mask = masks[cell];
    mask.resize(load.size(), false);
    mask[i] = true;
  }
  // Returns the first and last sample of each unbroken stretch, both included: the mask 0 1 1 0 1
  // gives {1, 2} and {4, 4}. The stretches come out in rising order.
  auto run_starts = [](const std::vector<bool>& mask) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (!mask[i]) continue;
      if (i == 0 || !mask[i - 1]) runs.push_back({i, i});
      runs.back().second = i;
    }
    return runs;
  };
  MapCell chosen{};
  std::size_t most = 0;
  // The strict comparison keeps the first cell in map order when two cells have equally many
  // stretches, so the choice is the same on each run.
  for (const auto& [cell, mask] : masks)
    if (const std::size_t n = run_starts(mask).size(); n > most) {
      most = n;
      chosen = cell;
    }
  ASSERT_GE(most, 3u);
  // A click without a modifier replaces the selection, so the arrow keys have just this one cell
  // to step through.
  QTest::mouseClick(w().map_table->viewport(), Qt::LeftButton, {},
                    table_cell_center(w().map_table, chosen.row, chosen.col));
  ASSERT_EQ(w().selected_map_cells, std::set<MapCell>{chosen});
  const auto runs = run_starts(masks[chosen]);

  // Right: the start of each later run in turn; Left: the end of each earlier one.
  send_click(w().canvas, QPointF(time_axis->coordToPixel(time_axis->range().lower + 0.01), at.y()),
             Qt::LeftButton);
  // The sample is read back from the window instead of being assumed to be 0, since the click
  // lands slightly inside the left edge of the plot.
  const std::int64_t from = w().cursor_index;
  std::vector<std::size_t> expected_right;
  // A stretch that starts at the cursor itself does not count; the first Right must go to a
  // strictly later start.
  for (const auto& [start, end] : runs)
    if (static_cast<std::int64_t>(start) > from && expected_right.size() < 3) expected_right.push_back(start);
  ASSERT_EQ(expected_right.size(), 3u);
  for (std::size_t start : expected_right) {
    press(Qt::Key_Right);
    ASSERT_EQ(w().cursor_index, static_cast<std::int64_t>(start));
    expect_cursor_line_at_cursor();
    expect_map_cursor_follows();
    EXPECT_EQ(*w().cursor_map_cell, chosen);
    // The time plot is centred on the new cursor.
    EXPECT_NEAR(time_axis->range().center(), w().log_data->time[start], 1e-9);
  }
  const std::size_t here = expected_right.back();
  std::size_t previous_end = 0;
  // The stretches are in rising order, so the last match wins and is the one directly before the
  // cursor. With {4, 4}, {7, 9} and {12, 13} and the cursor on 12, Left must go to 9, not to 7.
  for (const auto& [start, end] : runs)
    if (end < here) previous_end = end;
  press(Qt::Key_Left);
  EXPECT_EQ(w().cursor_index, static_cast<std::int64_t>(previous_end));
  expect_legend_at_cursor();
  expect_map_cursor_follows();
}

TEST_F(PathsTest, AnAfrTargetMapLoadedUnderARideRecomputesItsChannels) {
  open_ride_and_maps();
  // Both derived channels on view, and the target as the value channel.
  QListWidget* list = w().channel_list;
  // These two join the seven channels ticked by default, which gives the nine checked rows
  // expected after the new map is loaded.
  for (const char* name : {"AFR Target", "AFR_delta"})
    list->findItems(name, Qt::MatchExactly).front()->setCheckState(Qt::Checked);
  w().calculation_channel_combo->setCurrentText("AFR Target");
  w().min_temp_c_spinbox->setValue(-40.0);
  // Copied by value, because the new target map replaces these samples and the old ones are needed
  // for the comparison.
  const std::vector<double> old_target = *w().log_data->channels.shared("AFR Target");
  const std::vector<double> old_delta = *w().log_data->channels.shared("AFR_delta");

  // A target map of its own: 12.5 everywhere.
  Json target = parse_json(read_text(STANDARD_AFR_TARGET_PATH));
  // Only the values are overwritten; the rest of the standard target file stays, so the new file
  // keeps a form the loader accepts.
  for (Json& row : target["values"])
    for (Json& value : row) value = 12.5;
  const fs::path target_path = dir / "rich.json";
  write_text(target_path, dump_json_indented(target));
  script.open_answers.push_back(qpath(target_path));
  // Unlike opening a log or a map there is no wait here: the checks below read the result at once
  // and rely on the load being finished when the trigger returns.
  trigger(QStringLiteral("File"), QStringLiteral("Open AFR Target Map…"));
  ASSERT_TRUE(script.warnings.empty()) << script.warnings.front().text.toStdString();
  EXPECT_EQ(w().afr_target_path, target_path);

  const std::vector<double> new_target = *w().log_data->channels.shared("AFR Target");
  const std::vector<double> new_delta = *w().log_data->channels.shared("AFR_delta");
  ASSERT_EQ(new_target.size(), old_target.size());
  for (std::size_t i = 0; i < new_target.size(); ++i) {
    // With 12.5 in every cell each sample must get exactly 12.5. The check after it removes the
    // old target from the delta: an old delta of 0.3 against 14.7 means an AFR of 15.0, so the new
    // delta must be 2.5.
    ASSERT_EQ(new_target[i], 12.5) << i;
    // The same AFR against the new target.
    ASSERT_NEAR(new_delta[i], old_delta[i] + old_target[i] - 12.5, 1e-9) << i;
  }
  // The list, the curves, the value table and the map list show the new map.
  EXPECT_EQ(checked_rows(list).size(), 9u);
  expect_legend_at_cursor();
  // Every refill of the value channel chooses the preferred one again.
  EXPECT_EQ(w().calculation_channel_combo->currentText(), "fuel_corrections");
  w().calculation_channel_combo->setCurrentText("AFR Target");
  // The count keeps the loop from passing on an empty table, where no text would be compared at
  // all.
  int filled = 0;
  for (int r = 0; r < 13; ++r)
    for (int c = 0; c < 20; ++c)
      if (const QString text = value_text(r, c); !text.isEmpty()) {
        ++filled;
        // The value table writes two decimals, while the map table further down shows the same
        // number as "12.5".
        EXPECT_EQ(text, "12.50");
      }
  EXPECT_GT(filled, 0);
  EXPECT_EQ(combo_items(w().map_combo).back(), "AFR Target");
  w().map_combo->setCurrentText("AFR Target");
  EXPECT_EQ(map_text(0, 0), "12.5");
  EXPECT_EQ(saved_settings()["last_afr_target_file"], target_path.string());
}

TEST_F(PathsTest, NewWidebandSettingsRecomputeAfrAndEveryView) {
  open_ride_and_maps();
  QListWidget* list = w().channel_list;
  for (const char* name : {"AFR", "AFR_delta"})
    list->findItems(name, Qt::MatchExactly).front()->setCheckState(Qt::Checked);
  w().calculation_channel_combo->setCurrentText("AFR");
  w().min_temp_c_spinbox->setValue(-40.0);
  w().scatter3d_color_channel_combo->setCurrentText("AFR");
  w().scatter_histogram_value_channel_combo->setCurrentText("AFR");
  w().scatter_histogram_method_combo->setCurrentText("Mean");
  // Moves the cursor off sample 0, to about sample 1000, so that a cursor kept through the new
  // settings can be told from one reset to the start.
  click_time_plot(50.0);
  const std::int64_t cursor = w().cursor_index;
  ASSERT_GT(cursor, 0);
  const std::vector<double> old_afr = *w().log_data->channels.shared("AFR");

  // The dialog: AFR 9 at 0.5 V, 19 at 4.5 V.
  script.exec_result = QDialog::Accepted;
  // Runs inside exec_dialog, before the accepted result is returned. A failed ASSERT in it leaves
  // only this lambda, and the dialog is still accepted.
  script.on_exec = [](QDialog& dialog) {
    const QList<QDoubleSpinBox*> boxes = dialog.findChildren<QDoubleSpinBox*>();
    // The boxes are told apart only by their position among the dialog's children: low voltage,
    // its AFR, high voltage, its AFR. The fifth keeps its value. Reordering the boxes in the
    // dialog breaks this test.
    ASSERT_EQ(boxes.size(), 5);
    boxes[0]->setValue(0.5);
    boxes[1]->setValue(9.0);
    boxes[2]->setValue(4.5);
    boxes[3]->setValue(19.0);
  };
  trigger(QStringLiteral("Edit"), QStringLiteral("Wideband AFR…"));
  ASSERT_EQ(script.dialog_titles.back(), "Wideband AFR");
  ASSERT_TRUE(script.warnings.empty());
  const Json saved = saved_settings()["wideband"];
  EXPECT_EQ(saved["voltage_low"], 0.5);
  EXPECT_EQ(saved["afr_high"], 19.0);

  WidebandSettings settings;
  settings.voltage_low = 0.5;
  settings.afr_low = 9.0;
  settings.voltage_high = 4.5;
  settings.afr_high = 19.0;
  const std::vector<double> bas = *w().log_data->channels.shared("BAS");
  const std::vector<double> expected = *afr_from_voltage(bas, settings);
  const std::vector<double> afr = *w().log_data->channels.shared("AFR");
  // Both sides come from the same function on the same voltages, so they must agree to the last
  // bit. A NaN in either would fail, as it is unequal to itself.
  EXPECT_EQ(afr, expected);
  EXPECT_NE(afr, old_afr);
  EXPECT_EQ(*w().log_data->channels.shared("AFR_delta"),
            afr_delta_values(afr, *w().log_data->channels.shared("AFR Target"), w().log_data->time, 0.0));

  // Every list and view holds on to the user's choices and reads the new samples.
  EXPECT_EQ(w().cursor_index, cursor);
  // Other channels are still ticked from the default selection, so the test looks for the two
  // names and does not compare the whole list.
  const std::vector<std::string> checked = checked_rows(list);
  EXPECT_NE(std::find(checked.begin(), checked.end(), "AFR"), checked.end());
  EXPECT_NE(std::find(checked.begin(), checked.end(), "AFR_delta"), checked.end());
  expect_legend_at_cursor();
  expect_map_cursor_follows();
  EXPECT_EQ(w().calculation_channel_combo->currentText(), "fuel_corrections");
  // The recomputation set the value channel back to the preferred one, so AFR must be chosen again
  // before the cells are read as AFR means.
  w().calculation_channel_combo->setCurrentText("AFR");
  EXPECT_EQ(w().scatter3d_color_channel_combo->currentText(), "AFR");
  EXPECT_EQ(w().scatter_histogram_value_channel_combo->currentText(), "AFR");
  // A value-table cell holds the mean of the new AFR of its samples.
  const std::vector<double> load = active("Load");
  const std::vector<double> rpm = active("RPM");
  const std::vector<double> shown_afr = active("AFR");
  const MapData& map = *w().current_map;
  // A cell met for the first time starts at sum 0 and count 0. Cells without samples get no entry,
  // so the division below never has a zero count.
  std::map<MapCell, std::pair<double, int>> sums;
  for (std::size_t i = 0; i < load.size(); ++i) {
    auto& [sum, count] = sums[{nearest(map.row_bins, load[i]), nearest(map.col_bins, rpm[i])}];
    sum += shown_afr[i];
    ++count;
  }
  // Text with two decimals can be off by 0.005 from rounding, which the tolerance of 0.006 just
  // covers. An empty cell reads as 0 and fails, so each visited cell must show a number.
  for (const auto& [cell, entry] : sums)
    EXPECT_NEAR(value_text(cell.row, cell.col).toDouble(), entry.first / entry.second, 0.006)
        << cell.row << "," << cell.col;
  // The 3-D scatter's colours span the new AFR of its points, once its tab shows it.
  w().plot_tabs->setCurrentIndex(2);
  QApplication::processEvents();
  ASSERT_FALSE(w().scatter3d_axes->point_sets().empty());
  const PointSet& cloud = w().scatter3d_axes->point_sets().front();
  ASSERT_EQ(cloud.colors.size(), cloud.size());
  // The infinities make the first sample set both ends. The range is taken over the samples in the
  // cloud, not over the whole ride, because the colours have to span just the points drawn.
  double low = INFINITY, high = -INFINITY;
  for (std::size_t sample : w().scatter3d_sample_indices) {
    low = std::min(low, shown_afr[sample]);
    high = std::max(high, shown_afr[sample]);
  }
  EXPECT_EQ(cloud.vmin, low);
  EXPECT_EQ(cloud.vmax, high);
}

}  // namespace
}  // namespace tracemill::testing
