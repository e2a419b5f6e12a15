// The cursor by index and by time, the samples in the selected map cells, the
// jumps between their stretches and the shading outside them.
#include "app/fuel_correction.h"
#include "app/gui/shortcuts.h"
#include "tests/action_modules/timeplot_fixture.h"
#include "tests/support/window_state.h"

#include <QComboBox>
#include <QPointer>
#include <QShortcut>

#include <random>
#include <set>

namespace tracemill::testing {
namespace {

// A map with two load rows and two RPM columns, current in the window.
void put_small_map(GuiApp& w, std::vector<double> row_bins = {10, 50},
                   std::vector<double> col_bins = {1000, 3000}) {
  MapFileData maps;
  MapData map;
  map.name = "veBins1";
  // The bins are moved into the map first, so the table below must take its size from map.row_bins
  // and map.col_bins; the parameters are moved-from by then.
  map.row_bins = std::move(row_bins);
  map.col_bins = std::move(col_bins);
  // The table has one row per row bin and one value per column bin, so callers with longer or
  // empty axes still get a matching shape. An empty row axis gives no rows, an empty column axis
  // gives rows of length zero.
  map.values.assign(map.row_bins.size(), std::vector<double>(map.col_bins.size(), 50.0));
  maps.maps.set(map.name, map);
  put_maps(w, std::move(maps));
}

// The log's samples in cell (0, 0) where `inside` is true, in cell (0, 1) elsewhere.
std::vector<double> rpm_for(const std::vector<bool>& inside) {
  std::vector<double> rpm;
  // Both values sit exactly on the default column bins of put_small_map, so the column of a sample
  // does not hang on any rounding to the nearest bin.
  for (bool in : inside) rpm.push_back(in ? 1000.0 : 3000.0);
  return rpm;
}

// Each time is the index times the step, not a running sum, so rounding errors do not pile up.
// Sample 10 at a step of 0.5 is exactly 5.0 s, which the exact range comparisons rely on.
std::vector<double> evenly_timed(std::size_t count, double step = 1.0) {
  std::vector<double> time;
  for (std::size_t i = 0; i < count; ++i) time.push_back(static_cast<double>(i) * step);
  return time;
}

// Runs (10, 20) and (40, 50) in 60 samples.
std::vector<bool> two_runs() {
  // Both loops include their upper end. That leaves samples 0 to 9, 21 to 39 and 51 to 59 outside
  // the runs.
  std::vector<bool> inside(60, false);
  for (int i = 10; i <= 20; ++i) inside[i] = true;
  for (int i = 40; i <= 50; ++i) inside[i] = true;
  return inside;
}

// Adds a window in which the log, the map and the selected cell fit together, so that a test can
// state the wanted mask directly as a list of bools.
class SelectionTest : public TimePlotTest {
 protected:
  // Turns a mask into a log that reproduces it: the RPM follows `inside`, and a constant load of
  // 10 keeps every sample in row 0, so selecting cell (0, 0) selects the true samples. Both
  // vectors must have the same length. Nothing is drawn here; tests that look at the shading call
  // refresh_plot themselves.
  GuiApp& window_with_cells(const std::vector<double>& time, const std::vector<bool>& inside) {
    GuiApp& w =
        window_with_log(time, {{"RPM", rpm_for(inside)}, {"Load", std::vector<double>(time.size(), 10.0)}});
    put_small_map(w);
    w.selected_map_cells = {{0, 0}};
    return w;
  }
};

TEST_F(SelectionTest, CursorIndexIsClampedToTheLog) {
  GuiApp& w = window_with_log(evenly_timed(5), {{"A", {1, 2, 3, 4, 5}}});
  // Five samples allow the indices 0 to 4. Asking for 5, the first index past the end, gives 4,
  // and so does 1000; -5 gives 0. The cases share one window, so each starts from the place the
  // previous one left.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{-5, 0}, {2, 2}, {4, 4}, {5, 4}, {1000, 4}, {0, 0}};
  for (const auto& [asked, placed] : cases) {
    w.actions->set_cursor_index(asked);
    EXPECT_EQ(w.cursor_index, placed) << asked;
    // The samples are one second apart from zero, so the placed index is also the time in seconds:
    // asking for 1000 places 4 and shows "Time: 4.000 s".
    EXPECT_EQ(w.time_label->text(), QString("Time: %1.000 s").arg(placed));
  }
}

TEST_F(SelectionTest, WithoutLogTheCursorStays) {
  GuiApp& w = make_window();
  // Written straight into the field, with a value that none of the calls below asks for, so a
  // cursor that was moved or reset to 0 would show.
  w.cursor_index = 3;
  w.actions->set_cursor_index(1);
  w.actions->set_cursor_from_time(2.0);
  w.actions->jump_to_selected_map_area(1);
  w.actions->center_plot_on_cursor();
  EXPECT_EQ(w.cursor_index, 3);
  EXPECT_EQ(w.time_label->text(), QStringLiteral("Time: —"));
  EXPECT_EQ(w.cursor_line, nullptr);
}

TEST_F(SelectionTest, CursorFromTimeTakesTheNearestSampleFirstOfTies) {
  struct Case {
    std::vector<double> time;
    double clicked;
    std::int64_t index;
  };
  // Clicks beyond the log go to its first or last sample. The times need not ascend, so each
  // sample has to be compared: for 5, 1, 3, 1 and a click at 4.2 the distances are 0.8, 3.2, 1.2
  // and 3.2, which gives index 0. With no usable time at all the cursor is expected at 0.
  const Case cases[] = {
      {{0, 1, 2, 3}, -4.0, 0}, {{0, 1, 2, 3}, 9.0, 3},
      {{0, 1, 2, 3}, 1.5, 1},                             // halfway: the earlier sample
      {{5, 1, 3, 1}, 1.0, 1},                             // unsorted, two at the same time: the first
      {{5, 1, 3, 1}, 2.0, 1},                             // 1 and 3 equally near
      {{5, 1, 3, 1}, 4.2, 0},  {{NaN, 0, 1, 2}, 1.9, 3},  // a sample without a time is never nearest
      {{NaN, NaN}, 1.0, 0},    {{0, INF, 10}, 9.0, 2},
  };
  for (const Case& c : cases) {
    GuiApp& w = window_with_log(c.time, {{"A", std::vector<double>(c.time.size(), 1.0)}});
    w.actions->set_cursor_from_time(c.clicked);
    EXPECT_EQ(w.cursor_index, c.index) << c.clicked;
  }
}

// A run is a pair of first and last index, both inclusive, so a single sample gives a pair of
// equal numbers such as (3, 3). Runs come in ascending order, and an empty mask has none of either
// kind.
TEST_F(SelectionTest, RunsOfEqualValues) {
  using Runs = SampleRuns;
  EXPECT_EQ(SelectionActions::_true_runs({}), Runs{});
  EXPECT_EQ(SelectionActions::_false_runs({}), Runs{});
  EXPECT_EQ(SelectionActions::_true_runs({true}), (Runs{{0, 0}}));
  EXPECT_EQ(SelectionActions::_true_runs({true, true, false, true}), (Runs{{0, 1}, {3, 3}}));
  EXPECT_EQ(SelectionActions::_false_runs({true, true, false, true}), (Runs{{2, 2}}));
  EXPECT_EQ(SelectionActions::_true_runs(std::vector<bool>(7, false)), Runs{});
  EXPECT_EQ(SelectionActions::_false_runs(std::vector<bool>(7, false)), (Runs{{0, 6}}));
  EXPECT_EQ(SelectionActions::_runs_matching({false, true, true, false, false, true}, true),
            (Runs{{1, 2}, {5, 5}}));
}

TEST_F(SelectionTest, JumpsWalkTheRunsWithoutWrapping) {
  struct Case {
    std::int64_t from;
    int direction;
    std::int64_t to;
  };
  // A positive direction takes the first run start strictly after the cursor; zero or a negative
  // one takes the last run end strictly before it. From 15, inside run (10, 20), forward gives 40,
  // but backward stays, because that run ends at 20. Standing on 40 or on 20 is not a jump to the
  // same place. Just the sign counts: -7 from 59 goes to 50, one run back.
  const Case cases[] = {
      {15, 1, 40}, {15, -1, 15}, {30, 1, 40},  {30, -1, 20}, {45, -1, 20}, {45, 1, 45}, {40, 1, 40},
      {59, 1, 59}, {20, -1, 20}, {10, -1, 10}, {0, 1, 10},   {0, -1, 0},   {30, 0, 20}, {59, -7, 50},
  };
  for (const Case& c : cases) {
    GuiApp& w = window_with_cells(evenly_timed(60), two_runs());
    w.actions->refresh_plot();
    // Places the cursor explicitly before the jump, so the starting point of a case depends on
    // neither the loading nor the drawing of the log.
    w.actions->set_cursor_index(c.from);
    w.actions->jump_to_selected_map_area(c.direction);
    EXPECT_EQ(w.cursor_index, c.to) << "from " << c.from << " direction " << c.direction;
  }
}

// The walk from the cursor must land where choosing among all true runs does.
TEST_F(SelectionTest, JumpTargetMatchesChoosingAmongTheRuns) {
  // The fixed seed repeats the same masks on each run with the same standard library, so the round
  // number in a failure message is enough to find the mask again.
  std::mt19937 random(3);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int round = 0; round < 200; ++round) {
    // The draw lies below 1, so the length is 1 to 60 and the mask is never empty.
    const std::size_t count = 1 + static_cast<std::size_t>(uniform(random) * 60);
    // A new density for each round gives masks from nearly all false to nearly all true, and so
    // both few long runs and many short ones.
    const double density = uniform(random);
    std::vector<bool> mask(count);
    for (std::size_t i = 0; i < count; ++i) mask[i] = uniform(random) < density;
    const SampleRuns runs = SelectionActions::_true_runs(mask);
    // The cursor also takes two positions before the first sample and two after the last, where a
    // walk along the mask could read outside it. It is signed for that reason, and the run ends
    // are cast before comparing: against an unsigned index, -2 would become a huge number.
    for (std::int64_t current = -2; current <= static_cast<std::int64_t>(count) + 1; ++current) {
      for (int direction : {1, 0, -1}) {
        // Stays empty when no run lies in the asked direction, which is the answer _jump_target
        // must give as well.
        std::optional<std::size_t> expected;
        if (direction > 0) {
          for (const auto& [start, end] : runs)
            if (static_cast<std::int64_t>(start) > current) {
              expected = start;
              break;
            }
        } else {
          // The runs ascend, so going through them from the back makes the first end below the
          // cursor the nearest one.
          for (auto it = runs.rbegin(); it != runs.rend(); ++it)
            if (static_cast<std::int64_t>(it->second) < current) {
              expected = it->second;
              break;
            }
        }
        EXPECT_EQ(SelectionActions::_jump_target(mask, current, direction), expected)
            << "round " << round << " cursor " << current << " direction " << direction;
      }
    }
  }
}

TEST_F(SelectionTest, JumpCentresThePlotKeepingItsWidth) {
  GuiApp& w = window_with_cells(evenly_timed(60, 0.5), two_runs());
  w.actions->refresh_plot();
  // The log covers 0 to 29.5 s, so this range lies wholly outside it. What must survive the jump
  // is its width of 10 s, not its place.
  set_x_range(w, 100, 110);
  w.actions->set_cursor_index(0);
  w.actions->jump_to_selected_map_area(1);
  ASSERT_EQ(w.cursor_index, 10);
  EXPECT_EQ(x_range(w), QCPRange(0, 10)) << "cursor at 5 s, not clamped to the log";
  // Set without set_cursor_index, so the range checked next comes from center_plot_on_cursor
  // alone. Sample 4 lies at 2 s, and half the width to each side gives -3 to 7.
  w.cursor_index = 4;
  w.actions->center_plot_on_cursor();
  EXPECT_EQ(x_range(w), QCPRange(-3, 7)) << "a 10 s range on a cursor at 2 s";
  // Nothing to jump to: the range stays.
  w.actions->set_cursor_index(59);
  w.actions->jump_to_selected_map_area(1);
  EXPECT_EQ(x_range(w), QCPRange(-3, 7));
}

TEST_F(SelectionTest, ArrowKeysJump) {
  GuiApp& w = window_with_cells(evenly_timed(60), two_runs());
  w.actions->refresh_plot();
  // Sample 30 lies in the gap between the two runs, so there is a target on each side of it.
  w.actions->set_cursor_index(30);
  // The shortcuts are taken by their position in the list, 5 for forward and 4 for back, so a
  // change of that order needs new indices here. Emitting the signal runs the connected action
  // without needing a key event or a focused window.
  emit w.shortcuts->shortcuts[5]->activated();
  EXPECT_EQ(w.cursor_index, 40);
  emit w.shortcuts->shortcuts[4]->activated();
  EXPECT_EQ(w.cursor_index, 20);
  EXPECT_TRUE(fake.warnings.empty());
}

// An absent mask differs from a mask of false values: it says that the samples cannot be placed at
// all, whereas all false says that they were placed and none lies in a selected cell. Callers must
// test for a mask before reading it.
TEST_F(SelectionTest, NoMaskWhereTheCellsCannotBeKnown) {
  const std::vector<double> time = evenly_timed(4);
  {
    GuiApp& w = window_with_log(time, {{"RPM", {1000, 1000, 3000, 3000}}, {"Load", {10, 10, 10, 10}}});
    put_small_map(w);
    EXPECT_FALSE(w.actions->_selected_log_sample_mask(w.current_map)) << "no cell selected";
    w.selected_map_cells = {{0, 0}};
    EXPECT_FALSE(w.actions->_selected_log_sample_mask(nullptr)) << "no map";
    // The positive check in between shows that this window does give a mask, so the refusals
    // around it come from the one thing taken away each time.
    EXPECT_EQ(w.actions->_selected_log_sample_mask(w.current_map),
              (std::vector<bool>{true, true, false, false}));
    w.log_data.reset();
    EXPECT_FALSE(w.actions->_selected_log_sample_mask(w.current_map)) << "no log";
  }
  {
    GuiApp& w = window_with_log(time, {{"RPM", {1000, 1000, 3000, 3000}}, {"Throttle", {1, 2, 3, 4}}});
    put_small_map(w);
    w.selected_map_cells = {{0, 0}};
    EXPECT_FALSE(w.actions->_selected_log_sample_mask(w.current_map)) << "no row channel";
  }
  {
    GuiApp& w = window_with_log(time, {{"Load", {10, 10, 10, 10}}});
    put_small_map(w);
    w.selected_map_cells = {{0, 0}};
    EXPECT_FALSE(w.actions->_selected_log_sample_mask(w.current_map)) << "no RPM";
  }
  // With one axis empty there is no nearest bin to choose, so selecting (0, 0) must give no mask
  // even though both channels are logged.
  for (const auto& [rows, cols] : {std::pair<std::vector<double>, std::vector<double>>{{}, {1000, 3000}},
                                   std::pair<std::vector<double>, std::vector<double>>{{10, 50}, {}}}) {
    GuiApp& w = window_with_log(time, {{"RPM", {1000, 1000, 3000, 3000}}, {"Load", {10, 10, 10, 10}}});
    put_small_map(w, rows, cols);
    w.selected_map_cells = {{0, 0}};
    EXPECT_FALSE(w.actions->_selected_log_sample_mask(w.current_map)) << "an empty axis";
  }
}

TEST_F(SelectionTest, NearestCellPlacesEverySample) {
  // Row bins 10, 50; columns 1000, 3000: halfway goes low; a sample without an
  // RPM or a load lies in no cell, not in the first row or column.
  GuiApp& w = window_with_log(evenly_timed(8), {{"RPM", {2000, 2001, NaN, 1000, 3000, 5000, INF, 1000}},
                                                {"Load", {30, 10, 10, NaN, 31, 50, 10, -INF}}});
  put_small_map(w);
  // Sample 0 is halfway on both axes, 2000 and 30, and falls to (0, 0); one RPM more sends sample
  // 1 to column 1. Sample 5 at 5000 lies past the last bin and still belongs to it. Samples 2, 3,
  // 6 and 7 lack a finite value and are false for each cell. A cell outside the map, (7, 9), gives
  // a mask of false values, not an absent one.
  const std::pair<MapCell, std::vector<bool>> cases[] = {
      {{0, 0}, {true, false, false, false, false, false, false, false}},
      {{0, 1}, {false, true, false, false, false, false, false, false}},
      {{1, 1}, {false, false, false, false, true, true, false, false}},
      {{1, 0}, {false, false, false, false, false, false, false, false}},
      {{7, 9}, {false, false, false, false, false, false, false, false}},
  };
  for (const auto& [cell, expected] : cases) {
    w.selected_map_cells = {cell};
    EXPECT_EQ(w.actions->_selected_log_sample_mask(w.current_map), expected) << cell.row << "," << cell.col;
  }
}

TEST_F(SelectionTest, FuelCorrectionSelectionPlacesByTheProducingRpm) {
  // The logged RPM would put the four samples in column 0, while the producing RPM puts samples 0,
  // 1 and 3 in column 1. The two ways of placing thus never give the same answer for a cell, and a
  // mix-up shows.
  GuiApp& w = window_with_log(evenly_timed(4),
                              {{"RPM", {1000, 1000, 1000, 1000}},
                               {"Load", {10, 10, 10, 10}},
                               {FuelCorrection::channel_name, {1.02, NaN, 0.98, INF}},
                               {FuelCorrection::affected_rpm_channel_name, {3000, 3000, 1000, 3000}}});
  put_small_map(w);
  {
    // Blocks the combo's signals, so filling it changes its state without running the slots
    // connected to it.
    QSignalBlocker quiet(w.calculation_channel_combo);
    w.calculation_channel_combo->addItems({QStringLiteral("RPM"), QString(FuelCorrection::channel_name)});
    w.calculation_channel_combo->setCurrentIndex(1);
  }
  w.selected_map_cells = {{0, 1}};
  // The correction channel is already chosen in the combo, yet the source of the selection decides
  // first: cells picked in the map table are placed by RPM.
  w.selected_map_cells_source = "map";
  EXPECT_EQ(w.actions->_selected_log_sample_mask(w.current_map), std::vector<bool>(4, false))
      << "a map-table selection places by RPM";
  w.selected_map_cells = {{0, 0}};
  EXPECT_EQ(w.actions->_selected_log_sample_mask(w.current_map), std::vector<bool>(4, true));

  w.selected_map_cells_source = "value_table";
  w.selected_map_cells = {{0, 1}};
  // Samples 0, 1 and 3 share the producing RPM of 3000, but the corrections of 1 and 3 are NaN and
  // infinite, so just sample 0 remains.
  EXPECT_EQ(w.actions->_selected_log_sample_mask(w.current_map),
            (std::vector<bool>{true, false, false, false}))
      << "by the producing RPM, finite corrections only";
  w.selected_map_cells = {{0, 0}};
  EXPECT_EQ(w.actions->_selected_log_sample_mask(w.current_map),
            (std::vector<bool>{false, false, true, false}));

  // Replaces the corrections and leaves the producing RPM alone. Sample 0 loses its finite value
  // while 1 and 3 gain one, so cell (0, 1) changes from sample 0 to samples 1 and 3, whereas (0,
  // 0) keeps sample 2. A kept result must therefore follow the corrections too.
  w.log_data->channels.set(FuelCorrection::channel_name, std::vector<double>{NaN, 1.0, 1.0, 1.0});
  EXPECT_EQ(w.actions->_selected_log_sample_mask(w.current_map),
            (std::vector<bool>{false, false, true, false}));
  w.selected_map_cells = {{0, 1}};
  EXPECT_EQ(w.actions->_selected_log_sample_mask(w.current_map),
            (std::vector<bool>{false, true, false, true}))
      << "new corrections, the same producing RPM";
  w.selected_map_cells = {{0, 0}};

  {
    QSignalBlocker quiet(w.calculation_channel_combo);
    w.calculation_channel_combo->setCurrentIndex(0);
  }
  EXPECT_EQ(w.actions->_selected_log_sample_mask(w.current_map), std::vector<bool>(4, true))
      << "another value channel places by RPM";

  {
    QSignalBlocker quiet(w.calculation_channel_combo);
    w.calculation_channel_combo->setCurrentIndex(1);
  }
  // There must be no falling back to the logged RPM: that would mark samples under a column that
  // did not produce their corrections.
  w.log_data->channels.erase(FuelCorrection::affected_rpm_channel_name);
  EXPECT_FALSE(w.actions->_selected_log_sample_mask(w.current_map))
      << "RPM is logged, but not the producing RPM";

  // A value channel left over from before a reload that dropped the corrections.
  w.log_data->channels.set(FuelCorrection::affected_rpm_channel_name, std::vector<double>(4, 1000.0));
  w.log_data->channels.erase(FuelCorrection::channel_name);
  w.filtered_channels.clear();
  EXPECT_FALSE(w.actions->_selected_log_sample_mask(w.current_map)) << "no corrections to read";
  w.actions->refresh_plot();
  // Without a mask the redraw adds no shading and the jump leaves the cursor at 0; neither may
  // fail on the absent result.
  w.actions->jump_to_selected_map_area(1);
  EXPECT_TRUE(w.map_selection_spans.empty());
  EXPECT_EQ(w.cursor_index, 0);
}

// The per-sample cell index kept between requests must give what placing
// every sample afresh gives, for any bins (unsorted, repeated, NaN) and after
// the channels, the bins or the selection change.
TEST_F(SelectionTest, CachedCellsMatchPlacingEverySample) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // About 3 in 100 values are NaN and 2 in 100 infinite; the rest are spread evenly from 0 to the
  // scale, so samples with no cell are mixed in among the others.
  auto noisy = [&](double scale, std::size_t count) {
    std::vector<double> values;
    for (std::size_t i = 0; i < count; ++i) {
      const double u = uniform(random);
      values.push_back(u < 0.03 ? NaN : (u < 0.05 ? INF : scale * uniform(random)));
    }
    return values;
  };
  const std::size_t count = 3000;
  GuiApp& w = window_with_log(evenly_timed(count, 0.05),
                              {{"RPM", noisy(8000, count)}, {"Load", noisy(150, count)}}, true);
  // Seven row bins and six column bins, the numbers that the loops below count to. The bins repeat
  // 60 and 2500, and since ties go to the first bin, the second of each pair gets no samples.
  put_small_map(w, {150, 10, 60, 60, 100, NaN, 20}, {8000, 500, 2500, 2500, 4000, 6000});

