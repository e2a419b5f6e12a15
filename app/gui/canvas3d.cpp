#include "app/gui/canvas3d.h"

namespace tracemill {

Canvas3D::Canvas3D(QWidget* parent) : QWidget(parent) {}
Canvas3D::~Canvas3D() = default;

}  // namespace tracemill
