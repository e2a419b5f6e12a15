// What the window draws, checked on its pixels: things a tuner reads that
// cross the groups' views, on the whole window after a ride and a map file
// were opened from the File menu.
#include "tests/action_modules/integration_fixture.h"

#include "app/gui/canvas3d.h"
#include "app/gui/time_plot_items.h"

#include <qcustomplot.h>

#include <QImage>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

namespace tracemill::testing {
namespace {

bool close_to(QRgb pixel, const QColor& colour, int tolerance) {
  return std::abs(qRed(pixel) - colour.red()) + std::abs(qGreen(pixel) - colour.green()) +
             std::abs(qBlue(pixel) - colour.blue()) <=
         tolerance;
}

// Every frame, pane, grid line, label and guide of the views is a grey; data is drawn in colour.
bool coloured(QRgb pixel) {
  return std::max({qRed(pixel), qGreen(pixel), qBlue(pixel)}) -
             std::min({qRed(pixel), qGreen(pixel), qBlue(pixel)}) >
         15;
}

// The box of a 3-D view as drawn, in its canvas's pixels: the hull of its eight corners.
QPolygonF box_outline(const Axes3D& axes) {
  std::vector<QPointF> corners;
  for (const double x : {axes.xlim().first, axes.xlim().second})
    for (const double y : {axes.ylim().first, axes.ylim().second})
      for (const double z : {axes.zlim().first, axes.zlim().second}) {
        const ViewPoint v = axes.project(x, y, z);
        corners.push_back(axes.view_to_pixel(QPointF(v.x, v.y)));
      }
  std::sort(corners.begin(), corners.end(),
            [](QPointF a, QPointF b) { return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y()); });
  const auto turn = [](QPointF o, QPointF a, QPointF b) {
    return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
  };
  std::vector<QPointF> hull;
  for (int pass = 0; pass < 2; ++pass) {
    const std::size_t start = hull.size();
    for (const QPointF& p : corners) {
      while (hull.size() >= start + 2 && turn(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
      hull.push_back(p);
    }
    hull.pop_back();
    std::reverse(corners.begin(), corners.end());
  }
  return QPolygonF(QList<QPointF>(hull.begin(), hull.end()));
}

double distance_to_outline(const QPolygonF& outline, QPointF p) {
  double nearest = INFINITY;
  for (int i = 0; i < outline.size(); ++i) {
    const QPointF a = outline[i], b = outline[(i + 1) % outline.size()];
    const QPointF ab = b - a;
    const double length2 = QPointF::dotProduct(ab, ab);
    const double t = length2 > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / length2, 0.0, 1.0) : 0.0;
    const QPointF off = p - (a + ab * t);
    nearest = std::min(nearest, std::hypot(off.x(), off.y()));
  }
  return nearest;
}

class RenderTest : public IntegrationTest {
 protected:
  // The whole window as it stands with this tab of the plots on view.
  QImage shown_tab(int index) {
    w().plot_tabs->setCurrentIndex(index);
    QApplication::processEvents();
    if (index == 0) w().canvas->replot(QCustomPlot::rpImmediateRefresh);
    if (index == 1) w().scatter_histogram_canvas->replot(QCustomPlot::rpImmediateRefresh);
    QImage image = w().grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(image.devicePixelRatio(), 1.0);
    return image;
  }
  // The window's pixel at a point of one of its widgets.
  QRgb pixel(const QImage& image, QWidget* widget, QPointF at) {
    return image.pixel(widget->mapTo(window.get(), at.toPoint()));
  }

  // A point of a few pixels may fall a pixel off the rounded place.
  bool coloured_near(const QImage& image, QWidget* widget, QPointF at) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (coloured(pixel(image, widget, at + QPointF(dx, dy)))) return true;
    return false;
  }

  std::vector<double> active(const std::string& channel) { return *actions().active_channel_values(channel); }

