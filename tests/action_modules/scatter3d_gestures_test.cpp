// The 3-D scatter's mouse gestures through real events on its canvas, and the
// window's wiring around it: tab changes, and widgets that must stay silent.
#include "tests/action_modules/scatter3d_support.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QWheelEvent>

#include <qcustomplot.h>

#include <cmath>
#include <random>

namespace tracemill::testing {
namespace {

// Sends one wheel event straight to the widget; its effect is complete when the call returns. A
// delta of 120 is one notch away from the user, -120 one notch back.
void wheel(QWidget* widget, QPointF at, int delta) {
  QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

// button is the one that caused the event and held the set still down after it. A move has no
// causing button, so a drag passes NoButton with the dragging button held.
void mouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
  QMouseEvent event(type, at, widget->mapToGlobal(at), button, held, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// The press lists its button among those held and the release no longer does, as Qt reports them
// for a real click.
void click(QWidget* widget, QPointF at, Qt::MouseButton button) {
  mouse(widget, QEvent::MouseButtonPress, at, button, button);
  mouse(widget, QEvent::MouseButtonRelease, at, button, Qt::NoButton);
}

// Counts the menus the program asks to open.
class MenuCounter : public RecordingDialogs {
 public:
  // Answers as if the menu had been closed without a choice, so no real menu opens and the test is
  // not held up by one.
  QAction* exec_menu(QMenu&, const QPoint&) override {
    ++menus;
    return nullptr;
  }
  int menus = 0;
};

// Fixture with a visible window and a scatter of four samples coloured by density, which also
// gives the drawing its colour bar.
class Scatter3dGestureTest : public Scatter3dTest {
 protected:
  void SetUp() override {
    Scatter3dTest::SetUp();
    w().resize(1300, 850);
    // The window is shown before the refresh, because a refresh behind a hidden tab leaves the
    // last drawing in place.
    w().show();
    QApplication::processEvents();
    put_channels({{"X", {0, 1, 2, 3}}, {"Y", {3, 0, 2, 1}}, {"Z", {1, 3, 0, 2}}});
    choose_channels("X", "Y", "Z", "Density");
    actions().refresh_scatter3d_plot();
    // The tests compute pixel positions from the canvas, which mean little before it has been laid
    // out to a real size.
    ASSERT_GT(w().scatter3d_canvas->width(), 100);
  }

  // k counts the points of the cloud, not the samples of the log; scatter3d_sample_indices
  // translates between them. The result holds for the current axes only and has to be computed
  // again after a redraw or a turn.
  QPointF pixel_of(std::size_t k) {
    const ViewPoint v = axes().project(cloud()->x[k], cloud()->y[k], cloud()->z[k]);
    return axes().view_to_pixel(QPointF(v.x, v.y));
  }
  // A place beside the axes: over the colour bar.
  QPointF beside_the_axes() {
    // Needs a drawing with a colour bar.
    const AxesLayout layout = axes().layout();
    EXPECT_FALSE(layout.colorbar.isEmpty());
    EXPECT_FALSE(layout.plot.contains(layout.colorbar.center()));
    return layout.colorbar.center();
  }
};

TEST_F(Scatter3dGestureTest, TheWheelOverTheAxesZoomsAndBesideThemDoesNothing) {
  Canvas3D* canvas = w().scatter3d_canvas;
  const Limits x = axes().xlim(), z = axes().zlim();
  wheel(canvas, axes().layout().plot.center(), 120);
  // One notch up leaves 0.8 of each span: 3 would become 2.4. One notch down divides by 0.8 again
  // and brings back 3, apart from rounding.
  EXPECT_DOUBLE_EQ(axes().xlim().second - axes().xlim().first, (x.second - x.first) * 0.8);
  EXPECT_DOUBLE_EQ(axes().zlim().second - axes().zlim().first, (z.second - z.first) * 0.8);
  wheel(canvas, axes().layout().plot.center(), -120);
  EXPECT_NEAR(axes().xlim().first, x.first, 1e-12);
  EXPECT_NEAR(axes().xlim().second, x.second, 1e-12);
  // Taken after the two zooms, since rounding may have moved the limits a little from x. That
  // allows an exact comparison below.
  const Limits restored = axes().xlim();
  wheel(canvas, beside_the_axes(), 120);
  EXPECT_EQ(axes().xlim(), restored);
}

TEST_F(Scatter3dGestureTest, ALeftClickPicksAndARightDragOnlyTurnsTheView) {
  Canvas3D* canvas = w().scatter3d_canvas;
  std::vector<PlotMouseEvent> presses;
  QObject::connect(canvas, &Canvas3D::button_pressed,
                   [&presses](const PlotMouseEvent& event) { presses.push_back(event); });
  for (std::size_t k = 0; k < cloud()->size(); ++k) {
    SCOPED_TRACE(k);
    const std::size_t sample = w().scatter3d_sample_indices[k];
    const QPointF at = pixel_of(k);
    // Holding the old axes keeps them alive after the redraw, both for the comparison and for the
    // lookup below.
    const std::shared_ptr<Axes3D> before = w().scatter3d_axes;
    presses.clear();
    click(canvas, at, Qt::LeftButton);
    EXPECT_NE(w().scatter3d_axes, before) << "a pick redraws";
    ASSERT_EQ(presses.size(), 1u);
    // The press handed on in view coordinates lands on the point under the pointer.
    w().scatter3d_axes = before;
    // The press was recorded in the view of the old axes, so they are put back for this lookup.
    EXPECT_EQ(actions()._nearest_scatter3d_sample_index(presses[0].x, presses[0].y), sample);
    // Draws anew, so that the next round does not start with the old axes still in the window.
    actions().refresh_scatter3d_plot();
  }

  const std::shared_ptr<Axes3D> before = w().scatter3d_axes;
  const double azimuth = axes().azimuth();
  const QPointF from = pixel_of(0), to = from + QPointF(60, 0);
  mouse(canvas, QEvent::MouseButtonPress, from, Qt::RightButton, Qt::RightButton);
  // Moves 60 pixels to the right with the button held. The turn changes the existing axes in
  // place, so the pointer stays the same while the azimuth does not.
  mouse(canvas, QEvent::MouseMove, to, Qt::NoButton, Qt::RightButton);
  mouse(canvas, QEvent::MouseButtonRelease, to, Qt::RightButton, Qt::NoButton);
  EXPECT_EQ(w().scatter3d_axes, before) << "no pick";
  EXPECT_NE(axes().azimuth(), azimuth);
  // pixel_of is asked again because the drag has moved the points on screen.
  click(canvas, pixel_of(1), Qt::MiddleButton);
  EXPECT_EQ(w().scatter3d_axes, before);
  click(canvas, beside_the_axes(), Qt::LeftButton);
  EXPECT_EQ(w().scatter3d_axes, before) << "a left click beside the axes picks nothing";
}

TEST_F(Scatter3dGestureTest, AClickPicksThePointNearestOnScreenWhateverTheChannelsSpan) {
  // RPM spans about 6,200, Load about 90: neither may outweigh the other on screen.
  std::mt19937 random(23);
  // The seed is fixed, so a failing click can be repeated.
  std::uniform_real_distribution<double> rpm(1800, 8000), load(5, 95), tps(0, 100);
  std::vector<double> x, y, z;
  for (int i = 0; i < 400; ++i) {
    x.push_back(rpm(random));
    y.push_back(load(random));
    z.push_back(tps(random));
  }
  put_channels({{"RPM", x}, {"Load", y}, {"TPS 10Bit", z}});
  // A fresh view, its limits fitted to these channels.
  choose_channels("Missing", "Load", "TPS 10Bit", "None");
  // This refresh draws no points as its first channel is missing. The next one therefore starts
  // from a fresh view instead of keeping the limits of the fixture's small channels.
  actions().refresh_scatter3d_plot();
  choose_channels("RPM", "Load", "TPS 10Bit", "None");
  actions().refresh_scatter3d_plot();
  ASSERT_GT(axes().xlim().second - axes().xlim().first, 6000);
  ASSERT_LT(axes().ylim().second - axes().ylim().first, 91);
  QApplication::processEvents();
  Canvas3D* canvas = w().scatter3d_canvas;
  // Clicks over the cloud as drawn.
  QRectF spread(pixel_of(0), QSizeF(1, 1));
  // Each point gets a size of one pixel because uniting rectangles passes over those without width
  // and height; bare points would not widen the box.
  for (std::size_t i = 1; i < cloud()->size(); ++i) spread |= QRectF(pixel_of(i), QSizeF(1, 1));
  ASSERT_TRUE(axes().layout().plot.contains(spread));
  std::uniform_int_distribution<int> across(static_cast<int>(spread.left()),
                                            static_cast<int>(spread.right()));
  std::uniform_int_distribution<int> down(static_cast<int>(spread.top()), static_cast<int>(spread.bottom()));
  for (int k = 0; k < 60; ++k) {
    const QPoint at(across(random), down(random));
    SCOPED_TRACE(::testing::Message() << "click at " << at.x() << "," << at.y());
    // Searches all points for the smallest distance in pixels, as the reference for the pick. It
    // runs anew for each click, since a pick replaces the axes that pixel_of reads.
    std::size_t nearest = 0;
    double nearest_px = INFINITY;
    for (std::size_t i = 0; i < cloud()->size(); ++i) {
      const QPointF p = pixel_of(i);
      const double d = std::hypot(p.x() - at.x(), p.y() - at.y());
      if (d < nearest_px) {
        nearest_px = d;
        nearest = i;
      }
    }
    click(canvas, at, Qt::LeftButton);
    QApplication::processEvents();
    // cursor_index is a sample index, which is why the nearest cloud point is translated before
    // the two are compared.
    const auto picked = static_cast<std::size_t>(w().cursor_index);
    const QPointF p = pixel_of(picked);
    EXPECT_EQ(picked, w().scatter3d_sample_indices[nearest])
        << "picked " << std::hypot(p.x() - at.x(), p.y() - at.y()) << " px away, the nearest lies "
        << nearest_px;
  }
}

TEST_F(Scatter3dGestureTest, EventsOfReplacedAxesAreIgnored) {
  // Keeping the old axes alive also keeps their address taken. Otherwise the new axes could be
  // created at the same address, and the event would seem to belong to them.
  const std::shared_ptr<Axes3D> old = w().scatter3d_axes;
  actions().refresh_scatter3d_plot();
  const std::shared_ptr<Axes3D> current = w().scatter3d_axes;
  const Limits x = axes().xlim();
  PlotMouseEvent event;
  event.inaxes = old.get();
  event.button = Qt::LeftButton;
  // Button and step are both filled in, so either handler would have something to act on if it
  // accepted the axes.
  event.step = "up";
  w()._scatter3d_button_pressed(event);
  w()._scatter3d_scrolled(event);
  EXPECT_EQ(w().scatter3d_axes, current);
  EXPECT_EQ(axes().xlim(), x);
  // A null pointer stands for an event outside the axes.
  event.inaxes = nullptr;
  w()._scatter3d_button_pressed(event);
  w()._scatter3d_scrolled(event);
  EXPECT_EQ(w().scatter3d_axes, current);
  EXPECT_EQ(axes().xlim(), x);
}

TEST_F(Scatter3dGestureTest, EveryChangeToThe3dTabRedrawsItOnce) {
  // A first redraw keeps the turned view of a drawing with points and, with a channel
  // missing, draws none; a second one would start from the default view. A change
  // to another tab leaves the hidden 3-D scatter as it is.
  for (const int other : {0, 1, 0}) {
    SCOPED_TRACE(other);
    choose_channels("X", "Y", "Z", "Density");
    actions().refresh_scatter3d_plot();
    // The angles 12 and 34 serve as a mark: they survive one redraw and would be lost in a second.
    axes().view_init(12, 34, 0);
    choose_channels("Missing", "Y", "Z", "Density");
    // Taken after the channels are chosen, so a redraw seen below belongs to the tab change.
    const std::shared_ptr<Axes3D> before = w().scatter3d_axes;
    w().plot_tabs->setCurrentIndex(other);
    QApplication::processEvents();
    EXPECT_EQ(w().scatter3d_axes, before);
    w().plot_tabs->setCurrentIndex(2);
    QApplication::processEvents();
    ASSERT_EQ(w().plot_tabs->currentIndex(), 2);
    EXPECT_NE(w().scatter3d_axes, before);
    EXPECT_EQ(axes().elevation(), 12);
    EXPECT_EQ(axes().azimuth(), 34);
  }
}

// Behind another tab a refresh waits and the last drawing stays; the view is
// drawn anew, as chosen meanwhile, when its tab shows it, whichever way.
TEST_F(Scatter3dGestureTest, ARefreshBehindAHiddenTabWaitsForTheTab) {
  for (const bool through_the_tab_change : {true, false}) {
    SCOPED_TRACE(through_the_tab_change);
    choose_channels("X", "Y", "Z", "Density");
    actions().refresh_scatter3d_plot();
    // The colour bar tells the drawings apart: Density has one, None does not.
    ASSERT_TRUE(axes().colorbar());
    w().plot_tabs->setCurrentIndex(0);
    ASSERT_FALSE(w().scatter3d_canvas->isVisible());
    const std::shared_ptr<Axes3D> before = w().scatter3d_axes;
    choose_channels("X", "Y", "Z", "None");
    actions().refresh_scatter3d_plot();
    EXPECT_EQ(w().scatter3d_axes, before);
    EXPECT_TRUE(axes().colorbar());
    if (through_the_tab_change) {
      w().plot_tabs->setCurrentIndex(2);
    } else {
      // With its signals blocked the tab widget still switches pages but does not announce it, so
      // the redraw has to come from the canvas being shown. The blocker ends with this block.
      const QSignalBlocker quiet(w().plot_tabs);
      w().plot_tabs->setCurrentIndex(2);
    }
    QApplication::processEvents();
    ASSERT_TRUE(w().scatter3d_canvas->isVisible());
    EXPECT_NE(w().scatter3d_axes, before);
    ASSERT_TRUE(cloud());
    EXPECT_EQ(cloud()->size(), 4u);
    EXPECT_FALSE(axes().colorbar()) << "drawn plain, as chosen behind the tab";
    EXPECT_EQ(w().scatter3d_sample_indices, (std::vector<std::size_t>{0, 1, 2, 3}));
  }
}

TEST_F(Scatter3dGestureTest, ARightClickOnTheValueChannelComboOpensNothing) {
  MenuCounter counter;
  const ScopedDialogs scoped_counter(counter);
  QComboBox* combo = w().calculation_channel_combo;
  combo->addItem("EGO Corr.");
  const QPoint at = combo->rect().center();
  click(combo, at, Qt::RightButton);
  // Qt sends the request for a context menu as an event of its own, and a click sent straight to
  // the widget does not produce one. It is therefore sent by hand.
  QContextMenuEvent menu(QContextMenuEvent::Mouse, at, combo->mapToGlobal(at));
  QApplication::sendEvent(combo, &menu);
  QApplication::processEvents();
  EXPECT_EQ(counter.menus, 0);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_TRUE(counter.asked.empty());
  EXPECT_EQ(w().value_table_time_offset_s, 0.0);
}

TEST_F(Scatter3dGestureTest, APressOnTheScatterHistogramCanvasDoesNothing) {
  MenuCounter counter;
  const ScopedDialogs scoped_counter(counter);
  w().plot_tabs->setCurrentIndex(1);
  QApplication::processEvents();
  // Put on sample 2, so that a press which moved the cursor elsewhere would show.
  w().cursor_index = 2;
  // Read after the change of tab, so a rebuild caused by showing the histogram is not blamed on
  // the presses.
  const int histogram_rebuilds = w().scatter_histogram_rebuilds;
  const std::shared_ptr<Axes3D> scatter_axes = w().scatter3d_axes;
  QWidget* canvas = w().scatter_histogram_canvas;
  // Tries all three buttons, since picking, turning and menus could each hang on a different one.
  for (const Qt::MouseButton button : {Qt::LeftButton, Qt::MiddleButton, Qt::RightButton})
    click(canvas, canvas->rect().center(), button);
  QApplication::processEvents();
  EXPECT_EQ(w().cursor_index, 2);
  EXPECT_EQ(w().scatter_histogram_rebuilds, histogram_rebuilds);
  EXPECT_EQ(w().scatter3d_axes, scatter_axes);
  EXPECT_EQ(w().plot_tabs->currentIndex(), 1);
  EXPECT_EQ(counter.menus, 0);
  EXPECT_TRUE(counter.warnings.empty());
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

}  // namespace
}  // namespace tracemill::testing
