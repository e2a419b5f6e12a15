/*
 * Checks a 3D plot with its axes, colour maps and Qt widget, largely by rendering images and
 * reading back pixels at places where known data must appear. A data point goes through project to
 * view coordinates, whose origin is the middle of the frame, and then through view_to_pixel to the
 * canvas. That last step depends on the stored canvas size and on room taken by decorations, so
 * pixel tests set the canvas to the size they render. The widget tests send synthetic events
 * straight to a canvas that is never shown, which needs a QApplication to exist. The last test
 * also saves two demo pictures in the build directory.
 */
#include "app/gui/canvas3d.h"

#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/errors.h"

namespace tracemill {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// All three limits are set explicitly, so data added later does not refit them and expected
// positions stay valid. The box drawn for them is 1 wide and deep but 0.75 high, so z offsets run
// from -0.375 to 0.375.
Axes3D unit_axes(double elev, double azim, double roll = 0.0) {
  Axes3D ax;
  ax.set_xlim(0, 1);
  ax.set_ylim(0, 1);
  ax.set_zlim(0, 1);
  ax.view_init(elev, azim, roll);
  return ax;
}

// ---------------------------------------------------------------- projection

struct ViewCase {
  const char* name;
  double elev, azim;
  // Expected (view x, view y, depth) of the box corner (1, 1, 1) with limits 0..1:
  // normalized offsets are (0.5, 0.5, 0.375).
  double x, y, depth;
};

TEST(Axes3DProjection, SixAxisAlignedViews) {
  // Depth grows towards the viewer: the corner (1, 1, 1) has depth 0.5 seen from +x and -0.5 seen
  // from -x. From +y the x axis points left, hence the negative x there.
  const ViewCase cases[] = {
      {"from +x", 0, 0, 0.5, 0.375, 0.5},     {"from +y", 0, 90, -0.5, 0.375, 0.5},
      {"from -x", 0, 180, -0.5, 0.375, -0.5}, {"from -y", 0, -90, 0.5, 0.375, -0.5},
      {"top", 90, -90, 0.5, 0.5, 0.375},      {"bottom", -90, -90, 0.5, -0.5, -0.375},
  };
  for (const auto& c : cases) {
    const Axes3D ax = unit_axes(c.elev, c.azim);
    const ViewPoint p = ax.project(1, 1, 1);
    EXPECT_NEAR(p.x, c.x, 1e-12) << c.name;
    EXPECT_NEAR(p.y, c.y, 1e-12) << c.name;
    EXPECT_NEAR(p.depth, c.depth, 1e-12) << c.name;
    // The middle of the limits is the point the camera turns about, so it must stay at the view
    // origin for every angle.
    const ViewPoint centre = ax.project(0.5, 0.5, 0.5);
    EXPECT_NEAR(centre.x, 0.0, 1e-12) << c.name;
    EXPECT_NEAR(centre.y, 0.0, 1e-12) << c.name;
  }
}

TEST(Axes3DProjection, RollTurnsThePictureCounterClockwise) {
  // The point at the top of the box is 0.375 above the centre and is turned to 0.375 left of it.
  // The point at the far end of y goes from the right to the top.
  const Axes3D ax = unit_axes(0, 0, 90);
  // Seen from +x, y is to the right and z up; a roll of 90 puts +z on the left and +y up.
  const ViewPoint top = ax.project(0.5, 0.5, 1.0);
  EXPECT_NEAR(top.x, -0.375, 1e-12);
  EXPECT_NEAR(top.y, 0.0, 1e-12);
  const ViewPoint right = ax.project(0.5, 1.0, 0.5);
  EXPECT_NEAR(right.x, 0.0, 1e-12);
  EXPECT_NEAR(right.y, 0.5, 1e-12);
}

TEST(Axes3DProjection, LimitsScaleAndShift) {
  Axes3D ax = unit_axes(0, -90);  // x to the right, z up
  // A value becomes its fraction of the limits minus one half. 5000 in 1000 to 5000 is 1 - 0.5 =
  // 0.5, and 9000 is 2 - 0.5 = 1.5. For z the result is also scaled by 0.75, so 2 in -2 to 2 gives
  // 0.375.
  ax.set_xlim(1000, 5000);
  ax.set_zlim(-2, 2);
  EXPECT_NEAR(ax.project(5000, 0.5, 0).x, 0.5, 1e-12);
  EXPECT_NEAR(ax.project(3000, 0.5, 0).x, 0.0, 1e-12);
  EXPECT_NEAR(ax.project(1000, 0.5, 2).y, 0.375, 1e-12);
  // Values outside the limits project outside the box, linearly.
  EXPECT_NEAR(ax.project(9000, 0.5, 0).x, 1.5, 1e-12);
  // Inverted limits mirror the axis.
  ax.set_xlim(5000, 1000);
  EXPECT_NEAR(ax.project(5000, 0.5, 0).x, -0.5, 1e-12);
  // Limits are kept exactly as set.
  EXPECT_EQ(ax.xlim(), (Limits{5000, 1000}));
  EXPECT_EQ(ax.zlim(), (Limits{-2, 2}));
}

TEST(Axes3DProjection, StaysFiniteForZeroWidthAndNonFiniteValues) {
  Axes3D ax = unit_axes(30, -60, 10);
  // One axis has no width and another an infinite one, so a plain division by the width would give
  // NaN or infinity. The tilted and rolled view mixes all axes, so one bad coordinate would spread
  // to x, y and depth alike.
  ax.set_xlim(5, 5);
  ax.set_ylim(0, Inf);
  const ViewPoint on = ax.project(5, 0.5, 0.5);
  EXPECT_TRUE(std::isfinite(on.x) && std::isfinite(on.y) && std::isfinite(on.depth));
  const double odd[] = {NaN, Inf, -Inf, 1e308, -1e308, 0.0};
  for (double a : odd) {
    for (double b : odd) {
      const ViewPoint p = ax.project(a, b, a);
      EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.depth)) << a << " " << b;
    }
  }
  // A non-finite coordinate lands far outside the view, never on it.
  const Axes3D unit = unit_axes(0, -90);
  // NaN has no direction, so only the distance is checked. The infinities must also keep their
  // side. Half of VIEW_FAR leaves room for how the view angles scale the far value.
  EXPECT_GE(std::fabs(unit.project(NaN, 0.5, 0.5).x), VIEW_FAR / 2);
  EXPECT_GE(unit.project(Inf, 0.5, 0.5).x, VIEW_FAR / 2);
  EXPECT_LE(unit.project(-Inf, 0.5, 0.5).x, -VIEW_FAR / 2);
}