  // The data-coloured pixels of a 3-D canvas's plot area lying more than `margin` outside its box,
  // `skip` (canvas pixels) left out.
  int coloured_outside_the_box(const QImage& image, Canvas3D* canvas, const Axes3D& axes, double margin,
                               QRect skip = QRect()) {
    const QPolygonF outline = box_outline(axes);
    const QRect plot = axes.layout().plot.toAlignedRect() & canvas->rect();
    const QPoint offset = canvas->mapTo(window.get(), QPoint(0, 0));
    int outside = 0;
    for (int y = plot.top(); y <= plot.bottom(); ++y)
      for (int x = plot.left(); x <= plot.right(); ++x) {
        const QPointF at(x + 0.5, y + 0.5);
        if (skip.contains(x, y) || !coloured(image.pixel(offset + QPoint(x, y)))) continue;
        if (outline.containsPoint(at, Qt::OddEvenFill) || distance_to_outline(outline, at) <= margin)
          continue;
        ++outside;
      }
    return outside;
  }
  // Of every `step`-th point of the cloud inside the limits: how many were probed and how many are drawn.
  std::pair<int, int> drawn_points(const QImage& image, Canvas3D* canvas, const Axes3D& axes,
                                   std::size_t step) {
    const PointSet& cloud = axes.point_sets().front();
    int probed = 0, drawn = 0;
    for (std::size_t k = 0; k < cloud.size(); k += step) {
      const ViewPoint v = axes.project(cloud.x[k], cloud.y[k], cloud.z[k]);
      if (!v.inside) continue;
      ++probed;
      drawn += coloured_near(image, canvas, axes.view_to_pixel(QPointF(v.x, v.y)));
    }
    return {probed, drawn};
  }
};

// Channel names carry underscores ("fuel_corrections", "AFR_delta"); the
// legend must draw them, not cut them off below the text's baseline.
TEST_F(RenderTest, LegendRowsDrawTheUnderscoresOfChannelNames) {
  const fs::path path = dir / "names.msl";
  write_text(path, "Names\nTime\tx_x\tx x\n0\t0\t0\n1\t1\t1\n2\t0\t0\n");
  GuiApp& w = shown_window();
  actions().load_log_file(path);
  for (const char* name : {"x_x", "x x"})
    w.channel_list->findItems(name, Qt::MatchExactly).front()->setCheckState(Qt::Checked);
  ASSERT_EQ(w.plot_lines.size(), 2u);
  QApplication::processEvents();
  w.canvas->replot(QCustomPlot::rpImmediateRefresh);
  const QImage image = w.canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);

  QCPLegend* legend = nullptr;
  for (int i = 0; i < w.axes->insetLayout()->elementCount(); ++i)
    if ((legend = qobject_cast<QCPLegend*>(w.axes->insetLayout()->elementAt(i)))) break;
  ASSERT_NE(legend, nullptr);
  // Where the underscore stands in the first row: between the advances of "x" and "x_".
  const QFontMetrics metrics(legend->font());
  const QRect row = legend->item(0)->rect();
  const int text_left = row.left() + legend->iconSize().width() + legend->iconTextPadding();
  const int from = text_left + metrics.horizontalAdvance("x") + 1;
  const int to = text_left + metrics.horizontalAdvance("x_") - 1;
  ASSERT_LT(from, to);
  // Drawn, it is a short line of dark pixels in the row, its bottom included.
  const double ratio = image.devicePixelRatio();
  int dark = 0;
  for (int y = static_cast<int>(row.top() * ratio); y < static_cast<int>((row.bottom() + 1) * ratio); ++y)
    for (int x = static_cast<int>(from * ratio); x < static_cast<int>(to * ratio); ++x)
      dark += qGray(image.pixel(x, y)) < 128;
  EXPECT_GE(dark, to - from);
}

