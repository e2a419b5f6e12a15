// The time plot's rebuild, its display values and filters, and the cursor
// line, cursor values and legend it carries.
#include "app/filters.h"
#include "app/gui/canvas3d.h"
#include "tests/action_modules/timeplot_fixture.h"
#include "tests/support/samples.h"

#include <QLabel>
#include <QLocale>
#include <QPointer>

#include <cmath>
#include <map>

namespace tracemill::testing {
namespace {

using test::expect_samples;

// One sample a second from 0, so cursor index n stands at n seconds. Tests whose expected values
// depend on spacing or on odd times bring times of their own.
const std::vector<double> FIVE_TIMES = {0, 1, 2, 3, 4};

TEST_F(TimePlotTest, WithoutLogTheAxesAreReplacedAndLeftEmpty) {
  GuiApp& w = make_window();
  // A QPointer turns null when its object is destroyed, so it tells replaced axes from axes that
  // were only cleared and used again.
  const QPointer<QCPAxisRect> before = w.axes;
  w.actions->refresh_plot();
  EXPECT_TRUE(before.isNull()) << "the old axes are gone";
  ASSERT_EQ(w.canvas->axisRectCount(), 1);
  EXPECT_EQ(w.canvas->axisRect(0), w.axes);
  EXPECT_TRUE(w.plot_lines.empty());
  EXPECT_EQ(w.cursor_line, nullptr);
  EXPECT_EQ(w.canvas->plottableCount(), 0);
  EXPECT_EQ(w.canvas->itemCount(), 0);
  EXPECT_EQ(axes_legend(w.axes), nullptr);
  EXPECT_TRUE(w.axes->axis(QCPAxis::atBottom)->label().isEmpty());
  EXPECT_FALSE(w.axes->axis(QCPAxis::atBottom)->grid()->visible());
  EXPECT_EQ(w.time_label->text(), QStringLiteral("Time: —"));
}

// The frame, cursor line and time row depend on the log alone, not on a ticked channel.
TEST_F(TimePlotTest, LogWithoutTickedChannelGetsFrameCursorAndTimeRow) {
  GuiApp& w = window_with_log(FIVE_TIMES, {{"RPM", {1, 2, 3, 4, 5}}});
  w.cursor_index = 2;
  w.actions->refresh_plot();
  EXPECT_TRUE(w.plot_lines.empty());
  EXPECT_EQ(w.axes->axis(QCPAxis::atBottom)->label(), QStringLiteral("Time (s)"));
  EXPECT_EQ(w.axes->axis(QCPAxis::atLeft)->label(), QStringLiteral("Normalized value"));
  // Curves are scaled to 0..1, and the axis leaves 0.05 free below and above them.
  EXPECT_EQ(w.axes->axis(QCPAxis::atLeft)->range(), QCPRange(-0.05, 1.05));
  EXPECT_TRUE(w.axes->axis(QCPAxis::atBottom)->grid()->visible());
  EXPECT_TRUE(w.axes->axis(QCPAxis::atLeft)->grid()->visible());
  ASSERT_NE(w.cursor_line, nullptr);
  EXPECT_EQ(legend_rows(w), std::vector<std::string>{"Time: 2.000 s"});
}

TEST_F(TimePlotTest, CurvesFollowTheSelectionScaledToOneWithCycleColours) {
  GuiApp& w = window_with_log(FIVE_TIMES, {{"A", {0, 5, 10, 15, 20}}, {"B", {3, 1, 2, 5, 4}}});
  // A ticked name the log does not have is skipped without using up a line or a colour, so A is
  // curve 1 and takes the second colour.
  w.selected_channels = {"B", "missing", "A"};
  w.actions->refresh_plot();
  ASSERT_EQ(w.plot_lines.size(), 2u);
  // Each curve is scaled over its own range: B runs from 1 to 5, so its first value 3 becomes (3 -
  // 1) / 4 = 0.5.
  expect_samples(curve(w, 0).scaled_values(), {0.5, 0.0, 0.25, 1.0, 0.75});
  expect_samples(curve(w, 1).scaled_values(), {0.0, 0.25, 0.5, 0.75, 1.0});
  EXPECT_EQ(curve(w, 0).color(), default_cycle_color(0));
  EXPECT_EQ(curve(w, 1).color(), default_cycle_color(1));
  EXPECT_EQ(curve(w, 0).width_points(), 1.1);
  EXPECT_EQ(label(w, 0), "B [1..5] 3");
  EXPECT_EQ(label(w, 1), "A [0..20] 0");
  EXPECT_EQ(legend_rows(w), (std::vector<std::string>{"B [1..5] 3", "A [0..20] 0", "Time: 0.000 s"}));
  for (QCPAbstractPlottable* line : w.plot_lines) EXPECT_EQ(line->keyAxis()->axisRect(), w.axes);

  // Whatever came before, the n-th curve takes the n-th colour again.
  w.selected_channels = {"A"};
  w.actions->refresh_plot();
  ASSERT_EQ(w.plot_lines.size(), 1u);
  EXPECT_EQ(curve(w, 0).color(), default_cycle_color(0));
}

// A curve scales only what it draws; what it draws must be what normalize
// gives for the shown values, and its legend range normalize's range; but the
// values of a flat curve that are not finite stay gaps, not its midline.
TEST_F(TimePlotTest, CurvesDrawWhatNormalizeGives) {
  const double big = 1e308;
  // The rows cover ordinary values, nothing but NaN, a flat curve with gaps, zeros of both signs,
  // infinities, a range too wide for a double (1e308 minus -1e308 overflows), a range of only
  // 2e-300, and flat curves or curves with repeated values.
  const std::vector<std::vector<double>> channels = {
      {3, 1, 2, 5, 4},           {NaN, NaN, NaN, NaN, NaN}, {14.7, NaN, 14.7, 14.7, NaN},
      {-0.0, 0.0, 1, NaN, 2},    {0.0, -0.0, -1, 3, NaN},   {1, INF, 2, NaN, 3},
      {1, -INF, 2, 3, 4},        {-INF, INF, 0, 1, 2},      {-big, big, 0, big, -big},
      {1e-300, 2e-300, 0, 0, 0}, {5, 5, 5, 5, 5},           {-3, -2, -1, -2, -3},
  };
  Channels named;
  for (std::size_t i = 0; i < channels.size(); ++i)
    named.emplace_back(std::string("C").append(std::to_string(i)), channels[i]);
  GuiApp& w = window_with_log(FIVE_TIMES, named);
  // Ticked in the order of the list, so curve k belongs to channels[k]. The channel that is all
  // NaN gets a line too, or the count below would not match.
  for (const auto& [name, values] : named) w.selected_channels.push_back(name);
  // At index 3 several of the channels hold NaN, so the labels are compared for missing values as
  // well as present ones.
  w.cursor_index = 3;
  w.actions->refresh_plot();
  ASSERT_EQ(w.plot_lines.size(), channels.size());
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const NormalizedChannel literal = normalize(channels[k]);
    std::vector<double> drawn = literal.values;
    // normalize's low is NaN when it found no value to scale by; low equal to high means all its
    // values are the same. In both cases the places without a finite value are expected as gaps.
    const bool flat = std::isnan(literal.low) || literal.low == literal.high;
    for (std::size_t i = 0; i < drawn.size(); ++i)
      if (flat && !std::isfinite(channels[k][i])) drawn[i] = NaN;
    test::expect_same_bits(curve(w, k).scaled_values(), drawn);
    EXPECT_EQ(label(w, k),
              w.actions->_curve_legend_label(named[k].first, channels[k], literal.low, literal.high))
        << k;
  }
}

// Whether a rebuild keeps the time range depends on the plot it replaces: if that one had curves
// the range stays, otherwise it is scaled to the log. The steps below go through both cases,
// including a rebuild that has no curves itself.
TEST_F(TimePlotTest, TimeRangeSurvivesRebuildsOfAPlotWithCurves) {
  GuiApp& w = window_with_log({0, 10, 20, 30, 40}, {{"A", {1, 2, 3, 4, 5}}, {"B", {5, 4, 3, 2, 1}}});
  w.selected_channels = {"A"};
  w.actions->refresh_plot();
  // The times span 40 s, and 5 % of that is 2 s.
  EXPECT_NEAR(x_range(w).lower, -2.0, 1e-12) << "the log's times with 5 % on each side";
  EXPECT_NEAR(x_range(w).upper, 42.0, 1e-12);

  set_x_range(w, 12, 17);
  w.selected_channels = {"A", "B"};
  w.actions->refresh_plot();
  EXPECT_EQ(x_range(w), QCPRange(12, 17));

  // The rebuild after one with curves keeps the range even without curves of its own…
  w.selected_channels = {};
  w.actions->refresh_plot();
  EXPECT_EQ(x_range(w), QCPRange(12, 17));
  // …and the next one scales afresh.
  w.selected_channels = {"B"};
  w.actions->refresh_plot();
  EXPECT_NEAR(x_range(w).lower, -2.0, 1e-12);
  EXPECT_NEAR(x_range(w).upper, 42.0, 1e-12);
}

TEST_F(TimePlotTest, DisplayTimeOffsetReadsTheChannelLaterOrEarlier) {
  GuiApp& w = window_with_log(FIVE_TIMES, {{"A", {0, 10, 20, 30, 40}}});
  // Kept to compare with later: without an offset the display values must be this same shared
  // object, while the shifted cases compare contents.
  const SharedSamples logged = w.log_data->channels.shared("A");
  struct Case {
    double offset;
    std::vector<double> shown;
  };
  // The value shown at time t is the channel's value at t + offset, interpolated. With 0.5, the
  // sample at 0 s shows 5, halfway between 0 and 10, and the one at 4 s would need 4.5 s, past the
  // end, so it is NaN. With -0.25 the gap is at the start instead.
  const Case cases[] = {
      {0.5, {5, 15, 25, 35, NaN}},
      {-0.25, {NaN, 7.5, 17.5, 27.5, 37.5}},
      {2.0, {20, 30, 40, NaN, NaN}},
      {9.0, {NaN, NaN, NaN, NaN, NaN}},
  };
  for (const Case& c : cases) {
    w.channel_time_offsets_s["A"] = c.offset;
    expect_samples(*w.actions->_curve_display_values("A"), c.shown);
  }
  // Within 1e-9 s there is no offset: the samples themselves, not a copy.
  for (double none : {1e-9, -1e-9, 0.0, NaN}) {
    w.channel_time_offsets_s["A"] = none;
    EXPECT_EQ(w.actions->_curve_display_values("A"), logged) << none;
  }
  // A channel without an entry is treated like one with offset zero.
  w.channel_time_offsets_s.erase("A");
  EXPECT_EQ(w.actions->_curve_display_values("A"), logged);
}

// With a single timestamp there is no interval to interpolate in, so the offset is left unused and
// the logged samples come back as they are, rather than a curve of NaN.
TEST_F(TimePlotTest, OffsetNeedsTwoTimestamps) {
  GuiApp& w = window_with_log({3.0}, {{"A", {7.0}}});
  w.channel_time_offsets_s["A"] = 0.5;
  EXPECT_EQ(w.actions->_curve_display_values("A"), w.log_data->channels.shared("A"));
}

TEST_F(TimePlotTest, ValueAtTimeBisectsAndInterpolates) {
  // The last interval is 2 s wide, so interpolation must use the real distance between times: 3 s
  // is halfway from 30 to 50 and gives 40, while 2.5 s is a quarter of the way and gives 35.
  const std::vector<double> times = {0, 1, 2, 4};
  const std::vector<double> values = {10, NaN, 30, 50};
  struct Case {
    double target;
    double expected;
  };
  // Targets outside the first and last time give NaN; nothing is carried on past the ends.
  const Case cases[] = {
      {-0.1, NaN}, {4.1, NaN}, {0, 10},
      {4, 50},     {2, 30},    {1, NaN},  // an exact hit returns the sample, NaN included
      {0.5, NaN},  {1.5, NaN},            // a NaN neighbour gives NaN
      {3, 40},     {2.5, 35},
  };
  for (const Case& c : cases) {
    const double got = PlotActions::_interpolated_value_at_time(times, values, c.target);
    // NaN is not equal to itself, so EXPECT_EQ could not check these cases.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.target << " gave " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.target;
    }
  }
  EXPECT_TRUE(std::isnan(PlotActions::_interpolated_value_at_time({}, {}, 0.0)));
  EXPECT_TRUE(std::isnan(PlotActions::_interpolated_value_at_time({0, 1, 2}, {1.0}, 1.5)))
      << "values shorter than the times are not read past their end";
}

