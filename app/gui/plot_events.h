// Mouse and wheel events of a 2-D canvas, as the window's gesture handlers
// read them: the axes under the pointer and the position in their data
// coordinates.
#pragma once

#include <QObject>

#include <optional>
#include <string>

class QCPAxisRect;
class QCustomPlot;
class QEvent;

namespace tracemill {

struct PlotEvent {
  QCPAxisRect* inaxes = nullptr;  // none outside every axes
  std::optional<double> xdata;
  std::optional<double> ydata;
  int button = 0;    // 1 left, 2 middle, 3 right; for a motion, the button held
  std::string step;  // scroll: "up" or "down"
};

// Watches one QCustomPlot and re-emits its mouse and wheel events as PlotEvents.
// Each wheel event is one step, whatever its size.
class PlotEventAdapter : public QObject {
  Q_OBJECT
 public:
  explicit PlotEventAdapter(QCustomPlot* canvas);

  // The event as the handlers see it, for a pointer at `pixel`.
  PlotEvent make_event(const QPointF& pixel, int button) const;

 signals:
  void button_pressed(const tracemill::PlotEvent& event);
  void button_released(const tracemill::PlotEvent& event);
  void mouse_moved(const tracemill::PlotEvent& event);
  void scrolled(const tracemill::PlotEvent& event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCustomPlot* canvas_;
};

}  // namespace tracemill
