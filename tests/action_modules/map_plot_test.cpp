// The 3-D map plot: the surface over the map's axes, the cursor and selection
// markers, the view carried over rebuilds, and the wheel zoom.
#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/window_state.h"

#include <QApplication>
#include <QComboBox>
#include <QWheelEvent>

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

namespace tracemill::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Marks an empty map cell in these tests. NaN compares unequal to itself, so the checks on such
// cells use std::isnan instead of an equality matcher.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Row bins come before column bins, although the column bins end up on the x axis. Row lengths and
// bin counts are taken as given, which lets the tests build ragged maps and maps with too few or
// too many bins.
MapData make_map(const std::string& name, std::vector<std::vector<double>> values,
                 std::vector<double> row_bins, std::vector<double> col_bins) {
  MapData map;
  map.name = name;
  map.values = std::move(values);
  map.row_bins = std::move(row_bins);
  map.col_bins = std::move(col_bins);
  return map;
}

// Runs the map plot inside a real window. A test installs maps with show_maps(), sets the cursor,
// selection or log on the window, calls refresh_map_plot() and then reads the axes. Nothing here
// refreshes by itself, so a change to the window's state shows in the plot only after that call.
class MapPlotTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    make_window();
  }
  GuiApp& w() { return *window; }
  Actions& actions() { return *window->actions; }
  // Reads the window's pointer at each call, because a refresh can put another Axes3D there. A
  // reference kept across a refresh may belong to the replaced axes.
  Axes3D& axes() { return *window->map_plot_axes; }

  // The maps as the current map set, `current` shown and named in the map list.
  void show_maps(std::vector<MapData> maps, const std::string& current) {
    MapFileData data;
    for (MapData& map : maps) {
      // Copied before the map is moved from: the order in which set()'s arguments are evaluated
      // must not decide whether the key is still intact.
      const std::string name = map.name;
      data.maps.set(name, std::move(map));
    }
    // The set has to be installed first, since show() looks the name up in the window's
    // map_file_data.
    put_maps(w(), std::move(data));
    show(current);
  }
  void show(const std::string& name) {
    w().current_map = w().map_file_data->maps.find(name);
    // Adding an item or changing the text would otherwise emit the combo's signals and run
    // connected slots in the middle of the setup.
    const QSignalBlocker block(w().map_combo);
    // findText() gives -1 for an absent name. The check keeps a map that is shown again from being
    // listed twice.
    if (w().map_combo->findText(QString::fromStdString(name)) < 0)
      w().map_combo->addItem(QString::fromStdString(name));
    w().map_combo->setCurrentText(QString::fromStdString(name));
  }
  // Needs at least one surface, so call it only after a refresh of a map that has rows.
  const Surface& surface() { return axes().surfaces().front(); }
};

TEST_F(MapPlotTest, WithoutAMapOrWithoutRowsTheAxesStayEmpty) {
  for (const bool with_map : {false, true}) {
    SCOPED_TRACE(with_map ? "a map without rows" : "no map");
    if (with_map) show_maps({make_map("veBins1", {}, {}, {})}, "veBins1");
    // Leftovers of an earlier plot: the refresh has to clear the flag, and must not draw a marker
    // for a cursor cell that has no map under it.
    w().map_plot_has_data = true;
    w().cursor_map_cell = MapCell{0, 0};
    // Holding the old axes keeps their address in use, so the inequality below can't fail or pass
    // by a reused address.
    const std::shared_ptr<Axes3D> before = w().map_plot_axes;
    actions().refresh_map_plot();
    EXPECT_NE(w().map_plot_axes, before);
    // Window and canvas must share one object, or changes made through the window would not reach
    // what is drawn.
    EXPECT_EQ(w().map_plot_axes, w().map_plot_canvas->axes_ptr());
    EXPECT_FALSE(w().map_plot_has_data);
    EXPECT_TRUE(axes().surfaces().empty());
    EXPECT_TRUE(axes().point_sets().empty());
    EXPECT_TRUE(axes().title().empty());
    EXPECT_TRUE(axes().axis(0).label.empty());
    EXPECT_FALSE(axes().has_legend());
    EXPECT_EQ(axes().rotate_buttons(), Qt::RightButton);
    EXPECT_EQ(axes().pan_buttons(), Qt::MiddleButton);
  }
  // The next map starts from the default view, whatever the empty axes showed.
  axes().view_init(70, 20, 9);
  show_maps({make_map("veBins1", {{1, 2}, {3, 4}}, {10, 20}, {1000, 2000})}, "veBins1");
  actions().refresh_map_plot();
  EXPECT_TRUE(w().map_plot_has_data);
  // The empty refresh left map_plot_has_data false, so the 70, 20, 9 set above is not carried
  // over.
  EXPECT_EQ(axes().elevation(), 25);
  EXPECT_EQ(axes().azimuth(), -135);
  EXPECT_EQ(axes().roll(), 0);
}