TEST_F(RenderTest, TheCurveTabDrawsEveryCurveOverTheRideAndShadesTimesOutsideTheChosenCell) {
  open_ride_and_maps();
  QTest::mouseClick(w().select_none_button, Qt::LeftButton);
  for (const char* name : {"RPM", "Load", "CLT"})
    w().channel_list->findItems(name, Qt::MatchExactly).front()->setCheckState(Qt::Checked);
  ASSERT_EQ(w().plot_lines.size(), 3u);

  // The map cell the ride stays in longest at a stretch, chosen in the map table.
  const MapData& map = *w().current_map;
  const std::vector<double> load = active("Load");
  const std::vector<double> rpm = active("RPM");
  MapCell chosen{}, here{};
  std::size_t longest = 0, run = 0;
  for (std::size_t i = 0; i < load.size(); ++i) {
    const MapCell cell{nearest(map.row_bins, load[i]), nearest(map.col_bins, rpm[i])};
    run = i > 0 && cell == here ? run + 1 : 1;
    here = cell;
    if (run > longest) {
      longest = run;
      chosen = cell;
    }
  }
  QTableWidget* table = w().map_table;
  table->scrollToItem(table->item(table->rowCount() - 1 - chosen.row, chosen.col));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table_cell_center(table, chosen.row, chosen.col));
  ASSERT_EQ(w().selected_map_cells, std::set<MapCell>{chosen});
  const std::vector<std::pair<double, double>> spans = w().map_selection_spans;
  ASSERT_FALSE(spans.empty());

  const QImage image = shown_tab(0);
  QCustomPlot* canvas = w().canvas;
  QCPAxis* time_axis = w().axes->axis(QCPAxis::atBottom);
  const QRect area = w().axes->rect();
  const double first = w().log_data->time.front();
  const double last = w().log_data->time.back();
  QCPLegend* legend = axes_legend(w().axes);
  ASSERT_NE(legend, nullptr);
  // The columns of the ride left of the legend, clear of the cursor line at its start.
  const int first_x = static_cast<int>(std::ceil(time_axis->coordToPixel(first)));
  const int left = first_x + 3;
  const int right = std::min(static_cast<int>(std::floor(time_axis->coordToPixel(last))) - 3,
                             legend->outerRect().left() - 2);
  ASSERT_GT(right - left, area.width() / 2);
  auto column_has = [&](int x, const std::function<bool(QRgb)>& test) {
    for (int y = area.top() + 1; y < area.bottom(); ++y)
      if (test(pixel(image, canvas, QPointF(x, y)))) return true;
    return false;
  };

  for (QCPAbstractPlottable* line : w().plot_lines) {
    SCOPED_TRACE(line->name().toStdString());
    const QColor colour = dynamic_cast<CurvePlottable&>(*line).color();
    auto of_curve = [&](QRgb p) { return close_to(p, colour, 30); };
    int found = 0;
    for (int x = left; x <= right; ++x) found += column_has(x, of_curve);
    // Only where another curve crosses it may a curve be hidden.
    EXPECT_GE(found, (right - left + 1) * 9 / 10);
    // Before the ride's first sample nothing is drawn.
    for (int x = area.left() + 2; x < first_x - 3; ++x) ASSERT_FALSE(column_has(x, of_curve)) << x;
  }

  // #bdbdbd at 0.35 over white is grey 232: shaded where the ride is outside
  // the cell, white where it is inside.
  auto near_line = [&](int x) {
    const QVector<double> ticks = time_axis->tickVector();
    std::vector<double> keys(ticks.begin(), ticks.end());
    keys.push_back(w().log_data->time[static_cast<std::size_t>(w().cursor_index)]);
    for (double key : keys)
      if (std::fabs(time_axis->coordToPixel(key) - x) < 3.0) return true;
    return false;
  };
  int shaded = 0, clear = 0, wrong = 0, first_wrong = 0;
  for (int x = left; x <= right; ++x) {
    if (near_line(x)) continue;
    const double from = time_axis->pixelToCoord(x - 1);
    const double to = time_axis->pixelToCoord(x + 2);
    bool inside = false, touches = false;
    for (const auto& [start, end] : spans) {
      inside = inside || (start <= from && to <= end);
      touches = touches || (from < end && start < to);
    }
    if (touches && !inside) continue;
    int lightest = 0;
    for (int y = area.top() + 1; y < area.bottom(); ++y)
      lightest = std::max(lightest, qGray(pixel(image, canvas, QPointF(x, y))));
    const bool right_shade = inside ? std::abs(lightest - 232) <= 4 : lightest == 255;
    (inside ? shaded : clear) += 1;
    if (!right_shade && wrong++ == 0) first_wrong = x;
  }
  EXPECT_EQ(wrong, 0) << "first at column " << first_wrong;
  EXPECT_GT(shaded, area.width() / 4);
  EXPECT_GE(clear, 3);
}