// True in the mask means the sample is kept. A mask whose length differs from the values cannot be
// matched by position, so the values come back unchanged instead of partly hidden.
TEST_F(TimePlotTest, FilteredSamplesAreHiddenByPosition) {
  const std::vector<double> values = {1, 2, 3};
  expect_samples(PlotActions::_values_with_filtered_samples_hidden(values, {true, false, true}), {1, NaN, 3});
  expect_samples(PlotActions::_values_with_filtered_samples_hidden(values, {true, false}), values);
  expect_samples(PlotActions::_values_with_filtered_samples_hidden(values, {}), values);
}

TEST_F(TimePlotTest, PlotFilterLeavesGapsAndScalesOverTheRest) {
  GuiApp& w = window_with_log(FIVE_TIMES, {{"A", {0, 10, 100, 30, 40}}, {"RPM", {900, 950, 5000, 900, 900}}});
  // The filter looks at RPM but hides samples of the curve of A: RPM is 5000 at index 2, above
  // 1000. It has no "enabled" entry and applies all the same.
  w.settings["sample_filters"] = Json::parse(R"([{"channel": "RPM", "min": "", "max": "1000"}])");
  w.selected_channels = {"A"};
  w.cursor_index = 2;
  w.actions->refresh_plot();
  ASSERT_EQ(w.plot_lines.size(), 1u);
  // The hidden 100 no longer counts for the range, which becomes 0..40, so 10 is drawn at 0.25 and
  // 30 at 0.75. With the 100 included they would be at 0.1 and 0.3.
  expect_samples(curve(w, 0).scaled_values(), {0, 0.25, NaN, 0.75, 1});
  EXPECT_EQ(label(w, 0), "A [0..40] —") << "the hidden sample at the cursor reads —";
}