TEST_F(MapPlotTest, TheSurfaceLiesOverUnevenAndDescendingAxes) {
  show_maps({make_map("veBins1", {{10, 20, 30, 40}, {15, 25, 35, 45}, {5, 6, 7, 8}}, {80, 40, 20},
                      {500, 1000, 3000, 3500})},
            "veBins1");
  actions().refresh_map_plot();
  ASSERT_EQ(axes().surfaces().size(), 1u);
  EXPECT_THAT(surface().x, ElementsAre(500, 1000, 3000, 3500));
  EXPECT_THAT(surface().y, ElementsAre(80, 40, 20));
  // Heights are stored row after row: the cell in row r and column c is z[r * 4 + c], so the 25 at
  // row 1, column 1 is z[5].
  EXPECT_THAT(surface().z, ElementsAre(10, 20, 30, 40, 15, 25, 35, 45, 5, 6, 7, 8));
  EXPECT_EQ(surface().style.colormap, &viridis_colormap());
  EXPECT_EQ(surface().style.edge_color, QColor("black"));
  EXPECT_EQ(surface().style.edge_width, 0.2);
  EXPECT_EQ(surface().style.alpha, 0.9);
  EXPECT_EQ(axes().title(), "veBins1");
  EXPECT_EQ(axes().axis(0).label, "RPM");
  EXPECT_EQ(axes().axis(1).label, "Row") << "no log";
  EXPECT_EQ(axes().axis(2).label, "Map value");
  EXPECT_EQ(axes().elevation(), 25);
  EXPECT_EQ(axes().azimuth(), -135);
  EXPECT_EQ(axes().roll(), 0);
  EXPECT_EQ(axes().xlim(), Limits(500, 3500));
  // Limits run from low to high even though the row bins descend from 80 to 20, and they fit the
  // bins without a margin.
  EXPECT_EQ(axes().ylim(), Limits(20, 80));
  EXPECT_EQ(axes().zlim(), Limits(5, 45));
  EXPECT_TRUE(axes().point_sets().empty());
  EXPECT_FALSE(axes().has_legend());
  EXPECT_TRUE(w().map_plot_has_data);
}

TEST_F(MapPlotTest, MissingBinsFallBackToColumnAndRowIndices) {
  struct Case {
    std::vector<double> col_bins, row_bins;
    std::vector<double> x, y;
  };
  // The fallback works per position. With bins 500 and 1000 for four columns, columns 2 and 3 take
  // their indices 2 and 3. In the last case the surplus bins are dropped.
  const Case cases[] = {{{}, {}, {0, 1, 2, 3}, {0, 1}},
                        {{500, 1000}, {40}, {500, 1000, 2, 3}, {40, 1}},
                        {{1, 2, 3, 4, 5, 6}, {7, 8, 9}, {1, 2, 3, 4}, {7, 8}}};
  for (const Case& c : cases) {
    show_maps({make_map("advTable1", {{1, 2, 3, 4}, {5, 6, 7, 8}}, c.row_bins, c.col_bins)}, "advTable1");
    actions().refresh_map_plot();
    EXPECT_EQ(surface().x, c.x);
    EXPECT_EQ(surface().y, c.y);
  }
}