// A logged ride opens with a units row, one sample without a time or an RPM:
// the stretch outside the chosen cell that starts with it is shaded from the
// first sample that has a time.
TEST_F(RenderTest, TheShadingCoversTheRideFromItsStartAfterAUnitsRow) {
  std::string text = generated_log_text(2400, 12);
  const std::size_t header_end = text.find('\n', text.find('\n') + 1) + 1;
  std::string units = "s";
  for (int c = 0; c < 12; ++c) units += "\tu";
  text.insert(header_end, units + "\n");
  write_text(dir / "units.msl", text);
  shown_window();
  open_log(dir / "units.msl");
  open_map(maps());
  const std::vector<double>& time = w().log_data->time;
  ASSERT_TRUE(std::isnan(time.front()));

  // A cell the ride reaches only after a stretch of its first samples lies elsewhere.
  const MapData& map = *w().current_map;
  const std::vector<double> load = active("Load");
  const std::vector<double> rpm = active("RPM");
  auto cell_of = [&](std::size_t i) {
    return MapCell{nearest(map.row_bins, load[i]), nearest(map.col_bins, rpm[i])};
  };
  const MapCell chosen = cell_of(time.size() / 2);
  std::size_t outside_until = 1;  // the first sample of the chosen cell
  while (!(cell_of(outside_until) == chosen)) ++outside_until;
  ASSERT_GT(time[outside_until - 1] - time[1], 2.0) << "the fixture needs a stretch outside the cell";
  QTableWidget* table = w().map_table;
  table->scrollToItem(table->item(table->rowCount() - 1 - chosen.row, chosen.col));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table_cell_center(table, chosen.row, chosen.col));
  ASSERT_EQ(w().selected_map_cells, std::set<MapCell>{chosen});

  const QImage image = shown_tab(0);
  QCPAxis* time_axis = w().axes->axis(QCPAxis::atBottom);
  const QRect area = w().axes->rect();
  const int from = static_cast<int>(std::ceil(time_axis->coordToPixel(time[1]))) + 2;
  const int to = static_cast<int>(std::floor(time_axis->coordToPixel(time[outside_until - 1]))) - 2;
  ASSERT_GT(to - from, 3);
  int unshaded = 0;
  for (int x = from; x <= to; ++x) {
    bool near_tick = false;
    for (double tick : time_axis->tickVector()) near_tick |= std::fabs(time_axis->coordToPixel(tick) - x) < 3.0;
    if (near_tick) continue;
    // #bdbdbd at 0.35 over white is grey 232; the curves are darker still.
    int lightest = 0;
    for (int y = area.top() + 1; y < area.bottom(); ++y)
      lightest = std::max(lightest, qGray(pixel(image, w().canvas, QPointF(x, y))));
    unshaded += std::abs(lightest - 232) > 4;
  }
  EXPECT_EQ(unshaded, 0) << "of " << to - from + 1 << " columns";
}

