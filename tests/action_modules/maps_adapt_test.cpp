// Adapting the open or every fuel map from the factors the value table shows.
#include "app/action_modules/map_commands.h"
#include "tests/action_modules/maps_fixture.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QStatusBar>

#include <gtest/gtest.h>

namespace tracemill::testing {
namespace {

// A factor read from a value-table cell multiplies the map value at the same cell, and the rounded
// products go to the undo history as one command. The fixture loads five maps, chooses an
// EGO-correction channel and opens veBins1. A test then puts factor texts in the value table and
// either calls adapt_fuel_maps_from_value_table or right-clicks the table. The flag of that call
// picks the target: false for the open map, true for the fuel maps of the set.
class AdaptTest : public MapsTest {
 protected:
  void SetUp() override {
    MapsTest::SetUp();
    // veBins1 and veBins2 share their bins but differ in some values, so a result tells which map
    // it came from. The advTable maps are no fuel maps, and the NaN in AFR Target is an empty
    // cell.
    put_map_set(
        {make_map("veBins1", {{50, 35, 33}, {45, 60, 70}}, {10, 20}, {1000, 2000, 3000}),
         make_map("veBins2", {{50, 36, 40}, {46, 61, 71}}, {10, 20}, {1000, 2000, 3000}),
         make_map("advTable1", {{20, 21, 22}, {23, 24, 25}}, {10, 20}, {1000, 2000, 3000}),
         make_map("advTable2", {{20, 21, 22}, {23, 24, 25}}, {10, 20}, {1000, 2000, 3000}),
         make_map("AFR Target", {{13.2, 14.7, NaN}, {13.0, 13.0, 13.0}}, {10, 20}, {1000, 2000, 3000})});
    // The adaptation does nothing under a channel that is not an EGO correction, so this has to be
    // in place before a test starts.
    set_value_channel("EGO Corr.");
    actions().select_map("veBins1");
  }
  std::size_t commands() const { return window->undo_stack.stack.size(); }
  // Needs a history that is not empty. A last command of another type makes the reference cast
  // throw std::bad_cast, which fails the test.
  MapValueChangeCommand& last_command() {
    return dynamic_cast<MapValueChangeCommand&>(*window->undo_stack.stack.back());
  }
  // Takes the point in viewport coordinates, the same that centre() returns. sendEvent returns
  // after the event is handled, so answers.menu_choice must be set before the call and the results
  // can be checked right after it.
  void right_click(QPoint point) {
    QTableWidget* table = window->calculation_table;
    QContextMenuEvent event(QContextMenuEvent::Mouse, point, table->viewport()->mapToGlobal(point));
    QCoreApplication::sendEvent(table->viewport(), &event);
  }
  QPoint centre(int data_row, int col) {
    return window->calculation_table->visualItemRect(value_item(data_row, col)).center();
  }
};

TEST_F(AdaptTest, EgoCorrectionChannels) {
  // The name has to match as a whole, whatever its case: "ego" passes, while " ego" with a leading
  // blank and "ego corr" without the full stop do not.
  const std::pair<const char*, bool> cases[] = {{"EGO Corr.", true},
                                                {"Gego", true},
                                                {"ego", true},
                                                {"EGO", true},
                                                {"fuel_corrections", true},
                                                {"FUEL_Corrections", true},
                                                {"AFV", false},
                                                {"WOT Corr.", false},
                                                {"RPM", false},
                                                {"", false},
                                                {" ego", false},
                                                {"ego corr", false}};
  for (const auto& [channel, expected] : cases) {
    set_value_channel(channel);
    EXPECT_EQ(actions()._value_channel_is_ego_correction(), expected) << channel;
  }
}

TEST_F(AdaptTest, FuelMapNames) {
  // Case does not matter here either. "fuel" counts anywhere in the name, as in "myFUELmap", but
  // the vebins form has to open it: "ve_bins_front" passes and "front vebins" does not. An
  // underscore may part the two words, a hyphen may not.
  const std::pair<const char*, bool> cases[] = {
      {"veBins1", true},     {"VEBINS2", true},   {"ve_bins_front", true},
      {"Fuel table", true},  {"myFUELmap", true}, {"advTable1", false},
      {"AFR Target", false}, {"ve-bins1", false}, {"front vebins", false},
      {"afr target", false}, {"", false}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(MapActions::_is_fuel_map(name), expected) << name;

  EXPECT_EQ(actions()._fuel_map_names(), (std::vector<std::string>{"veBins1", "veBins2"}));
  // With no fuel map in the set the list falls back to the open map, and without an open map it is
  // empty.
  put_map_set({grid_map("advTable1", 2, 2), grid_map("advTable2", 2, 2)});
  window->current_map = window->map_file_data->maps.find("advTable2");
  EXPECT_EQ(actions()._fuel_map_names(), (std::vector<std::string>{"advTable2"}));
  window->current_map = nullptr;
  EXPECT_TRUE(actions()._fuel_map_names().empty());
  // current_map points into this set, so it is cleared above before the set goes; otherwise it
  // would dangle.
  window->map_file_data.reset();
  EXPECT_TRUE(actions()._fuel_map_names().empty());
}

// Halves go to the even neighbour: 35 × 1.50 = 52.5 falls to 52, while 33 × 1.50 = 49.5 rises to
// 50. The product is rounded before it is compared with the old value, so 45.45 becomes 45 and
// counts as unchanged.
TEST_F(AdaptTest, ProductsRoundToEvenIntegersAndUnchangedCellsAreLeftOut) {
  put_value_texts({{0, 0, "1.03"}, {0, 1, "1.50"}, {0, 2, "1.50"}, {1, 0, "1.01"}});
  actions().adapt_fuel_maps_from_value_table({{0, 0}, {0, 1}, {0, 2}, {1, 0}}, false);
  EXPECT_EQ(value_at("veBins1", 0, 0), 52);  // 51.5
  EXPECT_EQ(value_at("veBins1", 0, 1), 52);  // 52.5
  EXPECT_EQ(value_at("veBins1", 0, 2), 50);  // 49.5
  EXPECT_EQ(value_at("veBins1", 1, 0), 45);  // 45.45: no change recorded
  ASSERT_EQ(commands(), 1u);
  EXPECT_EQ(last_command().info, "adapt fuel map");
  EXPECT_EQ(last_command().changes.size(), 3u);
  EXPECT_TRUE(marked("veBins1", 0, 0));
  EXPECT_FALSE(marked("veBins1", 1, 0));
  // With the flag false the other fuel map keeps its value, although it has the same bins.
  EXPECT_EQ(value_at("veBins2", 0, 0), 50);
  EXPECT_EQ(map_text(0, 0), "52");
  EXPECT_TRUE(map_item(0, 0)->font().bold());
}

TEST_F(AdaptTest, AfrTargetKeepsTwoDecimals) {
  actions().select_map("AFR Target");
  put_value_texts({{0, 0, "1.05"}, {0, 1, "0.97"}, {0, 2, "1.10"}});
  // Cleared first, so that the true found below can come from nothing but the adaptation.
  window->afr_target_modified = false;
  actions().adapt_fuel_maps_from_value_table({{0, 0}, {0, 1}, {0, 2}}, false);
  // 13.2 × 1.05 = 13.86 and 14.7 × 0.97 = 14.259, kept as 14.26; whole numbers would be too coarse
  // for this map.
  EXPECT_EQ(value_at("AFR Target", 0, 0), 13.86);
  EXPECT_EQ(value_at("AFR Target", 0, 1), 14.26);
  EXPECT_TRUE(std::isnan(value_at("AFR Target", 0, 2)));  // an empty cell stays empty and unmarked
  EXPECT_FALSE(marked("AFR Target", 0, 2));
  EXPECT_TRUE(window->afr_target_modified);
  EXPECT_EQ(last_command().changes.size(), 2u);
}

TEST_F(AdaptTest, BothFuelMapsInOneCommandThatOneUndoReverts) {
  // The open map is no fuel map here, so the flag decides alone: both veBins maps change and
  // advTable1 keeps its 20.
  actions().select_map("advTable1");
  put_value_texts({{0, 0, "1.10"}, {1, 2, "0.90"}, {1, 1, ""}});
  // An earlier edit of veBins2: 71 as loaded, 81 now.
  window->map_file_data->maps.find("veBins2")->values[1][2] = 81;
  // Value and mark are set by hand, without a command, so the undo below has to bring back 81 and
  // not the loaded 71.
  window->modified_map_cells["veBins2"].insert({1, 2});
  actions().adapt_fuel_maps_from_value_table({{0, 0}, {1, 2}, {1, 1}}, true);
  ASSERT_EQ(commands(), 1u);
  EXPECT_EQ(value_at("veBins1", 0, 0), 55);
  EXPECT_EQ(value_at("veBins1", 1, 2), 63);
  EXPECT_EQ(value_at("veBins2", 0, 0), 55);
  EXPECT_EQ(value_at("veBins2", 1, 2), 73);  // 72.9
  EXPECT_EQ(value_at("veBins1", 1, 1), 60);  // no factor: unchanged in every map
  EXPECT_EQ(value_at("veBins2", 1, 1), 61);
  EXPECT_EQ(value_at("advTable1", 0, 0), 20);
  const auto& changes = last_command().changes;
  // Two cells with a factor in two maps make four changes, those of veBins1 first and those of
  // veBins2 after them.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].map_name, "veBins1");
  EXPECT_EQ(changes[3].map_name, "veBins2");

  window->undo_stack.undo();
  EXPECT_EQ(value_at("veBins1", 0, 0), 50);
  EXPECT_EQ(value_at("veBins2", 1, 2), 81);
  // Undo marks by comparing with the loaded values: veBins1 is back at its loaded 50 and loses the
  // mark, while veBins2 is back at 81, which still differs from 71.
  EXPECT_FALSE(marked("veBins1", 0, 0));
  EXPECT_TRUE(marked("veBins2", 1, 2));
  window->undo_stack.redo();
  EXPECT_EQ(value_at("veBins2", 1, 2), 73);
  EXPECT_TRUE(marked("veBins1", 0, 0));

  // The open map alone, whatever kind it is.
  actions().adapt_fuel_maps_from_value_table({{0, 0}}, false);
  EXPECT_EQ(value_at("advTable1", 0, 0), 22);
  EXPECT_EQ(value_at("veBins1", 0, 0), 55);
}

// Cells are matched between maps through their bin values. Cell (1, 2) of veBins1 lies at row 20,
// RPM 3000, and the same index in veBins2 is RPM 2000, another operating point.
TEST_F(AdaptTest, AnotherFuelMapIsAdaptedAtTheSameBinsNeverAtTheSameIndex) {
  // The open veBins1 has the columns 1000, 2000, 3000; veBins2 1000, 1500, 2000; veBins3 other rows.
  put_map_set({make_map("veBins1", {{50, 35, 33}, {45, 60, 70}}, {10, 20}, {1000, 2000, 3000}),
               make_map("veBins2", {{50, 36, 40}, {46, 61, 71}}, {10, 20}, {1000, 1500, 2000}),
               make_map("veBins3", {{50, 50}, {50, 50}}, {30, 40}, {1000, 2000})});
  actions().select_map("veBins1");
  put_value_texts({{1, 1, "1.10"}, {1, 2, "1.20"}, {0, 0, "0.90"}});
  // The click below lands on one of these three selected cells, so the whole selection is adapted.
  for (const auto& [row, col] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{0, 0}})
    value_item(row, col)->setSelected(true);
  answers.menu_choice = "Adapt both fuel maps";
  right_click(centre(1, 1));
  ASSERT_EQ(commands(), 1u);
  EXPECT_EQ(value_at("veBins1", 1, 1), 66);
  EXPECT_EQ(value_at("veBins1", 1, 2), 84);
  EXPECT_EQ(value_at("veBins1", 0, 0), 45);
  // Load 20 / RPM 2000 is veBins2's cell (1, 2); RPM 3000 it has not, and its RPM 1500 is never touched.
  EXPECT_EQ(value_at("veBins2", 1, 2), 78);  // 78.1
  // Matching by index would have applied the factor 1.10 here and made 67 of the 61.
  EXPECT_EQ(value_at("veBins2", 1, 1), 61);
  EXPECT_EQ(value_at("veBins2", 0, 0), 45);
  EXPECT_FALSE(marked("veBins2", 1, 1));
  EXPECT_EQ(window->map_file_data->maps.find("veBins3")->values,
            (std::vector<std::vector<double>>{{50, 50}, {50, 50}}));
  // A map that fits in part is reported with its count, here the one cell at RPM 3000. veBins3
  // shares no row bin with the open map, so it is named as a whole with the reason.
  EXPECT_EQ(window->statusBar()->currentMessage(),
            "Adapt both fuel maps: veBins2: 1 of the 3 cells left alone: it has no cell at their row and RPM "
            "bins; veBins3 left alone: its row and RPM bins differ from those of veBins1.");

  // One undo step takes back both maps, which puts veBins1 at 60 again for the second adaptation.
  window->undo_stack.undo();
  EXPECT_EQ(value_at("veBins2", 1, 2), 71);
  EXPECT_EQ(value_at("veBins1", 1, 1), 60);

  // An adaptation that leaves nothing alone takes the note back: it was not about this one.
  answers.menu_choice = "Adapt open fuel map";
  right_click(centre(1, 1));
  EXPECT_EQ(value_at("veBins1", 1, 1), 66);
  EXPECT_EQ(window->statusBar()->currentMessage(), "");
}

// The flag asks for the fuel maps, but the list of them falls back to the open map: 100 × 1.10 =
// 110 in advTable2, and advTable1 stays as it was.
TEST_F(AdaptTest, WithoutFuelMapsBothMeansTheOpenMap) {
  put_map_set({grid_map("advTable1", 2, 2), grid_map("advTable2", 2, 2)});
  actions().select_map("advTable2");
  put_value_texts({{0, 0, "1.10"}});
  actions().adapt_fuel_maps_from_value_table({{0, 0}}, true);
  EXPECT_EQ(value_at("advTable2", 0, 0), 110);
  EXPECT_EQ(value_at("advTable1", 0, 0), 100);
}

// Every product rounds back to its old value, 46 × 1.01 = 46.46 in veBins2 included, so no command
// is pushed and the user gets no undo step without effect.
TEST_F(AdaptTest, NothingChangedNothingPushed) {
  put_value_texts({{0, 0, "1.00"}, {1, 0, "1.01"}});
  actions().adapt_fuel_maps_from_value_table({{0, 0}, {1, 0}}, true);
  EXPECT_EQ(commands(), 0u);
  // Not an EGO-correction channel any more, or no map open: nothing happens.
  put_value_texts({{0, 0, "1.50"}});
  // The factor 1.50 would change the cell, so an empty history shows that the channel is tested in
  // the adaptation itself and not just before the menu opens.
  set_value_channel("AFV");
  actions().adapt_fuel_maps_from_value_table({{0, 0}}, false);
  set_value_channel("EGO Corr.");
  window->current_map = nullptr;
  actions().adapt_fuel_maps_from_value_table({{0, 0}}, false);
  EXPECT_EQ(commands(), 0u);
  EXPECT_EQ(value_at("veBins1", 0, 0), 50);
}

TEST_F(AdaptTest, AdaptedCellsStayMarkedEvenAtTheirLoadedValue) {
  // 40 × 1.25 = 50 is exactly the loaded value. A push takes the marks its producer gives, so the
  // cell is marked all the same; the comparison with the loaded map belongs to undo and redo.
  window->map_file_data->maps.find("veBins1")->values[0][0] = 40;
  put_value_texts({{0, 0, "1.25"}});
  actions().adapt_fuel_maps_from_value_table({{0, 0}}, false);
  EXPECT_EQ(value_at("veBins1", 0, 0), 50);
  EXPECT_TRUE(marked("veBins1", 0, 0));
}

TEST_F(AdaptTest, FactorsThatAreNotFiniteOrNotNumbersAreSkipped) {
  put_value_texts(
      {{0, 0, "inf"}, {0, 1, "nan"}, {0, 2, "1e400"}, {1, 0, "abc"}, {1, 1, "1e308"}, {1, 2, " 1.10 "}});
  actions().adapt_fuel_maps_from_value_table({{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}, true);
  ASSERT_EQ(commands(), 1u);
  // Only the finite factor with a finite product adapted, in both maps.
  ASSERT_EQ(last_command().changes.size(), 2u);
  EXPECT_EQ(value_at("veBins1", 1, 2), 77);
  EXPECT_EQ(value_at("veBins2", 1, 2), 78);
  EXPECT_EQ(value_at("veBins1", 1, 1), 60);
  EXPECT_EQ(value_at("veBins1", 0, 0), 50);

  // Text that is no number and a row outside the table give no factor, whereas "1e400" gives
  // infinity. Leaving out infinite factors is therefore the task of the adaptation, not of this
  // accessor.
  EXPECT_FALSE(actions()._value_table_factor(1, 0));
  EXPECT_FALSE(actions()._value_table_factor(5, 0));
  EXPECT_EQ(actions()._value_table_factor(1, 2), 1.10);
  EXPECT_TRUE(std::isinf(*actions()._value_table_factor(0, 2)));
}

TEST_F(AdaptTest, ASmallerFuelMapSkipsTheCellsOutsideIt) {
  // The bins still describe two rows and three columns, so (1, 2) is found by its bins but has no
  // value behind it. The write has to check the value grid too.
  window->map_file_data->maps.find("veBins2")->values = {{10}};
  put_value_texts({{0, 0, "1.50"}, {1, 2, "1.50"}});
  actions().adapt_fuel_maps_from_value_table({{0, 0}, {1, 2}}, true);
  EXPECT_EQ(value_at("veBins2", 0, 0), 15);
  EXPECT_EQ(value_at("veBins1", 1, 2), 105);
  // Two cells in veBins1 and one in veBins2.
  EXPECT_EQ(last_command().changes.size(), 3u);
}

TEST_F(AdaptTest, TheValueTableMenu) {
  put_value_texts({{0, 0, "1.10"}, {0, 1, "1.20"}, {1, 0, "0.80"}});
  for (const char* channel : {"AFV", "RPM"}) {
    set_value_channel(channel);
    right_click(centre(0, 0));
    EXPECT_TRUE(answers.menus.empty()) << channel;
  }
  set_value_channel("Gego");
  // No choice has been set yet: the menu is recorded and nothing is adapted, as the 50 checked
  // further down confirms.
  right_click(centre(0, 0));
  ASSERT_EQ(answers.menus.size(), 1u);
  ASSERT_EQ(answers.menus[0].size(), 2u);
  EXPECT_EQ(answers.menus[0][0].text, "Adapt open fuel map");
  EXPECT_EQ(answers.menus[0][1].text, "Adapt both fuel maps");

  // An unselected cell: that cell alone; a selected one: the selection; beside the cells: the selection.
  value_item(0, 0)->setSelected(true);
  value_item(0, 1)->setSelected(true);
  answers.menu_choice = "Adapt open fuel map";
  right_click(centre(1, 0));
  EXPECT_EQ(value_at("veBins1", 1, 0), 36);
  EXPECT_EQ(value_at("veBins1", 0, 0), 50);
  answers.menu_choice = "Adapt both fuel maps";
  // This click hits a selected cell, so (0, 0) and (0, 1) are adapted in both maps, and (1, 0)
  // keeps the 36 of the click before.
  right_click(centre(0, 1));
  EXPECT_EQ(value_at("veBins1", 0, 0), 55);
  EXPECT_EQ(value_at("veBins2", 0, 1), 43);  // 43.2
  EXPECT_EQ(value_at("veBins1", 1, 0), 36);
  EXPECT_EQ(window->undo_stack.stack.size(), 2u);
  answers.menu_choice = "Adapt open fuel map";
  right_click(QPoint(5000, 5000));
  // An exact 60.5 would go to the even 60; the double product lies just above the half and so
  // rounds up.
  EXPECT_EQ(value_at("veBins1", 0, 0), 61);  // 55 × 1.10 is a little above 60.5
  EXPECT_EQ(value_at("veBins1", 0, 1), 50);  // 50.4
  EXPECT_EQ(value_at("veBins1", 1, 0), 36);

  window->calculation_table->clearSelection();
  // With no cell under the pointer and no selection there is nothing to adapt, so the count of
  // menus must not grow.
  const std::size_t shown = answers.menus.size();
  right_click(QPoint(5000, 5000));
  EXPECT_EQ(answers.menus.size(), shown);
}

}  // namespace
}  // namespace tracemill::testing