TEST_F(TimePlotTest, LegendLabelsAndCursorValues) {
  GuiApp& w = window_with_log(FIVE_TIMES, {{"RPM", {900, 6200, 3450, 1000, 2000}},
                                           {"AFR", {11.2, 16.8, 13.7, 12.0, 12.5}},
                                           {"Empty", {NaN, NaN, NaN, NaN, NaN}},
                                           {"Flat", {14.7, 14.7, 14.7, 14.7, 14.7}}});
  // The helpers below are handed the shown values and look up the logged sample at this index
  // themselves, so shown and logged can be made to differ at will.
  w.cursor_index = 2;
  EXPECT_EQ(w.actions->_cursor_value_display("RPM", {900, 6200, 3450, 1000, 2000}), "3450");
  EXPECT_EQ(w.actions->_curve_legend_label("RPM", {900, 6200, 3450}, 900, 6200), "RPM [900..6200] 3450");
  // Shown 13.5 against logged 13.7: both are written. Where they agree, as for RPM above, one
  // number is enough.
  EXPECT_EQ(w.actions->_cursor_value_display("AFR", {11.2, 16.8, 13.5}), "13.5 (raw 13.7)");
  EXPECT_EQ(w.actions->_cursor_value_display("Unlogged", {1, 2, 3.25}), "3.25")
      << "no raw sample: taken as equal";
  EXPECT_EQ(w.actions->_cursor_value_display("RPM", {900, 6200}), "—") << "cursor beyond the values";
  EXPECT_EQ(w.actions->_cursor_value_display("RPM", {900, 6200, NaN}), "—");
  // A shown value over a logged NaN counts as a difference too, so the raw part appears.
  EXPECT_EQ(w.actions->_cursor_value_display("Empty", {1, 1, 2}), "2 (raw nan)");

  // The offset is written with its sign, after the raw part if there is one. The label does not
  // shift anything itself; it reports the stored offset beside the values it was given.
  w.channel_time_offsets_s["AFR"] = 0.6;
  EXPECT_EQ(w.actions->_curve_legend_label("AFR", {11.2, 16.8, 13.5}, 11.2, 16.8),
            "AFR [11.2..16.8] 13.5 (raw 13.7) offset +0.6s");
  w.channel_time_offsets_s["AFR"] = -0.25;
  EXPECT_EQ(w.actions->_curve_legend_label("AFR", {0, 0, 13.7}, 11.2, 16.8),
            "AFR [11.2..16.8] 13.7 offset -0.25s");
  // At this limit the curve is not shifted, so the label must not speak of an offset either.
  w.channel_time_offsets_s["AFR"] = 1e-9;
  EXPECT_EQ(w.actions->_curve_legend_label("AFR", {0, 0, 13.7}, 11.2, 16.8), "AFR [11.2..16.8] 13.7");
  w.channel_time_offsets_s.clear();

  w.selected_channels = {"Empty", "Flat"};
  w.actions->refresh_plot();
  EXPECT_EQ(label(w, 0), "Empty [nan..nan] —");
  EXPECT_EQ(label(w, 1), "Flat [14.7..14.7] 14.7");

  // Without a log there is no cursor sample, even though the values passed in reach to index 2.
  w.log_data.reset();
  EXPECT_EQ(w.actions->_cursor_value_display("RPM", {900, 6200, 3450}), "—") << "no log";
}