TEST_F(MapPlotTest, ShortRowsLeaveHolesAndCellsBeyondThemGetNoMarker) {
  show_maps({make_map("veBins1", {{1, 2, 3, 4}, {5, 6}, {7, NaN, 9}}, {10, 20, 30}, {100, 200, 300, 400})},
            "veBins1");
  // The selected cell (1, 1) is also in the set of selected cells, yet it must yield a single
  // marker.
  w().selected_map_cells = {MapCell{1, 3}, MapCell{1, 1}};
  w().selected_map_cell = MapCell{1, 1};
  actions().refresh_map_plot();
  const std::vector<double>& z = surface().z;
  ASSERT_EQ(z.size(), 12u);
  EXPECT_EQ(std::vector<double>(z.begin(), z.begin() + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // Row 1 fills z[4] to z[7] but has two values, so 6 and 7 are holes. Row 2 fills z[8] to z[11]:
  // 9 is its own NaN and 11 lies past its end.
  EXPECT_TRUE(std::isnan(z[6]) && std::isnan(z[7]) && std::isnan(z[9]) && std::isnan(z[11]));
  EXPECT_EQ(z[8], 7);
  EXPECT_EQ(z[10], 9);
  ASSERT_EQ(axes().point_sets().size(), 1u);
  EXPECT_THAT(axes().point_sets()[0].x, ElementsAre(200)) << "(1, 3) lies beyond its row";
}

TEST_F(MapPlotTest, MarkersShowTheCursorCellAndTheSelectedCells) {
  show_maps({make_map("veBins1", {{1, 2, 3}, {4, NaN, 6}}, {10, 20}, {100, 200})}, "veBins1");
  w().cursor_map_cell = MapCell{1, 2};
  // The map has two rows and three columns, so (-1, 0), (0, 3) and (2, 0) fall outside and are
  // dropped. The two left come out in row order, (0, 0) before (1, 1).
  w().selected_map_cells = {MapCell{1, 1}, MapCell{0, 0}, MapCell{-1, 0}, MapCell{0, 3}, MapCell{2, 0}};
  w().selected_map_cell = MapCell{0, 0};
  actions().refresh_map_plot();
  // The cursor's set precedes the selection's. The references taken below are read only before the
  // next refresh, which may replace the axes.
  ASSERT_EQ(axes().point_sets().size(), 2u);
  const PointSet& cursor = axes().point_sets()[0];
  EXPECT_THAT(cursor.x, ElementsAre(2)) << "no third column bin: the index";
  EXPECT_THAT(cursor.y, ElementsAre(20));
  EXPECT_THAT(cursor.z, ElementsAre(6));
  EXPECT_EQ(cursor.style.face_color, QColor("#ffe680"));
  EXPECT_EQ(cursor.style.label, "Cursor");
  const PointSet& selected = axes().point_sets()[1];
  EXPECT_THAT(selected.x, ElementsAre(100, 200));
  EXPECT_THAT(selected.y, ElementsAre(10, 20));
  EXPECT_EQ(selected.z[0], 1);
  EXPECT_TRUE(std::isnan(selected.z[1])) << "an empty cell's marker has no height";
  EXPECT_EQ(selected.style.face_color, QColor("#1f77b4"));
  EXPECT_EQ(selected.style.label, "Selected");
  for (const PointSet* set : {&cursor, &selected}) {
    EXPECT_EQ(set->style.edge_color, QColor("black"));
    EXPECT_EQ(set->style.area, 55.0);
  }
  EXPECT_TRUE(axes().has_legend());

  // Only cells outside the map: no marker set, the legend still asked for.
  w().cursor_map_cell.reset();
  w().selected_map_cells = {MapCell{5, 5}};
  w().selected_map_cell = MapCell{5, 5};
  actions().refresh_map_plot();
  EXPECT_TRUE(axes().point_sets().empty());
  EXPECT_TRUE(axes().has_legend());
  w().selected_map_cells.clear();
  w().selected_map_cell.reset();
  // With neither a cursor nor a selected cell set, the legend goes too.
  actions().refresh_map_plot();
  EXPECT_FALSE(axes().has_legend());
}

TEST_F(MapPlotTest, TheRowAxisIsNamedAfterTheChannelThatFeedsIt) {
  show_maps({make_map("veBins1", {{1, 2}, {3, 4}}, {10, 200}, {1000, 2000})}, "veBins1");
  // Load wins over TPP when both are logged, TPP wins over TPS 10Bit, and a log with none of them
  // gives the plain "Row".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"RPM", "Load", "TPP"}, "Load"}, {{"RPM", "TPP", "TPS 10Bit"}, "TPP"}, {{"RPM"}, "Row"}};
  for (const auto& [channels, label] : cases) {
    LogData log;
    log.time = {0.0};
    for (const std::string& name : channels) log.channels.set(name, std::vector<double>{1.0});
    w().log_data = std::move(log);
    // The map is the same in each pass, so the refresh has to notice the new log alone.
    actions().refresh_map_plot();
    EXPECT_EQ(axes().axis(1).label, label);
  }
}

TEST_F(MapPlotTest, TheViewSurvivesRebuildsAndTheRangesOnlyWhileTheMapStays) {
  show_maps({make_map("veBins1", {{0, 255}, {100, 200}}, {10, 20}, {1000, 2000}),
             make_map("veBins2", {{10, 40}, {20, 30}}, {10, 20}, {1000, 3000})},
            "veBins1");
  actions().refresh_map_plot();
  EXPECT_EQ(axes().zlim(), Limits(0, 255));
  axes().view_init(40, 10, 3);
  // Differs from the fitted range of 1000 to 2000, so a refit would show.
  axes().set_xlim(900, 1500);
  actions().refresh_map_plot();
  EXPECT_EQ(axes().elevation(), 40);
  EXPECT_EQ(axes().azimuth(), 10);
  EXPECT_EQ(axes().roll(), 3);
  EXPECT_EQ(axes().xlim(), Limits(900, 1500));
  // An edit of a value keeps the ranges too.
  w().current_map->values[0][0] = 300;
  actions().refresh_map_plot();
  EXPECT_EQ(axes().xlim(), Limits(900, 1500));
  // A refit to the edited values would give 100 to 300.
  EXPECT_EQ(axes().zlim(), Limits(0, 255));
  // Another map: the ranges fit it, the view stays.
  show("veBins2");
  actions().refresh_map_plot();
  EXPECT_EQ(axes().title(), "veBins2");
  EXPECT_EQ(axes().xlim(), Limits(1000, 3000));
  EXPECT_EQ(axes().ylim(), Limits(10, 20));
  EXPECT_EQ(axes().zlim(), Limits(10, 40));
  EXPECT_EQ(axes().elevation(), 40);
  EXPECT_EQ(axes().azimuth(), 10);
  // The same map name from another file: fitted to it as well.
  axes().set_zlim(0, 1);
  MapFileData other;
  other.path = "other.msq";
  // Name and bins equal those of the map before, so matching by these alone would wrongly keep the
  // 0 to 1 range.
  other.maps.set("veBins2", make_map("veBins2", {{50, 60}, {70, 80}}, {10, 20}, {1000, 3000}));
  put_maps(w(), std::move(other));
  // Needed after put_maps(), so that current_map comes from the new set.
  show("veBins2");
  actions().refresh_map_plot();
  EXPECT_EQ(axes().zlim(), Limits(50, 80));
  EXPECT_EQ(axes().elevation(), 40);
}

TEST_F(MapPlotTest, WheelStepsScaleTheThreeRangesAboutTheirMiddles) {
  show_maps({make_map("veBins1", {{10, 50}, {30, 90}}, {20, 100}, {1000, 5000})}, "veBins1");
  actions().refresh_map_plot();
  actions().zoom_map_plot("up");
  // One step up scales each range by 0.8: x has its middle at 3000 and a half width of 2000, which
  // becomes 1600, giving 1400 to 4600.
  EXPECT_EQ(axes().xlim(), Limits(1400, 4600));
  EXPECT_EQ(axes().ylim(), Limits(28, 92));
  EXPECT_EQ(axes().zlim(), Limits(18, 82));
  actions().zoom_map_plot("up");
  EXPECT_DOUBLE_EQ(axes().xlim().second - axes().xlim().first, 4000 * 0.64);
  actions().refresh_map_plot();
  EXPECT_DOUBLE_EQ(axes().xlim().second - axes().xlim().first, 4000 * 0.64) << "carried over";
  // Clearing the flag makes the refresh fit the ranges anew, so the step down starts from 1000 to
  // 5000 again.
  w().map_plot_has_data = false;
  actions().refresh_map_plot();
  actions().zoom_map_plot("down");
  // A step down scales by 1.25, the inverse of a step up: the half width of 2000 becomes 2500
  // about 3000.
  EXPECT_EQ(axes().xlim(), Limits(500, 5500));
  EXPECT_EQ(axes().ylim(), Limits(10, 110));
  EXPECT_TRUE(w().map_plot_has_data);
}

TEST_F(MapPlotTest, TheWheelOverTheMapPlotZooms) {
  w().resize(1300, 850);
  w().show();
  // Lets the window take its size before the plot's position is read from the layout.
  QApplication::processEvents();
  show_maps({make_map("veBins1", {{10, 50}, {30, 90}}, {20, 100}, {1000, 5000})}, "veBins1");
  actions().refresh_map_plot();
  Canvas3D* canvas = w().map_plot_canvas;
  const QPointF at = axes().layout().plot.center();
  // 120 is one notch of a common wheel. The second pass starts from the zoomed range, so its notch
  // back has to restore 1000 to 5000.
  for (const auto& [delta, range] : {std::pair{120, Limits(1400, 4600)}, {-120, Limits(1000, 5000)}}) {
    QWheelEvent wheel(at, canvas->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &wheel);
    EXPECT_DOUBLE_EQ(axes().xlim().first, range.first);
    EXPECT_DOUBLE_EQ(axes().xlim().second, range.second);
  }
  // An event of axes that a rebuild replaced is ignored (the cursor cell
  // moved, so the refresh draws the plot anew).
  const std::shared_ptr<Axes3D> old = w().map_plot_axes;
  w().cursor_map_cell = MapCell{0, 0};
  actions().refresh_map_plot();
  ASSERT_NE(w().map_plot_axes, old);
  const Limits x = axes().xlim();
  PlotMouseEvent stale;
  stale.inaxes = old.get();
  stale.step = "up";
  w()._map_plot_scrolled(stale);
  EXPECT_EQ(axes().xlim(), x);
}

// The pixels the axis titles add: a render with them against one without.
QRect title_ink(Axes3D& axes, QSize size) {
  const QImage with = axes.render_image(size);
  // A copy, so clearing the labels leaves the caller's axes as they were.
  Axes3D bare = axes;
  for (int a = 0; a < 3; ++a) bare.axis(a).label.clear();
  const QImage without = bare.render_image(size);
  QRect ink;
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x) {
      // Uniting with an empty rectangle gives the other one, so the result grows into the bounding
      // box of all differing pixels and stays empty if the renders match.
      if (with.pixel(x, y) != without.pixel(x, y)) ink |= QRect(x, y, 1, 1);
    }
  }
  return ink;
}

TEST_F(MapPlotTest, AtTheWindowsSizeTheAxisTitlesStayWhole) {
  show_maps(
      {make_map("veBins1", {{10, 50, 60}, {30, 90, 70}, {20, 40, 80}}, {20, 60, 100}, {1000, 3000, 5000})},
      "veBins1");
  actions().refresh_map_plot();
  const QSize size(511, 200);
  const QRect ink = title_ink(axes(), size);
  ASSERT_FALSE(ink.isEmpty());
  EXPECT_GT(ink.top(), 0);
  // QRect's bottom and right are inclusive, so in a height of 200 the ink may reach row 198 at
  // most. Ink on the outermost row or column counts as cut off.
  EXPECT_LT(ink.bottom(), size.height() - 1) << "the lowest title is not cut off";
  EXPECT_GT(ink.left(), 0);
  EXPECT_LT(ink.right(), size.width() - 1);
}

}  // namespace
}  // namespace tracemill::testing
