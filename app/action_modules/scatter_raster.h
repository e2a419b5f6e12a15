// A point cloud of a million samples inside a QCustomPlot: the points are
// stamped into one image in list order, so no painter call is made per point.
#pragma once

#include "app/gui/colormaps.h"

#include <qcustomplot.h>

#include <QImage>
#include <QRgb>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tracemill {

// How many threads share a pass over `items` things: 1 for a small job, at most 8.
int worker_count(std::size_t items);
// Whether passes may be shared among threads (on by default); tests turn it
// off to check that the shared passes give the same results as one thread.
void _allow_parallel_passes(bool allowed);
// Runs job(0) … job(workers − 1) at once, on threads of their own and this one,
// and returns when all are done; a job that throws has its error rethrown here.
// Where no thread can be started the jobs run here in turn.
void run_on_workers(int workers, const std::function<void(int)>& job);

// The points of one raster: where each is drawn and the value that picks its
// colour. Whoever fills a set gives it a `version` no set had before.
struct RasterPoints {
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> value;
  std::uint64_t version = 0;
};

class ScatterRaster : public QCPAbstractPlottable {
 public:
  ScatterRaster(QCPAxis* key_axis, QCPAxis* value_axis);

  // Shares the points; each colour value picks its entry of `colormap` on a
  // linear scale from vmin to vmax (the first entry when they are equal).
  void set_points(std::shared_ptr<const RasterPoints> points, const Colormap& colormap, double vmin,
                  double vmax);
  // A square dot of `diameter_px` device pixels at opacity `alpha` (0 to 1).
  void set_marker(double diameter_px, double alpha);
  std::size_t size() const { return points_ ? points_->x.size() : 0; }

  double selectTest(const QPointF& pos, bool only_selectable, QVariant* details = nullptr) const override;
  QCPRange getKeyRange(bool& found_range, QCP::SignDomain in_sign_domain = QCP::sdBoth) const override;
  QCPRange getValueRange(bool& found_range, QCP::SignDomain in_sign_domain = QCP::sdBoth,
                         const QCPRange& in_key_range = QCPRange()) const override;

 protected:
  // Never throws: a failure leaves the points out of this paint. The last image
  // is kept for all rasters: a new raster of the same points in the same view
  // (the figure rebuilt, nothing else changed) draws it again.
  void draw(QCPPainter* painter) override;
  void drawLegendIcon(QCPPainter* painter, const QRectF& rect) const override;

 private:
  void render(QImage& image, const QRect& rect, double dpr) const;

  std::shared_ptr<const RasterPoints> points_;
  const Colormap* colormap_ = nullptr;
  double vmin_ = 0.0;
  double vmax_ = 1.0;
  int dot_px_ = 1;
  int alpha256_ = 256;
};

// Replots `plot` now when it is visible; otherwise once it is next shown, so
// a hidden tab costs no render.
void replot_when_visible(QCustomPlot* plot);

}  // namespace tracemill