TEST_F(TimePlotTest, GeneralNumberFormat) {
  // Six significant digits, plain or with an exponent, whichever the size calls for. 999999.5
  // rounds to 1000000, which needs seven digits and so becomes 1e+06, while 123456 just fits.
  // 0.0001 is the smallest power of ten still written plainly. The sign of a negative zero is
  // kept.
  const std::pair<double, const char*> cases[] = {
      {1500, "1500"},     {2.0, "2"},         {12.345678, "12.3457"}, {1234567, "1.23457e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-0.0, "-0"},           {NaN, "nan"},
      {INF, "inf"},       {-INF, "-inf"},     {999999.5, "1e+06"},    {123456, "123456"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_general(value), text) << value;
}

TEST_F(TimePlotTest, SpikeFilteredSampleShowsTheRawOne) {
  const std::vector<double> logged = {10, 10, 50, 10, 10};
  GuiApp& w = window_with_log(FIVE_TIMES, {{"A", logged}, {"B", {1, 2, 3, 4, 5}}}, true);
  // Worked out here from the logged samples so that the expected label follows the filter and no
  // filtered value has to be written down.
  const std::vector<double> filtered = spike_filter(logged, 3);
  ASSERT_NE(filtered[2], 50.0) << "the fixture needs a spike the filter removes";
  w.selected_channels = {"A", "B"};
  w.cursor_index = 2;
  w.actions->refresh_plot();
  // Only the text after the range is compared, since the range also depends on what the filter
  // makes of the other samples.
  EXPECT_EQ(label(w, 0).substr(label(w, 0).find("] ") + 2), format_general(filtered[2]) + " (raw 50)");
  EXPECT_EQ(label(w, 1), "B [1..5] 3") << "a sample the filter leaves alone reads alone";
}

TEST_F(TimePlotTest, CursorLineIsMadeOnceAndMoved) {
  GuiApp& w = window_with_log({0, 1234.5678, 2000}, {{"A", {1, 2, 3}}});
  w.selected_channels = {"A"};
  w.actions->refresh_plot();
  // Stays set only as long as the same line item lives, so the checks after the cursor move can
  // tell a moved line from a new one.
  const QPointer<QCPAbstractItem> line = w.cursor_line;
  ASSERT_FALSE(line.isNull());
  auto* straight = dynamic_cast<QCPItemStraightLine*>(line.data());
  ASSERT_NE(straight, nullptr);
  // Both points share one time, which makes the line vertical.
  EXPECT_EQ(straight->point1->key(), 0.0);
  EXPECT_EQ(straight->point2->key(), 0.0);
  // Black at 0.8 opacity: 0.8 * 255 = 204.
  EXPECT_EQ(straight->pen().color(), QColor(0, 0, 0, 204));
  EXPECT_EQ(w.time_label->text(), QStringLiteral("Time: 0.000 s"));

  w.actions->set_cursor_index(1);
  ASSERT_FALSE(line.isNull()) << "moved, not drawn again";
  EXPECT_EQ(w.cursor_line, line.data());
  EXPECT_EQ(w.canvas->itemCount(), 1);
  // The line stands at the exact time; only the label and the legend row round it to three
  // decimals.
  EXPECT_EQ(straight->point1->key(), 1234.5678);
  EXPECT_EQ(straight->point2->key(), 1234.5678);
  EXPECT_EQ(w.time_label->text(), QStringLiteral("Time: 1234.568 s"));
  EXPECT_EQ(legend_rows(w).back(), "Time: 1234.568 s");
  EXPECT_EQ(label(w, 0), "A [1..3] 2");

  w.actions->refresh_plot();
  EXPECT_NE(w.cursor_line, nullptr);
  // A count of 1 shows that the old line left the canvas with the old axes.
  EXPECT_EQ(w.canvas->itemCount(), 1) << "the rebuild drew a new line on the new axes only";
}

TEST_F(TimePlotTest, OneDeferredRedrawPerRefresh) {
  GuiApp& w = window_with_log(FIVE_TIMES, {{"A", {1, 2, 3, 4, 5}}});
  w.selected_channels = {"A"};
  // A rebuild changes curves, cursor line, legend and labels, but their redraw requests must run
  // together into one replot once events are processed.
  EXPECT_EQ(replots_after(w, [&] { w.actions->refresh_plot(); }), 1);
  EXPECT_EQ(replots_after(w, [&] { w.actions->set_cursor_index(3); }), 1);
  EXPECT_EQ(replots_after(w, [&] { w.actions->refresh_values(); }), 1);
  // Passing false leaves the redraw to the caller, so that a step inside a larger refresh adds no
  // replot of its own.
  EXPECT_EQ(replots_after(w, [&] { w.actions->move_cursor_line(false); }), 0);
  EXPECT_EQ(replots_after(w, [&] { w.actions->move_cursor_line(); }), 1);
  EXPECT_EQ(replots_after(w, [&] { w.actions->refresh_curve_map_selection_overlay(false); }), 0);
}

TEST_F(TimePlotTest, LegendGoesWithoutRows) {
  GuiApp& w = window_with_log(FIVE_TIMES, {{"A", {1, 2, 3, 4, 5}}});
  w.selected_channels = {"A"};
  w.actions->refresh_plot();
  ASSERT_NE(axes_legend(w.axes), nullptr);
  // Without a log there is no time row, and without lines there are no curve rows. A legend with
  // nothing to list is removed, not left behind as an empty box.
  w.log_data.reset();
  w.plot_lines.clear();
  w.actions->_refresh_curve_legend();
  EXPECT_EQ(axes_legend(w.axes), nullptr);
}

TEST_F(TimePlotTest, LegendOnTheFirstAxesIsShown) {
  GuiApp& w = window_with_log(FIVE_TIMES, {{"A", {1, 2, 3, 4, 5}}});
  // No refresh_plot has run, so these are the axes the window was made with. The cursor line and
  // the legend must work on them as well, and a legend that exists could still be hidden, hence
  // the check for visible().
  w.actions->move_cursor_line(false);
  w.actions->refresh_values();
  ASSERT_NE(axes_legend(w.axes), nullptr);
  EXPECT_TRUE(axes_legend(w.axes)->visible());
  EXPECT_EQ(legend_rows(w), std::vector<std::string>{"Time: 0.000 s"});
}

TEST_F(TimePlotTest, MoreChannelsThanLinesLeaveTheRestUnlabelled) {
  GuiApp& w = window_with_log(FIVE_TIMES, {{"A", {1, 2, 3, 4, 5}}, {"B", {5, 4, 3, 2, 1}}});
  w.selected_channels = {"A"};
  w.actions->refresh_plot();
  // The selection changes without a rebuild: two channels are ticked while only the line drawn for
  // A exists.
  w.selected_channels = {"B", "A"};
  w.actions->refresh_values();
  ASSERT_EQ(w.plot_lines.size(), 1u);
  // The labels go by position, so the line takes B, the first channel now, with its value 5 at
  // index 0. A finds no line and gets no row.
  EXPECT_EQ(label(w, 0), "B [1..5] 5") << "line k takes the k-th drawn channel";
  // One row for the single line and one for the time.
  EXPECT_EQ(legend_rows(w).size(), 2u);
}

TEST_F(TimePlotTest, CursorValueLabelsAreMadeAfreshForTheDrawnChannels) {
  GuiApp& w = window_with_log(FIVE_TIMES, {{"A", {1, 2, 3, 4, 5}}, {"B", {9, 8, 7, 6, 5}}});
  // Put in as if an earlier refresh had made it, to see that the next refresh removes it.
  QPointer<QLabel> old = new QLabel(QStringLiteral("A: 1"), &w);
  w.cursor_value_labels["A"] = old;
  w.selected_channels = {"B", "missing", "A"};
  w.cursor_index = 2;
  w.actions->refresh_values();
  // Objects given to deleteLater() are deleted when their DeferredDelete event is handled. No
  // event loop gets to do that here, so the events are sent by hand before the pointer is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
  std::map<std::string, std::string> texts;
  for (const auto& [name, held] : w.cursor_value_labels) {
    ASSERT_NE(held, nullptr) << name;
    EXPECT_FALSE(held->isVisible()) << "no layout shows them";
    texts[name] = held->text().toStdString();
  }
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"A", "A: 3"}, {"B", "B: 7"}}));
  const QPointer<QLabel> first = w.cursor_value_labels.at("A");

  // A is 2 at index 1, below the minimum of 4. The filter hides the sample for the whole log, so B
  // reads a dash as well, although the filter names only A.
  w.settings["sample_filters"] = Json::parse(R"([{"channel": "A", "min": "4", "max": ""}])");
  w.actions->set_cursor_index(1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull()) << "each refresh hands the old ones back";
  ASSERT_EQ(w.cursor_value_labels.size(), 2u);
  EXPECT_EQ(w.cursor_value_labels.at("A")->text(), QStringLiteral("A: —"));
  EXPECT_EQ(w.cursor_value_labels.at("B")->text(), QStringLiteral("B: —"));

  w.log_data.reset();
  w.actions->refresh_values();
  EXPECT_TRUE(w.cursor_value_labels.empty()) << "no log, no labels";
}

