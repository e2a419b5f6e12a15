#pragma once

#include <QWidget>

namespace tracemill {

// The 3-D axes drawn by a Canvas3D: view, limits, panes, layers.
class Axes3D {
 public:
  Axes3D() = default;
};

// A QPainter widget that draws one Axes3D.
class Canvas3D : public QWidget {
  Q_OBJECT
 public:
  explicit Canvas3D(QWidget* parent = nullptr);
  ~Canvas3D() override;

  Axes3D& axes() { return axes_; }
  const Axes3D& axes() const { return axes_; }

 private:
  Axes3D axes_;
};

}  // namespace tracemill