TEST_F(RenderTest, BothTablesPaintTheColoursOfTheirCellsAndTheSelection) {
  // Long enough that the value table has numbers over several cells.
  open_ride_and_maps(12000);
  // A value-table cell that holds a number, scrolled into view and chosen with the mouse.
  QTableWidget* values = w().calculation_table;
  std::optional<MapCell> chosen;
  for (int r = values->rowCount() - 1; r >= 0 && !chosen; --r)
    for (int c = 0; c < values->columnCount() && !chosen; ++c)
      if (const QTableWidgetItem* item = values->item(r, c); item != nullptr && !item->text().isEmpty()) {
        values->scrollToItem(item);
        chosen = MapCell{values->rowCount() - 1 - r, c};
      }
  ASSERT_TRUE(chosen);
  QTest::mouseClick(values->viewport(), Qt::LeftButton, {},
                    table_cell_center(values, chosen->row, chosen->col));
  ASSERT_EQ(w().selected_map_cells, std::set<MapCell>{*chosen});
  // The map table scrolled to it shows it in the selection's colour.
  QTableWidget* maps = w().map_table;
  const QTableWidgetItem* selected_map_item = maps->item(maps->rowCount() - 1 - chosen->row, chosen->col);
  ASSERT_NE(selected_map_item, nullptr);
  maps->scrollToItem(selected_map_item);
  EXPECT_EQ(selected_map_item->background().color(), QColor("#9ecbff"));

  const QImage image = shown_tab(0);
  const QRect selected_rect = maps->visualItemRect(selected_map_item);
  ASSERT_TRUE(maps->viewport()->rect().contains(selected_rect));
  EXPECT_TRUE(
      close_to(pixel(image, maps->viewport(), QPointF(selected_rect.right() - 5, selected_rect.center().y())),
               QColor("#9ecbff"), 6));
  for (QTableWidget* table : {maps, values}) {
    SCOPED_TRACE(table == values ? "value table" : "map table");
    QWidget* viewport = table->viewport();
    std::set<QRgb> seen;
    int checked = 0;
    for (int r = 0; r < table->rowCount(); ++r)
      for (int c = 0; c < table->columnCount(); ++c) {
        const QRect rect = table->visualRect(table->model()->index(r, c));
        if (!viewport->rect().contains(rect)) continue;
        // The widget's own selection marks the clicked cell in the clicked table.
        if (table == values && r == table->rowCount() - 1 - chosen->row && c == chosen->col) continue;
        const QTableWidgetItem* item = table->item(r, c);
        const QColor expected = item != nullptr && item->background().style() != Qt::NoBrush
                                    ? item->background().color()
                                    : viewport->palette().color(QPalette::Base);
        // Right of the left-aligned text, clear of the grid and the fuel-control-area lines.
        const QRgb shown = pixel(image, viewport, QPointF(rect.right() - 5, rect.center().y()));
        EXPECT_TRUE(close_to(shown, expected, 6))
            << r << "," << c << ": " << QColor(shown).name().toStdString() << " for "
            << expected.name().toStdString();
        seen.insert(shown);
        ++checked;
      }
    EXPECT_GE(checked, 20);
    // Gradients, not one flat colour (the value table has few cells filled).
    EXPECT_GE(seen.size(), table == maps ? 5u : 3u);
  }
}

