// The fuel-control-area overlay over the map table: where vertices land, what
// is drawn over which maps, the shipped areas, unusable files, and the file
// read again once it changes.
#include "app/action_modules/fuel_control_area_overlay.h"
#include "app/actions.h"
#include "app/json.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/generated_files.h"
#include "tests/support/window_state.h"

#include <QApplication>
#include <QScrollBar>
#include <QSplitter>
#include <QTableWidget>

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace tracemill::testing {
namespace {

namespace fs = std::filesystem;

// One straight line across the middle of the standard map. Two pixels wide, so the
// pixel under its middle is covered whole.
std::string middle_line(const std::string& colour = "#ff0000", const std::string& more = "") {
  // The text in more is spliced in between the end of the lines array and the closing brace, so it
  // has to begin with a comma, as in , "x": 1. Points are [RPM, load] pairs: the line runs from
  // RPM 1600 to 5000 at load 50, and the tests look for its colour at (3000, 50), well away from
  // both ends.
  return R"({"line_width": 2, "lines": [{"color": ")" + colour +
         R"(", "points": [[1600, 50], [5000, 50]]}])" + more + "}";
}

// Fixture with a shown window, a generated map in the table and the overlay in place. The
// overlay's file is looked up through the global _CONTROL_AREAS_PATH, which points into the test's
// own directory here. No file exists there until a test calls write_areas.
class OverlayTest : public WindowTest {
 protected:
  // The path is redirected before the window is made, so nothing drawn while it opens can come
  // from the shipped file. The table is filled before the overlay is updated, because vertices are
  // placed from the positions of its rows and columns.
  void SetUp() override {
    WindowTest::SetUp();
    shipped = _CONTROL_AREAS_PATH;
    _CONTROL_AREAS_PATH = dir / "fuel_control_areas.json";
    GuiApp& w = make_window();
    w.resize(1600, 1000);
    w.show();
    // Splitter sizes act as shares of the room there is. The larger share goes to the table here,
    // so that at a base width of 28 its 20 columns (655 pixels together) have room beside each
    // other.
    w.main_splitter->setSizes({300, 700});
    w.table_splitter->setSizes({1200, 400});
    w.map_table_content_splitter->setSizes({900, 300});
    QApplication::processEvents();
    write_generated_map(dir / "map.msq");
    put_maps(w, dir / "map.msq");
    fill_table(28);
    w.actions->_ensure_fuel_control_area_overlay();
    w.actions->_update_fuel_control_area_overlay();
    QApplication::processEvents();
  }
  // The path outlives the test. Left redirected, it would make later tests read from this test's
  // directory.
  void TearDown() override {
    _CONTROL_AREAS_PATH = shipped;
    WindowTest::TearDown();
  }

  GuiApp& w() { return *window; }
  Actions& actions() { return *window->actions; }
  // The cast is unchecked. It relies on the window's pointer already holding the overlay, which
  // the _ensure call in SetUp sees to.
  FuelControlAreaOverlay& overlay() {
    return *static_cast<FuelControlAreaOverlay*>(w().fuel_control_area_overlay);
  }
  QTableWidget* table() { return w().map_table; }

  // The current map's shape, the last data row on top, columns of uneven widths and rows of two heights.
  void fill_table(int column_width) {
    const MapData& map = *w().current_map;
    // Without the blocker each setItem would emit the table's change signals, and handlers in the
    // window could take the filling for edits by the user.
    const QSignalBlocker block(table());
    table()->setRowCount(static_cast<int>(map.values.size()));
    table()->setColumnCount(static_cast<int>(map.col_bins.size()));
    for (int r = 0; r < table()->rowCount(); ++r) {
      // Display row r shows data row size - 1 - r: with 13 rows, display row 0 holds data row 12
      // and display row 12 holds data row 0. The table owns its items and deletes the old ones
      // when a test fills it a second time.
      for (int c = 0; c < table()->columnCount(); ++c)
        table()->setItem(r, c,
                         new QTableWidgetItem(QString::number(map.values[map.values.size() - 1 - r][c])));
      // Heights alternate between 18 and 24 pixels. A placement that assumed equal rows would miss
      // the centres.
      table()->setRowHeight(r, 18 + (r % 2) * 6);
    }
    // Widths repeat in threes, for example 28, 33, 38 for a base width of 28.
    for (int c = 0; c < table()->columnCount(); ++c) table()->setColumnWidth(c, column_width + (c % 3) * 5);
  }

