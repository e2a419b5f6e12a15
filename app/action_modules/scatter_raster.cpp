#include "app/action_modules/scatter_raster.h"

#include "app/gui/guard.h"

#include <QEvent>
#include <QPaintDevice>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tracemill {

ScatterRaster::ScatterRaster(QCPAxis* key_axis, QCPAxis* value_axis)
    : QCPAbstractPlottable(key_axis, value_axis) {
  setSelectable(QCP::stNone);
}

void ScatterRaster::set_points(std::vector<double> x, std::vector<double> y,
                               const std::vector<double>& values, const Colormap& colormap, double vmin,
                               double vmax) {
  x_ = std::move(x);
  y_ = std::move(y);
  const std::size_t n = std::min({x_.size(), y_.size(), values.size()});
  x_.resize(n);
  y_.resize(n);
  colors_.resize(n);
  const Colormap::Table& table = colormap.table();
  const double span = vmax - vmin;
  const bool flat = !(span != 0.0) || !std::isfinite(span);
  for (std::size_t i = 0; i < n; ++i) {
    // Colormap::map, spelled out for speed.
    const double v = values[i];
    if (std::isnan(v)) {
      colors_[i] = qRgba(0, 0, 0, 0);
      continue;
    }
    const double scaled = (flat ? 0.0 : (v - vmin) / span) * COLORMAP_SIZE;
    const int k = scaled <= 0.0 ? 0 : scaled >= COLORMAP_SIZE ? COLORMAP_SIZE - 1 : static_cast<int>(scaled);
    colors_[i] = table[k];
  }
  ++generation_;
}

void ScatterRaster::set_marker(double diameter_px, double alpha) {
  dot_px_ = std::isfinite(diameter_px) ? std::clamp(static_cast<int>(std::lround(diameter_px)), 1, 64) : 1;
  alpha256_ = std::isfinite(alpha) ? static_cast<int>(std::lround(std::clamp(alpha, 0.0, 1.0) * 256.0)) : 256;
  ++generation_;
}

double ScatterRaster::selectTest(const QPointF&, bool, QVariant*) const { return -1.0; }

namespace {

QCPRange finite_range(const std::vector<double>& values, bool& found) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  found = lo <= hi;
  return found ? QCPRange(lo, hi) : QCPRange();
}

}  // namespace

QCPRange ScatterRaster::getKeyRange(bool& found_range, QCP::SignDomain) const {
  return finite_range(x_, found_range);
}

QCPRange ScatterRaster::getValueRange(bool& found_range, QCP::SignDomain, const QCPRange&) const {
  return finite_range(y_, found_range);
}

void ScatterRaster::drawLegendIcon(QCPPainter*, const QRectF&) const {}

void ScatterRaster::draw(QCPPainter* painter) {
  guarded_quietly(QStringLiteral("Scatter Histogram"), [&] {
    QCPAxis* key = keyAxis();
    QCPAxis* value = valueAxis();
    if (key == nullptr || value == nullptr || x_.empty()) return;
    const QRect rect = clipRect();
    if (rect.isEmpty()) return;
    const double dpr = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    if (cache_.isNull() || cache_rect_ != rect || cache_dpr_ != dpr || cache_key_range_ != key->range() ||
        cache_value_range_ != value->range() || cache_generation_ != generation_) {
      QImage image(static_cast<int>(std::lround(rect.width() * dpr)),
                   static_cast<int>(std::lround(rect.height() * dpr)), QImage::Format_ARGB32_Premultiplied);
      if (image.isNull()) return;
      image.fill(Qt::transparent);
      render(image, rect, dpr);
      image.setDevicePixelRatio(dpr);
      cache_ = std::move(image);
      cache_rect_ = rect;
      cache_dpr_ = dpr;
      cache_key_range_ = key->range();
      cache_value_range_ = value->range();
      cache_generation_ = generation_;
    }
    painter->drawImage(rect.topLeft(), cache_);
  });
}

