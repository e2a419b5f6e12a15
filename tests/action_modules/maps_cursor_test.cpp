// The map cursor cell and its status line, the row source of a map, the
// nearest-bin rule (and its bisection form), cell selection in both tables and the hits label.
#include "tests/action_modules/maps_fixture.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <random>

namespace tracemill::testing {
namespace {

// The log sample at cursor_index is turned into a map cell: a row channel is chosen to suit the
// map, row value and RPM go to their nearest bins, and the result feeds the status line, the
// highlighted cell and the hits label. The tests set log, map and cursor, call refresh_map_cursor
// and read the window's state. Others follow the selection shared by the map table and the value
// table. The last ones hold the nearest-bin functions to one rule, with and without bisection or
// cached indices.
class CursorTest : public MapsTest {
 protected:
  void SetUp() override {
    MapsTest::SetUp();
    // 12 rows on bins 10 … 120, 4 columns on 1000 … 4000.
    MapData map = grid_map("veBins1", 12, 4);
    map.col_bins = {1000, 2000, 3000, 4000};
    put_map_set({std::move(map)});
    actions().select_map("veBins1");
  }
  QString status() const { return window->map_status->text(); }
};

TEST_F(CursorTest, RowSourceRules) {
  struct Case {
    std::vector<std::string> channels;
    std::vector<double> row_bins;
    std::optional<std::string> source;
  };
  // Load wins whenever it is there. Row bins up to 255 take TPD before TPP; bins above 255 and
  // missing bins take TPS 10Bit, which also serves small bins when nothing else is logged. TPP
  // alone cannot serve bins that reach 256.
  const Case cases[] = {
      {{"Load", "TPP", "TPS 10Bit"}, {10, 300}, "Load"},
      {{"TPP", "TPS 10Bit"}, {0, 255}, "TPP"},
      {{"TPP", "TPD", "TPS 10Bit"}, {0, 255}, "TPD"},
      {{"TPP", "TPS 10Bit"}, {0, 256}, "TPS 10Bit"},
      {{"TPP", "TPS 10Bit"}, {}, "TPS 10Bit"},
      {{"TPS 10Bit"}, {0, 100}, "TPS 10Bit"},
      {{"TPP"}, {0, 256}, std::nullopt},
      {{"RPM"}, {0, 100}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::vector<double>>> channels;
    for (const std::string& name : c.channels) channels.push_back({name, {1.0}});
    put_log_channels({0.0}, channels);
    const MapData map = make_map("m", {{1}}, c.row_bins, {1});
    EXPECT_EQ(actions()._map_row_source(map), c.source) << c.channels.front();
    // The row values exist exactly when a source was found, so a caller may rely on either of
    // them.
    EXPECT_EQ(actions()._map_row_values(map) != nullptr, c.source.has_value());
  }
  window->log_data.reset();
  EXPECT_EQ(actions()._map_row_source(make_map("m", {{1}}, {1}, {1})), std::nullopt);
}

TEST_F(CursorTest, StatusLineAndCursorCell) {
  // The three samples are an ordinary one, one halfway between bins on both axes, and one without
  // RPM.
  put_log_channels({0.0, 0.05, 0.1},
                   {{"RPM", {2600, 1500, NaN}}, {"Load", {44, 15, 60}}, {"TPS 10Bit", {1, 1, 1}}});
  window->cursor_index = 0;
  actions().refresh_map_cursor();
  // Row value 44 is nearest to bin 40, index 3, and RPM 2600 to bin 3000, index 2.
  EXPECT_EQ(window->cursor_map_cell, (MapCell{3, 2}));
  EXPECT_EQ(status(), "Current Map Cell: Row 40, RPM 3000 (cursor row 44 from Load, RPM 2600)");
  EXPECT_EQ(map_item(3, 2)->background().color(), QColor("#ffe680"));

  // Halfway between two bins: the lower index.
  window->cursor_index = 1;
  actions().refresh_map_cursor();
  EXPECT_EQ(window->cursor_map_cell, (MapCell{0, 0}));
  EXPECT_EQ(status(), "Current Map Cell: Row 10, RPM 1000 (cursor row 15 from Load, RPM 1500)");

  // A missing RPM sample lies in no cell: "—", and the last cell is no longer painted as the cursor's.
  window->cursor_index = 2;
  actions().refresh_map_cursor();
  EXPECT_FALSE(window->cursor_map_cell);
  EXPECT_EQ(status(), "Current Map Cell: —");
  EXPECT_NE(map_item(0, 0)->background().color(), QColor("#ffe680"));
  // The nearest-bin function answers 0 for NaN, so without a check beforehand the row value 60 and
  // the missing RPM would have painted this cell, (5, 0).
  EXPECT_NE(map_item(5, 0)->background().color(), QColor("#ffe680"));
  EXPECT_EQ(window->hits_label->text(), "0");

  // Nor does one without a row value.
  window->log_data->channels.set("RPM", std::vector<double>{2600, 1500, 2600});
  window->log_data->channels.set("Load", std::vector<double>{44, 15, NaN});
  // The channels were exchanged directly in the log, so whatever is held here from the earlier
  // samples has to go before the next refresh.
  window->filtered_channels.clear();
  actions().refresh_map_cursor();
  EXPECT_FALSE(window->cursor_map_cell);
  EXPECT_EQ(status(), "Current Map Cell: —");
}

TEST_F(CursorTest, MissingChannelsAxesAndSamples) {
  put_log_channels({0.0}, {{"RPM", {2000}}, {"Gear", {2}}});
  // A cell from an earlier cursor position is planted, so that the refresh has something to clear.
  // The cases below do the same.
  window->cursor_map_cell = MapCell{1, 1};
  actions().refresh_map_cursor();
  EXPECT_FALSE(window->cursor_map_cell);
  EXPECT_EQ(status(), "Current Map Cell: missing RPM or row channel");

  // Now the row channel is there and RPM is not; the status line is the same for either one.
  put_log_channels({0.0}, {{"Load", {20}}});
  actions().refresh_map_cursor();
  EXPECT_EQ(status(), "Current Map Cell: missing RPM or row channel");

  put_log_channels({0.0}, {{"Load", {20}}, {"RPM", {2000}}});
  window->current_map->col_bins.clear();
  window->cursor_map_cell = MapCell{1, 1};
  actions().refresh_map_cursor();
  EXPECT_FALSE(window->cursor_map_cell);
  EXPECT_EQ(status(), "Current Map Cell: map axes unavailable");

  // A log without samples, or a cursor past its end: no sample is read.
  window->current_map->col_bins = {1000, 2000};
  put_log_channels({}, {{"Load", {}}, {"RPM", {}}});
  window->cursor_map_cell = MapCell{1, 1};
  actions().refresh_map_cursor();
  EXPECT_FALSE(window->cursor_map_cell);
  EXPECT_EQ(status(), "Current Map Cell: —");
  put_log_channels({0.0}, {{"Load", {20}}, {"RPM", {2000}}});
  // The index equals the number of samples, the first position past the end.
  window->cursor_index = 1;
  actions().refresh_map_cursor();
  EXPECT_EQ(status(), "Current Map Cell: —");
  // The helpers check the cursor themselves and return nothing, so a caller does not have to test
  // the range first.
  EXPECT_FALSE(actions()._cursor_channel_value("RPM"));
  EXPECT_FALSE(actions()._cursor_map_row_value(*window->current_map));
}

TEST_F(CursorTest, AMapWithFewerRowBinsThanRows) {
  // Three rows but two row bins: the row comes from the bins, so a value of 90 ends at bin 20,
  // index 1, and the third row can never be the cursor's.
  put_map_set({make_map("veBins1", {{1, 2}, {3, 4}, {5, 6}}, {10, 20}, {1000, 2000})});
  actions().select_map("veBins1");
  put_log_channels({0.0}, {{"RPM", {2000}}, {"Load", {90}}});
  actions().refresh_map_cursor();
  EXPECT_EQ(window->cursor_map_cell, (MapCell{1, 1}));
  EXPECT_EQ(status(), "Current Map Cell: Row 20, RPM 2000 (cursor row 90 from Load, RPM 2000)");
  // The painted item has to be found by the number of rows in the table, not by the number of
  // bins, or the reversed display would shift it.
  EXPECT_EQ(map_item(1, 1)->background().color(), QColor("#ffe680"));
}

TEST_F(CursorTest, NoCellWithoutALogOrAMap) {
  actions().refresh_map_cursor();
  EXPECT_EQ(status(), "Current Map Cell: —");
  EXPECT_FALSE(window->cursor_map_cell);
  // The cell of a map that went with its map set is no cell of any map shown.
  put_log_channels({0.0}, {{"Load", {20}}, {"RPM", {2000}}});
  actions().refresh_map_cursor();
  ASSERT_EQ(window->cursor_map_cell, (MapCell{1, 1}));
  // The log is still loaded and would still give a cell, so the reset has to come from the map
  // being gone.
  window->current_map = nullptr;
  actions().refresh_map_cursor();
  EXPECT_FALSE(window->cursor_map_cell);
  EXPECT_EQ(status(), "Current Map Cell: —");
}

TEST_F(CursorTest, ClicksAndSelectionsInBothTables) {
  QTableWidget* table = window->map_table;
  // A click on display row 0 of the 12-row table is data row 11.
  actions().map_cell_clicked(0, 2);
  EXPECT_EQ(window->selected_map_cell, (MapCell{11, 2}));
  EXPECT_EQ(window->selected_map_cells, (std::set<MapCell>{{11, 2}}));
  EXPECT_EQ(window->selected_map_cells_source, "map");

  // A selection in the value table.
  put_log_channels({0.0}, {{"Load", {20}}, {"RPM", {2000}}, {"EGO Corr.", {100}}});
  set_value_channel("EGO Corr.");
  // The value table needs a log and a channel before it has cells that can be selected.
  actions().refresh_value_table();
  value_item(3, 1)->setSelected(true);
  EXPECT_EQ(window->selected_map_cells, (std::set<MapCell>{{3, 1}}));
  EXPECT_EQ(window->selected_map_cell, (MapCell{3, 1}));
  EXPECT_EQ(window->selected_map_cells_source, "value_table");
  // Display row 8 is data row 11 - 8 = 3, the cell already selected.
  actions().calculation_cell_clicked(8, 1);
  EXPECT_EQ(window->selected_map_cell, (MapCell{3, 1}));
  EXPECT_EQ(window->selected_map_cells_source, "value_table");

  // The map table holds no cell while the value table's are chosen. A selection in the map table
  // sets the source, and the value table then holds none.
  EXPECT_TRUE(table->selectedItems().isEmpty());
  // Selecting here clears the selection of the value table. That clearing must not in turn empty
  // the shared set or switch the source back.
  map_item(5, 0)->setSelected(true);
  EXPECT_EQ(window->selected_map_cells_source, "map");
  EXPECT_EQ(window->selected_map_cells, (std::set<MapCell>{{5, 0}}));
  EXPECT_TRUE(window->calculation_table->selectedItems().isEmpty());
  map_item(5, 1)->setSelected(true);
  EXPECT_EQ(window->selected_map_cells_source, "map");
  EXPECT_EQ(window->selected_map_cells, (std::set<MapCell>{{5, 0}, {5, 1}}));
  // The shared selection is painted in both tables, although just one of them holds selected
  // items.
  EXPECT_EQ(map_item(5, 1)->background().color(), QColor("#9ecbff"));
  EXPECT_EQ(value_item(5, 1)->background().color(), QColor("#9ecbff"));

  table->clearSelection();
  EXPECT_TRUE(window->selected_map_cells.empty());
  EXPECT_FALSE(window->selected_map_cell);

  // A click alone leaves the source as it was.
  window->selected_map_cells_source = "value_table";
  // Display row 6 is data row 5.
  actions().map_cell_clicked(6, 0);
  EXPECT_EQ(window->selected_map_cells_source, "value_table");
  EXPECT_EQ(window->selected_map_cells, (std::set<MapCell>{{5, 0}}));
}

TEST_F(CursorTest, HitsLabel) {
  window->calculation_hits = {{1, 2}, {3, 4}};
  window->cursor_map_cell = MapCell{1, 0};
  actions().update_hits_label();
  // With no selected cell the label shows the hits of the cursor's cell, row 1, column 0.
  EXPECT_EQ(window->hits_label->text(), "3");
  window->selected_map_cell = MapCell{0, 1};
  actions().update_hits_label();
  // A selected cell comes before the cursor's.
  EXPECT_EQ(window->hits_label->text(), "2");
  for (MapCell outside : {MapCell{2, 0}, MapCell{0, 2}, MapCell{-1, 0}, MapCell{0, -1}}) {
    window->selected_map_cell = outside;
    actions().update_hits_label();
    // A selected cell outside the hits counts as 0 and does not fall back to the cursor's cell,
    // which would give 3. Negative indices have to be caught before they are used as positions.
    EXPECT_EQ(window->hits_label->text(), "0");
  }
  window->selected_map_cell = MapCell{1, 1};
  window->calculation_hits.clear();
  actions().update_hits_label();
  EXPECT_EQ(window->hits_label->text(), "0");
  window->selected_map_cell.reset();
  window->cursor_map_cell.reset();
  window->calculation_hits = {{1}};
  actions().update_hits_label();
  EXPECT_EQ(window->hits_label->text(), "0");
}

// The rule the faster forms are measured by: the smallest distance wins and the first index wins a
// tie, so 15 between 10 and 20 gives 0 and the second of two equal bins is never chosen. Empty
// bins and NaN give 0, and the bins need not be sorted.
TEST(NearestBin, TiesNaNAndUnsortedBins) {
  EXPECT_EQ(MapActions::_nearest_bin_index({}, 5), 0u);
  EXPECT_EQ(MapActions::_nearest_bin_index({10, 20, 30}, 15), 0u);
  EXPECT_EQ(MapActions::_nearest_bin_index({10, 20, 30}, 25.000001), 2u);
  EXPECT_EQ(MapActions::_nearest_bin_index({10, 20, 30}, NaN), 0u);
  EXPECT_EQ(MapActions::_nearest_bin_index({30, 10, 20}, 11), 1u);
  EXPECT_EQ(MapActions::_nearest_bin_index({10, 10, 20}, 10), 0u);
}

// The bisection form gives the full scan's index for every value, bins sorted or not.
TEST(NearestBin, BisectionMatchesTheFullScan) {
  // A fixed seed gives the same values in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> spread(-50.0, 400.0);
  // Bisection relies on ascending bins, so the axes include ones that break this: descending bins
  // and NaN in front or inside. Others strain the arithmetic with repeated bins, infinities, very
  // large values, and bins near 1e16, where neighbouring doubles are 2 apart.
  const std::vector<std::vector<double>> axes = {{10, 15, 20, 30, 40, 50, 60, 70, 80, 90, 100, 125, 150},
                                                 {0, 0, 0, 5, 5, 9},
                                                 {1},
                                                 {0.1, 0.2, 0.30000000000000004, 0.4},
                                                 {-1e308, -1e300, 0, 1e300, 1e308},
                                                 {150, 100, 50, 10},  // descending
                                                 {10, NaN, 30},       // not a number inside
                                                 {NaN, 10, 20},
                                                 {10, INF, 30},
                                                 {-INF, 0, INF},
                                                 {1e16, 1e16 + 2, 1e16 + 4}};
  for (const std::vector<double>& bins : axes) {
    Samples values = {NaN, INF, -INF, 0.0, -0.0, 1e308, -1e308, 5e-324};
    for (double b : bins) {
      values.push_back(b);
      // The closest doubles on either side of a bin, where an off-by-one in the search would show.
      values.push_back(std::nextafter(b, INF));
      values.push_back(std::nextafter(b, -INF));
    }
    // Midpoints are where the tie rule and the rounding of the distances decide. Writing the bound
    // as i + 1 keeps the unsigned size from wrapping, which size() - 1 would do for an empty axis.
    for (std::size_t i = 0; i + 1 < bins.size(); ++i) values.push_back((bins[i] + bins[i + 1]) / 2);
    for (int i = 0; i < 2000; ++i) values.push_back(spread(random));
    const std::vector<std::uint32_t> fast = MapActions::_nearest_bin_indices(bins, values);
    // Stops here on a wrong length, since the loop below indexes both vectors alike.
    ASSERT_EQ(fast.size(), values.size());
    for (std::size_t s = 0; s < values.size(); ++s)
      ASSERT_EQ(fast[s], MapActions::_nearest_bin_index(bins, values[s]))
          << "value " << values[s] << " bins " << bins.size();
  }
}

TEST(NearestBin, CachedIndicesFollowTheSamplesAndBins) {
  SampleBinIndex index;
  auto samples = std::make_shared<const Samples>(Samples{10, 20, 35});
  const std::vector<double> bins = {10, 20, 30};
  // 35 lies beyond the last bin and stays at index 2.
  EXPECT_EQ(MapActions::_cached_nearest_bin_indices(index, samples, bins),
            (std::vector<std::uint32_t>{0, 1, 2}));
  // The same bits under another address are recognised; other bins or samples are not.
  auto copy = std::make_shared<const Samples>(*samples);
  index.indices = {7, 7, 7};  // stands for "kept": a recomputation would overwrite it
  EXPECT_EQ(MapActions::_cached_nearest_bin_indices(index, copy, bins),
            (std::vector<std::uint32_t>{7, 7, 7}));
  // The cache takes over the new pointer, so it keeps the samples it was last asked about.
  EXPECT_EQ(index.samples, copy);
  // Only the last bin changed, from 30 to 34. The true indices are the same as before, so the
  // planted sevens are what reveals the recomputation.
  EXPECT_EQ(MapActions::_cached_nearest_bin_indices(index, copy, {10, 20, 34}),
            (std::vector<std::uint32_t>{0, 1, 2}));
  index.indices = {7, 7, 7};
  auto other = std::make_shared<const Samples>(Samples{10, 20, 15});
  // The bins are unchanged and one sample differs: 15 is a tie between 10 and 20 and gives 0.
  EXPECT_EQ(MapActions::_cached_nearest_bin_indices(index, other, {10, 20, 34}),
            (std::vector<std::uint32_t>{0, 1, 0}));
}

}  // namespace
}  // namespace tracemill::testing