  // The position is relative to the viewport and so already includes the scroll offset; it is
  // negative for a column scrolled out to the left. Dividing by 2.0 keeps the half pixel of an odd
  // width: 33 gives 16.5.
  double col_centre(int col) {
    return table()->columnViewportPosition(col) + table()->columnWidth(col) / 2.0;
  }
  // Takes a row of the map's data, not of the table, and turns it round first, the reverse of what
  // fill_table does.
  double row_centre(int data_row) {
    const int display = table()->rowCount() - 1 - data_row;
    return table()->rowViewportPosition(display) + table()->rowHeight(display) / 2.0;
  }

  void write_areas(const std::string& text) { write_text(_CONTROL_AREAS_PATH, text); }

  // Renders the overlay alone onto a transparent image. With no render flags neither a background
  // nor child widgets are added, so a pixel with any alpha was painted by the overlay itself. The
  // paint code runs within this call, so a file written just before is picked up without waiting
  // for the event loop.
  QImage paint() {
    QImage image(overlay().size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    overlay().render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
  }
  // Counts faint edge pixels too, so a result of 0 means that nothing was painted at all.
  static int ink(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0;
    }
    return count;
  }
  // Rounding down gives the pixel that contains the point, where rounding to nearest could give
  // its neighbour. fromRgba keeps the alpha, which the colour tests compare. The point has to lie
  // inside the image.
  QColor colour_at(const QImage& image, QPointF at) {
    return QColor::fromRgba(
        image.pixel(static_cast<int>(std::floor(at.x())), static_cast<int>(std::floor(at.y()))));
  }
  // Needs a current map, as it dereferences the pointer. A point without a place is recorded as a
  // failure and the origin is returned, so the caller goes on; an ASSERT cannot be used in a
  // function that returns a value.
  QPointF at(double rpm, double load) {
    const std::optional<QPointF> p = overlay()._point_to_viewport(rpm, load, *w().current_map);
    EXPECT_TRUE(p);
    return p.value_or(QPointF());
  }

  fs::path shipped;
};

