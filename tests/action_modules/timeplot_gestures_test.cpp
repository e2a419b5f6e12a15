// The time plot's mouse gestures: the handlers with events made here, and
// real Qt mouse and wheel events through the canvas's event adapter.
#include "tests/action_modules/timeplot_fixture.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

namespace tracemill::testing {
namespace {

// Drives the plot's press, move, release and scroll handlers in two ways: directly with PlotEvents
// made by at(), and through Qt events sent to the canvas, which must end in the same handlers.
// Results are read back from the bottom axis range, cursor_index and pan_start. Most tests start
// from plot_of_100_seconds(), where sample index and time in seconds are the same number, and
// reset the range between cases because each gesture works on the range the last one left. A test
// that holds Shift stores the window in shift_window_ until the key is released.
class GestureTest : public TimePlotTest {
 protected:
  void TearDown() override {
    // Shift must not stay down for the next test.
    if (shift_window_ != nullptr) QTest::keyRelease(shift_window_, Qt::Key_Shift);
    // The key goes up before the base teardown runs, while the window it was pressed on has not
    // been through that teardown.
    TimePlotTest::TearDown();
  }

  // 101 samples one second apart, so cursor index n is the sample at n seconds and a click at 20.4
  // s can be checked as index 20.
  GuiApp& plot_of_100_seconds() {
    std::vector<double> time;
    for (int i = 0; i <= 100; ++i) time.push_back(i);
    GuiApp& w = window_with_log(time, {{"A", time}});
    w.selected_channels = {"A"};
    w.actions->refresh_plot();
    // Set by hand because the rebuild scales to the log's times with 5 % on each side, here -5 to
    // 105, which would make the expected ranges awkward numbers.
    set_x_range(w, 0, 100);
    return w;
  }

  // Builds the event for a pointer inside the current axes. w.axes is read at the call, so an
  // event made before a rebuild must not be used after it. An empty x gives an event that names
  // the axes but has no time.
  static PlotEvent at(GuiApp& w, std::optional<double> x, int button = 0, const std::string& step = "") {
    PlotEvent event;
    event.inaxes = w.axes;
    event.xdata = x;
    event.ydata = 0.5;
    event.button = button;
    event.step = step;
    return event;
  }

  // Shift held, as Qt's application state knows it.
  void hold_shift(GuiApp& w) {
    // windowHandle() is null until the widget has a native window, so the window must be shown
    // before the handle is taken.
    rendered(w);
    // Stored before the key press: the ASSERT below returns only from this helper, and TearDown
    // still finds the window to release the key on.
    shift_window_ = w.windowHandle();
    QTest::keyPress(shift_window_, Qt::Key_Shift, Qt::ShiftModifier);
    ASSERT_TRUE(QApplication::keyboardModifiers() & Qt::ShiftModifier);
  }
  void release_shift() {
    QTest::keyRelease(shift_window_, Qt::Key_Shift);
    // Cleared so that TearDown does not send a second release.
    shift_window_ = nullptr;
  }

  // The result holds only for the axis range and layout at the moment of the call. Take it after
  // set_x_range, and after a first rendering has laid out the axes.
  static QPointF pixel(GuiApp& w, double time) {
    return QPointF(w.axes->axis(QCPAxis::atBottom)->coordToPixel(time), w.axes->rect().center().y());
  }
  // sendEvent delivers before it returns, so the range can be checked on the next line. The delta
  // goes in as the angle delta, where 120 is one notch of a common wheel; the pixel delta stays
  // empty.
  static void wheel(GuiApp& w, QPointF position, QPoint delta) {
    QWheelEvent event(position, w.canvas->mapToGlobal(position), QPoint(), delta, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w.canvas, &event);
  }
  // As in Qt's own events, button is the one that changed and held is the state after the change:
  // a release passes NoButton as held, a move passes NoButton as button.
  static void mouse(GuiApp& w, QEvent::Type type, QPointF position, Qt::MouseButton button,
                    Qt::MouseButtons held) {
    QMouseEvent event(type, position, w.canvas->mapToGlobal(position), button, held, Qt::NoModifier);
    QApplication::sendEvent(w.canvas, &event);
  }

