// What the time plot paints: a curve, a gap where its values are missing, the
// cursor line and the shading outside the selected map cells, read back from
// the rendered canvas; and the per-column reduction behind the curves.
#include "tests/action_modules/timeplot_fixture.h"
#include "tests/support/window_input.h"
#include "tests/support/window_state.h"

#include <QColor>
#include <QListWidget>
#include <QTest>

#include <algorithm>
#include <random>

namespace tracemill::testing {
namespace {

// The first curve's colour (#1f77b4) at most of its strength.
bool curve_blue(QRgb pixel) {
  return qRed(pixel) < 150 && qBlue(pixel) > 150 && qBlue(pixel) > qRed(pixel) + 60;
}

bool near_grey(QRgb pixel, int level, int tolerance) {
  return std::abs(qRed(pixel) - level) <= tolerance && std::abs(qGreen(pixel) - level) <= tolerance &&
         std::abs(qBlue(pixel) - level) <= tolerance;
}

// The darkest grey of the pixel and its left and right neighbours.
int darkest_near(const QImage& image, QPoint p) {
  return std::min(
      {qGray(image.pixel(p.x() - 1, p.y())), qGray(image.pixel(p)), qGray(image.pixel(p.x() + 1, p.y()))});
}

class RenderTest : public TimePlotTest {
 protected:
  // Times 0 … 10 s every 0.1 s; "Ramp" is the time itself, missing from 4.6 to
  // 5.4 s; samples before 4 s lie outside the selected cell.
  GuiApp& ramp_window() {
    std::vector<double> time, ramp, rpm, load;
    for (int i = 0; i <= 100; ++i) {
      const double t = i / 10.0;
      time.push_back(t);
      ramp.push_back(i >= 46 && i <= 54 ? NaN : t);
      rpm.push_back(i < 40 ? 3000.0 : 1000.0);
      load.push_back(10.0);
    }
    GuiApp& w = window_with_log(time, {{"Ramp", ramp}, {"RPM", rpm}, {"Load", load}});
    MapFileData maps;
    MapData map;
    map.name = "veBins1";
    map.row_bins = {10, 50};
    map.col_bins = {1000, 3000};
    map.values = {{50, 50}, {50, 50}};
    maps.maps.set(map.name, map);
    put_maps(w, std::move(maps));
    w.selected_map_cells = {{0, 0}};
    w.selected_channels = {"Ramp"};
    w.cursor_index = 20;
    w.actions->refresh_plot();
    return w;
  }

  // A pixel column of the time at least 3 pixels from every vertical grid line.
  static bool clear_of_grid(GuiApp& w, double time) {
    QCPAxis* axis = w.axes->axis(QCPAxis::atBottom);
    for (double tick : axis->tickVector())
      if (std::abs(axis->coordToPixel(tick) - axis->coordToPixel(time)) < 3.0) return false;
    return true;
  }