TEST_F(OverlayTest, TheOverlayCoversTheViewportAndLeavesTheMouseToTheTable) {
  QWidget* viewport = table()->viewport();
  EXPECT_EQ(overlay().parentWidget(), viewport);
  EXPECT_EQ(&overlay().app, &w());
  EXPECT_EQ(overlay().geometry(), viewport->rect());
  EXPECT_TRUE(overlay().isVisible());
  EXPECT_TRUE(overlay().testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(overlay().testAttribute(Qt::WA_NoSystemBackground));
  // childAt passes over widgets that are transparent for the mouse, so a null result shows that
  // the overlay does not count as a child under the pointer.
  EXPECT_EQ(viewport->childAt(viewport->rect().center()), nullptr) << "clicks fall through to the cells";

  QWidget* first = w().fuel_control_area_overlay;
  // A second call has to keep the existing overlay. A new one would leave the old pointer behind
  // and stack two overlays on the viewport.
  actions()._ensure_fuel_control_area_overlay();
  EXPECT_EQ(w().fuel_control_area_overlay, first);

  // New shares resize the viewport, and the overlay has to follow without another call to the
  // actions.
  w().map_table_content_splitter->setSizes({500, 700});
  QApplication::processEvents();
  EXPECT_EQ(overlay().geometry(), viewport->rect()) << "follows the viewport's size";
}

TEST_F(OverlayTest, VerticesSitBetweenTheCellCentres) {
  // Standard bins: RPM 800, 1000, 1350, …; load 10, 15, 20, 30, …
  EXPECT_EQ(at(800, 10), QPointF(col_centre(0), row_centre(0)));
  EXPECT_EQ(at(1350, 30), QPointF(col_centre(2), row_centre(3)));
  // 900 is halfway from 800 to 1000 and 12.5 halfway from 10 to 15, so the vertex lies halfway
  // between the two centres on both axes, whatever the widths and heights of the cells.
  EXPECT_EQ(at(900, 12.5), QPointF((col_centre(0) + col_centre(1)) / 2, (row_centre(0) + row_centre(1)) / 2));
  EXPECT_LT(at(2000, 100).y(), at(2000, 50).y()) << "a larger row value lies higher";
  // Outside the bins the line through the two outer centres goes on.
  EXPECT_DOUBLE_EQ(at(700, 10).x(), col_centre(0) - (col_centre(1) - col_centre(0)) / 2);
  // 8500 lies one full bin step of 500 past the last bin, so it lands one more centre spacing to
  // the right. In the same way load 175 is one step of 25 above 150. RPM 700 above was half a step
  // of 200 before the first bin.
  EXPECT_DOUBLE_EQ(at(8500, 10).x(), col_centre(19) + (col_centre(19) - col_centre(18)));
  EXPECT_DOUBLE_EQ(at(800, 175).y(), row_centre(12) + (row_centre(12) - row_centre(11)));
  EXPECT_FALSE(overlay()._point_to_viewport(NAN, 10, *w().current_map));
  EXPECT_FALSE(overlay()._point_to_viewport(800, INFINITY, *w().current_map));

  // Scrolling moves the vertices with their cells.
  fill_table(90);
  // With a base width of 90 the 20 columns take 1,895 pixels, more than the 1,600 asked for the
  // whole window. The pending layout has to run before the scroll bar knows its range.
  QApplication::processEvents();
  QScrollBar* bar = table()->horizontalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const QPointF before = at(4000, 60);
  bar->setValue(bar->maximum());
  QApplication::processEvents();
  EXPECT_LT(at(4000, 60).x(), before.x());
  // Both values are bins themselves, RPM 4000 in column 11 and load 60 in data row 6, so after
  // scrolling the vertex must still match a cell centre exactly.
  EXPECT_EQ(at(4000, 60), QPointF(col_centre(11), row_centre(6)));
  // 13 rows of 80 pixels need 1,040, more than the height of 1,000 asked for the window, which
  // gives the vertical bar a range as well.
  for (int r = 0; r < table()->rowCount(); ++r) table()->setRowHeight(r, 80);
  QApplication::processEvents();
  QScrollBar* vertical = table()->verticalScrollBar();
  ASSERT_GT(vertical->maximum(), 0);
  const QPointF high = at(4000, 60);
  vertical->setValue(vertical->maximum());
  QApplication::processEvents();
  EXPECT_LT(at(4000, 60).y(), high.y()) << "scrolled down, the vertex rises with its cell";
  EXPECT_EQ(at(4000, 60), QPointF(col_centre(11), row_centre(6)));

  // A bin without a table column has no place; an axis without bins neither.
  table()->setColumnCount(5);
  EXPECT_FALSE(overlay()._point_to_viewport(8000, 10, *w().current_map));
  // The bins are removed from a copy, so the loaded map keeps its own.
  MapData no_rows = *w().current_map;
  no_rows.row_bins.clear();
  EXPECT_FALSE(overlay()._point_to_viewport(800, 10, no_rows));
}

TEST_F(OverlayTest, TheLinesStayOnTheirCellsWhereverTheTableIsScrolled) {
  // A red line along the row of load 50 and a blue one down the column of RPM 4000.
  write_areas(R"({"line_width": 1, "lines": [)"
              R"({"color": "#ff0000", "points": [[800, 50], [8000, 50]]},)"
              R"({"color": "#0000ff", "points": [[4000, 10], [4000, 150]]}]})");
  fill_table(90);
  for (int r = 0; r < table()->rowCount(); ++r) table()->setRowHeight(r, 60);
  QApplication::processEvents();
  QScrollBar* across = table()->horizontalScrollBar();
  QScrollBar* down = table()->verticalScrollBar();
  ASSERT_GT(across->maximum(), 0);
  ASSERT_GT(down->maximum(), 0);
  // With 13 rows this is display row 7.
  const int load_row = table()->rowCount() - 1 - 5;  // load 50 is data row 5
  const int rpm_col = 11;                            // RPM 4000
  // Where the pixels of a colour lie in the rendered viewport: the mean of their rows and columns.
  const auto centre_of = [](const QImage& image, auto is_colour) {
    // The mean is taken over pixel indices. Dividing by at least 1 makes a colour that is not
    // found give (0, 0, 0) instead of a division by zero; callers have to look at the count first.
    double xs = 0, ys = 0;
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (!is_colour(QColor(image.pixel(x, y)))) continue;
        xs += x;
        ys += y;
        ++count;
      }
    }
    return std::make_tuple(count, xs / std::max(count, 1), ys / std::max(count, 1));
  };
  // The limits leave room for blending with the cells, while white, grey and black fail them
  // because their three channels are about equal.
  const auto red = [](const QColor& c) { return c.red() > 150 && c.green() < 100 && c.blue() < 100; };
  const auto blue = [](const QColor& c) { return c.blue() > 150 && c.red() < 100 && c.green() < 100; };
  // Shares of the horizontal and vertical scroll range: the four corners and two places in
  // between.
  const std::pair<double, double> positions[] = {{0, 0}, {0.5, 0}, {1, 0.5}, {1, 1}, {0, 1}, {0.3, 0.7}};
  for (const auto& [h, v] : positions) {
    across->setValue(static_cast<int>(h * across->maximum()));
    down->setValue(static_cast<int>(v * down->maximum()));
    QApplication::processEvents();
    SCOPED_TRACE(::testing::Message() << "scrolled to " << across->value() << ", " << down->value());
    EXPECT_EQ(overlay().geometry(), table()->viewport()->rect());
    // Unlike paint(), this grabs the viewport with its cells and the overlay on top, so both come
    // from the same moment of scrolling.
    const QImage image = table()->viewport()->grab().toImage();
    const QRect row_cell = table()->visualRect(table()->model()->index(load_row, 0));
    const QRect col_cell = table()->visualRect(table()->model()->index(0, rpm_col));
    // QRect's bottom and right are the last pixels inside it, so 0 still means that one row or
    // column of pixels is in view.
    const bool row_shown = row_cell.bottom() >= 0 && row_cell.top() < image.height();
    const bool col_shown = col_cell.right() >= 0 && col_cell.left() < image.width();
    const auto [reds, red_x, red_y] = centre_of(image, red);
    const auto [blues, blue_x, blue_y] = centre_of(image, blue);
    EXPECT_EQ(reds > 0, row_shown);
    EXPECT_EQ(blues > 0, col_shown);
    if (row_shown && reds > 0) {
      // The row is 60 pixels high, so its pixels run from top to top + 59 and their middle is top
      // + 29.5. center() works in whole numbers and gives top + 29; the half added here makes up
      // for that. Column 11 is 100 pixels wide and needs the same.
      EXPECT_NEAR(red_y, row_cell.center().y() + 0.5, 1.0);
    }
    if (col_shown && blues > 0) {
      EXPECT_NEAR(blue_x, col_cell.center().x() + 0.5, 1.0);
    }
  }
}