TEST_F(RenderTest, TheScatterHistogramDrawsItsPointsWhereTheSamplesLie) {
  open_ride_and_maps();
  const QImage image = shown_tab(1);
  ASSERT_EQ(w().scatter_histogram_x_channel_combo->currentText(), "RPM");
  ASSERT_EQ(w().scatter_histogram_y_channel_combo->currentText(), "Load");
  const std::vector<double> rpm = active("RPM");
  const std::vector<double> load = active("Load");
  const SampleMask mask = actions().active_sample_mask();
  const auto [x_bins, y_bins] = actions()._scatter_histogram_edges("RPM", "Load");
  const ScatterHistogramPicture picture =
      PlotActions::_scatter_histogram_picture(rpm, load, nullptr, &mask, x_bins, y_bins);
  ASSERT_GT(picture.points.size(), 1000u);

  QCustomPlot* canvas = w().scatter_histogram_canvas;
  QCPAxisRect* axes = w().scatter_histogram_axes;
  QCPAxis* x_axis = axes->axis(QCPAxis::atBottom);
  QCPAxis* y_axis = axes->axis(QCPAxis::atLeft);
  const QRect area = axes->rect();
  // The crosshair, ring and readout of the cursor are drawn over the points.
  const auto cursor = static_cast<std::size_t>(w().cursor_index);
  const double cross_x =
      x_axis->coordToPixel(PlotActions::_values_to_edge_coordinates({rpm[cursor]}, picture.grid.x_edges)[0]);
  const double cross_y =
      y_axis->coordToPixel(PlotActions::_values_to_edge_coordinates({load[cursor]}, picture.grid.y_edges)[0]);
  const QRect readout(area.left(), area.top(), area.width() * 3 / 100 + 160, area.height() * 3 / 100 + 60);
  auto under_cursor_marks = [&](QPointF at) {
    return std::fabs(at.x() - cross_x) < 8.0 || std::fabs(at.y() - cross_y) < 8.0 ||
           readout.contains(at.toPoint());
  };

  int probed = 0, drawn = 0;
  const std::size_t step = picture.points.size() / 300;
  for (std::size_t k = 0; k < picture.points.size(); k += step) {
    const QPointF at(x_axis->coordToPixel(picture.points.x[k]), y_axis->coordToPixel(picture.points.y[k]));
    if (under_cursor_marks(at)) continue;
    ++probed;
    drawn += coloured_near(image, canvas, at);
  }
  ASSERT_GT(probed, 200);
  EXPECT_GE(drawn, probed * 98 / 100);

  // The middle of every cell no sample falls into shows the dark face alone.
  int empty = 0;
  for (std::size_t i = 0; i + 1 < picture.display_x_edges.size(); ++i)
    for (std::size_t j = 0; j + 1 < picture.display_y_edges.size(); ++j) {
      if (picture.grid.bin_samples.contains({static_cast<int>(i), static_cast<int>(j)})) continue;
      const QPointF at(
          x_axis->coordToPixel((picture.display_x_edges[i] + picture.display_x_edges[i + 1]) / 2),
          y_axis->coordToPixel((picture.display_y_edges[j] + picture.display_y_edges[j + 1]) / 2));
      if (under_cursor_marks(at)) continue;
      ++empty;
      EXPECT_TRUE(close_to(pixel(image, canvas, at), axes->backgroundBrush().color(), 6)) << i << "," << j;
    }
  EXPECT_GT(empty, 10);
}

TEST_F(RenderTest, TheThreeDViewsDrawTheCloudAndTheMapSurface) {
  open_ride_and_maps();
  const QImage image = shown_tab(2);

  // The 3-D scatter: its points where they project, nothing coloured beyond them.
  const Axes3D& cloud_axes = *w().scatter3d_axes;
  ASSERT_FALSE(cloud_axes.point_sets().empty());
  const PointSet& cloud = cloud_axes.point_sets().front();
  ASSERT_GT(cloud.size(), 1000u);
  QRectF extent;
  int probed = 0, drawn = 0;
  for (std::size_t k = 0; k < cloud.size(); ++k) {
    const ViewPoint v = cloud_axes.project(cloud.x[k], cloud.y[k], cloud.z[k]);
    const QPointF at = cloud_axes.view_to_pixel(QPointF(v.x, v.y));
    extent = extent.isNull() ? QRectF(at, QSizeF(1, 1)) : extent.united(QRectF(at, QSizeF(1, 1)));
    if (k % (cloud.size() / 300) != 0) continue;
    ++probed;
    drawn += coloured(pixel(image, w().scatter3d_canvas, at));
  }
  EXPECT_GE(drawn, probed * 98 / 100);
  for (const QPointF beyond :
       {QPointF(extent.left() - 12, extent.center().y()), QPointF(extent.center().x(), extent.top() - 12),
        QPointF(extent.center().x(), extent.bottom() + 12)})
    EXPECT_FALSE(coloured(pixel(image, w().scatter3d_canvas, beyond))) << beyond.x() << "," << beyond.y();

  // The map surface, coloured by height: its lowest face dark violet, its highest yellow.
  const Axes3D& map_axes = *w().map_plot_axes;
  ASSERT_EQ(map_axes.surfaces().size(), 1u);
  const Surface& surface = map_axes.surfaces().front();
  const std::size_t n = surface.x.size(), m = surface.y.size();
  auto face_centre = [&](std::size_t i, std::size_t j) {
    QPointF sum;
    for (const auto& [di, dj] :
         std::initializer_list<std::pair<std::size_t, std::size_t>>{{0, 0}, {0, 1}, {1, 1}, {1, 0}}) {
      const std::size_t row = i + di, col = j + dj;
      const ViewPoint v = map_axes.project(surface.x[col], surface.y[row], surface.z[row * n + col]);
      sum += map_axes.view_to_pixel(QPointF(v.x, v.y));
    }
    return sum / 4.0;
  };
  const QRgb low = pixel(image, w().map_plot_canvas, face_centre(0, 0));
  const QRgb high = pixel(image, w().map_plot_canvas, face_centre(m - 2, n - 2));
  ASSERT_LT(surface.z.front(), surface.z.back());
  EXPECT_TRUE(coloured(low)) << QColor(low).name().toStdString();
  EXPECT_GT(qBlue(low), qGreen(low)) << QColor(low).name().toStdString();
  EXPECT_TRUE(coloured(high)) << QColor(high).name().toStdString();
  EXPECT_GT(qRed(high), qBlue(high) + 100) << QColor(high).name().toStdString();
  EXPECT_GT(qGray(high), qGray(low) + 100);
}