  // Whether a curve-coloured pixel lies within `rows` rows of the point.
  static bool curve_near(const QImage& image, QPoint p, int rows = 2) {
    for (int dy = -rows; dy <= rows; ++dy)
      if (curve_blue(image.pixel(p.x(), p.y() + dy))) return true;
    return false;
  }
};

TEST_F(RenderTest, CurveGapCursorAndShading) {
  GuiApp& w = ramp_window();
  ASSERT_EQ(w.map_selection_spans,
            (std::vector<std::pair<double, double>>{{0.0, (39 / 10.0 + 40 / 10.0) / 2.0}}));
  const QImage image = rendered(w);

  for (double t : {1.3, 2.5, 3.3, 6.3, 7.7, 8.9})
    EXPECT_TRUE(curve_near(image, pixel_at(w, t, t / 10.0))) << t;
  for (double t : {4.8, 5.0, 5.2})
    EXPECT_FALSE(curve_near(image, pixel_at(w, t, t / 10.0), 4)) << "gap at " << t;

  // The cursor line at 2 s, black at 0.8 over the shading.
  for (double value : {0.4, 0.6, 0.9}) EXPECT_LT(darkest_near(image, pixel_at(w, 2.0, value)), 110) << value;

  // #bdbdbd at 0.35 over white is 232 grey, left of 3.95 s; white right of it.
  for (double t : {0.7, 1.7, 3.1}) {
    if (!clear_of_grid(w, t)) continue;
    EXPECT_TRUE(near_grey(image.pixel(pixel_at(w, t, 0.63)), 232, 4)) << "shaded at " << t;
  }
  for (double t : {4.3, 6.7, 7.3}) {
    if (!clear_of_grid(w, t)) continue;
    EXPECT_TRUE(near_grey(image.pixel(pixel_at(w, t, 0.37)), 255, 1)) << "clear at " << t;
  }
}

// Many samples to a pixel: the curves are reduced per pixel column.
TEST_F(RenderTest, DenseCurveAndItsGap) {
  std::vector<double> time, ramp;
  for (int i = 0; i <= 20000; ++i) {
    const double t = i * 0.005;
    time.push_back(t);
    ramp.push_back(t >= 40 && t <= 50 ? NaN : t);
  }
  GuiApp& w = window_with_log(time, {{"Ramp", ramp}});
  w.selected_channels = {"Ramp"};
  w.actions->refresh_plot();
  const QImage image = rendered(w);
  ASSERT_GT((x_range(w).upper - x_range(w).lower) / 0.005, 2.0 * CurveRaster::LINES_AT_MOST);
  for (double t : {3.3, 21.7, 38.9, 51.2, 66.6, 77.7})
    EXPECT_TRUE(curve_near(image, pixel_at(w, t, t / 100.0))) << t;
  for (double t : {41.0, 45.0, 49.0})
    EXPECT_FALSE(curve_near(image, pixel_at(w, t, t / 100.0), 4)) << "gap at " << t;
  EXPECT_FALSE(curve_near(image, pixel_at(w, 30.0, 0.7), 4)) << "nothing far from the line";
}

// A curve whose shown values are all equal draws them at mid-height, and an
// all-missing one draws nothing: missing and filtered samples leave gaps on
// these curves as on any other. Ticked in the shown window's channel list,
// with few samples (lines between them) and with many (per pixel column).
TEST_F(RenderTest, FlatAndEmptyCurvesLeaveGapsWhereValuesAreMissing) {
  struct Case {
    const char* channel;
    bool filtered;  // every other sample hidden by a plot filter
    std::vector<double> drawn_at;
    std::vector<double> gap_at;
  };
  const std::vector<Case> cases = {
      {"Flat", false, {10, 30, 70, 90}, {45, 50, 55}},
      {"Empty", false, {}, {}},
      {"Halved", true, {}, {}},
  };
  for (const double step : {0.5, 0.005}) {
    std::vector<double> time, flat, empty, halved, gate;
    for (int i = 0; i * step <= 100.0; ++i) {
      const double t = i * step;
      time.push_back(t);
      flat.push_back(t >= 40 && t <= 60 ? NaN : 14.7);
      empty.push_back(NaN);
      halved.push_back(14.7);
      gate.push_back(i % 2);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.channel) + " every " + std::to_string(step) + " s");
      fs::remove(settings_file);  // no ticked channel carried over from the case before
      GuiApp& w =
          window_with_log(time, {{"Flat", flat}, {"Empty", empty}, {"Halved", halved}, {"Gate", gate}});
      if (c.filtered) {
        Json filter = Json::object();
        filter["enabled"] = true;
        filter["channel"] = "Gate";
        filter["min"] = "1";
        filter["max"] = "";
        w.settings["sample_filters"] = Json::array({filter});
      }
      w.actions->populate_channel_list();
      rendered(w);
      const QList<QListWidgetItem*> items = w.channel_list->findItems(c.channel, Qt::MatchExactly);
      ASSERT_EQ(items.size(), 1);
      QTest::mouseClick(w.channel_list->viewport(), Qt::LeftButton, {},
                        check_box_center(w.channel_list, items.front()));
      ASSERT_EQ(w.selected_channels, std::vector<std::string>{c.channel});
      const QImage image = rendered(w);
      if (step < 0.01) {
        ASSERT_GT((x_range(w).upper - x_range(w).lower) / step, 2.0 * CurveRaster::LINES_AT_MOST);
      }
      for (double t : c.drawn_at) EXPECT_TRUE(curve_near(image, pixel_at(w, t, 0.5))) << "drawn at " << t;
      for (double t : c.gap_at) EXPECT_FALSE(curve_near(image, pixel_at(w, t, 0.5), 4)) << "gap at " << t;
      if (c.drawn_at.empty()) {
        // Nothing at all along the mid-line, where a flat curve would lie.
        const QRect legend = axes_legend(w.axes)->outerRect();
        int blue = 0;
        for (int x = pixel_at(w, 0.0, 0.5).x(); x <= pixel_at(w, 100.0, 0.5).x(); ++x) {
          const QPoint p(x, pixel_at(w, 0.0, 0.5).y());
          if (!legend.contains(p) && curve_near(image, p, 4)) ++blue;
        }
        EXPECT_EQ(blue, 0);
      }
      if (c.filtered) {
        EXPECT_EQ(label(w, 0), "Halved [14.7..14.7] —") << "the cursor sample is hidden";
      }
    }
  }
}