TEST(Axes3DProjection, NonFiniteCoordinatesLandFarInEveryView) {
  // Views that look straight along the axis holding the odd value, where it would otherwise not move the
  // point.
  struct Case {
    double elev, azim, x, y, z;
  };
  const Case cases[] = {
      {90, -90, 0.5, 0.5, NaN},
      {-90, 30, 0.5, 0.5, -Inf},
      {0, 0, NaN, 0.5, 0.5},
      {0, 90, 0.5, Inf, 0.5},
  };
  for (const Case& c : cases) {
    const ViewPoint p = unit_axes(c.elev, c.azim).project(c.x, c.y, c.z);
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.depth))
        << c.elev << "/" << c.azim;
    // The larger of the two screen distances is tested, as it does not matter which way the point
    // is pushed as long as it leaves the picture.
    EXPECT_GE(std::max(std::fabs(p.x), std::fabs(p.y)), VIEW_FAR / 2) << c.elev << "/" << c.azim;
  }
  // A finite value along the line of sight is simply hidden behind the point in front.
  const ViewPoint deep = unit_axes(90, -90).project(0.5, 0.5, 1e300);
  EXPECT_NEAR(deep.x, 0.0, 1e-9);
  EXPECT_NEAR(deep.y, 0.0, 1e-9);
  // Zero-width limits at the top of the number range still centre their value.
  Axes3D huge = unit_axes(0, -90);
  huge.set_xlim(1e308, 1e308);
  EXPECT_NEAR(huge.project(1e308, 0.5, 0.5).x, 0.0, 1e-9);
}

TEST(Axes3DProjection, BulkMatchesSinglePoints) {
  const Axes3D ax = unit_axes(23, 41, 7);
  // The third point has a NaN coordinate. Its expected results can be compared with EXPECT_EQ only
  // because projection returns finite numbers for it too, since NaN would not equal itself.
  const std::vector<double> x{0.1, 0.7, NaN}, y{0.2, 0.9, 0.3}, z{0.4, -1.0, 2.0};
  const auto all = ax.project(x, y, z);
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const ViewPoint one = ax.project(x[i], y[i], z[i]);
    EXPECT_EQ(all[i].x, one.x);
    EXPECT_EQ(all[i].y, one.y);
  }
}

TEST(Axes3DProjection, PixelMappingIsIsotropicAndInvertible) {
  Axes3D ax;
  ax.set_canvas_size(QSize(800, 500));
  // The frame is the largest centred square, 500 pixels on an 800 by 500 canvas. View coordinates
  // -1 to 1 span it, so one unit is 250 pixels and (1, 1) lands at 400 + 250 and 250 - 250. View y
  // points up, pixel y down.
  const AxesLayout l = ax.layout();
  EXPECT_DOUBLE_EQ(l.frame.width(), 500.0);
  EXPECT_DOUBLE_EQ(l.frame.height(), 500.0);
  EXPECT_EQ(ax.view_to_pixel(QPointF(0, 0)), QPointF(400, 250));
  EXPECT_EQ(ax.view_to_pixel(QPointF(1, 1)), QPointF(650, 0));
  const QPointF v = ax.pixel_to_view(QPointF(123.5, 321.25));
  const QPointF back = ax.view_to_pixel(v);
  EXPECT_NEAR(back.x(), 123.5, 1e-9);
  EXPECT_NEAR(back.y(), 321.25, 1e-9);
}

// ---------------------------------------------------------------- limits

TEST(Axes3DLimits, FitToDataUntilSetThenKept) {
  Axes3D ax;
  // NaN and infinite values are left out when limits are fitted: x uses 2 and 8, z uses -3 and 4.
  ax.scatter({2, 8, NaN}, {1, 1, 1}, {-3, Inf, 4}, PointStyle{});
  EXPECT_EQ(ax.xlim(), (Limits{2, 8}));
  EXPECT_EQ(ax.ylim(), (Limits{0.5, 1.5}));  // a single value is widened by 0.5
  EXPECT_EQ(ax.zlim(), (Limits{-3, 4}));
  // Setting x stops the automatic fit for x alone. The next scatter still widens y to 1 to 100.
  ax.set_xlim(0, 1);
  ax.scatter({100}, {100}, {100}, PointStyle{});
  EXPECT_EQ(ax.xlim(), (Limits{0, 1}));
  EXPECT_EQ(ax.ylim(), (Limits{1, 100}));
  // An explicit fit overrides the limits set by hand, taking x from all data so far, 2 to 100. It
  // also freezes them, so the point at -50 added next has no effect.
  ax.fit_limits();
  EXPECT_EQ(ax.xlim(), (Limits{2, 100}));
  // After fitting, more data no longer moves them.
  ax.scatter({-50}, {0}, {0}, PointStyle{});
  EXPECT_EQ(ax.xlim(), (Limits{2, 100}));
}

TEST(Axes3DLimits, PointSetsStayPutWhenMoreAreAdded) {
  Axes3D ax;
  PointSet& first = ax.scatter({1, 2}, {3, 4}, {5, 6}, PointStyle{});
  // Callers keep the reference that scatter returns. Forty further sets would make a plain vector
  // move its elements and leave that reference dangling, so the storage has to keep addresses
  // stable. The same goes for surfaces.
  for (int i = 0; i < 40; ++i) ax.scatter({double(i)}, {0}, {0}, PointStyle{});
  ax.plot_surface({0, 1}, {0, 1}, {0, 1, 2, 3}, SurfaceStyle{});
  Surface& surface = const_cast<Surface&>(ax.surfaces().front());
  for (int i = 0; i < 40; ++i) ax.plot_surface({0, 1}, {0, 1}, {0, 1, 2, 3}, SurfaceStyle{});
  EXPECT_EQ(&first, &ax.point_sets().front());
  EXPECT_EQ(first.x, (std::vector<double>{1, 2}));
  EXPECT_EQ(&surface, &ax.surfaces().front());
}

TEST(Axes3DLimits, BadShapesAreRefused) {
  Axes3D ax;
  // Each call breaks one rule: equal coordinate lengths, one colour value per point, rows times
  // columns heights (2 * 3 is not 4), and a colour bar only when some points have mapped values.
  EXPECT_THROW(ax.scatter({1, 2}, {1}, {1, 2}, PointStyle{}), InvalidValueError);
  EXPECT_THROW(ax.scatter({1}, {1}, {1}, {1, 2}, turbo_colormap(), PointStyle{}), InvalidValueError);
  EXPECT_THROW(ax.plot_surface({1, 2}, {1, 2, 3}, {1, 2, 3, 4}, SurfaceStyle{}), InvalidValueError);
  EXPECT_THROW(ax.add_colorbar("x"), InvalidValueError);
  // The lengths have to be checked before anything is stored, so a refused call leaves no
  // half-built set behind.
  EXPECT_TRUE(ax.point_sets().empty());
}

// ---------------------------------------------------------------- drags

TEST(Axes3DDrag, RotateChangesOnlyAzimuthAndElevation) {
  Axes3D ax = unit_axes(30, -60);
  // The frame is 2 view units wide and its full width turns the view by 180 degrees. A drag of 0.2
  // is a tenth of it, 18 degrees, so the azimuth goes from -60 to -78. Dragging up by 0.1 lowers
  // the elevation by 9, from 30 to 21.
  ax.drag_rotate(QPointF(0, 0), QPointF(0.2, 0));  // a tenth of the frame to the right
  EXPECT_NEAR(ax.azimuth(), -78, 1e-12);
  EXPECT_NEAR(ax.elevation(), 30, 1e-12);
  ax.drag_rotate(QPointF(0, 0), QPointF(0, 0.1));
  EXPECT_NEAR(ax.elevation(), 21, 1e-12);
  EXPECT_EQ(ax.roll(), 0.0);
  // Angles wrap into [-180, 180).
  ax.view_init(10, -170);
  // 0.4 units are 36 degrees: -170 - 36 = -206, which wraps to 154 by adding 360.
  ax.drag_rotate(QPointF(0, 0), QPointF(0.4, 0));
  EXPECT_NEAR(ax.azimuth(), 154, 1e-12);
  // With a roll, a horizontal drag turns the elevation, and the roll stays.
  ax.view_init(0, 0, 90);
  ax.drag_rotate(QPointF(0, 0), QPointF(0.2, 0));
  EXPECT_NEAR(ax.elevation(), 18, 1e-12);
  EXPECT_NEAR(ax.azimuth(), 0, 1e-12);
  EXPECT_EQ(ax.roll(), 90.0);
}