// Tick labels write numbers as every other text of the program does.
TEST_F(TimePlotTest, TickLabelsWriteADecimalPointInEveryLocale) {
  // A default-constructed QLocale is a copy of the current default, kept so that it can be put
  // back.
  const QLocale previous;
  // German writes a decimal comma. The window has to be made while this is the default, because
  // that is when its widgets take their locale.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  GuiApp& w = window_with_log({0, 0.5, 1.0, 1.5}, {{"A", {0.25, 0.5, 0.75, 1.5}}});
  // Put back at once, before any check, so that a failure below cannot leave the German locale to
  // later tests.
  QLocale::setDefault(previous);
  w.selected_channels = {"A"};
  w.actions->refresh_plot();
  // The tick labels are worked out during a replot, so the plot must be painted before they are
  // read.
  rendered(w);
  for (QCPAxis* axis : {w.axes->axis(QCPAxis::atBottom), w.axes->axis(QCPAxis::atLeft)}) {
    const QString labels = axis->tickVectorLabels().toList().join(' ');
    EXPECT_FALSE(labels.contains(',')) << labels.toStdString();
    // Makes the check for commas mean something: labels of whole numbers only would pass it in any
    // locale.
    EXPECT_TRUE(labels.contains('.')) << labels.toStdString();
  }
}

