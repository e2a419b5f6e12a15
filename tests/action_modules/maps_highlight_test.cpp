// The colours of both map-shaped tables: value and correction gradients, the
// cursor cell and the selected cells.
#include "tests/action_modules/maps_fixture.h"

#include <gtest/gtest.h>

namespace tracemill::testing {
namespace {

class HighlightTest : public MapsTest {
 protected:
  void SetUp() override {
    MapsTest::SetUp();
    // The numbers run from 0 to 100, so each cell's value is also its percentage of the range; the
    // NaN cell is empty.
    put_map_set({make_map("veBins1", {{0, 25, 50}, {75, 100, NaN}}, {10, 20}, {1000, 2000, 3000})});
    actions().select_map("veBins1");
  }
  static QColor rgb(int r, int g, int b) { return QColor(r, g, b); }
  // Both colour helpers dereference the item, so the cell must have one.
  QColor map_colour(int row, int col) { return map_item(row, col)->background().color(); }
  QColor value_colour(int row, int col) { return value_item(row, col)->background().color(); }
};

TEST_F(HighlightTest, ValueGradientOverTheMapTable) {
  EXPECT_EQ(map_colour(0, 0), rgb(76, 175, 80));
  // 25 lies halfway between the colours at 0 and at 50. Red is 76 + 179 / 2 = 165.5, and the
  // fraction is cut off to give 165.
  EXPECT_EQ(map_colour(0, 1), rgb(165, 205, 69));
  EXPECT_EQ(map_colour(0, 2), rgb(255, 235, 59));
  EXPECT_EQ(map_colour(1, 0), rgb(249, 151, 56));
  EXPECT_EQ(map_colour(1, 1), rgb(244, 67, 54));
  EXPECT_EQ(map_colour(1, 2), QColor("white"));  // empty: white, and not in the range

  // One number throughout: the flat colour.
  put_map_set({make_map("veBins1", {{7, 7}, {7, NaN}}, {10, 20}, {1000, 2000})});
  actions().select_map("veBins1");
  // All numbers are equal, so the range has no width to divide by and a fixed colour takes its
  // place.
  EXPECT_EQ(map_colour(0, 0), QColor("#fff176"));
  EXPECT_EQ(map_colour(1, 0), QColor("#fff176"));
  EXPECT_EQ(map_colour(1, 1), QColor("white"));
}

TEST_F(HighlightTest, CorrectionGradientOverTheValueTable) {
  struct Case {
    std::vector<QString> texts;
    std::vector<QColor> colours;
    QColor first_by_value;  // the first cell under the value gradient
  };
  // The correction gradient is centred on 1.00, with blue at the lowest value and red at the
  // highest. 0.75 is halfway from 0.50 to the centre: red is 33 + 43 / 2 = 54.5, cut to 54. Equal
  // values still take an end colour, red above 1 and blue below it.
  const Case cases[] = {
      {{"0.50", "0.75", "1.00", "1.25", "1.50"},
       {rgb(33, 150, 243), rgb(54, 162, 161), rgb(76, 175, 80), rgb(255, 152, 0), rgb(244, 67, 54)},
       rgb(76, 175, 80)},
      {{"1.05", "1.05", "", "x"},
       {rgb(244, 67, 54), rgb(244, 67, 54), QColor("white"), QColor("white")},
       QColor("#fff176")},
      {{"0.95", "0.95"}, {rgb(33, 150, 243), rgb(33, 150, 243)}, QColor("#fff176")},
      {{"1.00", "1.00", "1.10"}, {rgb(76, 175, 80), rgb(76, 175, 80), rgb(244, 67, 54)}, rgb(76, 175, 80)},
      // Text typed into the table that reads as no finite number gets no colour and no range.
      {{"0.90", "inf", "nan", "1e400", "1.10"},
       {rgb(33, 150, 243), QColor("white"), QColor("white"), QColor("white"), rgb(244, 67, 54)},
       rgb(76, 175, 80)},
  };
  for (const Case& c : cases) {
    // One map column for each text, because the value table copies the current map's shape.
    put_map_set({make_map("veBins1", {std::vector<double>(c.texts.size(), 1.0)}, {10}, {})});
    actions().select_map("veBins1");
    std::vector<std::tuple<int, int, QString>> texts;
    for (std::size_t i = 0; i < c.texts.size(); ++i) texts.emplace_back(0, static_cast<int>(i), c.texts[i]);
    put_value_texts(texts);
    set_value_channel("EGO Corr.");
    actions().apply_table_highlights();
    for (std::size_t i = 0; i < c.texts.size(); ++i)
      EXPECT_EQ(value_colour(0, static_cast<int>(i)), c.colours[i]) << c.texts[i].toStdString();
    // Another value channel: the value gradient.
    set_value_channel("AFV");
    // set_value_channel() blocks the combo's signals, so the repaint has to be asked for.
    actions().apply_table_highlights();
    EXPECT_EQ(value_colour(0, 0), c.first_by_value) << c.texts[0].toStdString();
  }
}

TEST_F(HighlightTest, CursorAndSelectionOverTheGradientInBothTables) {
  put_value_texts({{0, 0, "1.00"}, {0, 1, "1.10"}, {1, 1, ""}});
  window->cursor_map_cell = MapCell{0, 1};
  // (9, 9) and (0, 7) lie outside both tables and must be passed over.
  window->selected_map_cells = {{0, 1}, {1, 0}, {9, 9}, {0, 7}};
  actions().apply_table_highlights();
  EXPECT_EQ(map_colour(0, 1), QColor("#9ecbff"));  // cursor and selected: the selection's colour
  EXPECT_EQ(value_colour(0, 1), QColor("#9ecbff"));
  EXPECT_EQ(map_colour(1, 0), QColor("#9ecbff"));
  EXPECT_EQ(value_colour(1, 1), QColor("white"));
  EXPECT_EQ(value_item(1, 0), nullptr);  // no item: nothing painted

  window->selected_map_cells.clear();
  actions().apply_table_highlights();
  // With the selection gone, the cursor's own colour shows at (0, 1), and (1, 0) returns to its
  // gradient colour.
  EXPECT_EQ(map_colour(0, 1), QColor("#ffe680"));
  EXPECT_EQ(value_colour(0, 1), QColor("#ffe680"));
  EXPECT_EQ(map_colour(1, 0), rgb(249, 151, 56));

  // Beyond the table: nothing changes.
  window->cursor_map_cell = MapCell{5, 0};
  actions().apply_table_highlights();
  EXPECT_EQ(map_colour(0, 0), rgb(76, 175, 80));
}

// Plain TEST, since these are static functions that need no window.
TEST(ColourFunctions, MixAndGradientsAtTheirEnds) {
  // Channels are cut off, not rounded: 127.5 gives 127 and 5.5 gives 5.
  EXPECT_EQ(MapActions::_mix_color(QColor(0, 0, 0), QColor(255, 100, 11), 0.5), QColor(127, 50, 5));
  // The mixing fraction is held between 0 and 1, and NaN counts as 0.
  EXPECT_EQ(MapActions::_mix_color(QColor(0, 0, 0), QColor(255, 100, 11), 2.0), QColor(255, 100, 11));
  EXPECT_EQ(MapActions::_mix_color(QColor(10, 0, 0), QColor(255, 100, 11), -1.0), QColor(10, 0, 0));
  EXPECT_EQ(MapActions::_mix_color(QColor(10, 0, 0), QColor(255, 100, 11), NaN), QColor(10, 0, 0));
  EXPECT_EQ(MapActions::_gradient_color(5, 5, 5), QColor("#fff176"));
  // A lower limit above the upper one is treated like an empty range.
  EXPECT_EQ(MapActions::_gradient_color(5, 10, 5), QColor("#fff176"));
  // A value this close to 1 counts as exactly 1. Without that tolerance the cut-off mix would
  // already turn green 175 into 174.
  EXPECT_EQ(MapActions::_correction_gradient_color(1.0 + 5e-10, 0.5, 1.5), QColor("#4caf50"));
  // Outside its range a correction is held at the gradient's end.
  EXPECT_EQ(MapActions::_correction_gradient_color(0.1, 0.5, 1.5), QColor("#2196f3"));
  EXPECT_EQ(MapActions::_correction_gradient_color(9.0, 0.5, 1.5), QColor("#f44336"));
}

}  // namespace
}  // namespace tracemill::testing