TEST_F(OverlayTest, TheAxisPositionRule) {
  // The rule takes the centres as a function, so it can be tested without a table. Indices 0, 1, 2
  // and 3 lie at 5, 15, 25 and 35.
  const auto centre = [](int i) { return 10.0 * i + 5.0; };
  struct Case {
    std::vector<double> bins;
    double value;
    std::optional<double> position;
  };
  // For bins 1, 2, 4 the value 3 is halfway from 15 to 25 and gives 20, while 6 goes on past 4 by
  // a whole step of 2 and gives 35. Where bins repeat, the first of the equal ones counts: 3 over
  // 1, 3, 3, 5 gives 15. With a single bin, or only equal ones, there is no slope to extend, so
  // finite values give the first centre.
  const Case cases[] = {
      {{}, 1.0, std::nullopt},
      {{7}, -100.0, 5.0},
      {{1, 2, 4}, 1.0, 5.0},
      {{1, 2, 4}, 1.5, 10.0},
      {{1, 2, 4}, 3.0, 20.0},
      {{1, 2, 4}, 0.0, -5.0},
      {{1, 2, 4}, 6.0, 35.0},
      {{1, 3, 3, 5}, 3.0, 15.0},
      {{2, 2}, 2.0, 5.0},
      {{2, 2}, 9.0, 5.0},
      {{1, 2, 4}, NAN, std::nullopt},
      {{1, 2}, -INFINITY, std::nullopt},
      // Falling bins: between the bins around the value, extended past either end.
      {{4, 2, 1}, 4.0, 5.0},
      {{4, 2, 1}, 3.0, 10.0},
      {{4, 2, 1}, 1.5, 20.0},
      {{4, 2, 1}, 6.0, -5.0},
      {{4, 2, 1}, 0.0, 35.0},
      {{5, 3, 3, 1}, 3.0, 15.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " over " << c.bins.size() << " bins");
    // Compared exactly, including the empty result for values that are not finite. The expected
    // positions are whole numbers, so no tolerance is needed.
    EXPECT_EQ(FuelControlAreaOverlay::_axis_value_to_viewport(c.value, c.bins, centre), c.position);
  }
}