  // The reference result, worked out from the current map and channels at each call with nothing
  // kept, so it follows every change made further down.
  auto literal = [&]() {
    const MapData& map = *w.current_map;
    const std::vector<double>& row = *w.actions->active_channel_values("Load");
    const std::vector<double>& col = *w.actions->active_channel_values("RPM");
    // The strict comparison keeps the first of equally near bins. A NaN bin is never chosen,
    // because comparing with NaN is false; for the same reason the first bin must be a number,
    // since the search starts there and could not leave a NaN.
    auto nearest = [](const std::vector<double>& bins, double value) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < bins.size(); ++i)
        if (std::fabs(bins[i] - value) < std::fabs(bins[best] - value)) best = i;
      return static_cast<int>(best);
    };
    std::vector<bool> mask;
    for (std::size_t i = 0; i < std::min(row.size(), col.size()); ++i)
      mask.push_back(
          std::isfinite(row[i]) && std::isfinite(col[i]) &&
          w.selected_map_cells.count({nearest(map.row_bins, row[i]), nearest(map.col_bins, col[i])}) > 0);
    return mask;
  };
  auto check_selected = [&](const char* when) {
    const auto mask = w.actions->_selected_log_sample_mask(w.current_map);
    // ASSERT leaves just this lambda, which keeps the line below from reading an absent mask; the
    // test itself goes on with the next selection.
    ASSERT_TRUE(mask) << when;
    const std::vector<bool> expected = literal();
    EXPECT_EQ(*mask, expected) << when;
    // Asked again with the same cells, as a jump after a redraw does.
    EXPECT_EQ(w.actions->_selected_log_sample_mask(w.current_map), expected) << when << ", again";
  };
  // Every row alone and every column alone: any sample in a wrong cell shows.
  auto check = [&](const char* when) {
    for (int row = 0; row < 7; ++row) {
      w.selected_map_cells.clear();
      for (int col = 0; col < 6; ++col) w.selected_map_cells.insert({row, col});
      check_selected(when);
    }
    for (int col = 0; col < 6; ++col) {
      w.selected_map_cells.clear();
      for (int row = 0; row < 7; ++row) w.selected_map_cells.insert({row, col});
      check_selected(when);
    }
  };
  for (int round = 0; round < 6; ++round) {
    w.selected_map_cells.clear();
    // Inserts 1, 4, 7 and so on up to 16 cells. The selection is a set, so a cell drawn twice
    // counts once and the selection may be smaller.
    for (int k = 0; k < 1 + round * 3; ++k)
      w.selected_map_cells.insert(
          {static_cast<int>(uniform(random) * 7), static_cast<int>(uniform(random) * 6)});
    check_selected("new selection");
  }
  check("first placing");
  {
    // With the signals blocked no slot reacts to the box, so the next request for a mask has to
    // notice the changed channel values itself.
    QSignalBlocker quiet(w.spike_filter_checkbox);
    w.spike_filter_checkbox->setChecked(false);
  }
  check("spike removal off");
  // Without spike removal each channel is read as logged: replacing one leaves the other's samples.
  w.log_data->channels.set("RPM", noisy(8000, count));
  check("RPM replaced");
  w.log_data->channels.set("Load", noisy(150, count));
  check("Load replaced");
  // Changes 4000 to 7000 inside the current map. Neither the map's address nor the number of bins
  // changes, so comparing those would not reveal that the kept cells are out of date.
  w.current_map->col_bins[3] = 7000;
  check("a column bin changed");
  w.current_map->row_bins[0] = 35;
  check("a row bin changed");
}

