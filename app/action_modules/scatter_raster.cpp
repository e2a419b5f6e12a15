#include "app/action_modules/scatter_raster.h"

#include "app/gui/raster_bands.h"

#include "app/gui/guard.h"

#include <QEvent>
#include <QPaintDevice>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace tracemill {

namespace {
std::atomic<bool> parallel_passes{true};
}  // namespace

void _allow_parallel_passes(bool allowed) { parallel_passes = allowed; }

int worker_count(std::size_t items) {
  if (items < 50000 || !parallel_passes) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::min(cores, 8u));
}

void run_on_workers(int workers, const std::function<void(int)>& job) {
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run = [&](int t) noexcept {
    try {
      job(t);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  int started = 1;
  for (; started < workers; ++started) {
    try {
      pool.emplace_back(run, started);
    } catch (...) {
      break;  // no more threads: the rest runs here
    }
  }
  for (int t = started; t < workers; ++t) run(t);
  run(0);
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

ScatterRaster::ScatterRaster(QCPAxis* key_axis, QCPAxis* value_axis)
    : QCPAbstractPlottable(key_axis, value_axis) {
  setSelectable(QCP::stNone);
  // An antialiased painter is shifted half a pixel, which would move the image a whole pixel.
  setAntialiased(false);
}

void ScatterRaster::set_points(std::shared_ptr<const RasterPoints> points, const Colormap& colormap,
                               double vmin, double vmax) {
  points_ = std::move(points);
  colormap_ = &colormap;
  vmin_ = vmin;
  vmax_ = vmax;
}

void ScatterRaster::set_marker(double diameter_px, double alpha) {
  dot_px_ = std::isfinite(diameter_px) ? std::clamp(static_cast<int>(std::lround(diameter_px)), 1, 64) : 1;
  alpha256_ = std::isfinite(alpha) ? static_cast<int>(std::lround(std::clamp(alpha, 0.0, 1.0) * 256.0)) : 256;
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
  found_range = false;
  return points_ ? finite_range(points_->x, found_range) : QCPRange();
}

QCPRange ScatterRaster::getValueRange(bool& found_range, QCP::SignDomain, const QCPRange&) const {
  found_range = false;
  return points_ ? finite_range(points_->y, found_range) : QCPRange();
}

void ScatterRaster::drawLegendIcon(QCPPainter*, const QRectF&) const {}

namespace {

// What the last image was drawn from and for.
struct LastImage {
  std::weak_ptr<const RasterPoints> points;  // gone when its points are: no mix-up with later ones
  std::uint64_t version = 0;
  const Colormap* colormap = nullptr;
  double vmin = 0.0, vmax = 0.0;
  int dot_px = 0, alpha256 = 0;
  QRect rect;
  double dpr = 0.0;
  QCPRange key_range, value_range;
  QImage image;

  bool operator==(const LastImage& o) const {
    return !points.expired() && points.lock() == o.points.lock() && version == o.version &&
           colormap == o.colormap && vmin == o.vmin && vmax == o.vmax && dot_px == o.dot_px &&
           alpha256 == o.alpha256 && rect == o.rect && dpr == o.dpr && key_range == o.key_range &&
           value_range == o.value_range;
  }
};

LastImage& last_image() {
  static LastImage last;  // painting happens on the GUI thread only
  return last;
}

}  // namespace

void ScatterRaster::draw(QCPPainter* painter) {
  guarded_quietly(QStringLiteral("Scatter Histogram"), [&] {
    QCPAxis* key = keyAxis();
    QCPAxis* value = valueAxis();
    if (key == nullptr || value == nullptr || colormap_ == nullptr || size() == 0) return;
    const QRect rect = clipRect();
    if (rect.isEmpty()) return;
    LastImage wanted;
    wanted.points = points_;
    wanted.version = points_->version;
    wanted.colormap = colormap_;
    wanted.vmin = vmin_;
    wanted.vmax = vmax_;
    wanted.dot_px = dot_px_;
    wanted.alpha256 = alpha256_;
    wanted.rect = rect;
    wanted.dpr = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    wanted.key_range = key->range();
    wanted.value_range = value->range();
    LastImage& last = last_image();
    if (last.image.isNull() || !(last == wanted)) {
      last = LastImage();
      QImage image(static_cast<int>(std::lround(rect.width() * wanted.dpr)),
                   static_cast<int>(std::lround(rect.height() * wanted.dpr)),
                   QImage::Format_ARGB32_Premultiplied);
      if (image.isNull()) return;
      image.fill(Qt::transparent);
      render(image, rect, wanted.dpr);
      image.setDevicePixelRatio(wanted.dpr);
      wanted.image = std::move(image);
      last = std::move(wanted);
    }
    painter->drawImage(rect.topLeft(), last.image);
  });
}

// Each point covers the device pixel its coordinates fall in (a square of
// dot_px_ pixels about it), blended over what earlier points left there.
// The pixel and colour of every point are found first, shared out among the
// workers; then the points are sorted by band of rows, keeping list order, and
// each worker stamps its band's points, so every pixel still sees the points
// in list order.
void ScatterRaster::render(QImage& image, const QRect& rect, double dpr) const {
  const QCPAxis* key = keyAxis();
  const QCPAxis* value = valueAxis();
  // Both axes are linear: pixel = origin + coordinate × scale.
  const QCPRange kr = key->range();
  const QCPRange vr = value->range();
  if (!(kr.size() != 0.0) || !(vr.size() != 0.0) || alpha256_ <= 0) return;
  const double kx0 = key->coordToPixel(kr.lower);
  const double kscale = (key->coordToPixel(kr.upper) - kx0) / kr.size();
  const double vy0 = value->coordToPixel(vr.lower);
  const double vscale = (value->coordToPixel(vr.upper) - vy0) / vr.size();
  const bool key_horizontal = key->orientation() == Qt::Horizontal;
  const int width = image.width();
  const int height = image.height();
  const double left = rect.left();
  const double top = rect.top();
  const RasterPoints& points = *points_;
  const std::size_t n = std::min({points.x.size(), points.y.size(), points.value.size()});

  // Scratch kept between paints; painting happens on the GUI thread only.
  static std::vector<std::int32_t> px, py;
  static std::vector<QRgb> colors;
  px.resize(n);
  py.resize(n);
  colors.resize(n);
  constexpr std::int32_t OFF = std::numeric_limits<std::int32_t>::min() / 2;
  const int workers = std::min(worker_count(n), std::max(1, height));
  std::vector<std::vector<std::int32_t>> rows_hit(workers, std::vector<std::int32_t>(height, 0));
  // Colormap::map, spelled out: the fraction of the range picks one of the table's entries.
  const Colormap::Table& table = colormap_->table();
  const double color_span = vmax_ - vmin_;
  const bool flat = !(color_span != 0.0) || !std::isfinite(color_span);
  run_on_workers(workers, [&](int t) {
    const std::size_t lo = n * t / workers, hi = n * (t + 1) / workers;
    std::vector<std::int32_t>& hits = rows_hit[t];
    for (std::size_t i = lo; i < hi; ++i) {
      const double v = points.value[i];
      const double kp = kx0 + (points.x[i] - kr.lower) * kscale;
      const double vp = vy0 + (points.y[i] - vr.lower) * vscale;
      const double fx = ((key_horizontal ? kp : vp) - left) * dpr;
      const double fy = ((key_horizontal ? vp : kp) - top) * dpr;
      // A point on the far border of the range lands one pixel outside: keep it on the edge.
      if (std::isnan(v) || !(fx >= -1.0 && fx <= width + 1.0 && fy >= -1.0 && fy <= height + 1.0)) {
        py[i] = OFF;
        continue;
      }
      // Both are at least -1 here, so truncating x + 1 floors x.
      px[i] = std::clamp(static_cast<int>(fx + 1.0) - 1, 0, width - 1);
      py[i] = std::clamp(static_cast<int>(fy + 1.0) - 1, 0, height - 1);
      ++hits[py[i]];
      const double scaled = (flat ? 0.0 : (v - vmin_) / color_span) * COLORMAP_SIZE;
      colors[i] = table[scaled <= 0.0             ? 0
                        : scaled >= COLORMAP_SIZE ? COLORMAP_SIZE - 1
                                                  : static_cast<int>(scaled)];
    }
  });

  const std::vector<int> band = balanced_row_bands(rows_hit, workers, height);

  // Each band's points in list order, so each worker stamps only what falls into its rows.
  const int half = (dot_px_ - 1) / 2;
  const int span = dot_px_;
  std::vector<int> band_of_row(height, 0);
  for (int t = 0; t < workers; ++t) {
    for (int y = band[t]; y < band[t + 1]; ++y) band_of_row[y] = t;
  }
  auto bands_of = [&](int cy) {
    const int r0 = std::max(cy - half, 0), r1 = std::min(cy - half + span - 1, height - 1);
    return std::pair<int, int>(band_of_row[r0], band_of_row[r1]);
  };
  std::vector<std::vector<std::size_t>> per_band(workers,
                                                 std::vector<std::size_t>(workers, 0));  // [chunk][band]
  run_on_workers(workers, [&](int t) {
    const std::size_t lo = n * t / workers, hi = n * (t + 1) / workers;
    std::vector<std::size_t>& mine = per_band[t];
    for (std::size_t i = lo; i < hi; ++i) {
      if (py[i] == OFF) continue;
      const auto [b0, b1] = bands_of(py[i]);
      for (int b = b0; b <= b1; ++b) ++mine[b];
    }
  });
  std::vector<std::size_t> band_start(workers + 1, 0);
  for (int b = 0; b < workers; ++b) {
    std::size_t at = band_start[b];
    for (int t = 0; t < workers; ++t) {
      const std::size_t count = per_band[t][b];
      per_band[t][b] = at;  // where chunk t's points of band b go
      at += count;
    }
    band_start[b + 1] = at;
  }
  static std::vector<std::uint32_t> order;
  order.resize(band_start[workers]);
  run_on_workers(workers, [&](int t) {
    const std::size_t lo = n * t / workers, hi = n * (t + 1) / workers;
    std::vector<std::size_t>& next = per_band[t];
    for (std::size_t i = lo; i < hi; ++i) {
      if (py[i] == OFF) continue;
      const auto [b0, b1] = bands_of(py[i]);
      for (int b = b0; b <= b1; ++b) order[next[b]++] = static_cast<std::uint32_t>(i);
    }
  });

  const qsizetype stride = image.bytesPerLine() / 4;
  auto* bits = reinterpret_cast<quint32*>(image.bits());
  const quint32 a = static_cast<quint32>(alpha256_);
  const quint32 keep = 256u - a;
  run_on_workers(workers, [&](int t) {
    const int band_lo = band[t], band_hi = band[t + 1];
    for (std::size_t j = band_start[t]; j < band_start[t + 1]; ++j) {
      const std::size_t i = order[j];
      const QRgb color = colors[i];
      const quint32 src_rb = (color & 0x00ff00ffu) * a;
      const quint32 src_ag = (((color >> 8) & 0x000000ffu) | 0x00ff0000u) * a;
      const int y0 = std::max(py[i] - half, band_lo), y1 = std::min(py[i] - half + span - 1, band_hi - 1);
      const int x0 = std::max(px[i] - half, 0), x1 = std::min(px[i] - half + span - 1, width - 1);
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
  });
}

namespace {

// Replots its plot at the next show when a replot was asked for while hidden.
class ReplotOnShow : public QObject {
 public:
  explicit ReplotOnShow(QCustomPlot* plot) : QObject(plot), plot_(plot) { plot->installEventFilter(this); }
  bool pending = false;

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Out of sight in a shown window, a new size waits for the show too
    // (rendering the whole window resizes hidden tabs, and a plot replots on every resize).
    if (watched == plot_ && event->type() == QEvent::Resize && !plot_->isVisible() &&
        plot_->window()->isVisible()) {
      plot_->setViewport(plot_->rect());
      pending = true;
      return true;
    }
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