TEST(Axes3DDrag, PanMovesTheDataWithThePointer) {
  Axes3D ax = unit_axes(25, -135, 15);
  ax.set_xlim(1000, 5000);
  const ViewPoint before = ax.project(2500, 0.3, 0.8);
  // The pointer moves by (0.15, -0.15) and any data point has to follow by the same amount, even
  // in a tilted and rolled view with axes of very different scale.
  ax.drag_pan(QPointF(0.1, 0.2), QPointF(0.25, 0.05));
  const ViewPoint after = ax.project(2500, 0.3, 0.8);
  EXPECT_NEAR(after.x - before.x, 0.15, 1e-12);
  EXPECT_NEAR(after.y - before.y, -0.15, 1e-12);
  // Panning keeps every width.
  EXPECT_NEAR(ax.xlim().second - ax.xlim().first, 4000, 1e-9);
  EXPECT_NEAR(ax.zlim().second - ax.zlim().first, 1, 1e-12);
  EXPECT_EQ(ax.elevation(), 25.0);
}

// ---------------------------------------------------------------- rendering

QRgb at(const QImage& img, QPointF px) {
  // Floor picks the pixel that contains the position; rounding would pick the neighbour for the
  // upper half of each pixel. The position must lie inside the image.
  return img.pixel(static_cast<int>(std::floor(px.x())), static_cast<int>(std::floor(px.y())));
}

bool has_dark_pixel(const QImage& img, QRect r) {
  // QRect counts right() and bottom() as part of the rectangle, hence the <= in both loops. The
  // rectangle has to lie fully inside the image.
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (qGray(img.pixel(x, y)) < 128) return true;
    }
  }
  return false;
}

TEST(Axes3DRender, DrawnPointsLandWhereTheyProject) {
  const QColor colors[] = {QColor(255, 0, 0), QColor(0, 160, 0), QColor(0, 0, 255), QColor(200, 0, 200)};
  const double px[] = {0.1, 0.9, 0.4, 0.7}, py[] = {0.2, 0.8, 0.6, 0.1}, pz[] = {0.9, 0.1, 0.5, 0.3};
  struct View {
    double e, a, r;
    bool title, bar;
  };
  for (const View v :
       {View{30, -60, 0, false, false}, View{-20, 130, 40, true, true}, View{89, 0, 0, true, false}}) {
    Axes3D ax = unit_axes(v.e, v.a, v.r);
    if (v.title) ax.set_title("Demo");
    for (int i = 0; i < 4; ++i) {
      PointStyle st;
      st.area = 150;
      st.face_color = colors[i];
      ax.scatter({px[i]}, {py[i]}, {pz[i]}, st);
    }
    // The extra point at z = -5 is below the box, so it is not drawn and cannot cover a marker. It
    // is there because a colour bar needs points with mapped values.
    if (v.bar) ax.scatter({0.5}, {0.5}, {-5.0}, {1.0}, turbo_colormap(), PointStyle{});
    if (v.bar) ax.add_colorbar("bar");
    const QSize size(640, 420);
    // Title and colour bar change the layout. The stored size must equal the rendered size, or
    // view_to_pixel would look in the wrong place.
    ax.set_canvas_size(size);
    const QImage img = ax.render_image(size);
    for (int i = 0; i < 4; ++i) {
      const QPointF pixel = ax.view_to_pixel([&] {
        const ViewPoint p = ax.project(px[i], py[i], pz[i]);
        return QPointF(p.x, p.y);
      }());
      EXPECT_EQ(at(img, pixel), colors[i].rgb()) << "view " << v.e << "/" << v.a << " point " << i;
    }
  }
}

TEST(Axes3DRender, PointsBlendWithAlphaInDrawingOrder) {
  Axes3D ax = unit_axes(90, -90);
  // Without grid and panes the background is pure white, so the blended colours can be worked out
  // exactly.
  ax.grid(false);
  for (auto& a : {0, 1, 2}) ax.axis(a).set_pane_alpha(0.0);
  PointStyle first;
  first.area = 100;
  first.face_color = QColor(0, 0, 255);
  ax.scatter({0.5}, {0.5}, {0.5}, first);
  PointStyle second = first;
  second.face_color = QColor(255, 0, 0);
  second.alpha = 0.5;
  ax.scatter({0.5, 0.25}, {0.5, 0.25}, {0.5, 0.5}, second);
  ax.set_canvas_size(QSize(400, 400));
  const QImage img = ax.render_image(QSize(400, 400));
  const QColor mid = QColor::fromRgb(at(img, ax.view_to_pixel(QPointF(0, 0))));
  // Half red over blue gives about (128, 0, 127). The second point of the same set lies alone over
  // white and gives about (255, 127, 127), which shows that the alpha acts on the marker and not
  // on the background.
  EXPECT_NEAR(mid.red(), 128, 1);  // red at half over blue
  EXPECT_EQ(mid.green(), 0);
  EXPECT_NEAR(mid.blue(), 127, 1);
  const QColor lone = QColor::fromRgb(at(img, ax.view_to_pixel(QPointF(-0.25, -0.25))));
  EXPECT_EQ(lone.red(), 255);  // red at half over white
  EXPECT_NEAR(lone.green(), 127, 1);
}

TEST(Axes3DRender, LargeCloudsKeepTheDrawingOrderInEveryBand) {
  // Enough points for the threaded raster; each of five places is hit many times.
  Axes3D ax = unit_axes(90, -90);
  // The canvas is tall and the places run from y = 0.02 to 0.98, so hits fall in far apart rows of
  // the image, wherever the raster splits its work.
  const double places[5][2] = {{0.1, 0.1}, {0.5, 0.02}, {0.5, 0.5}, {0.9, 0.98}, {0.3, 0.7}};
  std::vector<double> x, y, z, v;
  for (int k = 0; k < 50000; ++k) {
    x.push_back(places[k % 5][0]);
    y.push_back(places[k % 5][1]);
    z.push_back(0.5);
    // The product stays below 396 million and fits an int. Successive hits on one place are five
    // points apart, so their values differ by 595 modulo 1000 and a wrong order shows up as a
    // wrong colour.
    v.push_back((k * 7919) % 1000);
  }
  PointStyle st;
  st.area = 60;
  const PointSet& set = ax.scatter(x, y, z, v, turbo_colormap(), st);
  ax.set_canvas_size(QSize(300, 700));
  const QImage img = ax.render_image(QSize(300, 700));
  for (int p = 0; p < 5; ++p) {
    const ViewPoint q = ax.project(places[p][0], places[p][1], 0.5);
    // Points go round the places in turn, so the last one drawn at place p is number 49995 + p. It
    // must be on top, whichever thread drew it.
    const std::size_t last = 50000 - 5 + p;
    EXPECT_EQ(at(img, ax.view_to_pixel(QPointF(q.x, q.y))), set.colors[last]) << p;
  }
}