TEST_F(SelectionTest, ShadingSpansMeetHalfwayBetweenSamples) {
  struct Case {
    std::vector<double> time;
    std::vector<bool> inside;
    std::vector<std::pair<double, double>> spans;
  };
  // A border lies midway between the last sample on one side and the first on the other, while the
  // log's own ends stay as they are. For times 0, 1, 5 with the last sample outside, the border is
  // (1 + 5) / 2 = 3 and the span runs to 5. A lone sample outside gives a span of zero width.
  const Case cases[] = {
      {{0, 1, 2, 3, 4}, {true, true, false, true, true}, {{1.5, 2.5}}},
      {{0, 1, 2, 3, 4}, {false, false, true, true, true}, {{0, 1.5}}},
      {{0, 1, 2, 3, 4}, {true, true, true, false, false}, {{2.5, 4}}},
      {{0, 1, 5}, {true, true, false}, {{3, 5}}},
      {{0, 1, 2, 3, 4}, {true, true, true, true, true}, {}},
      {{0, 1, 2, 3, 4}, {false, false, false, false, false}, {{0, 4}}},
      {{0, 1, 2, 3, 4}, {false, true, false, true, false}, {{0, 0.5}, {1.5, 2.5}, {3.5, 4}}},
      {{3}, {false}, {{3, 3}}},
  };
  for (const Case& c : cases) {
    GuiApp& w = window_with_cells(c.time, c.inside);
    w.actions->refresh_plot();
    EXPECT_EQ(w.map_selection_spans, c.spans);
    // The overlay is there even in the case where every sample is inside and the list of spans is
    // empty.
    ASSERT_NE(w.map_selection_overlay.data(), nullptr);
    EXPECT_EQ(w.map_selection_overlay->keyAxis()->axisRect(), w.axes);
    EXPECT_EQ(w.map_selection_overlay->layer(), w.canvas->layer(QStringLiteral("spans")));
    // QCustomPlot draws layers in the order of their index, so the lower one keeps the shading
    // behind the grid.
    EXPECT_LT(w.canvas->layer(QStringLiteral("spans"))->index(),
              w.canvas->layer(QStringLiteral("grid"))->index());
  }
}

