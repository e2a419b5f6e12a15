// The value table's time offset: its menu, prompt and setter, and the samples read at shifted times.
#include "tests/action_modules/maps_fixture.h"

#include <gtest/gtest.h>

namespace tracemill::testing {
namespace {

using OffsetTest = MapsTest;

// Each pass stores an offset, opens the context menu, picks the prompt entry and cancels the
// prompt, so one request shows the menu's texts, its enabled states and the prompt's arguments.
TEST_F(OffsetTest, MenuShowsTheOffsetAndOffersItsChanges) {
  struct Case {
    double offset;
    const char* shown;
    bool clear_enabled;
    double prompt_initial;
  };
  // An offset of 5e-10 counts as none: it shows as +0.00 s, leaves the clear entry disabled and
  // starts the prompt at the standard 0.6 instead of at itself.
  const Case cases[] = {{0.0, "Current time offset: +0.00 s", false, 0.6},
                        {-0.25, "Current time offset: -0.25 s", true, -0.25},
                        {5e-10, "Current time offset: +0.00 s", false, 0.6},
                        {1.5, "Current time offset: +1.50 s", true, 1.5}};
  for (const Case& c : cases) {
    window->value_table_time_offset_s = c.offset;
    answers.menu_choice = "Set time offset…";
    // Without an answer the prompt counts as cancelled, which must leave the stored offset as it
    // was.
    answers.double_answer.reset();
    actions().value_channel_context_menu_requested(QPoint(3, 3));
    const std::vector<MenuEntry>& menu = answers.menus.back();
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].text, c.shown);
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[1].text, "Set time offset…");
    EXPECT_EQ(menu[2].text, "Use standard O2 delay (0.60 s)");
    EXPECT_EQ(menu[3].text, "Clear time offset");
    EXPECT_EQ(menu[3].enabled, c.clear_enabled) << c.offset;
    ASSERT_EQ(answers.asked.back(), "Value time offset");
    EXPECT_EQ(answers.labels.back(), "Offset Value samples by seconds\n(positive uses later samples):");
    EXPECT_EQ(answers.initial_values.back(), c.prompt_initial);
    EXPECT_EQ(answers.ranges.back(), (std::vector<double>{-30.0, 30.0, 2.0}));
    EXPECT_EQ(window->value_table_time_offset_s, c.offset);  // cancelled
  }
}

TEST_F(OffsetTest, EntriesSetTheOffset) {
  answers.menu_choice = "Use standard O2 delay (0.60 s)";
  actions().value_channel_context_menu_requested(QPoint());
  EXPECT_EQ(window->value_table_time_offset_s, 0.6);
  answers.menu_choice = "Set time offset…";
  answers.double_answer = -1.25;
  actions().value_channel_context_menu_requested(QPoint());
  EXPECT_EQ(window->value_table_time_offset_s, -1.25);
  answers.menu_choice = "Clear time offset";
  actions().value_channel_context_menu_requested(QPoint());
  EXPECT_EQ(window->value_table_time_offset_s, 0.0);
  // Disabled while there is no offset.
  window->value_table_time_offset_s = 1e-10;
  // The scripted choice is still the clear entry, so the surviving 1e-10 shows that choosing a
  // disabled entry does nothing.
  actions().value_channel_context_menu_requested(QPoint());
  EXPECT_EQ(window->value_table_time_offset_s, 1e-10);
  answers.menu_choice.clear();
  window->value_table_time_offset_s = 2.0;
  actions().value_channel_context_menu_requested(QPoint());
  EXPECT_EQ(window->value_table_time_offset_s, 2.0);
}

TEST_F(OffsetTest, TheStandardDelayRefreshesTheTableWithoutChangingIt) {
  put_map_set({make_map("veBins1", {{50, 51}}, {20}, {1000, 2000})});
  actions().select_map("veBins1");
  put_log_channels({0.0, 0.5, 1.0},
                   {{"RPM", {1000, 2000, 1000}}, {"Load", {20, 20, 20}}, {"EGO Corr.", {100, 110, 104}}});
  set_value_channel("EGO Corr.");
  actions().refresh_value_table();
  const QString before = value_text(0, 0);
  // The typed text marks the old contents: if the setter did not rebuild the table, it would still
  // be there afterwards.
  window->calculation_table->item(0, 0)->setText("typed");
  actions().set_value_table_time_offset(0.6);
  EXPECT_EQ(value_text(0, 0), before);  // rebuilt, and as before
  EXPECT_EQ(before, "1.02");
}

TEST_F(OffsetTest, SamplesReadAtShiftedTimes) {
  const std::vector<double> values = {10, 20, 40};
  EXPECT_EQ(actions()._time_offset_values(values), values);  // no log
  put_log_channels({1.0}, {{"RPM", {1}}});
  window->value_table_time_offset_s = 0.5;
  // One sample leaves nothing to interpolate between, so it comes back unchanged despite the
  // offset.
  EXPECT_EQ(actions()._time_offset_values({7}), (std::vector<double>{7}));  // a single sample
  put_log_channels({1.0, 2.0, 3.0}, {{"RPM", {1, 2, 3}}});
  window->value_table_time_offset_s = 5e-10;
  EXPECT_EQ(actions()._time_offset_values(values), values);
  window->value_table_time_offset_s = 0.5;
  // Time 1.0 is read at 1.5, halfway from 10 to 20, and 2.0 at 2.5. Time 3.0 would need 3.5, past
  // the end of the log, and becomes NaN instead of repeating the last value.
  const std::vector<double> later = actions()._time_offset_values(values);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0], 15);
  EXPECT_EQ(later[1], 30);
  EXPECT_TRUE(std::isnan(later[2]));
  window->value_table_time_offset_s = -1.0;
  // A negative offset loses samples at the start instead: 1.0 would need time 0.0.
  const std::vector<double> earlier = actions()._time_offset_values(values);
  EXPECT_TRUE(std::isnan(earlier[0]));
  EXPECT_EQ(earlier[1], 10);
  EXPECT_EQ(earlier[2], 20);
}

TEST(ValueAtATime, BisectionAndInterpolation) {
  const std::vector<double> times = {1.0, 2.0};
  const std::vector<double> values = {10, 20};
  EXPECT_EQ(ValueTableActions::_interpolated_value_at_time(times, values, 1.25), 12.5);
  // The last time itself still belongs to the range; only times strictly outside it give NaN.
  EXPECT_EQ(ValueTableActions::_interpolated_value_at_time(times, values, 2.0), 20);
  EXPECT_TRUE(std::isnan(ValueTableActions::_interpolated_value_at_time(times, values, 0.5)));
  EXPECT_TRUE(std::isnan(ValueTableActions::_interpolated_value_at_time(times, values, 2.5)));
  const std::vector<double> repeated = {0.0, 1.0, 1.0, 2.0};
  const std::vector<double> repeated_values = {0, 10, 30, 40};
  // At a repeated time the first of its values is taken. Just after it, interpolation starts from
  // the last one: halfway from 30 to 40 is 35.
  EXPECT_EQ(ValueTableActions::_interpolated_value_at_time(repeated, repeated_values, 1.0), 10);
  EXPECT_EQ(ValueTableActions::_interpolated_value_at_time(repeated, repeated_values, 1.5), 35);
}

}  // namespace
}  // namespace tracemill::testing