TEST_F(OverlayTest, LinesAreDrawnOverFuelMapsOnly) {
  write_areas(middle_line());
  const MapData standard = *w().current_map;
  // These are copies of one map under other names, so a difference in what is drawn can only come
  // from the name.
  for (const char* name : {"AFR Target", "advTable1", "Front FUEL map"}) {
    MapData map = standard;
    map.name = name;
    w().map_file_data->maps.set(name, map);
  }
  const std::pair<const char*, bool> cases[] = {{nullptr, false},     {"AFR Target", false},
                                                {"advTable1", false}, {"veBins1", true},
                                                {"veBins2", true},    {"Front FUEL map", true}};
  for (const auto& [name, drawn] : cases) {
    SCOPED_TRACE(name ? name : "no map");
    w().current_map = name ? w().map_file_data->maps.find(name) : nullptr;
    const QImage image = paint();
    EXPECT_EQ(ink(image) > 0, drawn);
    // at() dereferences the current map, which is null in the first case, so the colour is looked
    // up only where a line is expected.
    if (drawn) {
      EXPECT_EQ(colour_at(image, at(3000, 50)), QColor(255, 0, 0));
    }
  }
}

// Projects p onto the segment and holds the foot between its ends. For a = (0, 0) and b = (10, 0),
// p = (3, 4) is 4 away, but p = (13, 4) is 5 away, measured to b. A segment of no length is
// treated as the point a, which avoids dividing by zero.
double distance_to_segment(QPointF p, QPointF a, QPointF b) {
  const QPointF d = b - a;
  const double length2 = QPointF::dotProduct(d, d);
  const double t = length2 > 0 ? std::clamp(QPointF::dotProduct(p - a, d) / length2, 0.0, 1.0) : 0.0;
  const QPointF nearest = a + t * d;
  return std::hypot(p.x() - nearest.x(), p.y() - nearest.y());
}

