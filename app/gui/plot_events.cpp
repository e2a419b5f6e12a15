/*
 * Sits on the canvas as an event filter and turns its mouse and wheel events into PlotEvent
 * signals. eventFilter sorts by event type and works out the button or wheel direction, while
 * make_event finds the axes and converts the pixel. The signal goes out before the canvas handles
 * the event, which is passed on in every case.
 */
#include "app/gui/plot_events.h"

#include <qcustomplot.h>

#include <QMouseEvent>
#include <QWheelEvent>

namespace tracemill {

namespace {

int button_number(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return 1;
    case Qt::MiddleButton:
      return 2;
    case Qt::RightButton:
      return 3;
    default:
      return 0;
  }
}

// A motion reports the held button, the lowest-numbered one when several are down.
int held_button_number(Qt::MouseButtons buttons) {
  if (buttons & Qt::LeftButton) return 1;
  if (buttons & Qt::MiddleButton) return 2;
  if (buttons & Qt::RightButton) return 3;
  return 0;
}

}  // namespace

PlotEventAdapter::PlotEventAdapter(QCustomPlot* canvas) : QObject(canvas), canvas_(canvas) {
  canvas->installEventFilter(this);
}

PlotEvent PlotEventAdapter::make_event(const QPointF& pixel, int button) const {
  PlotEvent event;
  event.button = button;
  QCPAxisRect* rect = canvas_->axisRectAt(pixel);
  // axisRectAt also matches the margins that hold the tick labels, so the inner rect is tested
  // too; outside it the event keeps its button but has no axes or coordinates.
  if (rect == nullptr || !rect->rect().contains(pixel.toPoint())) return event;
  event.inaxes = rect;
  if (QCPAxis* x = rect->axis(QCPAxis::atBottom)) event.xdata = x->pixelToCoord(pixel.x());
  if (QCPAxis* y = rect->axis(QCPAxis::atLeft)) event.ydata = y->pixelToCoord(pixel.y());
  return event;
}

bool PlotEventAdapter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == canvas_) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      // Qt sends the second press of a double click as this type, so without it quick clicks would
      // lose a press.
      case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        emit button_pressed(make_event(mouse->position(), button_number(mouse->button())));
        break;
      }
      case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        emit button_released(make_event(mouse->position(), button_number(mouse->button())));
        break;
      }
      case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // For a move button() is Qt::NoButton, so the held set is read.
        emit mouse_moved(make_event(mouse->position(), held_button_number(mouse->buttons())));
        break;
      }
      case QEvent::Wheel: {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPoint delta = wheel->angleDelta();
        // A purely sideways turn still counts: (0, -120) gives "down".
        const int amount = delta.y() != 0 ? delta.y() : delta.x();
        if (amount == 0) break;
        PlotEvent scroll = make_event(wheel->position(), 0);
        scroll.step = amount > 0 ? "up" : "down";
        emit scrolled(scroll);
        break;
      }
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace tracemill