// Logs at the edges: no sample, one sample, times and values that are not finite.
TEST_F(TimePlotTest, EdgeLogsNeverReadPastTheData) {
  {
    GuiApp& w = window_with_log({}, {{"A", {}}});
    w.selected_channels = {"A"};
    w.actions->refresh_plot();
    // With no sample there is no valid index at all, and the cursor settles at 0. Everything after
    // this must cope with index 0 having nothing behind it.
    w.actions->set_cursor_index(5);
    EXPECT_EQ(w.cursor_index, 0);
    // These three calls would need a time or a sample to go to; with none they must return without
    // reading one.
    w.actions->set_cursor_from_time(1.0);
    w.actions->center_plot_on_cursor();
    w.actions->jump_to_selected_map_area(1);
    EXPECT_EQ(label(w, 0), "A [nan..nan] —");
    EXPECT_EQ(w.time_label->text(), QStringLiteral("Time: —"));
    EXPECT_FALSE(w.cursor_line->visible());
    rendered(w);
  }
  {
    GuiApp& w = window_with_log({7.5}, {{"A", {3.0}}});
    w.selected_channels = {"A"};
    w.actions->refresh_plot();
    EXPECT_EQ(label(w, 0), "A [3..3] 3");
    // A single time has no span to take 5 % of, so the range has to be widened around it to have
    // any width.
    EXPECT_LT(x_range(w).lower, 7.5);
    EXPECT_GT(x_range(w).upper, 7.5);
    // 9 is past the end and is brought back to the only sample, index 0.
    w.actions->set_cursor_index(9);
    EXPECT_EQ(w.time_label->text(), QStringLiteral("Time: 7.500 s"));
    rendered(w);
  }
  {
    GuiApp& w = window_with_log({0, NaN, 2, INF, 4}, {{"A", {1, INF, NaN, -INF, 5}}});
    w.selected_channels = {"A"};
    w.actions->refresh_plot();
    // The finite times are 0, 2 and 4; their span of 4 s gives a margin of 0.2 on each side.
    EXPECT_EQ(x_range(w), QCPRange(-0.2, 4.2)) << "scaled to the finite times";
    w.actions->set_cursor_index(1);
    EXPECT_EQ(w.time_label->text(), QStringLiteral("Time: —"));
    EXPECT_FALSE(w.cursor_line->visible());
    w.actions->center_plot_on_cursor();
    EXPECT_EQ(x_range(w), QCPRange(-0.2, 4.2)) << "no time to centre on";
    w.actions->set_cursor_index(4);
    // The line was hidden at the NaN time, not removed, and must show again as soon as the cursor
    // has a finite time.
    EXPECT_TRUE(w.cursor_line->visible());
    rendered(w);
  }
  {
    GuiApp& w = window_with_log(FIVE_TIMES, {{"A", {1, 2, 3, 4, 5}}});
    w.selected_channels = {"A"};
    w.actions->refresh_plot();
    // Readers of cursor_index have to check it themselves: out of range it gives a dash, not the
    // last sample.
    w.cursor_index = 99;  // set from outside the cursor setter
    w.actions->refresh_values();
    w.actions->move_cursor_line();
    EXPECT_EQ(label(w, 0), "A [1..5] —");
    EXPECT_EQ(w.time_label->text(), QStringLiteral("Time: —"));
    // A negative index needs its own check, as turned into an unsigned one it would become a huge
    // position.
    w.cursor_index = -3;
    w.actions->refresh_values();
    EXPECT_EQ(label(w, 0), "A [1..5] —");
  }
}

