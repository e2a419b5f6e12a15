// The value table: a log channel grouped per map cell, its statistics, the
// temperature and hit filters, and the one pass over the samples checked against the rule per sample.
#include "app/fuel_correction.h"
#include "tests/action_modules/maps_fixture.h"
#include "tests/support/generated_files.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <random>

namespace tracemill::testing {
namespace {

// Gives each test a selected map of two rows and three columns, and helpers that load a log and
// read the table by data row, where row 0 is load 20.
class ValueTableTest : public MapsTest {
 protected:
  // The base class has to be set up first, because the map is put into the window it provides.
  void SetUp() override {
    MapsTest::SetUp();
    // Rows on load 20 and 40, columns on 1000, 2000 and 3000 RPM.
    put_map_set({make_map("veBins1", {{50, 51, 52}, {60, 61, 62}}, {20, 40}, {1000, 2000, 3000})});
    actions().select_map("veBins1");
  }
  // One sample per entry: RPM, Load, value channel `channel`, CLT 200 unless given.
  void put_samples(const std::string& channel, const std::vector<std::array<double, 3>>& samples,
                   std::vector<std::pair<std::string, std::vector<double>>> more = {}) {
    std::vector<double> time, rpm, load, value;
    for (const auto& [r, l, v] : samples) {
      // The size is read before the push, so the times run 0, 0.05, 0.10 and so on, strictly
      // rising.
      time.push_back(0.05 * static_cast<double>(time.size()));
      rpm.push_back(r);
      load.push_back(l);
      value.push_back(v);
    }
    std::vector<std::pair<std::string, std::vector<double>>> channels = {
        {"RPM", rpm}, {"Load", load}, {channel, value}};
    // The extra channels must be as long as the samples, since they are read with the same sample
    // index.
    for (auto& extra : more) channels.push_back(std::move(extra));
    put_log_channels(time, channels);
    set_value_channel(channel);
  }
  QString tip(int row, int col) { return value_item(row, col)->toolTip(); }
  // Counts the cells that hold an item. A table can have its rows and columns without one, and
  // that is how a table with nothing to show is told apart.
  int items() {
    int count = 0;
    for (int r = 0; r < window->calculation_table->rowCount(); ++r)
      for (int c = 0; c < window->calculation_table->columnCount(); ++c)
        count += window->calculation_table->item(r, c) != nullptr;
    return count;
  }
};

TEST_F(ValueTableTest, EmptyWithoutALogOrAMap) {
  // Leftover hits and a leftover label are planted first, so the test fails if the refresh returns
  // early without clearing them.
  window->calculation_hits = {{1}};
  window->hits_label->setText("5");
  actions().refresh_value_table();
  EXPECT_EQ(window->calculation_table->rowCount(), 0);
  EXPECT_EQ(window->calculation_table->columnCount(), 0);
  EXPECT_TRUE(window->calculation_hits.empty());
  EXPECT_EQ(window->hits_label->text(), "0");

  put_samples("EGO Corr.", {{1000, 20, 100}});
  // Now there is a log but no map, the other half of the condition.
  window->current_map = nullptr;
  actions().refresh_value_table();
  EXPECT_EQ(window->calculation_table->rowCount(), 0);
}

TEST_F(ValueTableTest, ShapeWithoutItemsWhenTheChannelOrTheAxesAreMissing) {
  put_samples("EGO Corr.", {{1000, 20, 100}});
  // Each missing input must leave the 2 by 3 shape, no items and no hits. The planted hits make
  // sure that every call clears them anew and does not merely find them empty.
  auto check = [&](const char* what) {
    window->calculation_hits = {{1}};
    actions().refresh_value_table();
    EXPECT_EQ(window->calculation_table->rowCount(), 2) << what;
    EXPECT_EQ(window->calculation_table->columnCount(), 3) << what;
    EXPECT_EQ(items(), 0) << what;
    EXPECT_TRUE(window->calculation_hits.empty()) << what;
  };
  set_value_channel("");
  check("empty channel");
  EXPECT_EQ(window->calculation_table->horizontalHeaderItem(2)->text(), "3000");
  // The table is drawn with the highest load on top, so drawn row 0 is data row 1. The value_text,
  // tip and hits indexes count data rows instead.
  EXPECT_EQ(window->calculation_table->verticalHeaderItem(0)->text(), "40");
  set_value_channel("Gego");
  check("channel not in the log");
  set_value_channel("EGO Corr.");
  window->current_map->row_bins.clear();
  check("no row bins");
  // The row bins are restored before the column bins are removed, so that each check has a single
  // cause.
  window->current_map->row_bins = {20, 40};
  window->current_map->col_bins.clear();
  check("no column bins");
  window->current_map->col_bins = {1000, 2000, 3000};
  // A log without RPM, or without a row channel: no sample has a cell.
  put_log_channels({0.0}, {{"Load", {20}}, {"EGO Corr.", {100}}});
  check("no RPM");
  put_log_channels({0.0}, {{"RPM", {1000}}, {"EGO Corr.", {100}}});
  check("no row channel");
}

TEST_F(ValueTableTest, MeansMediansCountsAndMinimumHits) {
  // Samples go to the nearest bin: 1100 RPM at load 22 joins cell (0, 0), whose mean of 100 and
  // 104 gives 1.02. The four samples around 3000 RPM and load 40 share cell (1, 2).
  put_samples("EGO Corr.", {{1000, 20, 100},
                            {1100, 22, 104},
                            {3000, 40, 98},
                            {2900, 41, 100},
                            {3100, 39, 104},
                            {3000, 44, 120},
                            {2000, 20, 103}});
  actions().refresh_value_table();
  EXPECT_EQ(value_text(0, 0), "1.02");
  EXPECT_EQ(value_text(0, 1), "1.03");
  EXPECT_EQ(value_text(0, 2), "");
  EXPECT_EQ(tip(0, 0), "2 samples");
  EXPECT_EQ(tip(0, 1), "1 samples");
  EXPECT_EQ(tip(0, 2), "0 samples");
  EXPECT_EQ(window->calculation_hits,
            (std::vector<std::vector<std::int64_t>>{{2, 1, 0}, {0, 0, 4}}));  // data-row order

  window->calculation_method_combo->setCurrentText("Median");  // refreshes through its signal
  // The median of 98, 100, 104 and 120 is the mean of the middle two, 102. The arithmetic mean
  // would be 105.5, so the text proves that the method changed.
  EXPECT_EQ(value_text(1, 2), "1.02");
  EXPECT_EQ(value_text(0, 0), "1.02");

  window->min_hits_spinbox->setValue(1);
  const QString one = value_text(0, 1);
  // A minimum of 0 behaves like 1: a cell with one sample shows the same text either way.
  window->min_hits_spinbox->setValue(0);
  EXPECT_EQ(value_text(0, 1), one);
  // The minimum only hides the text. Cell (0, 0) has 2 samples and goes blank below 3, while its
  // tooltip and hit count keep the 2; cell (1, 2) has 4 and stays.
  window->min_hits_spinbox->setValue(3);
  EXPECT_EQ(value_text(0, 0), "");
  EXPECT_EQ(value_text(1, 2), "1.02");
  EXPECT_EQ(tip(0, 0), "2 samples");
  EXPECT_EQ(window->calculation_hits[0][0], 2);
}

// Formats lists directly, without a log. Nothing is divided by 100 here: 1.03 stays 1.03, because
// percent values are scaled before they reach this step.
TEST_F(ValueTableTest, CellTextsAreExactMeansAndStableMedians) {
  struct Case {
    const char* method;
    std::vector<double> values;
    const char* text;
  };
  // The sign of zero separates the methods: the mean of a lone -0.0 prints 0.00, while a median
  // returns the middle element with its sign. A tiny negative mean such as -0.002 still prints
  // -0.00.
  const Case cases[] = {
      {"Mean", {}, ""},
      {"Mean", {1.03}, "1.03"},
      {"Mean", {14.7}, "14.70"},
      {"Mean", {-0.5}, "-0.50"},
      {"Mean", {-0.004, 0.0}, "-0.00"},
      {"Mean", {-0.0}, "0.00"},
      {"Mean", {1e16, 1.0, -1e16}, "0.33"},  // a running sum would lose the 1
      {"Mean", {1e308, 1e308, -1e308}, nullptr},
      {"Mean", {0.125, 0.125}, "0.12"},  // a tie goes to the even digit
      {"Median", {98, 100, 104, 120}, "102.00"},
      {"Median", {3, 1, 2}, "2.00"},
      {"Median", {0.0, -0.0, 5.0}, "-0.00"},  // equal values keep their order
      {"Median", {-0.0, 0.0, 5.0}, "0.00"},
      {"Median", {-0.0, -0.0}, "-0.00"},
  };
  for (const Case& c : cases) {
    window->calculation_method_combo->setCurrentText(c.method);
    const std::string text = actions()._format_value_table_cell(c.values);
    // A null text marks the case whose result is too long to write out. Adding 1e308 twice would
    // overflow a double, yet the mean must come out as a third of 1e308.
    if (c.text == nullptr) {
      // The number has 308 digits before the point, so the text with its decimals and terminator
      // fits in 400 characters.
      char expected[400];
      std::snprintf(expected, sizeof expected, "%.2f", 1e308 / 3.0);
      EXPECT_EQ(text, expected);
    } else {
      EXPECT_EQ(text, c.text) << c.method << " " << c.values.size();
    }
  }
}

TEST_F(ValueTableTest, PercentCorrectionChannels) {
  // Matching is case-sensitive. Beside the listed whole names, the ending must include the space
  // before it: " Corr." alone qualifies, "Corr." and "AccelCorr." do not.
  const std::pair<const char*, bool> names[] = {
      {"Gego", true},        {"AFV", true},       {"EGO Corr.", true},
      {"Accel Corr.", true}, {"WOT Corr.", true}, {"AccelCorr.", false},
      {"ego corr.", false},  {"GEGO", false},     {"fuel_corrections", false},
      {" Corr.", true},      {"Corr.", false}};
  for (const auto& [name, expected] : names)
    EXPECT_EQ(ValueTableActions::_is_percent_correction_channel(name), expected) << name;

  // Both channels hold 103 and differ only in the space, so the 1.03 and the 103.00 come from the
  // name alone.
  put_samples("Accel Corr.", {{1000, 20, 103}}, {{"AccelCorr.", {103}}});
  actions().refresh_value_table();
  EXPECT_EQ(value_text(0, 0), "1.03");
  // The division by 100 has already happened in the values returned here, so whoever uses them
  // must not scale again.
  EXPECT_EQ(actions()._value_channel_values("Accel Corr."), (std::vector<double>{1.03}));
  set_value_channel("AccelCorr.");
  actions().refresh_value_table();
  EXPECT_EQ(value_text(0, 0), "103.00");
}

TEST_F(ValueTableTest, FuelCorrectionsPlacedByTheirProducingRpm) {
  // Both samples were logged at 1000 RPM, but the first belongs to 3000 and lands in column 2. The
  // second is NaN and counts nowhere. A CLT of 10 would fail the minimum for an ordinary channel.
  put_samples(FuelCorrection::channel_name, {{1000, 20, 1.04}, {1000, 20, NaN}},
              {{FuelCorrection::affected_rpm_channel_name, {3000, 1000}}, {"CLT", {10, 10}}});
  actions().refresh_value_table();
  EXPECT_EQ(value_text(0, 2), "1.04");  // undivided, by the producing RPM, no temperature test
  EXPECT_EQ(value_text(0, 0), "");
  EXPECT_EQ(window->calculation_hits[0][0], 0);
  const QString tooltip = "Fuel corrections already apply their configured minimum engine temperature.";
  // The four temperature widgets are disabled as a group, with a tooltip that tells why they have
  // no effect on this channel.
  for (QWidget* widget :
       {static_cast<QWidget*>(window->min_temp_c_spinbox), static_cast<QWidget*>(window->min_temp_f_spinbox),
        static_cast<QWidget*>(window->min_temp_c_label), static_cast<QWidget*>(window->min_temp_f_label)}) {
    EXPECT_FALSE(widget->isEnabled());
    EXPECT_EQ(widget->toolTip(), tooltip);
  }
  // The test per sample follows the selected channel too: it passes here in spite of the CLT of
  // 10.
  EXPECT_TRUE(actions()._sample_passes_min_temp(0));

  // Without the producing-RPM channel the samples go by RPM.
  window->log_data->channels.erase(FuelCorrection::affected_rpm_channel_name);
  actions().refresh_value_table();
  EXPECT_EQ(value_text(0, 0), "1.04");

  // An ordinary channel must undo both changes, enabling the widgets and removing the tooltip.
  set_value_channel("CLT");
  actions().refresh_value_table();
  EXPECT_TRUE(window->min_temp_c_spinbox->isEnabled());
  EXPECT_TRUE(window->min_temp_f_label->isEnabled());
  EXPECT_EQ(window->min_temp_c_label->toolTip(), "");
}

TEST_F(ValueTableTest, MinimumTemperature) {
  // CLT decides when both are logged; a NaN temperature fails.
  put_samples("EGO Corr.", {{1000, 20, 100}, {1000, 20, 110}, {1000, 20, 120}},
              {{"CLT", {180, 179.99, NaN}}, {"CLT_F", {0, 400, 400}}});
  // The minimum is 180 °C and includes its limit: 180 passes, 179.99 does not. Sample 0 has a
  // CLT_F of 0 and would fail by that channel, so its hit shows which one decides.
  actions().refresh_value_table();
  EXPECT_EQ(window->calculation_hits[0][0], 1);
  EXPECT_EQ(value_text(0, 0), "1.00");
  EXPECT_TRUE(actions()._sample_passes_min_temp(0));
  EXPECT_FALSE(actions()._sample_passes_min_temp(1));
  EXPECT_FALSE(actions()._sample_passes_min_temp(2));

  window->log_data->channels.erase("CLT");
  actions().refresh_value_table();
  EXPECT_EQ(window->calculation_hits[0][0], 2);  // 400 °F pass the 356 °F box

  window->log_data->channels.erase("CLT_F");
  // With neither temperature channel in the log there is nothing to filter by, and all three
  // samples count.
  actions().refresh_value_table();
  EXPECT_EQ(window->calculation_hits[0][0], 3);
  window->log_data.reset();
  // Without a log a sample fails, unlike in a log that merely lacks temperatures.
  EXPECT_FALSE(actions()._sample_passes_min_temp(0));
}

TEST_F(ValueTableTest, TheTwoTemperatureBoxesMirrorEachOther) {
  put_samples("EGO Corr.", {{1000, 20, 100}}, {{"CLT", {150}}});
  int fahrenheit_changes = 0;
  // Counts the signals of the Fahrenheit box. Writing the mirrored value must not raise one, or
  // the two boxes could keep answering each other.
  QObject::connect(window->min_temp_f_spinbox, &QDoubleSpinBox::valueChanged,
                   [&](double) { ++fahrenheit_changes; });
  window->min_temp_c_spinbox->setValue(100.0);
  EXPECT_EQ(window->min_temp_f_spinbox->value(), 212.0);
  EXPECT_EQ(window->min_temp_f_spinbox->text(), "212.00 °F");
  EXPECT_EQ(fahrenheit_changes, 0);
  // The logged CLT of 150 is over the new minimum of 100, so the sample counts.
  EXPECT_EQ(window->calculation_hits[0][0], 1);  // refreshed with the new minimum

  window->min_temp_f_spinbox->setValue(100.0);
  // 100 °F is 37.777… °C, and the box holds it rounded to two decimals.
  EXPECT_EQ(window->min_temp_c_spinbox->value(), 37.78);
  window->min_temp_c_spinbox->setValue(250.0);
  EXPECT_EQ(window->min_temp_f_spinbox->value(), 482.0);
  // 150 is under the minimum of 250, so the hit is gone without an explicit refresh.
  EXPECT_EQ(window->calculation_hits[0][0], 0);
}

TEST_F(ValueTableTest, SamplesWithoutAValueOrWithoutACellAreLeftOut) {
  // Without an RPM or a load a sample has no cell: not the first row or column either.
  put_samples("EGO Corr.", {{3000, 40, NaN},
                            {3000, 40, INF},
                            {NaN, 40, 100},
                            {3000, NaN, 104},
                            {INF, INF, 90},
                            {-INF, 20, 80},
                            {1000, 20, 98},
                            {3000, 40, 102}});
  // Only the last two samples have a finite value, RPM and load. Had the -INF one been put in the
  // first column, cell (0, 0) would average 98 and 80 and show 0.89.
  actions().refresh_value_table();
  EXPECT_EQ(window->calculation_hits, (std::vector<std::vector<std::int64_t>>{{1, 0, 0}, {0, 0, 1}}));
  EXPECT_EQ(value_text(0, 0), "0.98");
  // The samples with a NaN RPM or a NaN load would show up in these two cells if a missing
  // coordinate fell back to index 0.
  EXPECT_EQ(value_text(1, 0), "");
  EXPECT_EQ(value_text(0, 2), "");
  EXPECT_EQ(value_text(1, 2), "1.02");

  // The fuel corrections' producing RPM decides their cell: without one they have none.
  put_samples(FuelCorrection::channel_name, {{1000, 20, 1.04}, {1000, 40, 1.10}, {1000, 40, 0.90}},
              {{FuelCorrection::affected_rpm_channel_name, {3000, NaN, 2000}}});
  actions().refresh_value_table();
  EXPECT_EQ(window->calculation_hits, (std::vector<std::vector<std::int64_t>>{{0, 0, 1}, {0, 1, 0}}));
  // The second correction was logged at 1000 RPM and load 40, so a fallback from its missing
  // producing RPM to the logged one would fill this cell.
  EXPECT_EQ(value_text(1, 0), "");
}

TEST_F(ValueTableTest, AMapShorterThanItsAxisLeavesTheSamplesBeyondItOut) {
  // Four row bins, two rows of values: samples nearest the upper two bins have no cell.
  put_map_set({make_map("veBins1", {{50, 51}, {60, 61}}, {20, 40, 60, 80}, {1000, 2000, 3000})});
  actions().select_map("veBins1");
  put_samples("EGO Corr.", {{1000, 20, 100}, {2000, 60, 104}, {2000, 80, 104}, {3000, 40, 101}});
  actions().refresh_value_table();
  ASSERT_EQ(window->calculation_table->rowCount(), 2);
  ASSERT_EQ(window->calculation_table->columnCount(), 2);
  // A sample beyond the values is dropped, not moved to the edge. Loads 60 and 80 point at rows 2
  // and 3 of a two-row map, and 3000 RPM at column 2 of two.
  EXPECT_EQ(window->calculation_hits, (std::vector<std::vector<std::int64_t>>{{1, 0}, {0, 0}}));

  // Fewer row bins than rows: the rows beyond the bins stay empty.
  put_map_set({make_map("veBins1", {{50}, {60}, {70}}, {20, 40}, {1000})});
  actions().select_map("veBins1");
  put_samples("EGO Corr.", {{1000, 20, 100}, {1000, 90, 104}});
  actions().refresh_value_table();
  // Load 90 is nearest to the last bin, 40, and goes to row 1. No bin points at row 2, which still
  // gets its zero in the hits.
  EXPECT_EQ(window->calculation_hits, (std::vector<std::vector<std::int64_t>>{{1}, {1}, {0}}));
  EXPECT_EQ(value_text(2, 0), "");
  EXPECT_EQ(value_text(1, 0), "1.04");
}

TEST_F(ValueTableTest, ARebuildDropsTheCellSelection) {
  put_samples("EGO Corr.", {{1000, 20, 100}});
  actions().refresh_value_table();
  actions().select_map("veBins1");
  map_item(1, 1)->setSelected(true);
  // Selecting in the value table replaces the selection made in the map, so the set holds (0, 0)
  // alone and not (1, 1) as well.
  value_item(0, 0)->setSelected(true);
  ASSERT_EQ(window->selected_map_cells, (std::set<MapCell>{{0, 0}}));
  // The rebuild must empty the recorded selection along with the table's own; otherwise it would
  // go on naming cells that are no longer selected.
  actions().refresh_value_table();
  EXPECT_TRUE(window->selected_map_cells.empty());
  EXPECT_FALSE(window->selected_map_cell);
  EXPECT_EQ(window->selected_map_cells_source, "value_table");
  EXPECT_EQ(window->hits_label->text(), "1");  // the cursor cell's count again
}

TEST_F(ValueTableTest, TheTableKeepsExactMeansAndTheMediansZeroSign) {
  // Repeats the delicate lists of the formatting test through a whole refresh, so that the
  // grouping must also keep the sample order and the exact sum. This channel name is not scaled by
  // 100.
  put_samples("Lambda", {{1000, 20, 1e16},
                         {1000, 20, 1.0},
                         {1000, 20, -1e16},  // cell (0, 0)
                         {2000, 20, 0.0},
                         {2000, 20, -0.0},
                         {2000, 20, 5.0},  // cell (0, 1)
                         {3000, 20, -0.0},
                         {3000, 20, 0.0},
                         {3000, 20, 5.0},  // cell (0, 2)
                         {1000, 40, 0.0},
                         {1000, 40, -0.0},
                         {1000, 40, -0.0},
                         {1000, 40, 0.0}});
  actions().refresh_value_table();
  EXPECT_EQ(value_text(0, 0), "0.33");
  window->calculation_method_combo->setCurrentText("Median");
  EXPECT_EQ(value_text(0, 1), "-0.00");
  EXPECT_EQ(value_text(0, 2), "0.00");
  // If the sort moved equal values, the middle pair could be 0 and -0, whose sum is positive zero,
  // and the text would lose its sign.
  EXPECT_EQ(value_text(1, 0), "-0.00");  // stable order 0, -0, -0, 0: the middle two are both -0
}

// The one pass over all samples gives the texts and counts the rule per sample gives, for both methods,
// raw and spike-filtered, with samples missing values, places and temperatures.
TEST_F(ValueTableTest, OnePassMatchesTheRulePerSample) {
  write_generated_log(dir / "ride.msl", 6000);
  write_generated_map(dir / "maps.msq");
  put_maps(*window, dir / "maps.msq");
  actions().select_map("veBins1");
  put_log(*window, dir / "ride.msl");
  // Holes in every channel the table reads.
  std::mt19937 random(3);
  for (const char* name : {"RPM", "Load", "EGO Corr.", "CLT"}) {
    Samples samples = window->log_data->channels.at(name);
    // An index may be drawn twice, so this makes at most 200 holes. Each channel gets its own,
    // which leaves samples that lack just one of their inputs.
    for (int i = 0; i < 200; ++i) samples[random() % samples.size()] = NaN;
    samples[random() % samples.size()] = INF;
    window->log_data->channels.set(name, std::move(samples));
  }
  // Blocked signals keep this change from starting a refresh; the loop below asks for one once
  // everything is set.
  window->min_temp_c_spinbox->blockSignals(true);
  window->min_temp_c_spinbox->setValue(90.0);
  window->min_temp_c_spinbox->blockSignals(false);
  set_value_channel("EGO Corr.");
  for (bool spikes : {false, true}) {
    {
      const QSignalBlocker blocker(window->spike_filter_checkbox);
      window->spike_filter_checkbox->setChecked(spikes);
      // Emptied so that no series filtered earlier is carried into the next refresh.
      window->filtered_channels.clear();
    }
    for (const char* method : {"Mean", "Median"}) {
      {
        const QSignalBlocker blocker(window->calculation_method_combo);
        window->calculation_method_combo->setCurrentText(method);
      }
      // Refreshed by hand, as the signals of both controls were blocked, and before the reference
      // result is gathered from the same settings.
      actions().refresh_value_table();
      const MapData& map = *window->current_map;
      const std::size_t rows = map.values.size();
      const std::size_t cols = map.values[0].size();
      // One list per cell, stored row after row: cell (r, c) is at r * cols + c. Values are
      // appended in sample order, which the stable median depends on.
      std::vector<std::vector<double>> lists(rows * cols);
      // RPM and load come through the same accessors for both spike settings, so the reference
      // follows the checkbox as the table does.
      const Samples& rpm = *actions().active_channel_values("RPM");
      const Samples& load = *actions()._map_row_values(map);
      const std::vector<double> values = actions()._value_channel_values("EGO Corr.");
      for (std::size_t s = 0; s < values.size(); ++s) {
        if (!actions()._sample_passes_min_temp(s) || !std::isfinite(values[s])) continue;
        // Checked before the bin search, because NaN is not nearer to one bin than to another and
        // would still yield an index.
        if (!std::isfinite(load[s]) || !std::isfinite(rpm[s])) continue;  // no cell
        const std::size_t r = MapActions::_nearest_bin_index(map.row_bins, load[s]);
        const std::size_t c = MapActions::_nearest_bin_index(map.col_bins, rpm[s]);
        lists[r * cols + c].push_back(values[s]);
      }
      int filled = 0;
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
          const auto& list = lists[r * cols + c];
          ASSERT_EQ(window->calculation_hits[r][c], static_cast<std::int64_t>(list.size()));
          // The expected text comes from the same formatter, so a difference here means that the
          // pass grouped or ordered the samples differently, not that it rounded them differently.
          ASSERT_EQ(value_text(static_cast<int>(r), static_cast<int>(c)).toStdString(),
                    actions()._format_value_table_cell(list))
              << method << " cell " << r << "," << c;
          filled += !list.empty();
        }
      }
      // Guards against an empty success: if hardly any cell had samples, blank texts and zero
      // counts would agree without proving anything.
      EXPECT_GT(filled, 20);
    }
  }
}

}  // namespace
}  // namespace tracemill::testing