TEST_F(RenderTest, ZoomAndPanRedrawTheCurvesWhereTheyNowLie) {
  GuiApp& w = ramp_window();
  rendered(w);
  set_x_range(w, 6, 9);
  QImage image = rendered(w);
  for (double t : {6.25, 7.05, 8.35}) EXPECT_TRUE(curve_near(image, pixel_at(w, t, t / 10.0))) << t;
  w._plot_button_pressed([&] {
    PlotEvent press;
    press.inaxes = w.axes;
    press.xdata = 7.0;
    press.button = 2;
    return press;
  }());
  PlotEvent move;
  move.inaxes = w.axes;
  move.xdata = 9.0;
  move.button = 2;
  w._plot_mouse_moved(move);
  image = rendered(w);
  EXPECT_EQ(x_range(w), QCPRange(4, 7));
  for (double t : {4.25, 6.35}) EXPECT_TRUE(curve_near(image, pixel_at(w, t, t / 10.0))) << t;
  EXPECT_FALSE(curve_near(image, pixel_at(w, 5.0, 0.5), 4)) << "the gap, now in view";
}

TEST_F(RenderTest, MovedCursorLeavesNothingBehind) {
  GuiApp& w = ramp_window();
  rendered(w);
  const QImage before = rendered(w);
  w.actions->set_cursor_index(80);
  const QImage after = rendered(w);
  // The old cursor column is back to what lies under it; the curves are unchanged.
  const QPoint curve_point = pixel_at(w, 7.7, 0.77);
  EXPECT_TRUE(curve_near(after, curve_point));
  EXPECT_LT(darkest_near(before, pixel_at(w, 2.0, 0.9)), 110);
  EXPECT_GT(darkest_near(after, pixel_at(w, 2.0, 0.9)), 200);
  EXPECT_LT(darkest_near(after, pixel_at(w, 8.0, 0.3)), 110) << "the line at its new place";
}

// A rebuild whose curves draw the same samples the same way shows their
// picture again without drawing it; other samples are drawn anew.
TEST_F(RenderTest, ARebuildOfTheSameCurvesShowsTheirPictureAgain) {
  GuiApp& w = ramp_window();
  const QImage before = rendered(w);
  w.actions->refresh_plot();
  const QImage again = rendered(w);
  EXPECT_EQ(curve(w, 0).raster()->renders(), 0);
  EXPECT_TRUE(again == before);

  std::vector<double> reversed = *w.log_data->channels.shared("Ramp");
  for (double& v : reversed) v = 10.0 - v;
  w.log_data->channels.set("Ramp", std::move(reversed));
  w.actions->refresh_plot();
  const QImage changed = rendered(w);
  EXPECT_EQ(curve(w, 0).raster()->renders(), 1);
  for (double t : {1.3, 7.7}) {
    EXPECT_TRUE(curve_near(changed, pixel_at(w, t, 1.0 - t / 10.0))) << t;
    EXPECT_FALSE(curve_near(changed, pixel_at(w, t, t / 10.0), 4)) << t;
  }
}

TEST_F(RenderTest, UnsortedAndMissingTimesStillDraw) {
  GuiApp& w = window_with_log({0, 2, 1, NaN, 3, 4}, {{"A", {0, 2, 1, 5, 3, 4}}});
  w.selected_channels = {"A"};
  w.actions->refresh_plot();
  const QImage image = rendered(w);
  EXPECT_TRUE(curve_near(image, pixel_at(w, 3.5, 0.7))) << "the segment from 3 s to 4 s";
  EXPECT_TRUE(curve_near(image, pixel_at(w, 1.5, 0.3))) << "the segment drawn back from 2 s to 1 s";
}