  static void expect_range(GuiApp& w, double left, double right, const std::string& what = {}) {
    EXPECT_NEAR(x_range(w).lower, left, 1e-9) << what;
    EXPECT_NEAR(x_range(w).upper, right, 1e-9) << what;
  }

 private:
  // Null whenever this test holds no Shift key.
  QWindow* shift_window_ = nullptr;
};

TEST_F(GestureTest, WheelZoomsAboutThePointer) {
  GuiApp& w = plot_of_100_seconds();
  struct Case {
    double x;
    const char* step;
    double left, right;
  };
  // Up scales the distances from the pointer to both edges by 0.8, down by 1.25. At 20 s, up gives
  // 20 - 20 * 0.8 = 4 and 20 + 80 * 0.8 = 84; down gives 20 - 25 = -5 and 20 + 100 = 120. A
  // pointer on an edge keeps that edge in place.
  const Case cases[] = {
      {20, "up", 4, 84}, {20, "down", -5, 120}, {50, "up", 10, 90}, {0, "down", 0, 125}, {100, "up", 20, 100},
  };
  for (const Case& c : cases) {
    set_x_range(w, 0, 100);
    w._plot_scrolled(at(w, c.x, 0, c.step));
    expect_range(w, c.left, c.right, std::string(c.step) + " at " + std::to_string(c.x));
  }
  // 0.8 * 1.25 = 1, so a step in and a step out at one place cancel: 0..100 becomes 7.5..87.5 and
  // then 0..100 again.
  set_x_range(w, 0, 100);
  w._plot_scrolled(at(w, 37.5, 0, "up"));
  w._plot_scrolled(at(w, 37.5, 0, "down"));
  expect_range(w, 0, 100, "in and out again");
}

TEST_F(GestureTest, ShiftWheelPansByAFortiethOfTheWidth) {
  GuiApp& w = plot_of_100_seconds();
  hold_shift(w);
  w._plot_scrolled(at(w, 20, 0, "up"));
  expect_range(w, -2.5, 97.5, "up: earlier");
  // Two steps of 2.5 s from -2.5 end at 2.5. The pointer is now at 90 instead of 20, which would
  // matter to a zoom but not to a pan.
  w._plot_scrolled(at(w, 90, 0, "down"));
  w._plot_scrolled(at(w, 90, 0, "down"));
  expect_range(w, 2.5, 102.5, "down: later, wherever the pointer is");
  set_x_range(w, 0, 100);
  // 40 steps of a fortieth add up to one full width. The tolerance is wider here because 40
  // rounded additions can pile up.
  for (int i = 0; i < 40; ++i) w._plot_scrolled(at(w, 50, 0, "down"));
  EXPECT_NEAR(x_range(w).lower, 100, 1e-6);
  EXPECT_NEAR(x_range(w).upper, 200, 1e-6);
  release_shift();
  set_x_range(w, 0, 100);
  w._plot_scrolled(at(w, 20, 0, "up"));
  expect_range(w, 4, 84, "Shift let go: zoom again");
}

TEST_F(GestureTest, EventsOutsideTheAxesAreIgnored) {
  GuiApp& w = plot_of_100_seconds();
  w.actions->set_cursor_index(10);
  // Button 1 and step "up" together let one event go to both the scroll and the press handler.
  PlotEvent outside = at(w, 20, 1, "up");
  outside.inaxes = nullptr;
  // An axis rect on the same canvas that is not w.axes: the handlers must compare with the plot's
  // own axes, not just check that some axes were hit.
  QCPAxisRect other(w.canvas);
  PlotEvent elsewhere = at(w, 20, 1, "up");
  elsewhere.inaxes = &other;
  for (const PlotEvent& event : {outside, elsewhere, at(w, std::nullopt, 1, "up")}) {
    w._plot_scrolled(event);
    w._plot_button_pressed(event);
    expect_range(w, 0, 100);
    EXPECT_EQ(w.cursor_index, 10);
  }
  w._plot_button_pressed(at(w, 20, 3));
  EXPECT_EQ(w.cursor_index, 10) << "the right button does nothing";
  // The nearest sample to 20.4 s is the one at 20 s.
  w._plot_button_pressed(at(w, 20.4, 1));
  EXPECT_EQ(w.cursor_index, 20);
}

TEST_F(GestureTest, MiddleDragPansFromThePress) {
  GuiApp& w = plot_of_100_seconds();
  w._plot_mouse_moved(at(w, 40, 2));
  expect_range(w, 0, 100, "no drag begun");
  w._plot_button_pressed(at(w, 30, 2));
  ASSERT_TRUE(w.pan_start);
  w._plot_mouse_moved(at(w, 40, 2));
  // The time grabbed was 30 and the pointer is over 40, so the range moves 10 s earlier.
  expect_range(w, -10, 90);
  w._plot_mouse_moved(at(w, 40, 1));
  expect_range(w, -10, 90, "another button held");
  PlotEvent outside = at(w, 95, 2);
  outside.inaxes = nullptr;
  w._plot_mouse_moved(outside);
  expect_range(w, -10, 90, "outside the axes");
  // The pointer over 20 s of the moved range [-10, 90] is over 30 s of the
  // range at the press: back where the drag began.
  w._plot_mouse_moved(at(w, 20, 2));
  expect_range(w, 0, 100, "always from the range at the press");
  // In the range 0..100 the pointer is over 10 s, 20 s left of the press at 30, so the range moves
  // 20 s later.
  w._plot_mouse_moved(at(w, 10, 2));
  expect_range(w, 20, 120);
  w._plot_button_released(outside);
  EXPECT_FALSE(w.pan_start) << "a middle release anywhere ends the drag";
  w._plot_mouse_moved(at(w, 50, 2));
  expect_range(w, 20, 120, "no drag any more");

  PlotEvent press_outside = at(w, 30, 2);
  press_outside.inaxes = nullptr;
  w._plot_button_pressed(press_outside);
  EXPECT_FALSE(w.pan_start);
  w._plot_button_pressed(at(w, 30, 2));
  w._plot_button_released(at(w, 30, 1));
  EXPECT_TRUE(w.pan_start) << "only the middle button's release ends it";
}

TEST_F(GestureTest, WithoutLogTheEmptyPlotStillZoomsAndPans) {
  GuiApp& w = make_window();
  w.actions->refresh_plot();
  set_x_range(w, 0, 100);
  w._plot_scrolled(at(w, 20, 0, "up"));
  expect_range(w, 4, 84);
  w._plot_button_pressed(at(w, 30, 1));
  EXPECT_EQ(w.cursor_index, 0);
  w._plot_button_pressed(at(w, 30, 2));
  w._plot_mouse_moved(at(w, 20, 2));
  // The drag starts from the zoomed range 4..84; 10 s to the left moves both edges 10 s later.
  expect_range(w, 14, 94);
}

TEST_F(GestureTest, RealWheelEventsReachTheHandlers) {
  GuiApp& w = plot_of_100_seconds();
  rendered(w);
  set_x_range(w, 0, 100);
  wheel(w, pixel(w, 20), QPoint(0, 120));
  expect_range(w, 4, 84, "a wheel step up");
  set_x_range(w, 0, 100);
  wheel(w, pixel(w, 20), QPoint(0, -15));
  expect_range(w, -5, 120, "any size is one step");
  set_x_range(w, 0, 100);
  wheel(w, pixel(w, 20), QPoint(0, 0));
  expect_range(w, 0, 100, "no movement, no step");

  // The margin left of the axes, below the tick labels: outside the axes.
  const QPointF margin(w.axes->rect().left() - 20, w.axes->rect().center().y());
  wheel(w, margin, QPoint(0, 120));
  expect_range(w, 0, 100, "outside the axes");

  hold_shift(w);
  set_x_range(w, 0, 100);
  // The event itself is sent with NoModifier, so the pan shows that the held key is what counts.
  wheel(w, pixel(w, 70), QPoint(0, 120));
  expect_range(w, -2.5, 97.5, "Shift pans");
  wheel(w, margin, QPoint(0, 120));
  expect_range(w, -2.5, 97.5, "Shift outside the axes");
  release_shift();
}

TEST_F(GestureTest, RealMouseEventsReachTheHandlers) {
  GuiApp& w = plot_of_100_seconds();
  rendered(w);
  set_x_range(w, 0, 100);
  w.canvas->replot(QCustomPlot::rpImmediateRefresh);

  mouse(w, QEvent::MouseButtonPress, pixel(w, 42.2), Qt::LeftButton, Qt::LeftButton);
  mouse(w, QEvent::MouseButtonRelease, pixel(w, 42.2), Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(w.cursor_index, 42);
  mouse(w, QEvent::MouseButtonDblClick, pixel(w, 57.9), Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(w.cursor_index, 58) << "a double click is a press too";
  mouse(w, QEvent::MouseButtonPress, pixel(w, 10), Qt::RightButton, Qt::RightButton);
  EXPECT_EQ(w.cursor_index, 58);
  const QPointF margin(w.axes->rect().left() - 20, w.axes->rect().center().y());
  mouse(w, QEvent::MouseButtonPress, margin, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(w.cursor_index, 58) << "a click in the margin";

  // Middle drag: 10 s to the right moves the range 10 s earlier.
  const QPointF start = pixel(w, 30);
  const QPointF ten_right = pixel(w, 40);
  // Keeps the time-to-pixel mapping of the press. After the first move the axis shows -10..90, and
  // pixel(w, 55) would land where 65 s was at the press; this lambda still gives the place of 55
  // s, 25 s right of the grab.
  const auto pixel_then = [&, left = w.axes->axis(QCPAxis::atBottom)->coordToPixel(0.0),
                           per_second = (w.axes->axis(QCPAxis::atBottom)->coordToPixel(100.0) -
                                         w.axes->axis(QCPAxis::atBottom)->coordToPixel(0.0)) /
                                        100.0](double time) {
    return QPointF(left + time * per_second, start.y());
  };
  mouse(w, QEvent::MouseButtonPress, start, Qt::MiddleButton, Qt::MiddleButton);
  mouse(w, QEvent::MouseMove, ten_right, Qt::NoButton, Qt::MiddleButton);
  EXPECT_NEAR(x_range(w).lower, -10, 1e-6);
  EXPECT_NEAR(x_range(w).upper, 90, 1e-6);
  // Further right: the time grabbed at the press stays under the pointer.
  mouse(w, QEvent::MouseMove, pixel_then(55), Qt::NoButton, Qt::MiddleButton);
  EXPECT_NEAR(x_range(w).lower, -25, 1e-6);
  EXPECT_NEAR(x_range(w).upper, 75, 1e-6);
  // Moving into the margin leaves the range alone without ending the drag; the release there ends
  // it.
  mouse(w, QEvent::MouseMove, margin, Qt::NoButton, Qt::MiddleButton);
  EXPECT_NEAR(x_range(w).lower, -25, 1e-6);
  mouse(w, QEvent::MouseButtonRelease, margin, Qt::MiddleButton, Qt::NoButton);
  EXPECT_FALSE(w.pan_start);
  mouse(w, QEvent::MouseMove, start, Qt::NoButton, Qt::NoButton);
  EXPECT_NEAR(x_range(w).lower, -25, 1e-6);
}

TEST_F(GestureTest, AdapterEventsCarryAxesAndDataPosition) {
  GuiApp& w = plot_of_100_seconds();
  rendered(w);
  set_x_range(w, 0, 100);
  const PlotEvent inside = w.canvas_events->make_event(pixel(w, 25), 1);
  EXPECT_EQ(inside.inaxes, w.axes);
  ASSERT_TRUE(inside.xdata);
  EXPECT_NEAR(*inside.xdata, 25, 1e-9);
  ASSERT_TRUE(inside.ydata);
  // The pointer is at mid-height, where the value axis reads 0.5. rect().center() is a whole
  // pixel, hence the loose tolerance.
  EXPECT_NEAR(*inside.ydata, 0.5, 0.01);
  const PlotEvent outside = w.canvas_events->make_event(QPointF(2, 2), 1);
  EXPECT_EQ(outside.inaxes, nullptr);
  EXPECT_FALSE(outside.xdata);

  // After a rebuild the events name the new axes.
  w.actions->refresh_plot();
  // The new axes need a layout before a time can be turned into a pixel on them.
  rendered(w);
  EXPECT_EQ(w.canvas_events->make_event(pixel(w, 25), 1).inaxes, w.axes);
}

}  // namespace
}  // namespace tracemill::testing