TEST(Axes3DRender, PaneAlphaAndGrid) {
  auto centre_pixel = [](double pane_alpha, bool grid) {
    Axes3D ax = unit_axes(90, -90);  // looking down at the floor pane
    ax.zaxis().set_pane_alpha(pane_alpha);
    ax.grid(grid, 0.25);
    ax.set_canvas_size(QSize(400, 400));
    const QImage img = ax.render_image(QSize(400, 400));
    return std::pair(img.pixel(210, 190), img);
  };
  // 0xf2 is 242. At half over white that is (242 + 255) / 2 = 248.5, and at 0.08 it is 255 - 13 *
  // 0.08, about 254.
  EXPECT_NEAR(qRed(centre_pixel(0.5, false).first), 248, 1);  // #f2f2f2 at half over white
  EXPECT_NEAR(qRed(centre_pixel(0.08, false).first), 254, 1);
  // Grid lines of x and y cross the floor at the ticks (0.2, 0.4, ... of the box).
  const QImage with = centre_pixel(0.0, true).second, without = centre_pixel(0.0, false).second;
  Axes3D probe = unit_axes(90, -90);
  probe.set_canvas_size(QSize(400, 400));
  // x = 0.4 lies on a tick and y = 0.55 between two ticks, so just the x grid line can darken this
  // pixel.
  const ViewPoint tick = probe.project(0.4, 0.55, 0);
  const QPointF px = probe.view_to_pixel(QPointF(tick.x, tick.y));
  const int gx = static_cast<int>(std::floor(px.x())), gy = static_cast<int>(std::floor(px.y()));
  EXPECT_LT(qRed(with.pixel(gx, gy)), 255);
  EXPECT_EQ(qRed(without.pixel(gx, gy)), 255);
}

TEST(Axes3DRender, RingMarkerIsHollowAndStacksAboveByOrder) {
  Axes3D ax = unit_axes(90, -90);
  ax.grid(false);
  PointStyle ring;
  ring.area = 800;
  ring.face_color = std::nullopt;
  ring.edge_color = QColor(Qt::black);
  ring.edge_width = 1.6;
  ring.zorder = 4;
  // Drawing order follows zorder first and the order of adding second. The ring has to cover the
  // cloud although the cloud is added later.
  ax.scatter({0.5}, {0.5}, {0.5}, ring);  // added first, drawn last
  PointStyle cloud;
  cloud.area = 12;
  cloud.face_color = QColor(0, 200, 0);
  ax.scatter({0.5}, {0.5}, {0.5}, cloud);
  ax.set_canvas_size(QSize(400, 400));
  const QImage img = ax.render_image(QSize(400, 400));
  const QPointF c = ax.view_to_pixel(QPointF(0, 0));
  // The ring has no face colour, so the dot beneath must show at its centre without any tint.
  EXPECT_EQ(at(img, c), QColor(0, 200, 0).rgb());
  // The area is in square points and its root is the diameter: about 28.3 points for 800. Dividing
  // by 72 and halving gives the radius in pixels. Half that radius, 7.1 points, is well clear of
  // the green dot, whose radius is about 1.7 points.
  const double r = std::sqrt(800.0) * FIGURE_DPI / 72.0 / 2.0;
  EXPECT_LT(qGray(at(img, c + QPointF(r, 0))), 100);      // on the ring
  EXPECT_GT(qGray(at(img, c + QPointF(r / 2, 0))), 200);  // inside it: pane, no fill
}

TEST(Axes3DRender, SurfaceColoursByHeightAndLeavesNanHoles) {
  Axes3D ax = unit_axes(90, -90);
  ax.set_zlim(0, 9);
  ax.grid(false);
  SurfaceStyle st;  // viridis, no edges, opaque
  // 2 rows x 4 columns: faces (0..1), (1..2), (2..3); the last face touches a NaN.
  ax.plot_surface({0.0, 1.0 / 3, 2.0 / 3, 1.0}, {0.0, 1.0}, {0, 0, 9, NaN, 0, 0, 9, 9}, st);
  ax.set_canvas_size(QSize(400, 400));
  const QImage img = ax.render_image(QSize(400, 400));
  auto pixel_at = [&](double x, double y) {
    // The height passed here does not matter, because seen from straight above z moves nothing on
    // screen.
    const ViewPoint p = ax.project(x, y, 0);
    return at(img, ax.view_to_pixel(QPointF(p.x, p.y)));
  };
  EXPECT_EQ(pixel_at(1.0 / 6, 0.5), viridis_colormap().at(0.0));  // lowest face
  EXPECT_EQ(pixel_at(0.5, 0.5), viridis_colormap().at(1.0));      // highest face
  const QRgb hole = pixel_at(5.0 / 6, 0.5);
  EXPECT_NE(hole, viridis_colormap().at(0.0));
  EXPECT_NE(hole, viridis_colormap().at(1.0));
  EXPECT_GT(qGray(hole), 200);  // the pane shows through
}

TEST(Axes3DRender, PointsWithANonFiniteCoordinateAreNotDrawn) {
  // Seen from above, a NaN height must not put the marker (edged: painter path) or the dot (raster) on
  // screen.
  for (const bool edged : {true, false}) {
    Axes3D ax = unit_axes(90, -90);
    ax.grid(false);
    PointStyle st;
    st.area = 300;
    st.face_color = QColor(255, 0, 0);
    if (edged) st.edge_color = QColor(Qt::black);
    // One NaN and one infinite height share the same x and y. If either were drawn it would cover
    // the centre of the view, which is the pixel tested below.
    ax.scatter({0.5, 0.5}, {0.5, 0.5}, {NaN, Inf}, st);
    ax.set_canvas_size(QSize(400, 400));
    const QImage img = ax.render_image(QSize(400, 400));
    EXPECT_NE(at(img, ax.view_to_pixel(QPointF(0, 0))), QColor(255, 0, 0).rgb()) << edged;
    EXPECT_FALSE(has_dark_pixel(img, QRect(190, 190, 20, 20))) << edged;
  }
}

