// A 2-D figure: a QCustomPlot that asks for its figure size in inches.
#pragma once

#include "app/gui/canvas3d.h"

#include <qcustomplot.h>

#include <cmath>

namespace tracemill {

class Figure2D : public QCustomPlot {
 public:
  Figure2D(double width_in, double height_in, QWidget* parent = nullptr)
      : QCustomPlot(parent),
        hint_(static_cast<int>(std::lround(width_in * FIGURE_DPI)),
              static_cast<int>(std::lround(height_in * FIGURE_DPI))) {
    // Tick labels write numbers as the rest of the program does, whatever the user's locale.
    setLocale(QLocale::c());
  }

  QSize sizeHint() const override { return hint_; }

 private:
  QSize hint_;
};

}  // namespace tracemill