TEST_F(OverlayTest, TheShippedAreasAreOutlinedOverAFuelMap) {
  _CONTROL_AREAS_PATH = shipped;
  const Json areas = parse_json(read_text(shipped));
  ASSERT_GE(areas["lines"].size(), 3u);
  const QImage image = paint();
  // A segment along the rim of the viewport is partly clipped, so its middle pixel may not carry
  // the full colour. Middles within 3 pixels of the rim are left out.
  const QRectF inside = QRectF(overlay().rect()).adjusted(3, 3, -3, -3);
  // Every line as drawn: its colour and its segments in viewport coordinates.
  std::vector<std::pair<QColor, std::vector<QPointF>>> drawn;
  for (const Json& line : areas["lines"]) {
    std::vector<QPointF> points;
    for (const Json& p : line["points"]) points.push_back(at(p[0].get<double>(), p[1].get<double>()));
    drawn.emplace_back(QColor(QString::fromStdString(line["color"].get<std::string>())), points);
  }
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    SCOPED_TRACE(areas["lines"][k]["name"].get<std::string>());
    const auto& [colour, points] = drawn[k];
    EXPECT_EQ(points.front(), points.back()) << "a closed outline";
    int checked = 0;
    for (std::size_t s = 0; s + 1 < points.size(); ++s) {
      const QPointF middle = (points[s] + points[s + 1]) / 2.0;
      if (!inside.contains(middle)) continue;  // on the table's border
      // The last line through a place is the one seen there.
      QColor expected = colour;
      // Lines are painted in file order, so one further down the list covers an earlier one where
      // they meet. The search runs to the end, and the last line within a pixel decides the
      // expected colour.
      for (std::size_t later = k + 1; later < drawn.size(); ++later) {
        const auto& other = drawn[later].second;
        for (std::size_t o = 0; o + 1 < other.size(); ++o) {
          if (distance_to_segment(middle, other[o], other[o + 1]) < 1.0) expected = drawn[later].first;
        }
      }
      EXPECT_EQ(colour_at(image, middle), expected) << "segment " << s;
      ++checked;
    }
    // Guards against an outline whose segments were all skipped and which would then pass without
    // a look at a single pixel.
    EXPECT_GE(checked, 1);
  }
}

