// The window's mouse gestures on its plot canvases.
#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/gui_main.h"

#include <qcustomplot.h>

#include <QApplication>

namespace tracemill {

void GuiApp::_plot_button_pressed(const PlotEvent& event) {
  if (event.inaxes == nullptr || event.inaxes != axes || !event.xdata) return;
  if (event.button == 1) {
    actions->set_cursor_from_time(*event.xdata);
  } else if (event.button == 2) {
    const QCPRange range = axes->axis(QCPAxis::atBottom)->range();
    pan_start = std::make_pair(*event.xdata, std::make_pair(range.lower, range.upper));
  }
}

void GuiApp::_plot_button_released(const PlotEvent& event) {
  // A middle release anywhere on the canvas ends the pan.
  if (event.button == 2) pan_start.reset();
}

void GuiApp::_plot_mouse_moved(const PlotEvent& event) {
  if (event.inaxes == nullptr || event.inaxes != axes || !event.xdata) return;
  if (event.button != 2 || !pan_start) return;
  QCPAxis* x_axis = axes->axis(QCPAxis::atBottom);
  const auto [press_left, press_right] = pan_start->second;
  // The pointer's time as the range at the press shows it: the event's own x
  // belongs to the range the drag has already moved, and taken as it is the
  // plot would follow the pointer at half its speed.
  const QCPRange now = x_axis->range();
  const double pointer = press_left + (*event.xdata - now.lower) * ((press_right - press_left) / now.size());
  const double shift = pan_start->first - pointer;
  // Always from the range at the press, so a drag that leaves the axes resumes cleanly.
  x_axis->setRange(press_left + shift, press_right + shift);
  canvas->replot(QCustomPlot::rpQueuedReplot);
}

void GuiApp::_plot_scrolled(const PlotEvent& event) {
  if (event.inaxes == nullptr || event.inaxes != axes || !event.xdata) return;
  QCPAxis* x_axis = axes->axis(QCPAxis::atBottom);
  const double left = x_axis->range().lower;
  const double right = x_axis->range().upper;
  if (QApplication::keyboardModifiers() & Qt::ShiftModifier) {
    // Touch-pad scrolling: each step pans by 2.5 % of the width, "up" towards earlier times.
    const double direction = event.step == "up" ? -1.0 : 1.0;
    const double shift = (right - left) * 0.025 * direction;
    x_axis->setRange(left + shift, right + shift);
  } else {
    // Zoom about the pointer: the time under it keeps its place.
    const double centre = *event.xdata;
    const double scale = event.step == "up" ? 0.8 : 1.25;
    x_axis->setRange(centre - (centre - left) * scale, centre + (right - centre) * scale);
  }
  canvas->replot(QCustomPlot::rpQueuedReplot);
}

void GuiApp::_scatter3d_button_pressed(const PlotMouseEvent& event) {
  if (event.inaxes == nullptr || event.inaxes != scatter3d_axes.get()) return;
  if (event.button == Qt::LeftButton) actions->select_nearest_scatter3d_point(event.x, event.y);
}

void GuiApp::_scatter3d_scrolled(const PlotMouseEvent& event) {
  if (event.inaxes == nullptr || event.inaxes != scatter3d_axes.get()) return;
  actions->zoom_scatter3d(event.step);
}

void GuiApp::_map_plot_scrolled(const PlotMouseEvent& event) {
  if (event.inaxes == nullptr || event.inaxes != map_plot_axes.get()) return;
  actions->zoom_map_plot(event.step);
}

}  // namespace tracemill