TEST_F(SelectionTest, ShadingIsReplacedAndRemoved) {
  GuiApp& w = window_with_cells(evenly_timed(5), {true, true, false, true, true});
  w.actions->refresh_plot();
  // Counted with the overlay already in place: repeated refreshes must keep this number, and
  // removing the shading must lower it by exactly one.
  const int plottables = w.canvas->plottableCount();
  w.actions->refresh_curve_map_selection_overlay();
  w.actions->refresh_curve_map_selection_overlay();
  EXPECT_EQ(w.canvas->plottableCount(), plottables) << "one set of spans";
  EXPECT_EQ(w.map_selection_spans, (std::vector<std::pair<double, double>>{{1.5, 2.5}}));

  // Plot filters play no part: a hidden sample in a selected cell is not shaded.
  w.settings["sample_filters"] = Json::parse(R"([{"channel": "RPM", "min": "2000", "max": ""}])");
  w.actions->refresh_plot();
  EXPECT_EQ(w.map_selection_spans, (std::vector<std::pair<double, double>>{{1.5, 2.5}}));

  // Clearing the selection has to replot once: without a replot the old shading would stay on the
  // screen, and more than one would be wasted drawing.
  EXPECT_EQ(replots_after(w,
                          [&] {
                            w.selected_map_cells.clear();
                            w.actions->refresh_curve_map_selection_overlay();
                          }),
            1);
  EXPECT_TRUE(w.map_selection_spans.empty());
  EXPECT_EQ(w.map_selection_overlay.data(), nullptr);
  EXPECT_EQ(w.canvas->plottableCount(), plottables - 1);

  // A log without RPM: no shading either.
  w.selected_map_cells = {{0, 0}};
  w.actions->refresh_curve_map_selection_overlay();
  ASSERT_FALSE(w.map_selection_spans.empty());
  w.log_data->channels.erase("RPM");
  w.actions->refresh_curve_map_selection_overlay();
  EXPECT_TRUE(w.map_selection_spans.empty());

  // The overlay gone with its plot is skipped.
  w.log_data->channels.set("RPM", rpm_for({true, true, false, true, true}));
  w.actions->refresh_curve_map_selection_overlay(false);
  // This deletes the plottables, the overlay among them. The clearing that follows must then drop
  // the spans without removing the deleted overlay a second time.
  w.canvas->clearPlottables();
  w.actions->_clear_curve_map_selection_overlay();
  EXPECT_TRUE(w.map_selection_spans.empty());
}

TEST_F(SelectionTest, VisibilityChangeRebuildsThePlot) {
  GuiApp& w = window_with_cells(evenly_timed(5), {true, true, false, true, true});
  w.actions->refresh_plot();
  // A QPointer turns null when its object is deleted. Comparing plain addresses would be less
  // certain, since new axes may be allocated where the old ones were.
  const QPointer<QCPAxisRect> before = w.axes;
  w.actions->map_selection_visibility_changed();
  EXPECT_TRUE(before.isNull()) << "the plot was rebuilt on new axes";
  EXPECT_EQ(w.canvas->axisRect(0), w.axes);
  EXPECT_EQ(w.map_selection_spans, (std::vector<std::pair<double, double>>{{1.5, 2.5}}));
}

}  // namespace
}  // namespace tracemill::testing