TEST(Axes3DRender, NothingOutsideTheLimitsIsDrawn) {
  // Seen from above with limits 0..1: a point and the lower face of a surface lie beyond x = 1.
  for (const bool edged : {true, false}) {
    SCOPED_TRACE(edged ? "edged points" : "raster points");
    Axes3D ax = unit_axes(90, -90);
    ax.grid(false);
    PointStyle st;
    st.area = 300;
    st.face_color = QColor(255, 0, 0);
    if (edged) st.edge_color = QColor(255, 0, 0);
    ax.scatter({0.25, 1.25}, {0.75, 0.75}, {0.5, 0.5}, st);
    SurfaceStyle surface;  // viridis, no edges, opaque
    // The first face has height 0.8 throughout. The second runs from 0.8 down to 0.2 and lies
    // wholly beyond x = 1.
    ax.plot_surface({0.0, 1.0, 2.0}, {0.0, 0.5}, {0.8, 0.8, 0.2, 0.8, 0.8, 0.2}, surface);
    EXPECT_TRUE(ax.project(0.25, 0.75, 0.5).inside);
    EXPECT_TRUE(ax.project(1.0, 0.0, 0.0).inside) << "on the limits is inside";
    EXPECT_FALSE(ax.project(1.25, 0.75, 0.5).inside);
    EXPECT_FALSE(ax.project(0.5, 0.5, 1.01).inside);
    // A NaN coordinate is never inside, so the flag can be used alone to decide whether a point is
    // drawn.
    EXPECT_FALSE(ax.project(0.5, NaN, 0.5).inside);
    const QSize size(400, 400);
    ax.set_canvas_size(size);
    const QImage img = ax.render_image(size);
    auto pixel_at = [&](double x, double y) {
      const ViewPoint p = ax.project(x, y, 0.5);
      return at(img, ax.view_to_pixel(QPointF(p.x, p.y)));
    };
    EXPECT_EQ(pixel_at(0.25, 0.75), QColor(255, 0, 0).rgb());
    EXPECT_NE(pixel_at(1.25, 0.75), QColor(255, 0, 0).rgb());
    // The surface is cut at the box; its colours still span all of it, the face beyond included.
    const QRgb high = viridis_colormap().at(1.0), low = viridis_colormap().at(0.0);
    // If the colours spanned the visible face alone, the range would have no width and normalize
    // to 0, which is the lowest colour. The top colour here shows that the hidden face still
    // counts.
    EXPECT_EQ(pixel_at(0.5, 0.25), high);
    EXPECT_EQ(pixel_at(0.97, 0.25), high);
    for (const double beyond : {1.03, 1.2}) {
      EXPECT_NE(pixel_at(beyond, 0.25), low) << beyond;
      EXPECT_NE(pixel_at(beyond, 0.25), high) << beyond;
    }
  }
}

TEST(Axes3DRender, OddMarkerSizesAndEmptyImagesAreSurvived) {
  // The marker's diameter comes from the root of its area, so NaN, negative and infinite areas
  // reach the size calculation, and 1e12 asks for a marker a million points wide. Both the painter
  // path and the raster must cope.
  for (const double area : {NaN, Inf, -5.0, 0.0, 1e12}) {
    for (const bool edged : {false, true}) {
      Axes3D ax = unit_axes(30, -60);
      PointStyle st;
      st.area = area;
      if (edged) st.edge_color = QColor(Qt::black);
      ax.scatter({0.5, 0.2}, {0.5, 0.1}, {0.5, 0.9}, st);
      EXPECT_NO_THROW(ax.render_image(QSize(120, 80))) << area << " " << edged;
    }
  }
  // A null image (a widget of no size) renders nothing and does not write out of bounds.
  Axes3D ax = unit_axes(30, -60);
  std::vector<double> many(30000, 0.5);
  // Many points are used so that the raster has real work to do when there are no pixels to write
  // to.
  ax.scatter(many, many, many, PointStyle{});
  QImage null_image;
  EXPECT_NO_THROW(ax.render(null_image));
  // Qt makes a null image when either side is 0, so this is a second way to arrive at an image
  // without pixel memory.
  QImage empty(0, 10, QImage::Format_RGB32);
  EXPECT_NO_THROW(ax.render(empty));
}

TEST(Axes3DRender, LineColoursOfAxesPanesGridAndSurfaceEdges) {
  // Each knob painted in pure blue must show up as bluish pixels, and only then.
  auto bluish = [](const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y) {
      for (int x = 0; x < img.width(); ++x) {
        const QRgb p = img.pixel(x, y);
        // Blue must exceed red and green by more than 60, so black, grey and white never count.
        // The bool result adds 0 or 1.
        n += qBlue(p) > qRed(p) + 60 && qBlue(p) > qGreen(p) + 60;
      }
    }
    return n;
  };
  const QColor blue(0, 0, 255);
  using Knob = void (*)(Axes3D&, const QColor&);
  // The lambdas capture nothing, so they convert to plain function pointers and fit in one table.
  const std::pair<const char*, Knob> knobs[] = {
      {"axis line", [](Axes3D& ax, const QColor& c) { ax.axis(0).line_color = c; }},
      {"pane edge", [](Axes3D& ax, const QColor& c) { ax.axis(2).pane_edge_color = c; }},
      {"grid", [](Axes3D& ax, const QColor& c) { ax.axis(1).grid_color = c; }},
      {"surface edge",
       [](Axes3D& ax, const QColor& c) {
         SurfaceStyle st;
         // A flat surface has no colour range and takes the first entry of turbo, (48, 18, 59).
         // Its blue is just 11 above its red, so the faces are not counted as bluish.
         st.colormap = &turbo_colormap();
         st.edge_color = c;
         st.edge_width = 1.0;
         ax.plot_surface({0.2, 0.5, 0.8}, {0.2, 0.5, 0.8}, std::vector<double>(9, 0.8),
                         st);  // dark faces
       }},
  };
  // Limits whose ends carry no tick, so no grid line lies over the pane edges.
  auto axes = [] {
    Axes3D ax = unit_axes(30, -60);
    for (int i = 0; i < 3; ++i) ax.set_lim(i, 0.05, 0.95);
    return ax;
  };
  for (const auto& [name, knob] : knobs) {
    Axes3D plain = axes(), styled = axes();
    // The plain version gets the same surface with a fully transparent edge. The only difference
    // between the two pictures is then the edge colour.
    if (std::string(name) == "surface edge") knob(plain, QColor(0, 0, 0, 0));
    knob(styled, blue);
    EXPECT_EQ(bluish(plain.render_image(QSize(400, 300))), 0) << name;
    EXPECT_GT(bluish(styled.render_image(QSize(400, 300))), 40) << name;
  }
  // Alpha of a line colour: a faint blue axis line is lighter than an opaque one.
  Axes3D faint = unit_axes(30, -60), solid = unit_axes(30, -60);
  // Alpha 60 over white gives about (195, 195, 255). Blue leads by 60, which is not more than 60,
  // so such pixels drop out of the count.
  faint.axis(0).line_color = QColor(0, 0, 255, 60);
  solid.axis(0).line_color = blue;
  EXPECT_LT(bluish(faint.render_image(QSize(400, 300))), bluish(solid.render_image(QSize(400, 300))));
}

TEST(Axes3DRender, TitleAndAxisLabelsAreWritten) {
  auto dark_in = [](const Axes3D& ax, QRect r) {
    return has_dark_pixel(ax.render_image(QSize(500, 400)), r);
  };
  Axes3D ax = unit_axes(30, -60);
  const QRect top(0, 0, 500, 20);
  // The strip has to be empty first, otherwise tick labels or axes reaching into it would make the
  // title check pass for the wrong reason.
  EXPECT_FALSE(dark_in(ax, top));
  ax.set_title("Fuel front");
  EXPECT_TRUE(dark_in(ax, top));
  // A label adds ink beside its axis, outside the tick labels.
  Axes3D bare = unit_axes(30, -60), labelled = unit_axes(30, -60);
  labelled.set_xlabel("RPM");
  labelled.set_ylabel("Load");
  labelled.set_zlabel("Map value");
  const QImage a = bare.render_image(QSize(500, 400)), b = labelled.render_image(QSize(500, 400));
  int changed = 0;
  for (int y = 0; y < a.height(); ++y) {
    // The whole pictures are compared, since where a label lands depends on the view. The title
    // and data are the same in both, so every differing pixel comes from the labels.
    for (int x = 0; x < a.width(); ++x) changed += a.pixel(x, y) != b.pixel(x, y);
  }
  EXPECT_GT(changed, 100);
}

