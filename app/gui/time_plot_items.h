// What the time plot draws beyond QCustomPlot's own axes: the curves, the grey
// shading outside the selected map cells and the legend's text-only row.
//
// Curves are not QCPGraphs: Qt strokes a dense polyline with a pen wider than
// one pixel extremely slowly, and a log has up to millions of samples. A curve
// is reduced, per pixel column of the axes, to the vertical extent that its
// segments (widened by the pen) cover there, and those columns are written
// into one image shared by every curve of the plot, which is kept until the
// ranges or the plot's size change. A column's extent is read from a summary
// of the samples made once per channel, so a redraw costs what the pixels
// cost, whatever the log's length. NaN and infinite values break the line.
#pragma once

#include "app/channel_map.h"
#include "app/filters.h"

#include <qcustomplot.h>

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tracemill {

// Line widths are given in points, as in the rest of the figures.
double points_to_pixels(double points);

// The n-th colour of the plots' default colour cycle (ten colours, repeating).
QColor default_cycle_color(std::size_t n);

// The log's sample times as the curves of one plot share them.
struct TimeBase {
  std::vector<double> time;
  // Non-decreasing and all finite: the samples of a pixel column are found by bisection.
  bool ascending = true;
  // The smallest and the largest finite time; NaN when there is none.
  double low = 0.0;
  double high = 0.0;
};

std::shared_ptr<const TimeBase> make_time_base(const std::vector<double>& time);
// The same, shared with the curves that still hold one made from equal times.
std::shared_ptr<const TimeBase> shared_time_base(const std::vector<double>& time);

// The smallest and largest value that is not NaN, both NaN when there is none:
// the range normalize reports, without scaling the values.
std::pair<double, double> value_range(const std::vector<double>& values);

// A channel's extremes by aligned blocks of BLOCK, 2 BLOCK, 4 BLOCK, …
// samples, from which the extremes of any aligned stretch are read in a few steps.
class CurveSummary {
 public:
  static constexpr std::size_t BLOCK = 16;
  // Of a stretch: the lowest and highest value that is finite and has a finite
  // neighbour among all the samples (low > high when there is none), and
  // whether any value is not finite.
  struct Extent {
    double low;
    double high;
    bool gap;
  };

  explicit CurveSummary(const Samples& values);
  // [begin, end), both multiples of BLOCK, end at most the sample count rounded down to one.
  Extent blocks(std::size_t begin, std::size_t end) const;
  // value_range of the samples.
  std::pair<double, double> range() const { return range_; }

 private:
  std::vector<std::vector<Extent>> levels_;  // level k: blocks of BLOCK << k samples
  std::pair<double, double> range_;
};

// The summary of these samples, made on first use and kept while they live
// (the most recently used few), so a rebuild of the plot finds it again.
std::shared_ptr<const CurveSummary> curve_summary(const SharedSamples& values);

// From data coordinates of the axes to pixels of an image over the axis rect.
struct PixelMap {
  int width = 0;       // image pixels
  int height = 0;      // image pixels
  double scale = 1.0;  // image pixels per logical pixel
  double x0 = 0.0, x_scale = 0.0, key0 = 0.0;
  double y0 = 0.0, y_scale = 0.0, value0 = 0.0;

  double x(double key) const { return x0 + (key - key0) * x_scale; }
  double y(double value) const { return y0 + (value - value0) * y_scale; }
  double key_at(double x_pixel) const { return key0 + (x_pixel - x0) / x_scale; }
};

// The map of the plottable's axes for a painter (device pixel ratio and scaling included).
PixelMap pixel_map(const QCPAbstractPlottable& plottable, const QCPPainter& painter);

// For each pixel column edge of the map (width + 1 of them), the first sample
// at or right of it; empty when the times are not ascending.
std::vector<std::size_t> column_bounds(const TimeBase& times, const PixelMap& map);

class CurveRaster;

// What the cursor readout of a curve needs again on a cursor move, with the
// inputs it was computed from: still valid while those are the same objects.
struct CurveReadout {
  std::string channel;
  SharedSamples source;   // the channel's active samples at the rebuild
  double offset = 0.0;    // the display time offset then
  SharedSamples display;  // the display values made from them
  std::shared_ptr<const SampleMask> mask;
  bool mask_all_true = false;
  double low = 0.0;  // range of the shown values
  double high = 0.0;
};

// How a curve's values are drawn: at 0.5 every finite one when `flat` (the
// others leave gaps, as on any curve), else at (value - offset) / range. The
// curve keeps the values it was given (shared, not copied) and scales only
// what it draws.
struct CurveScale {
  double offset = 0.0;
  double range = 1.0;
  bool flat = false;
};

// One curve over the shared times; its name is its legend label.
class CurvePlottable : public QCPAbstractPlottable {
 public:
  // One value per time (a shorter list draws the samples it has). The scale
  // must map every finite value to a finite one and keep their order.
  CurvePlottable(QCPAxis* key_axis, QCPAxis* value_axis, std::shared_ptr<const TimeBase> times,
                 SharedSamples values, CurveScale scale, const QColor& color, double width_points,
                 std::shared_ptr<CurveRaster> raster);

  double scaled(double value) const {
    if (scale_.flat) return std::isfinite(value) ? 0.5 : std::numeric_limits<double>::quiet_NaN();
    return (value - scale_.offset) / scale_.range;
  }
  // Every value as drawn, in order.
  std::vector<double> scaled_values() const;
  const TimeBase& times() const { return *times_; }
  const std::shared_ptr<const TimeBase>& shared_times() const { return times_; }
  const SharedSamples& values() const { return values_; }
  const CurveScale& scale() const { return scale_; }
  const std::shared_ptr<CurveRaster>& raster() const { return raster_; }
  const CurveSummary& summary() const { return *summary_; }
  QColor color() const { return color_; }
  double width_points() const { return width_points_; }

  CurveReadout readout;

  // Adds the curve's extent in every pixel column of the map into lo/hi
  // (image rows; lo > hi means nothing in that column). `bounds` holds, for
  // each column edge, the first sample at or right of it (width + 1 entries),
  // or is empty when the times are not ascending.
  void column_extents(const PixelMap& map, const std::vector<std::size_t>& bounds, std::vector<float>& lo,
                      std::vector<float>& hi) const;
  // The drawable segments in view (times ascending, `bounds` as above), in image pixels.
  void visible_segments(const PixelMap& map, const std::vector<std::size_t>& bounds,
                        std::vector<QLineF>& lines) const;
  // Paints the extents in the curve's colour, with the pen's width across
  // columns, into column-major pixels (column x at columns + x * height).
  void paint_columns(std::uint32_t* columns, int width, int height, const std::vector<float>& lo,
                     const std::vector<float>& hi, double pen_pixels) const;

  double selectTest(const QPointF& pos, bool only_selectable, QVariant* details = nullptr) const override;
  QCPRange getKeyRange(bool& found_range, QCP::SignDomain in_sign_domain = QCP::sdBoth) const override;
  QCPRange getValueRange(bool& found_range, QCP::SignDomain in_sign_domain = QCP::sdBoth,
                         const QCPRange& in_key_range = QCPRange()) const override;

 protected:
  void draw(QCPPainter* painter) override;
  void drawLegendIcon(QCPPainter* painter, const QRectF& rect) const override;

 private:
  // Lowest and highest value of the segments that lie inside [begin, end).
  void add_inner_extent(std::size_t begin, std::size_t end, int column, const PixelMap& map,
                        double half_width, std::vector<float>& lo, std::vector<float>& hi) const;

  std::shared_ptr<const TimeBase> times_;
  SharedSamples values_;
  CurveScale scale_;
  std::shared_ptr<const CurveSummary> summary_;
  QColor color_;
  double width_points_;
  std::shared_ptr<CurveRaster> raster_;
};

// The curves of one plot, painted together into one image when the first of
// them is drawn; the image is reused while axes, ranges, size and curves stay.
class CurveRaster {
 public:
  // Up to this many segments in view over all curves, Qt draws them as lines;
  // beyond, the curves are reduced per pixel column.
  static constexpr std::size_t LINES_AT_MOST = 800;

  void add(CurvePlottable* curve);
  void draw(QCPPainter* painter, const CurvePlottable& caller);
  // How often the curves were rasterised (not just copied), for tests.
  int renders() const { return renders_; }
  // Keeps the image of the raster of the plot this one replaces: while the
  // new curves draw the same samples the same way in the same view, it is shown again.
  void take_over(const CurveRaster& previous);

 private:
  // What one curve draws; the samples held, so no others can take their address.
  struct Drawn {
    SharedSamples values;
    std::shared_ptr<const TimeBase> times;
    double offset, range;
    bool flat;
    QRgb color;
    double width_points;
    bool operator==(const Drawn&) const = default;
  };
  struct Key {
    QRect rect;
    int width, height;
    double x0, x_scale, key0, y0, y_scale, value0;
    std::vector<Drawn> curves;
    bool operator==(const Key&) const = default;
  };
  std::vector<QPointer<CurvePlottable>> curves_;
  QImage image_;
  std::unique_ptr<Key> key_;
  std::vector<std::uint32_t> columns_;
  std::vector<float> lo_, hi_;
  int renders_ = 0;
};

// Full-height bands over the given key ranges, in one colour with its alpha;
// bands are summed per pixel column, so any number of them costs one image.
class SpanOverlay : public QCPAbstractPlottable {
 public:
  SpanOverlay(QCPAxis* key_axis, QCPAxis* value_axis, std::vector<std::pair<double, double>> spans,
              const QColor& color);

  const std::vector<std::pair<double, double>>& spans() const { return spans_; }
  // The covered fraction of each pixel column of the map, 0 to 1.
  std::vector<float> column_coverage(const PixelMap& map) const;

  double selectTest(const QPointF& pos, bool only_selectable, QVariant* details = nullptr) const override;
  QCPRange getKeyRange(bool& found_range, QCP::SignDomain in_sign_domain = QCP::sdBoth) const override;
  QCPRange getValueRange(bool& found_range, QCP::SignDomain in_sign_domain = QCP::sdBoth,
                         const QCPRange& in_key_range = QCPRange()) const override;

 protected:
  void draw(QCPPainter* painter) override;
  void drawLegendIcon(QCPPainter*, const QRectF&) const override {}

 private:
  void paint(QCPPainter* painter);

  std::vector<std::pair<double, double>> spans_;
  bool ascending_ = true;
  QColor color_;
  QImage image_;
  std::vector<double> image_key_;
};

// A legend row of text alone, its icon space left blank.
class TextLegendItem : public QCPAbstractLegendItem {
 public:
  TextLegendItem(QCPLegend* parent, const QString& text);
  QString text() const { return text_; }

 protected:
  void draw(QCPPainter* painter) override;
  QSize minimumOuterSizeHint() const override;

 private:
  QString text_;
};

// The layer below the grid that the shading is drawn on, made on first use.
QCPLayer* span_layer(QCustomPlot* canvas);

// Replaces everything on the canvas by one fresh axis rect filling it,
// without grid, labels or fixed ranges, and returns it.
QCPAxisRect* replace_axes(QCustomPlot* canvas);

// The legend in the rect's inset layout, or nullptr.
QCPLegend* axes_legend(QCPAxisRect* axes);

}  // namespace tracemill