// The columns found by bisection must hold exactly the samples whose times
// fall into them, and the extents they give must be those of drawing every
// segment one by one (up to the pen's widening of flat segments).
TEST_F(RenderTest, ColumnReductionMatchesDrawingEverySegment) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> time, values;
  double t = 0.0;
  for (int i = 0; i < 20000; ++i) {
    t += uniform(random) < 0.01 ? 3.0 : (uniform(random) < 0.2 ? 0.0 : 0.01);  // pauses and repeated times
    time.push_back(t);
    const double u = uniform(random);
    values.push_back(u < 0.02 ? NaN
                              : (u < 0.025 ? INF : std::sin(i / 300.0) * 0.4 + 0.5 + 0.05 * uniform(random)));
  }
  // A stretch where every other value is missing: no segment at all.
  for (int i = 12000; i < 14000; ++i) values[i] = i % 2 == 0 ? NaN : (i % 4 == 1 ? 0.05 : 0.95);
  GuiApp& w = window_with_log(time, {{"A", values}});
  w.selected_channels = {"A"};
  w.actions->refresh_plot();
  const CurvePlottable& c = curve(w, 0);
  const double half_width = points_to_pixels(c.width_points()) / 2.0;

  const double broken_middle = (time[12500] + time[13500]) / 2.0;
  for (const auto& [left, right] : {std::pair{-5.0, t + 5.0}, std::pair{20.0, 31.0}, std::pair{40.0, 40.5},
                                    std::pair{broken_middle - 2.0, broken_middle + 2.0}}) {
    PixelMap map;
    map.width = 300;
    map.height = 200;
    map.x0 = 0.0;
    map.key0 = left;
    map.x_scale = 300.0 / (right - left);
    map.y0 = 200.0;
    map.value0 = 0.0;
    map.y_scale = -200.0;
    const std::vector<std::size_t> bounds = column_bounds(c.times(), map);
    ASSERT_EQ(bounds.size(), 301u);
    for (std::size_t edge = 0; edge < bounds.size(); ++edge) {
      const double key = map.key_at(static_cast<double>(edge));
      EXPECT_EQ(bounds[edge],
                static_cast<std::size_t>(std::lower_bound(time.begin(), time.end(), key) - time.begin()))
          << "edge " << edge;
    }
    std::vector<float> lo(300, INF), hi(300, -INF), every_lo(300, INF), every_hi(300, -INF);
    c.column_extents(map, bounds, lo, hi);
    c.column_extents(map, {}, every_lo, every_hi);
    const float slack = static_cast<float>(half_width * (std::sqrt(2.0) - 1.0)) + 1e-3f;
    for (int column = 0; column < 300; ++column) {
      ASSERT_EQ(lo[column] <= hi[column], every_lo[column] <= every_hi[column])
          << "column " << column << " of " << left << " .. " << right;
      if (lo[column] > hi[column]) continue;
      EXPECT_NEAR(lo[column], every_lo[column], slack) << "column " << column;
      EXPECT_NEAR(hi[column], every_hi[column], slack) << "column " << column;
    }
  }
}

TEST_F(RenderTest, ShadingCoversColumnsInProportion) {
  GuiApp& w = ramp_window();
  auto* overlay = dynamic_cast<SpanOverlay*>(w.map_selection_overlay.data());
  ASSERT_NE(overlay, nullptr);
  PixelMap map;
  map.width = 10;
  map.height = 5;
  map.key0 = 0.0;
  map.x_scale = 1.0;  // one second per column
  const std::vector<float> coverage = overlay->column_coverage(map);
  const std::vector<float> expected = {1, 1, 1, 0.95f, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(coverage.size(), expected.size());
  for (std::size_t c = 0; c < expected.size(); ++c) EXPECT_NEAR(coverage[c], expected[c], 1e-5) << c;

  auto* many =
      new SpanOverlay(w.axes->axis(QCPAxis::atBottom), w.axes->axis(QCPAxis::atLeft),
                      {{0.25, 0.5}, {0.75, 1.5}, {1.5, 1.75}, {8, 20}, {NaN, 3}}, QColor(0, 0, 0, 100));
  const std::vector<float> merged = many->column_coverage(map);
  w.canvas->removePlottable(many);
  EXPECT_NEAR(merged[0], 0.5f, 1e-6);
  EXPECT_NEAR(merged[1], 0.75f, 1e-6);
  EXPECT_NEAR(merged[8], 1.0f, 1e-6);
  EXPECT_NEAR(merged[9], 1.0f, 1e-6);
  EXPECT_NEAR(merged[5], 0.0f, 1e-6) << "a span without a finite edge is not drawn";
}

}  // namespace
}  // namespace tracemill::testing