TEST(Axes3DRender, UnevenGridsAreDrawn) {
  Axes3D ax;
  // Descending and repeated positions, and a one-row surface (no faces).
  ax.plot_surface({3, 2, 2, 1}, {5, 4}, {1, 2, 3, 4, 5, 6, 7, 8}, SurfaceStyle{});
  ax.plot_surface({1, 2}, {7}, {1, 2}, SurfaceStyle{});
  EXPECT_EQ(ax.xlim(), (Limits{1, 3}));
  // The one-row surface has no face to draw, yet its y of 7 still widens the limits from 4 to 5 up
  // to 4 to 7.
  EXPECT_EQ(ax.ylim(), (Limits{4, 7}));
  const QImage img = ax.render_image(QSize(300, 200));
  EXPECT_EQ(img.size(), QSize(300, 200));
}

TEST(Axes3DRender, LegendAndColorbar) {
  auto make = [](bool legend) {
    Axes3D ax = unit_axes(90, -90);
    PointStyle st;
    st.area = 55;
    st.face_color = QColor("#ffe680");
    st.edge_color = QColor(Qt::black);
    st.label = "Cursor";
    ax.scatter({0.5}, {0.5}, {0.5}, st);
    if (legend) ax.add_legend();
    return ax.render_image(QSize(800, 500));
  };
  // The same plot without a legend must leave the corner free of dark pixels, so the ink found
  // next can only come from the legend.
  EXPECT_FALSE(has_dark_pixel(make(false), QRect(10, 10, 60, 20)));
  EXPECT_TRUE(has_dark_pixel(make(true), QRect(10, 10, 60, 20)));

  Axes3D ax = unit_axes(30, -60);
  ax.scatter({0, 1}, {0, 1}, {0, 1}, {10, 20}, turbo_colormap(), PointStyle{});
  ax.add_colorbar("Point density");
  ASSERT_TRUE(ax.colorbar());
  // The bar covers the mapped values, 10 to 20, and not the heights, which run from 0 to 1.
  EXPECT_EQ(ax.colorbar()->vmin, 10);
  EXPECT_EQ(ax.colorbar()->vmax, 20);
  ax.set_canvas_size(QSize(800, 500));
  const AxesLayout l = ax.layout();
  EXPECT_LT(l.plot.width(), 800);  // the bar takes its room from the axes
  const QImage img = ax.render_image(QSize(800, 500));
  // Each row of the bar shows the value at its middle, low at the bottom.
  const double bar_h = l.colorbar.height();
  // 2.5 pixels above the bottom is the middle of the third pixel row, so the expected fraction is
  // 2.5 / bar_h. Measured from the top it is 1 - 2.5 / bar_h, which also shows that the bar is not
  // upside down.
  EXPECT_EQ(at(img, QPointF(l.colorbar.center().x(), l.colorbar.bottom() - 2.5)),
            turbo_colormap().at(2.5 / bar_h));
  EXPECT_EQ(at(img, QPointF(l.colorbar.center().x(), l.colorbar.top() + 2.5)),
            turbo_colormap().at(1 - 2.5 / bar_h));
}