// Zoomed in, the cloud reaches beyond the box; another channel gets limits that fit it.
TEST_F(RenderTest, The3dScatterDrawsOnlyInsideItsBoxAndFitsANewChannel) {
  open_ride_and_maps();
  shown_tab(2);
  Canvas3D* canvas = w().scatter3d_canvas;
  ASSERT_EQ(w().scatter3d_x_channel_combo->currentText(), QStringLiteral("RPM"));
  const Limits full = w().scatter3d_axes->xlim();
  for (int step = 0; step < 3; ++step) send_wheel(canvas, w().scatter3d_axes->layout().plot.center(), 120);
  const QImage zoomed_image = shown_tab(2);
  const Axes3D& zoomed = *w().scatter3d_axes;
  ASSERT_NEAR(zoomed.xlim().second - zoomed.xlim().first, (full.second - full.first) * 0.512, 1e-6);
  const PointSet& zoomed_cloud = zoomed.point_sets().front();
  std::size_t beyond = 0;
  for (std::size_t k = 0; k < zoomed_cloud.size(); ++k)
    beyond += !zoomed.project(zoomed_cloud.x[k], zoomed_cloud.y[k], zoomed_cloud.z[k]).inside;
  ASSERT_GT(beyond, zoomed_cloud.size() / 4) << "the fixture needs points beyond the zoomed box";
  EXPECT_EQ(coloured_outside_the_box(zoomed_image, canvas, zoomed, 4.0), 0);
  const auto [probed, drawn] = drawn_points(zoomed_image, canvas, zoomed, 1);
  ASSERT_GT(probed, 50);
  EXPECT_GE(drawn, probed * 98 / 100);

  w().scatter3d_x_channel_combo->setCurrentText(QStringLiteral("EGO Corr."));
  const QImage image = shown_tab(2);
  const Axes3D& refit = *w().scatter3d_axes;
  ASSERT_EQ(refit.axis(0).label, "EGO Corr.");
  const PointSet& cloud = refit.point_sets().front();
  const auto [low, high] = std::minmax_element(cloud.x.begin(), cloud.x.end());
  EXPECT_LE(refit.xlim().first, *low);
  EXPECT_GE(refit.xlim().second, *high);
  EXPECT_LT(refit.xlim().second - refit.xlim().first, 2 * (*high - *low)) << "fitted to the new channel";
  for (std::size_t k = 0; k < cloud.size(); ++k)
    ASSERT_TRUE(refit.project(cloud.x[k], cloud.y[k], cloud.z[k]).inside) << "point " << k;
  EXPECT_EQ(coloured_outside_the_box(image, canvas, refit, 4.0), 0);
  const auto [refit_probed, refit_drawn] = drawn_points(image, canvas, refit, 7);
  ASSERT_EQ(refit_probed, static_cast<int>((cloud.size() + 6) / 7));
  EXPECT_GE(refit_drawn, refit_probed * 98 / 100);
}

