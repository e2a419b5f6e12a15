// Draws the program's icon, app/resources/tracemill_icon_512.png.
// Build the make_icon target and run: make_icon <output.png>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRectF>

#include <cmath>
#include <cstdio>

namespace {

// A fuel-map heat grid in a rounded tile with a log trace running across it.
QImage draw_icon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Lengths below are written for a 512 pixel image and scaled by s, so a size of 256 halves them.
  const double s = size / 512.0;

  QLinearGradient tile(0, 0, 0, size);
  tile.setColorAt(0.0, QColor("#1f2d3d"));
  tile.setColorAt(1.0, QColor("#0d1620"));
  painter.setPen(Qt::NoPen);
  painter.setBrush(tile);
  painter.drawRoundedRect(QRectF(16 * s, 16 * s, 480 * s, 480 * s), 96 * s, 96 * s);

  // 6 x 6 cells, warm where load and speed are high.
  const int cells = 6;
  const QRectF grid(88 * s, 88 * s, 336 * s, 336 * s);
  const double cell = grid.width() / cells;
  for (int row = 0; row < cells; ++row) {
    for (int col = 0; col < cells; ++col) {
      // Heat runs from 0 at the lower left to 1 at the upper right, as row + col reaches 10. Hue
      // falls with it from blue at 0.62 to red at 0; a sum of 5 gives 0.31, a green.
      const double heat = (row + col) / double(2 * (cells - 1));
      QColor color = QColor::fromHsvF(static_cast<float>(0.62 - 0.62 * heat), 0.75f, 0.95f);
      color.setAlphaF(0.85f);
      painter.setBrush(color);
      // Rows count upwards but y grows downwards, hence the offset from the bottom. Each 56 unit
      // cell is inset by 4 on every side, leaving gaps of 8.
      painter.drawRoundedRect(QRectF(grid.left() + col * cell + 4 * s,
                                     grid.bottom() - (row + 1) * cell + 4 * s, cell - 8 * s, cell - 8 * s),
                              10 * s, 10 * s);
    }
  }

  QPainterPath trace;
  for (int i = 0; i <= 200; ++i) {
    const double t = i / 200.0;
    const double x = grid.left() + t * grid.width();
    // The swing fades from 0.28 to 0.14 of the grid height, and the last term lifts the line by
    // 0.12 towards the right.
    const double y =
        grid.center().y() + grid.height() * (0.28 * std::sin(t * 9.0) * (1.0 - 0.5 * t) - 0.12 * t);
    if (i == 0)
      trace.moveTo(x, y);
    else
      trace.lineTo(x, y);
  }
  painter.setBrush(Qt::NoBrush);
  // The wide translucent stroke goes first, so the narrow white one lies on top of its glow.
  painter.setPen(QPen(QColor(255, 255, 255, 90), 30 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(trace);
  painter.setPen(QPen(QColor("#ffffff"), 14 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(trace);
  painter.end();
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon <output.png>\n");
    return 2;
  }
  // Qt picks its platform plugin when the application object is built, so this must come first.
  // Offscreen needs no display, and a value already set is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (!draw_icon(512).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