TEST_F(OverlayTest, AnUnusableFileDrawsNothing) {
  const std::string valid_line = R"({"points": [[1600, 50], [5000, 50]]})";
  std::string huge = R"({"lines": [)" + valid_line + "]}";
  // Pads the text to 1,048,592 bytes, 16 more than 1 MiB. JSON allows trailing spaces, so the size
  // is the only thing wrong with it.
  huge += std::string((1 << 20) + 16 - huge.size(), ' ');
  struct Case {
    const char* what;
    // No value means that no file is written for the case.
    std::optional<std::string> text;
    // True where the definition must come back as the built-in default. False only means that this
    // is not checked; the case still has to draw nothing.
    bool falls_back;
  };
  const Case cases[] = {
      {"missing", std::nullopt, true},
      {"not JSON", R"({"lines": [)", true},
      {"not UTF-8", "{\"lines\": [], \"name\": \"\xff\xfe\"}", true},
      {"larger than 1 MiB", huge, true},
      {"nested too deep", std::string(200000, '[') + std::string(200000, ']'), true},
      {"not an object", "[1, 2]", false},
      {"lines not an array", R"({"lines": 5})", false},
      {"no line is an object", R"({"lines": [5, "x", null]})", false},
      {"points a number", R"({"lines": [{"points": 7}]})", false},
      {"coordinates not numbers", R"({"lines": [{"points": [["a", 50], [5000, "b"]]}]})", false},
      {"coordinates not finite", R"({"lines": [{"points": [[NaN, 50], [5000, Infinity]]}]})", false},
      {"a width not a number", R"({"line_width": "wide", "lines": [)" + valid_line + "]}", false},
      {"a negative width", R"({"lines": [{"line_width": -2, "points": [[1600, 50], [5000, 50]]}]})", false},
      {"no lines", R"({"lines": []})", false},
      // One faulty part among good lines spoils the whole file.
      {"a line not an object", R"({"lines": [)" + valid_line + R"(, "not a line"]})", false},
      {"points not an array", R"({"lines": [)" + valid_line + R"(, {"points": "[[1, 2], [3, 4]]"}]})", false},
      {"one coordinate not a number",
       R"({"lines": [)" + valid_line + R"(, {"points": [[1600, 30], [5000, 30], [5000, null]]}]})", false},
      {"a line's width not a number",
       R"({"lines": [)" + valid_line + R"(, {"line_width": [1], "points": [[1600, 30], [5000, 30]]}]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Starts each case without a file, so the one without text really has none. The error code
    // keeps a failed removal from throwing.
    fs::remove(_CONTROL_AREAS_PATH, ec);
    if (c.text) write_areas(*c.text);
    EXPECT_EQ(ink(paint()), 0);
    if (c.falls_back) {
      const std::shared_ptr<const Json> definition = actions()._fuel_control_area_definition();
      ASSERT_TRUE(definition);
      // Compares the whole line of text, so a changed default colour or width, or an added key,
      // shows up here.
      EXPECT_EQ(dump_json_line(*definition), R"({"lines": [], "line_color": "#444444", "line_width": 1.25})");
    }
  }
  // A fuel map without bins on an axis draws nothing either.
  write_areas(middle_line());
  // The same window does draw with a usable file, so the zero that follows comes from the missing
  // bins.
  EXPECT_GT(ink(paint()), 0);
  w().current_map->row_bins.clear();
  EXPECT_EQ(ink(paint()), 0);
}

TEST_F(OverlayTest, PointsOfNoPlaceAreLeftOutAndTheRestDrawn) {
  // The blue line can only reach RPM 5000 through its three-number point, so the first two numbers
  // count and the third is ignored. Missing or null points merely leave their own line out,
  // whereas in AnUnusableFileDrawsNothing points given as text spoil the whole file.
  write_areas(R"({"line_width": 2, "lines": [
      {"color": "#ff0000", "points": [[1600, 30], [5000, 30]]},
      {"color": "#00ff00", "points": [[1600, 60], [5000]]},
      {"color": "#0000ff", "points": [[1600, 90], [5], "text", {"a": 1}, 7, [5000, 90, 7]]},
      {"color": "#ff00ff", "line_width": "3", "points": [["1600", "125"], ["5000", "125"]]},
      {"color": "#00ffff", "points": [[1600, 20], [NaN, 20], [3000, "inf"], [5000, 20]]},
      {"color": "#ffff00"},
      {"color": "#ffff00", "points": null}
  ]})");
  const QImage image = paint();
  EXPECT_EQ(colour_at(image, at(3000, 30)), QColor("#ff0000"));
  EXPECT_EQ(qAlpha(image.pixel(at(3000, 60).toPoint())), 0) << "one usable point is no line";
  EXPECT_EQ(colour_at(image, at(3000, 90)), QColor("#0000ff")) << "the odd points skipped, the rest joined";
  EXPECT_EQ(colour_at(image, at(3000, 125)), QColor("#ff00ff")) << "numbers given as text";
  EXPECT_EQ(colour_at(image, at(4000, 20)), QColor("#00ffff")) << "points without a finite place skipped";
}

// The opaque pixels across a horizontal line, near a point on it.
int thickness(const QImage& image, QPointF on_line) {
  int count = 0;
  const int y0 = static_cast<int>(on_line.y());
  // Looks at up to 17 pixels in one column, held inside the image. An alpha above 200 counts only
  // pixels that are covered almost whole; half covered edges stay out.
  for (int y = std::max(y0 - 8, 0); y <= std::min(y0 + 8, image.height() - 1); ++y)
    count += qAlpha(image.pixel(static_cast<int>(on_line.x()), y)) > 200;
  return count;
}