// The legend read again at a cursor move from what the rebuild kept must be
// what reading every shown value again gives, also when what they came from
// changes behind the plot's back.
TEST_F(TimePlotTest, CursorReadoutMatchesReadingEverything) {
  std::vector<double> time;
  std::vector<double> a, b, c;
  for (int i = 0; i < 400; ++i) {
    time.push_back(i * 0.05);
    // Every 17th sample of A carries a spike of 400, every 23rd of B is missing, and sample 0 is
    // both.
    a.push_back(std::sin(i * 0.37) * 100.0 + (i % 17 == 0 ? 400.0 : 0.0));
    b.push_back(i % 23 == 0 ? NaN : 1000.0 + i);
    c.push_back(std::cos(i * 0.11));
  }
  GuiApp& w = window_with_log(time, {{"A", a}, {"B", b}, {"C", c}}, true);
  w.selected_channels = {"A", "B", "C"};
  // 0.6 s is 12 samples, so from index 388 on C has no value to show.
  w.channel_time_offsets_s["C"] = 0.6;
  w.settings["sample_filters"] = Json::parse(R"([{"channel": "A", "min": "-50", "max": ""}])");
  w.actions->refresh_plot();

  // Works out the label from nothing but the current log and settings: offset and spike removal
  // first, then the hidden samples, then the range over what is left. The range must come last, or
  // hidden samples would count in it.
  auto literal_label = [&](const std::string& name) {
    const std::vector<double> shown = PlotActions::_values_with_filtered_samples_hidden(
        *w.actions->_curve_display_values(name), w.actions->active_sample_mask());
    const NormalizedChannel scaled = normalize(shown);
    return w.actions->_curve_legend_label(name, shown, scaled.low, scaled.high);
  };
  auto check = [&](const std::string& when) {
    // Checks every curve at each cursor position, since a change to one channel or filter can
    // alter the labels of the others.
    for (std::size_t k = 0; k < w.selected_channels.size(); ++k)
      EXPECT_EQ(label(w, k), literal_label(w.selected_channels[k])) << when << ", cursor " << w.cursor_index;
  };
  // The first move after a change reads everything again, the next ones what it kept.
  auto moves = [&](const std::string& when, std::initializer_list<std::int64_t> cursors) {
    for (std::int64_t cursor : cursors) {
      w.actions->set_cursor_index(cursor);
      check(when);
    }
  };
  // Includes spikes of A (0, 17), missing samples of B (0, 23, 46) and the last sample (399),
  // where C has run out.
  moves("after the rebuild", {0, 1, 17, 23, 46, 199, 387, 399});
  // From here on the sources change without a refresh_plot. Only the cursor moves that follow can
  // notice that what the rebuild kept is out of date.
  w.settings["sample_filters"] = Json::array();
  moves("filters switched off", {120, 7, 333});
  // B rises by 1 a sample from 1000, so this keeps about samples 100 to 300: 120 and 150 lie
  // inside, 301 just outside.
  w.settings["sample_filters"] = Json::parse(R"([{"channel": "B", "min": "1100", "max": "1300"}])");
  moves("another filter", {120, 150, 301});
  w.channel_time_offsets_s["A"] = -0.35;
  moves("offset set", {121, 5, 398});
  b[50] = 5000.0;
  w.log_data->channels.set("B", b);
  // Emptied as a log install does, since what it holds belongs to the samples before the change.
  w.filtered_channels.clear();
  moves("channel replaced", {50, 51, 200});
  {
    // With its signals blocked the checkbox cannot set off a refresh of its own, so the next
    // cursor move has to find the new state by itself.
    QSignalBlocker quiet(w.spike_filter_checkbox);
    w.spike_filter_checkbox->setChecked(false);
  }
  moves("spike removal off", {17, 34, 0});
}

}  // namespace
}  // namespace tracemill::testing