TEST(Axes3DRender, ColourMappedPointsUseTheValueRange) {
  Axes3D ax;
  auto& set = ax.scatter({0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {5, 10, NaN}, turbo_colormap(), PointStyle{});
  // The NaN value takes no part in the range, so 5 maps to the bottom of the map and 10 to the
  // top.
  EXPECT_EQ(set.vmin, 5);
  EXPECT_EQ(set.vmax, 10);
  EXPECT_EQ(set.colors[0], turbo_colormap().at(0.0));
  EXPECT_EQ(set.colors[1], turbo_colormap().at(1.0));
  EXPECT_EQ(qAlpha(set.colors[2]), 0);  // a NaN value is not drawn
}

// ---------------------------------------------------------------- widget

void send_mouse(QWidget& w, QEvent::Type type, QPointF pos, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
  // For a move, button is NoButton, because nothing changed, while buttons names what is held
  // down. The widget recognises a drag by the latter. sendEvent returns after the handler has run,
  // so effects can be checked at once.
  QMouseEvent e(type, pos, w.mapToGlobal(pos), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

TEST(Canvas3DWidget, RightDragRotatesMiddleDragPansLeftDoesNothing) {
  Canvas3D canvas;
  canvas.resize(800, 500);
  Axes3D& ax = canvas.axes();
  ax.set_mouse_buttons(Qt::RightButton, Qt::MiddleButton);
  ax.view_init(30, -60);
  // 50 pixels right on a 500-pixel frame: a tenth of the frame, 18 degrees.
  send_mouse(canvas, QEvent::MouseButtonPress, {400, 250}, Qt::RightButton, Qt::RightButton);
  // The drag comes in two moves of 25 pixels. Their turns of 9 degrees each must add up to 18, so
  // a handler that measured every move from the press point and added it would turn too far.
  send_mouse(canvas, QEvent::MouseMove, {425, 250}, Qt::NoButton, Qt::RightButton);
  send_mouse(canvas, QEvent::MouseMove, {450, 250}, Qt::NoButton, Qt::RightButton);
  send_mouse(canvas, QEvent::MouseButtonRelease, {450, 250}, Qt::RightButton, Qt::NoButton);
  EXPECT_NEAR(ax.azimuth(), -78, 1e-9);
  EXPECT_NEAR(ax.elevation(), 30, 1e-9);
  EXPECT_EQ(ax.roll(), 0);

  // The left button is bound to neither action, so a drag with it must leave the view as the right
  // drag left it.
  send_mouse(canvas, QEvent::MouseButtonPress, {400, 250}, Qt::LeftButton, Qt::LeftButton);
  send_mouse(canvas, QEvent::MouseMove, {480, 200}, Qt::NoButton, Qt::LeftButton);
  send_mouse(canvas, QEvent::MouseButtonRelease, {480, 200}, Qt::LeftButton, Qt::NoButton);
  EXPECT_NEAR(ax.azimuth(), -78, 1e-9);
  EXPECT_NEAR(ax.elevation(), 30, 1e-9);

  const ViewPoint before = ax.project(0.3, 0.6, 0.2);
  send_mouse(canvas, QEvent::MouseButtonPress, {400, 250}, Qt::MiddleButton, Qt::MiddleButton);
  send_mouse(canvas, QEvent::MouseMove, {430, 210}, Qt::NoButton, Qt::MiddleButton);
  send_mouse(canvas, QEvent::MouseButtonRelease, {430, 210}, Qt::MiddleButton, Qt::NoButton);
  const ViewPoint after = ax.project(0.3, 0.6, 0.2);
  // One view unit is 250 pixels here. The pointer goes 30 pixels right and 40 up, and the data has
  // to move by exactly that. Pixel y falls when moving up, so 250 to 210 is +40 in the view.
  EXPECT_NEAR((after.x - before.x) * 250, 30, 1e-9);
  EXPECT_NEAR((after.y - before.y) * 250, 40, 1e-9);
  EXPECT_NEAR(ax.azimuth(), -78, 1e-9);
}

TEST(Canvas3DWidget, EventsCarryViewCoordinatesAndTheAxesUnderThem) {
  Canvas3D canvas;
  canvas.resize(800, 500);
  canvas.axes().scatter({0, 1}, {0, 1}, {0, 1}, {0, 1}, turbo_colormap(), PointStyle{});
  canvas.axes().add_colorbar("c");
  QSignalSpy pressed(&canvas, &Canvas3D::button_pressed);
  QSignalSpy scrolled(&canvas, &Canvas3D::scrolled);
  PlotMouseEvent last;
  QObject::connect(&canvas, &Canvas3D::button_pressed, [&](const PlotMouseEvent& e) { last = e; });
  send_mouse(canvas, QEvent::MouseButtonPress, {300, 100}, Qt::LeftButton, Qt::LeftButton);
  send_mouse(canvas, QEvent::MouseButtonRelease, {300, 100}, Qt::LeftButton, Qt::NoButton);
  // The release must not raise button_pressed again, so one click counts once.
  ASSERT_EQ(pressed.count(), 1);
  EXPECT_EQ(last.inaxes, &canvas.axes());
  EXPECT_EQ(last.button, Qt::LeftButton);
  const QPointF view = canvas.axes().pixel_to_view(QPointF(300, 100));
  EXPECT_EQ(last.x, view.x());
  EXPECT_EQ(last.y, view.y());
  // Over the colour bar the event falls on no axes.
  send_mouse(canvas, QEvent::MouseButtonPress, {790, 250}, Qt::LeftButton, Qt::LeftButton);
  // inaxes is how a listener tells a click on the plot from one beside it, so it has to be null
  // here and not keep the axes of the previous click.
  EXPECT_EQ(last.inaxes, nullptr);

  std::string step;
  QObject::connect(&canvas, &Canvas3D::scrolled, [&](const PlotMouseEvent& e) { step = e.step; });
  // 120 is the angle Qt reports for one notch of a common wheel. Its sign alone decides between up
  // and down.
  for (int delta : {120, -120}) {
    QWheelEvent wheel(QPointF(300, 100), canvas.mapToGlobal(QPointF(300, 100)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&canvas, &wheel);
    EXPECT_EQ(step, delta > 0 ? "up" : "down");
  }
  EXPECT_EQ(scrolled.count(), 2);
}

TEST(Canvas3DWidget, EventsBeforeTheFirstShowUseTheCurrentSize) {
  // A hidden widget gets its resize event only when shown; events must not map with the old size.
  Canvas3D canvas;
  canvas.resize(800, 500);
  PlotMouseEvent last;
  QObject::connect(&canvas, &Canvas3D::scrolled, [&](const PlotMouseEvent& e) { last = e; });
  QObject::connect(&canvas, &Canvas3D::mouse_moved, [&](const PlotMouseEvent& e) { last = e; });
  // Separate axes of the same size supply the expected position: (700 - 400) / 250 = 1.2 and (250
  // - 450) / 250 = -0.8. An x above 1 is outside the square frame, yet the event still belongs to
  // the axes.
  Axes3D probe;
  probe.set_canvas_size(QSize(800, 500));
  const QPointF view = probe.pixel_to_view(QPointF(700, 450));
  QWheelEvent wheel(QPointF(700, 450), canvas.mapToGlobal(QPointF(700, 450)), QPoint(), QPoint(0, -120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&canvas, &wheel);
  EXPECT_EQ(last.inaxes, &canvas.axes());
  EXPECT_EQ(last.step, "down");
  EXPECT_DOUBLE_EQ(last.x, view.x());
  EXPECT_DOUBLE_EQ(last.y, view.y());
  canvas.resize(600, 400);
  // The record is cleared so that the wheel event above cannot satisfy the checks if the move is
  // never reported.
  last = PlotMouseEvent{};
  send_mouse(canvas, QEvent::MouseMove, {300, 200}, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(last.inaxes, &canvas.axes());
  EXPECT_NEAR(last.x, 0.0, 1e-12);  // the middle of the new size
  EXPECT_NEAR(last.y, 0.0, 1e-12);
}

TEST(Canvas3DWidget, ClearGivesAFreshAxesAndKeepsOldHandlesAlive) {
  Canvas3D canvas;
  canvas.resize(400, 300);
  // Holding the shared pointer keeps the old axes alive after clear replaces them. A plain
  // reference from axes() would be left hanging.
  std::shared_ptr<Axes3D> old = canvas.axes_ptr();
  old->view_init(40, 10, 0);
  old->scatter({1}, {2}, {3}, PointStyle{});
  std::shared_ptr<Axes3D> fresh = canvas.clear();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(&canvas.axes(), fresh.get());
  EXPECT_TRUE(fresh->point_sets().empty());
  EXPECT_EQ(old->elevation(), 40);
  // The new axes take over the widget's size at once. No resize event follows a clear, so without
  // this the next event would be mapped with a default size.
  EXPECT_EQ(fresh->canvas_size(), QSize(400, 300));
  canvas.set_figure_size(8, 5);
  EXPECT_EQ(canvas.sizeHint(), QSize(800, 500));
  const QImage img = canvas.render_image();
  EXPECT_EQ(img.size(), QSize(400, 300));
  // The widget paints the same picture.
  PointStyle red;
  red.area = 200;
  red.face_color = QColor(255, 0, 0);
  fresh->scatter({0.5}, {0.5}, {0.5}, red);
  // QImage equality also looks at the pixel format, so the grabbed picture is converted to RGB32
  // before it is compared.
  const QImage painted = canvas.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(painted, canvas.render_image());
}

// ---------------------------------------------------------------- numbers and maps

TEST(Canvas3DText, GeneralNumberFormat) {
  // The format keeps six significant digits and drops trailing zeros, like %g in printf. It turns
  // to an exponent from 1e6 upwards and below 1e-4, so 0.0001 stays plain and 0.00001 does not.
  // The sign of negative zero is kept.
  const std::pair<double, const char*> cases[] = {
      {1500, "1500"},     {2.0, "2"},         {12.345678, "12.3457"}, {1234567, "1.23457e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-0.0, "-0"},           {NaN, "nan"},
      {Inf, "inf"},       {-Inf, "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_general(v), text) << v;
}

TEST(Canvas3DText, NiceTicks) {
  EXPECT_EQ(nice_ticks(1000, 5000), (std::vector<double>{1000, 2000, 3000, 4000, 5000}));
  // Reversed limits give the same ascending ticks as ordered ones.
  EXPECT_EQ(nice_ticks(1, 0), (std::vector<double>{0, 0.2, 0.4, 0.6, 0.8, 1}));
  // The comparison is exact, so a tick may not simply be 3 * 0.1, which is 0.30000000000000004 in
  // doubles.
  EXPECT_EQ(nice_ticks(-0.3, 0.3), (std::vector<double>{-0.3, -0.2, -0.1, 0, 0.1, 0.2, 0.3}));
  EXPECT_EQ(nice_ticks(5, 5), (std::vector<double>{5}));
  EXPECT_TRUE(nice_ticks(NaN, 1).empty());
  EXPECT_TRUE(nice_ticks(0, Inf).empty());
  // The width of this range, 2e308, is more than a double can hold, so the step must be found
  // without first forming an infinite difference.
  EXPECT_LE(nice_ticks(-1e308, 1e308).size(), 7u);
  // Far from zero, whole steps no longer change the tick count: still a short list, and it ends.
  const auto far = nice_ticks(1e18, 1e18 + 256);
  EXPECT_FALSE(far.empty());
  EXPECT_LE(far.size(), 7u);
  for (double t : far) EXPECT_TRUE(t >= 1e18 && t <= 1e18 + 256) << t;
}

TEST(Colormaps, ViridisFollowsThePublishedTable) {
  const Colormap& v = colormap("viridis");
  EXPECT_EQ(v.name(), "viridis");
  // The map's well-known colours at 0, 1/4, 1/2, 3/4 and 1.
  const std::pair<double, QRgb> anchors[] = {
      {0.0, 0x440154}, {0.25, 0x3b528b}, {0.5, 0x21918c}, {0.75, 0x5ec962}, {1.0, 0xfde725},
  };
  // The table lists plain RGB, so full alpha is added before comparing with the colour returned.
  for (const auto& [f, rgb] : anchors) EXPECT_EQ(v.at(f), 0xff000000u | rgb) << f;
  EXPECT_EQ(v.at(-3.0), v.at(0.0));
  EXPECT_EQ(v.at(7.0), v.at(1.0));
  EXPECT_EQ(qAlpha(v.at(NaN)), 0);
  // Listed-map lookup: a fraction picks entry floor(f * 256).
  EXPECT_EQ(v.at(1.0 / 256 - 1e-12), v.table()[0]);
  EXPECT_EQ(v.at(1.0 / 256), v.table()[1]);
  EXPECT_EQ(v.at(1.0 - 1e-12), v.table()[255]);
  // Lightness rises monotonically along viridis.
  for (int i = 1; i < COLORMAP_SIZE; ++i) EXPECT_GE(qGray(v.table()[i]) + 2, qGray(v.table()[i - 1])) << i;
}

TEST(Colormaps, TurboFollowsThePublishedTable) {
  const Colormap& t = colormap("turbo");
  EXPECT_EQ(t.name(), "turbo");
  // Its dark blue start (where a polynomial fit is furthest off), bright green middle and dark red end.
  EXPECT_EQ(t.at(0.0), qRgb(0x30, 0x12, 0x3b));
  EXPECT_EQ(t.at(0.5), qRgb(0xa4, 0xfc, 0x3c));
  EXPECT_EQ(t.at(1.0), qRgb(0x7a, 0x04, 0x03));
  auto dominant = [](QRgb c) {
    // Returns 0 for red, 1 for green and 2 for blue. Ties go to the earlier channel.
    return qRed(c) >= qGreen(c) && qRed(c) >= qBlue(c) ? 0 : qGreen(c) >= qBlue(c) ? 1 : 2;
  };
  EXPECT_EQ(dominant(t.at(0.15)), 2);
  EXPECT_EQ(dominant(t.at(0.5)), 1);
  EXPECT_EQ(dominant(t.at(0.9)), 0);
  // Neighbouring entries differ only a little: no stray entry in the table.
  for (int i = 1; i < COLORMAP_SIZE; ++i) {
    const QRgb a = t.table()[i - 1], b = t.table()[i];
    EXPECT_LE(std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)),
              16)
        << i;
  }
  EXPECT_THROW(colormap("jet"), LookupError);
  // A range without width gives 0 and not a division by zero, so data with a single value takes
  // the lowest colour.
  EXPECT_EQ(Colormap::normalize(5, 5, 5), 0.0);
  EXPECT_EQ(Colormap::normalize(7.5, 5, 10), 0.5);
}

// ---------------------------------------------------------------- demo pictures

TEST(Canvas3DDemo, HelixAndMapSurfaceRenderToPng) {
  Axes3D helix;
  std::vector<double> x, y, z, c;
  for (int i = 0; i < 4000; ++i) {
    // t runs from 0 to 19.995 and the angle is three times that, about 60 radians, so the helix
    // makes roughly nine and a half turns.
    const double t = i * 0.005;
    x.push_back(std::cos(t * 3));
    y.push_back(std::sin(t * 3));
    z.push_back(t);
    c.push_back(t);
  }
  PointStyle st;
  st.area = 12;
  st.alpha = 0.72;
  helix.scatter(x, y, z, c, turbo_colormap(), st);
  helix.add_colorbar("height");
  helix.set_xlabel("X Channel");
  helix.set_ylabel("Y Channel");
  helix.set_zlabel("Z Channel");
  // The build directory is a string literal from the build, joined to the file name by the
  // preprocessor's literal concatenation.
  const QString helix_path = QStringLiteral(TRACEMILL_BUILD_DIR "/canvas3d_demo_helix.png");
  EXPECT_TRUE(helix.render_image(QSize(800, 500)).save(helix_path));

  Axes3D map;
  std::vector<double> rpm, load, v;
  for (int j = 0; j < 16; ++j) rpm.push_back(800 + j * 400);
  for (int i = 0; i < 16; ++i) load.push_back(i * 6.5);
  // Heights are stored by row, so the one for load[i] and rpm[j] is at i * 16 + j. The NaN at row
  // 5, column 7 removes the faces around it.
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j)
      v.push_back((i == 5 && j == 7) ? NaN : 40 + 60 * std::sin(i / 5.0) * std::cos(j / 9.0));
  }
  SurfaceStyle ss;
  ss.edge_color = QColor(Qt::black);
  ss.edge_width = 0.2;
  ss.alpha = 0.9;
  map.plot_surface(rpm, load, v, ss);
  PointStyle cursor;
  cursor.area = 55;
  cursor.face_color = QColor("#ffe680");
  cursor.edge_color = QColor(Qt::black);
  cursor.zorder = 2;
  cursor.label = "Cursor";
  // Row 4, column 3 is index 67, at 2000 rpm and load 26. Taking the height from the map puts the
  // cursor right on the surface, clear of the hole.
  map.scatter({rpm[3]}, {load[4]}, {v[4 * 16 + 3]}, cursor);
  map.view_init(25, -135, 0);
  map.fit_limits();
  map.set_title("Fuel front");
  map.set_xlabel("RPM");
  map.set_ylabel("Row");
  map.set_zlabel("Map value");
  map.add_legend();
  const QImage img = map.render_image(QSize(500, 400));
  EXPECT_TRUE(img.save(QStringLiteral(TRACEMILL_BUILD_DIR "/canvas3d_demo_surface.png")));
  int colored = 0;
  for (int yy = 0; yy < img.height(); ++yy) {
    for (int xx = 0; xx < img.width(); ++xx) {
      const QRgb p = img.pixel(xx, yy);
      // The comparison binds last, so the sum of the channel differences is tested against 60 and
      // the result adds 0 or 1. Grey panes, black edges and text have almost no difference and do
      // not count.
      colored += std::abs(qRed(p) - qGreen(p)) + std::abs(qGreen(p) - qBlue(p)) > 60;
    }
  }
  EXPECT_GT(colored, 5000);
}

}  // namespace
}  // namespace tracemill
