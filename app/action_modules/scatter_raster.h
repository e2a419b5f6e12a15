// A point cloud of a million samples inside a QCustomPlot: the points are
// stamped into one image in list order, so no painter call is made per point.
#pragma once

#include "app/gui/colormaps.h"

#include <qcustomplot.h>

#include <QImage>
#include <QRgb>

#include <cstdint>
#include <vector>

namespace tracemill {

class ScatterRaster : public QCPAbstractPlottable {
 public:
  ScatterRaster(QCPAxis* key_axis, QCPAxis* value_axis);

  // Takes the points; each colour value picks its entry of `colormap` on a
  // linear scale from vmin to vmax (the first entry when they are equal).
  void set_points(std::vector<double> x, std::vector<double> y, const std::vector<double>& values,
                  const Colormap& colormap, double vmin, double vmax);
  // A square dot of `diameter_px` device pixels at opacity `alpha` (0 to 1).
  void set_marker(double diameter_px, double alpha);
  std::size_t size() const { return x_.size(); }

  double selectTest(const QPointF& pos, bool only_selectable, QVariant* details = nullptr) const override;
  QCPRange getKeyRange(bool& found_range, QCP::SignDomain in_sign_domain = QCP::sdBoth) const override;
  QCPRange getValueRange(bool& found_range, QCP::SignDomain in_sign_domain = QCP::sdBoth,
                         const QCPRange& in_key_range = QCPRange()) const override;

 protected:
  // Never throws: a failure leaves the points out of this paint.
  void draw(QCPPainter* painter) override;
  void drawLegendIcon(QCPPainter* painter, const QRectF& rect) const override;

 private:
  void render(QImage& image, const QRect& rect, double dpr) const;

  std::vector<double> x_;
  std::vector<double> y_;
  std::vector<QRgb> colors_;
  int dot_px_ = 1;
  int alpha256_ = 256;

  // The last image and what it was drawn for; a repaint of the same view reuses it.
  QImage cache_;
  QRect cache_rect_;
  double cache_dpr_ = 0.0;
  QCPRange cache_key_range_;
  QCPRange cache_value_range_;
  std::uint64_t cache_generation_ = 0;
  std::uint64_t generation_ = 1;
};

// Replots `plot` now when it is visible; otherwise once it is next shown, so
// a hidden tab costs no render.
void replot_when_visible(QCustomPlot* plot);

}  // namespace tracemill