TEST_F(OverlayTest, ColoursAndWidthsOfTheLines) {
  // Qt reads eight hex digits as alpha first, so 80 is an alpha of 128 on red and on green.
  write_areas(R"({"line_color": "#80ff0000", "line_width": 2, "lines": [
      {"points": [[1600, 30], [5000, 30]]},
      {"color": "#8000ff00", "points": [[1600, 60], [5000, 60]]},
      {"color": "#0000ff", "line_width": 7, "points": [[1600, 100], [5000, 100]]}
  ]})");
  const QImage image = paint();
  const QColor inherited = colour_at(image, at(3000, 30));
  EXPECT_EQ(inherited, QColor(255, 0, 0)) << "the default colour without its transparency";
  const QColor own = colour_at(image, at(3000, 60));
  // The tolerance of 2 allows for rounding while the paint is blended.
  EXPECT_NEAR(own.alpha(), 128, 2) << "a line's own colour keeps it";
  EXPECT_EQ(own.green(), 255);
  // Load 30 sits in display row 9, which is 24 pixels high, so the centre falls on a boundary
  // between pixels and a width of 2 covers exactly two of them.
  EXPECT_EQ(thickness(image, at(3000, 30)), 2);
  // A width of 7 centred on a pixel boundary covers 6 pixels whole and two by half; centred in the
  // middle of a pixel it covers 7 whole. Both are right.
  EXPECT_GE(thickness(image, at(3000, 100)), 6);
  EXPECT_LE(thickness(image, at(3000, 100)), 7);
}

TEST_F(OverlayTest, AnEditedFileIsReadAgainAndOnlyThen) {
  const auto definition = [this] { return actions()._fuel_control_area_definition(); };
  write_areas(middle_line("#ff0000"));
  const std::shared_ptr<const Json> first = definition();
  // Compares the pointers, not the contents: the same object has to come back.
  EXPECT_EQ(definition(), first) << "an unchanged file is not parsed again";
  EXPECT_EQ(colour_at(paint(), at(3000, 50)), QColor("#ff0000"));

  // Longer.
  write_areas(middle_line("#00ff00", R"(, "x": 1)"));
  // The eight added characters change the file's size, so the edit is noticed even if both writes
  // carry the same time.
  EXPECT_EQ(colour_at(paint(), at(3000, 50)), QColor("#00ff00"));
  EXPECT_NE(definition(), first);

  // As long, with another modification time.
  write_areas(middle_line("#0000ff", R"(, "x": 1)"));
  // Moved on by 5 seconds, so the times differ however coarse the file system's clock is. The
  // colours have equal lengths, which leaves the size as it was.
  fs::last_write_time(_CONTROL_AREAS_PATH,
                      fs::last_write_time(_CONTROL_AREAS_PATH) + std::chrono::seconds(5));
  EXPECT_EQ(colour_at(paint(), at(3000, 50)), QColor("#0000ff"));

  // As long and as old, but another file put in its place.
  const auto time = fs::last_write_time(_CONTROL_AREAS_PATH);
  const fs::path other = dir / "replacement.json";
  write_text(other, middle_line("#ff00ff", R"(, "x": 1)"));
  // The time is set before the rename, which keeps it. Size and time then both match the old file,
  // so the change has to be noticed by something else that tells the two files apart.
  fs::last_write_time(other, time);
  fs::rename(other, _CONTROL_AREAS_PATH);
  EXPECT_EQ(colour_at(paint(), at(3000, 50)), QColor("#ff00ff"));

  // A file that disappears must not leave its last lines on screen, and one that comes back has to
  // be read again.
  fs::remove(_CONTROL_AREAS_PATH);
  EXPECT_EQ(ink(paint()), 0);
  write_areas(middle_line());
  EXPECT_EQ(colour_at(paint(), at(3000, 50)), QColor("#ff0000"));
}

}  // namespace
}  // namespace tracemill::testing