// Each point covers the device pixel its coordinates fall in (a square of
// dot_px_ pixels about it), blended over what earlier points left there.
void ScatterRaster::render(QImage& image, const QRect& rect, double dpr) const {
  const QCPAxis* key = keyAxis();
  const QCPAxis* value = valueAxis();
  // Both axes are linear: pixel = origin + coordinate × scale.
  const QCPRange kr = key->range();
  const QCPRange vr = value->range();
  if (!(kr.size() != 0.0) || !(vr.size() != 0.0)) return;
  const double kx0 = key->coordToPixel(kr.lower);
  const double kscale = (key->coordToPixel(kr.upper) - kx0) / kr.size();
  const double vy0 = value->coordToPixel(vr.lower);
  const double vscale = (value->coordToPixel(vr.upper) - vy0) / vr.size();
  const bool key_horizontal = key->orientation() == Qt::Horizontal;
  const int width = image.width();
  const int height = image.height();
  const double left = rect.left();
  const double top = rect.top();
  const qsizetype stride = image.bytesPerLine() / 4;
  auto* bits = reinterpret_cast<quint32*>(image.bits());
  const int a = alpha256_;
  const quint32 keep = static_cast<quint32>(256 - a);
  if (a <= 0) return;
  const int half = (dot_px_ - 1) / 2;
  const int span = dot_px_;
  const std::size_t n = x_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const QRgb color = colors_[i];
    if (qAlpha(color) == 0) continue;
    const double kp = kx0 + (x_[i] - kr.lower) * kscale;
    const double vp = vy0 + (y_[i] - vr.lower) * vscale;
    const double fx = ((key_horizontal ? kp : vp) - left) * dpr;
    const double fy = ((key_horizontal ? vp : kp) - top) * dpr;
    // A point on the far border of the range lands one pixel outside: keep it on the edge.
    if (!(fx >= -1.0 && fx <= width + 1.0 && fy >= -1.0 && fy <= height + 1.0)) continue;
    const int cx = std::clamp(static_cast<int>(std::floor(fx)), 0, width - 1);
    const int cy = std::clamp(static_cast<int>(std::floor(fy)), 0, height - 1);
    const quint32 src_rb = (color & 0x00ff00ffu) * static_cast<quint32>(a);
    const quint32 src_ag = (((color >> 8) & 0x000000ffu) | 0x00ff0000u) * static_cast<quint32>(a);
    const int x0 = std::max(cx - half, 0), x1 = std::min(cx - half + span - 1, width - 1);
    const int y0 = std::max(cy - half, 0), y1 = std::min(cy - half + span - 1, height - 1);
    for (int y = y0; y <= y1; ++y) {
      quint32* row = bits + y * stride;
      for (int x = x0; x <= x1; ++x) {
        const quint32 d = row[x];
        const quint32 rb = ((src_rb + (d & 0x00ff00ffu) * keep) >> 8) & 0x00ff00ffu;
        const quint32 ag = (src_ag + ((d >> 8) & 0x00ff00ffu) * keep) & 0xff00ff00u;
        row[x] = ag | rb;
      }
    }
  }
}

namespace {

// Replots its plot at the next show when a replot was asked for while hidden.
class ReplotOnShow : public QObject {
 public:
  explicit ReplotOnShow(QCustomPlot* plot) : QObject(plot), plot_(plot) { plot->installEventFilter(this); }
  bool pending = false;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == plot_ && event->type() == QEvent::Show && pending) {
      pending = false;
      // Queued, so a refresh that runs right after the show still costs one render.
      guarded_quietly(QStringLiteral("Scatter Histogram"),
                      [&] { plot_->replot(QCustomPlot::rpQueuedReplot); });
    }
    return false;
  }

 private:
  QCustomPlot* plot_;
};

}  // namespace

void replot_when_visible(QCustomPlot* plot) {
  ReplotOnShow* watcher = nullptr;
  for (QObject* child : plot->children()) {
    if ((watcher = dynamic_cast<ReplotOnShow*>(child)) != nullptr) break;
  }
  if (watcher == nullptr) watcher = new ReplotOnShow(plot);
  if (plot->isVisible()) {
    watcher->pending = false;
    plot->replot(QCustomPlot::rpQueuedReplot);
  } else {
    watcher->pending = true;
  }
}

}  // namespace tracemill