// The AFR target map under the height range of veBins1 would lie below the box; zoomed, it is cut at it.
TEST_F(RenderTest, TheMapPlotFitsAnotherMapAndDrawsOnlyInsideItsBox) {
  open_ride_and_maps();
  Canvas3D* canvas = w().map_plot_canvas;
  ASSERT_EQ(w().current_map->name, "veBins1");
  ASSERT_GE(w().map_combo->findText(QStringLiteral("AFR Target")), 0);
  w().map_combo->setCurrentText(QStringLiteral("AFR Target"));
  const QImage image = shown_tab(0);
  const Axes3D& afr = *w().map_plot_axes;
  ASSERT_EQ(afr.title(), "AFR Target");
  ASSERT_EQ(afr.surfaces().size(), 1u);
  const Surface& surface = afr.surfaces().front();
  const std::size_t n = surface.x.size(), m = surface.y.size();
  double low = INFINITY, high = -INFINITY;
  for (const double z : surface.z)
    if (std::isfinite(z)) {
      low = std::min(low, z);
      high = std::max(high, z);
    }
  EXPECT_EQ(afr.zlim(), Limits(low, high));
  // The legend of the cursor cell sits in the upper left corner.
  const QRectF plot = afr.layout().plot;
  const QRect legend_corner(plot.topLeft().toPoint(), QSize(160, 70));
  EXPECT_EQ(coloured_outside_the_box(image, canvas, afr, 3.0, legend_corner), 0);
  // Every face is drawn, in the box.
  int faces = 0, coloured_faces = 0;
  for (std::size_t i = 0; i + 1 < m; ++i)
    for (std::size_t j = 0; j + 1 < n; ++j) {
      QPointF sum;
      bool finite = true;
      for (const auto& [di, dj] :
           std::initializer_list<std::pair<std::size_t, std::size_t>>{{0, 0}, {0, 1}, {1, 1}, {1, 0}}) {
        const std::size_t row = i + di, col = j + dj;
        const ViewPoint v = afr.project(surface.x[col], surface.y[row], surface.z[row * n + col]);
        finite = finite && std::isfinite(surface.z[row * n + col]);
        EXPECT_TRUE(!finite || v.inside) << row << "," << col;
        sum += afr.view_to_pixel(QPointF(v.x, v.y));
      }
      if (!finite) continue;
      ++faces;
      coloured_faces += coloured_near(image, canvas, sum / 4.0);
    }
  ASSERT_GT(faces, 100);
  EXPECT_GE(coloured_faces, faces * 95 / 100);

  for (int step = 0; step < 3; ++step) send_wheel(canvas, plot.center(), 120);
  const QImage zoomed_image = shown_tab(0);
  const Axes3D& zoomed = *w().map_plot_axes;
  ASSERT_NEAR(zoomed.zlim().second - zoomed.zlim().first, (high - low) * 0.512, 1e-9);
  EXPECT_EQ(coloured_outside_the_box(zoomed_image, canvas, zoomed, 3.0, legend_corner), 0);
  const QPolygonF outline = box_outline(zoomed);
  const QPoint offset = canvas->mapTo(window.get(), QPoint(0, 0));
  int inside = 0;
  const QRect bounds = outline.boundingRect().toAlignedRect();
  for (int y = bounds.top(); y <= bounds.bottom(); ++y)
    for (int x = bounds.left(); x <= bounds.right(); ++x)
      inside += outline.containsPoint(QPointF(x + 0.5, y + 0.5), Qt::OddEvenFill) &&
                coloured(zoomed_image.pixel(offset + QPoint(x, y)));
  EXPECT_GT(inside, 500) << "the part of the surface inside the box is drawn";
}

}  // namespace
}  // namespace tracemill::testing
