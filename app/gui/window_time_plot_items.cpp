/*
 * Draws a time plot's curves and shaded spans as images of its own, so that long logs stay quick
 * to pan and zoom. pixel_map turns the axes into a linear map, column_bounds finds the samples of
 * each pixel column, and each curve reduces its columns to low and high rows, reading long runs
 * from a CurveSummary. One CurveRaster is shared by a plot's curves: the first visible one renders
 * them all, and the image is kept until its key changes. SpanOverlay caches its shading in the
 * same way. replace_axes clears a canvas before new items are put on it.
 */
#include "app/gui/time_plot_items.h"

#include "app/gui/canvas3d.h"
#include "app/gui/guard.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace tracemill {

namespace {

// The reversed infinities mark a column with nothing in it: low <= high is false, and the first
// min and max with a real row replace them both.
constexpr float EMPTY_LOW = std::numeric_limits<float>::infinity();
constexpr float EMPTY_HIGH = -std::numeric_limits<float>::infinity();

// The device pixels per logical pixel the painter draws with.
double painter_scale(const QCPPainter& painter) {
  const QPaintDevice* device = painter.device();
  const double ratio = device != nullptr ? device->devicePixelRatioF() : 1.0;
  const QTransform& world = painter.worldTransform();
  // The length of the transformed x unit vector is the zoom even when the painter is rotated. A
  // device ratio of 2 under a world scale of 1.5 gives 3; a zero or non-finite result falls back
  // to 1.
  const double scale = ratio * std::hypot(world.m11(), world.m12());
  return scale > 0.0 && std::isfinite(scale) ? scale : 1.0;
}

// A row number as a float, kept well inside what the rasteriser can index.
float clamp_row(double y, int height) {
  // std::clamp would pass a NaN through, and turning that into an int later is undefined.
  // Infinities are clamped like other values: with a height of 100, rows end up between -4 and
  // 104, far enough outside to count as off the image.
  if (std::isnan(y)) return 0.0f;
  return static_cast<float>(std::clamp(y, -4.0, static_cast<double>(height) + 4.0));
}

// The column is not checked here, so callers must keep it within the two vectors, and low must not
// exceed high.
void widen(std::vector<float>& lo, std::vector<float>& hi, int column, double low, double high, int height) {
  const float a = clamp_row(low, height);
  const float b = clamp_row(high, height);
  lo[column] = std::min(lo[column], a);
  hi[column] = std::max(hi[column], b);
}

// One segment in image pixels into the extents of the columns it crosses. A
// column gets the segment's rise across it, widened by the pen: by half the
// width for steep parts (the neighbouring columns carry the rest of the pen),
// by up to half the width times sqrt(2) for flat ones.
void add_segment(double xa, double ya, double xb, double yb, double half_width, const PixelMap& map,
                 std::vector<float>& lo, std::vector<float>& hi) {
  // Going left to right lets the slope and the column loop below assume that dx is not negative.
  if (xa > xb) {
    std::swap(xa, xb);
    std::swap(ya, yb);
  }
  const double width = static_cast<double>(map.width);
  // Segments wholly beside the image are dropped here, which also keeps first and last within the
  // columns.
  if (xb < 0.0 || xa >= width) return;
  const double dx = xb - xa;
  const double slope = dx > 0.0 ? (yb - ya) / dx : 0.0;
  // With a half width of 1 the pad is 1 at slope 0, about 1.41 at slope 1, and stays there for
  // steeper segments. A vertical segment takes the plain half width.
  const double pad = dx > 0.0 ? half_width * std::sqrt(1.0 + std::min(slope * slope, 1.0)) : half_width;
  const int first = xa <= 0.0 ? 0 : static_cast<int>(std::floor(xa));
  // An end at or past the right edge is held to the last column, so xb = 100 in an image 100 wide
  // gives column 99.
  const int last = xb >= width ? map.width - 1 : static_cast<int>(std::floor(xb));
  for (int column = first; column <= last; ++column) {
    double y0 = ya;
    double y1 = yb;
    if (dx > 0.0) {
      // The segment is cut at the column's edges. From (1.5, 10) to (3.5, 30) the slope is 10, so
      // before the pad column 1 gets rows 10 to 15, column 2 gets 15 to 25 and column 3 gets 25 to
      // 30.
      const double left = std::max(xa, static_cast<double>(column));
      const double right = std::min(xb, static_cast<double>(column) + 1.0);
      y0 = ya + slope * (left - xa);
      y1 = ya + slope * (right - xa);
    }
    widen(lo, hi, column, std::min(y0, y1) - pad, std::max(y0, y1) + pad, map.height);
  }
}

// How much of pixel row `row` the band [low, high] covers.
inline float row_coverage(float low, float high, float row) {
  // A band from 2.25 to 5.5 covers 0.75 of row 2, all of rows 3 and 4, and 0.5 of row 5. An empty
  // band gives 0.
  const float covered = std::min(high, row + 1.0f) - std::max(low, row);
  return covered <= 0.0f ? 0.0f : (covered >= 1.0f ? 1.0f : covered);
}

// `color` (opaque, premultiplied) at weight/256 over `under`.
inline std::uint32_t blend_over(std::uint32_t under, std::uint32_t color, std::uint32_t weight) {
  // Two channels are blended per multiplication, each with eight spare bits above it. The weight
  // must not exceed 256: then a channel's sum is at most 255 * 256, which cannot carry into its
  // neighbour. A channel of 200 at weight 64 over 0 gives 200 * 64 / 256 = 50.
  const std::uint32_t rest = 256 - weight;
  const std::uint32_t rb = ((color & 0xff00ffu) * weight + (under & 0xff00ffu) * rest) >> 8;
  const std::uint32_t ag = (((color >> 8) & 0xff00ffu) * weight + ((under >> 8) & 0xff00ffu) * rest) >> 8;
  return (rb & 0xff00ffu) | ((ag & 0xff00ffu) << 8);
}

// The first index from `pos` on whose time is at or after `key` (times ascending),
// searched outwards from `pos` since the next column's samples lie close by.
std::size_t first_at_or_after(const std::vector<double>& t, std::size_t pos, double key) {
  // The times before `pos` must already lie below `key`, which holds when keys rise from call to
  // call. The probes step out in doubling distances, from 10 to 11, 12, 14 and 18, so the cost
  // follows the distance moved and not the length of the log.
  const std::size_t n = t.size();
  std::size_t low = pos;
  std::size_t high = pos;
  std::size_t step = 1;
  while (high < n && t[high] < key) {
    low = high + 1;
    high = pos + step;
    step *= 2;
  }
  // The last probe may have jumped past the end. Everything below low is known to be earlier than
  // the key, so the binary search needs only low to high.
  high = std::min(high, n);
  return static_cast<std::size_t>(std::lower_bound(t.begin() + static_cast<std::ptrdiff_t>(low),
                                                   t.begin() + static_cast<std::ptrdiff_t>(high), key) -
                                  t.begin());
}

}  // namespace

// A point is 1/72 inch. The result is in logical pixels; code that paints into an image multiplies
// it by the map's scale as well.
double points_to_pixels(double points) { return points * FIGURE_DPI / 72.0; }

// The colours repeat after the tenth: n = 13 gets the same one as n = 3.
QColor default_cycle_color(std::size_t n) {
  static const char* const cycle[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                      "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
  return QColor(cycle[n % (sizeof(cycle) / sizeof(cycle[0]))]);
}

// Copies the times and notes their finite range and whether they can be searched by bisection.
// Without a finite time, low and high stay NaN. Equal neighbours still count as ascending, so 0,
// 1, 1, 3 does, while a single NaN or infinity rules it out.
std::shared_ptr<const TimeBase> make_time_base(const std::vector<double>& time) {
  auto base = std::make_shared<TimeBase>();
  base->time = time;
  base->low = std::numeric_limits<double>::quiet_NaN();
  base->high = std::numeric_limits<double>::quiet_NaN();
  bool ascending = true;
  bool any = false;
  for (std::size_t i = 0; i < time.size(); ++i) {
    const double t = time[i];
    if (!std::isfinite(t)) {
      ascending = false;
      continue;
    }
    // Written as a negated >= so that a NaN before this time also clears the flag.
    if (i > 0 && !(t >= time[i - 1])) ascending = false;
    if (!any) {
      base->low = base->high = t;
      any = true;
    } else {
      base->low = std::min(base->low, t);
      base->high = std::max(base->high, t);
    }
  }
  base->ascending = ascending;
  return base;
}

// Gives equal time vectors one common object, so that curves can tell by address that they share
// their times; CurveRaster relies on this to find the column bounds once for a plot. Only the
// latest base is remembered.
std::shared_ptr<const TimeBase> shared_time_base(const std::vector<double>& time) {
  // The curves hold it; once they are gone it goes too.
  static std::weak_ptr<const TimeBase> last;
  if (std::shared_ptr<const TimeBase> held = last.lock()) {
    const std::vector<double>& kept = held->time;
    // The comparison is by bytes: NaNs with the same bits match, which == would deny. The empty
    // case comes first because memcmp must not be given a null pointer.
    if (kept.size() == time.size() &&
        (time.empty() || std::memcmp(kept.data(), time.data(), time.size() * sizeof(double)) == 0))
      return held;
  }
  std::shared_ptr<const TimeBase> made = make_time_base(time);
  last = made;
  return made;
}

// Finds the lowest and highest value, infinities included. {3, NaN, -1} gives {-1, 3}; an empty
// vector or one of NaNs alone gives a pair of NaNs.
std::pair<double, double> value_range(const std::vector<double>& values) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Four chains side by side keep the processor busy; each keeps the first of
  // equal values, as one pass in order does, unless the extreme is a zero,
  // whose sign then depends on which came first: that case takes the one pass.
  // A NaN fails both comparisons and so never takes part.
  double low[4] = {inf, inf, inf, inf};
  double high[4] = {-inf, -inf, -inf, -inf};
  const std::size_t n = values.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int lane = 0; lane < 4; ++lane) {
      const double v = values[i + static_cast<std::size_t>(lane)];
      low[lane] = v < low[lane] ? v : low[lane];
      high[lane] = v > high[lane] ? v : high[lane];
    }
  }
  // The up to three values left over from the groups of four join the first chain.
  for (; i < n; ++i) {
    low[0] = values[i] < low[0] ? values[i] : low[0];
    high[0] = values[i] > high[0] ? values[i] : high[0];
  }
  double lowest = std::min({low[0], low[1], low[2], low[3]});
  double highest = std::max({high[0], high[1], high[2], high[3]});
  if (lowest == 0.0 || highest == 0.0) {
    lowest = inf;
    highest = -inf;
    for (double v : values) {
      lowest = v < lowest ? v : lowest;
      highest = v > highest ? v : highest;
    }
  }
  // Any number moves one of the two off its start (an infinity moves the other).
  if (lowest == inf && highest == -inf) return {nan, nan};
  return {lowest, highest};
}

// --- summaries ---

CurveSummary::CurveSummary(const Samples& values) : range_(value_range(values)) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::size_t n = values.size();
  const double* v = values.data();
  // One comparison that is false for NaN and for both infinities.
  const auto finite = [](double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); };
  // The division drops the remainder: values after the last whole block are in no block, and
  // readers of the summary must take them one by one.
  std::vector<Extent> blocks(n / BLOCK);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::size_t first = b * BLOCK;
    // Four chains side by side: the order does not matter for an extreme's pixel.
    double low[4] = {inf, inf, inf, inf};
    double high[4] = {-inf, -inf, -inf, -inf};
    int gaps = 0;
    // The step of 4 needs BLOCK to be a multiple of 4; otherwise the last group would read beyond
    // the block, and at the end beyond the samples.
    for (std::size_t i = first; i < first + BLOCK; i += 4) {
      for (std::size_t lane = 0; lane < 4; ++lane) {
        const double x = v[i + lane];
        const bool ok = finite(x);
        gaps += ok ? 0 : 1;
        low[lane] = ok && x < low[lane] ? x : low[lane];
        high[lane] = ok && x > high[lane] ? x : high[lane];
      }
    }
    Extent& block = blocks[b];
    // A gap means that at least one value in the block is not finite, so the line is broken
    // somewhere in it.
    block.gap = gaps > 0;
    if (!block.gap) {
      // Every value has a finite neighbour inside the block.
      block.low = std::min({low[0], low[1], low[2], low[3]});
      block.high = std::max({high[0], high[1], high[2], high[3]});
      continue;
    }
    // With a gap the block is read again, because a finite value between two non-finite ones has
    // no line to it and must not widen the extent. In NaN, 9, NaN, 2, 3 the 9 is left out. The
    // neighbours looked at may lie in the blocks before and after.
    block.low = inf;
    block.high = -inf;
    for (std::size_t i = first; i < first + BLOCK; ++i) {
      if (!finite(v[i])) continue;
      if (!((i > 0 && finite(v[i - 1])) || (i + 1 < n && finite(v[i + 1])))) continue;
      block.low = std::min(block.low, v[i]);
      block.high = std::max(block.high, v[i]);
    }
  }
  levels_.push_back(std::move(blocks));
  // Each level halves the one below, so a node at level k spans 2^k blocks. Thirteen blocks give
  // levels of 13, 6, 3 and 1; an odd last node simply has no parent.
  while (levels_.back().size() >= 2) {
    const std::vector<Extent>& below = levels_.back();
    std::vector<Extent> above(below.size() / 2);
    for (std::size_t b = 0; b < above.size(); ++b) {
      const Extent& left = below[2 * b];
      const Extent& right = below[2 * b + 1];
      above[b] = {std::min(left.low, right.low), std::max(left.high, right.high), left.gap || right.gap};
    }
    // This may move the levels in memory, so `below` must not be read after it.
    levels_.push_back(std::move(above));
  }
}

// Combines the extents of samples begin to end - 1. Both bounds must be multiples of BLOCK and lie
// within the whole blocks; anything between is rounded down. An empty range returns the reversed
// infinities without a gap.
CurveSummary::Extent CurveSummary::blocks(std::size_t begin, std::size_t end) const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  Extent extent{inf, -inf, false};
  const auto take = [&](const Extent& block) {
    extent.low = std::min(extent.low, block.low);
    extent.high = std::max(extent.high, block.high);
    extent.gap = extent.gap || block.gap;
  };
  std::size_t first = begin / BLOCK;
  std::size_t last = end / BLOCK;
  for (std::size_t level = 0; first < last && level < levels_.size(); ++level) {
    const std::vector<Extent>& nodes = levels_[level];
    // An odd first node, or an odd end, has a parent that reaches outside the range, so the node
    // is taken at this level; the rest is left to the parents. For blocks 3 to 10 this takes 3 and
    // 10, then the pair 8 and 9, then the four from 4 to 7. A last node without a parent is caught
    // here too.
    if (first & 1) take(nodes[first++]);
    if (last & 1) take(nodes[--last]);
    first >>= 1;
    last >>= 1;
  }
  return extent;
}

// Returns the summary of a sample vector, building it only when that same vector is not in the
// cache. The match is by address, not by content, so the samples must not change once they have
// been summarised.
std::shared_ptr<const CurveSummary> curve_summary(const SharedSamples& values) {
  struct Held {
    // Weak, so the cache does not keep a channel's samples alive after their owners have let go.
    std::weak_ptr<const Samples> samples;
    std::shared_ptr<const CurveSummary> summary;
  };
  // Most recently used last; a handful of plots' worth of channels.
  static std::vector<Held> held;
  constexpr std::size_t KEPT = 32;
  std::erase_if(held, [](const Held& entry) { return entry.samples.expired(); });
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->samples.lock() != values) continue;
    // Moved out before the erase, which shifts the later entries, and put back at the end as the
    // most recently used.
    Held found = std::move(*it);
    held.erase(it);
    held.push_back(std::move(found));
    return held.back().summary;
  }
  auto made = std::make_shared<const CurveSummary>(*values);
  // The front is the entry unused for longest. A curve holds its own pointer to its summary, so
  // dropping the entry here takes nothing from it.
  if (held.size() >= KEPT) held.erase(held.begin());
  held.push_back({values, made});
  return made;
}

// Returns width + 1 indexes: column c holds the samples from bounds[c] up to but not including
// bounds[c + 1]. Times 0, 1, 2, 3, 4 with column edges at 1, 1.5, 2, 2.5 and 3 give 1, 2, 2, 3, 3,
// so columns 1 and 3 are empty. An empty result means that the samples cannot be sorted into
// columns, because the times are not ascending or the axis is reversed.
std::vector<std::size_t> column_bounds(const TimeBase& times, const PixelMap& map) {
  std::vector<std::size_t> bounds;
  if (!times.ascending || !(map.x_scale > 0.0) || !std::isfinite(map.x_scale) || map.width <= 0)
    return bounds;
  bounds.resize(static_cast<std::size_t>(map.width) + 1);
  std::size_t pos = 0;
  for (std::size_t c = 0; c < bounds.size(); ++c) {
    // The search starts from the last column's result, which is right only because the keys rise
    // with c.
    pos = first_at_or_after(times.time, pos, map.key_at(static_cast<double>(c)));
    bounds[c] = pos;
  }
  return bounds;
}

// Describes the axis rectangle in device pixels, with its top left corner as the origin. Between
// the ends of the ranges the map is a straight line.
PixelMap pixel_map(const QCPAbstractPlottable& plottable, const QCPPainter& painter) {
  PixelMap map;
  QCPAxis* key_axis = plottable.keyAxis();
  QCPAxis* value_axis = plottable.valueAxis();
  if (key_axis == nullptr || value_axis == nullptr || key_axis->axisRect() == nullptr) return map;
  const QRect rect = key_axis->axisRect()->rect();
  map.scale = painter_scale(painter);
  map.width = std::max(0, static_cast<int>(std::lround(rect.width() * map.scale)));
  map.height = std::max(0, static_cast<int>(std::lround(rect.height() * map.scale)));
  const QCPRange keys = key_axis->range();
  const QCPRange values = value_axis->range();
  // Asking the axes where their range ends lie brings in a reversed axis as well: the scale then
  // changes its sign.
  const double key_left = key_axis->coordToPixel(keys.lower);
  const double key_right = key_axis->coordToPixel(keys.upper);
  const double value_low = value_axis->coordToPixel(values.lower);
  const double value_high = value_axis->coordToPixel(values.upper);
  map.key0 = keys.lower;
  map.x0 = (key_left - rect.left()) * map.scale;
  // With 200 logical pixels for keys 10 to 20 and a scale of 2, this is 200 / 10 * 2 = 40 device
  // pixels per unit.
  map.x_scale = (key_right - key_left) / (keys.upper - keys.lower) * map.scale;
  map.value0 = values.lower;
  map.y0 = (value_low - rect.top()) * map.scale;
  // Negative for an upright axis, since pixel rows count downwards.
  map.y_scale = (value_high - value_low) / (values.upper - values.lower) * map.scale;
  return map;
}

// --- curves ---

CurvePlottable::CurvePlottable(QCPAxis* key_axis, QCPAxis* value_axis, std::shared_ptr<const TimeBase> times,
                               SharedSamples values, CurveScale scale, const QColor& color,
                               double width_points, std::shared_ptr<CurveRaster> raster)
    : QCPAbstractPlottable(key_axis, value_axis),
      times_(std::move(times)),
      values_(values ? std::move(values) : std::make_shared<const Samples>()),
      scale_(scale),
      color_(color),
      width_points_(width_points),
      raster_(std::move(raster)) {
  setPen(QPen(color_, points_to_pixels(width_points_)));
  setBrush(Qt::NoBrush);
  // The summary is of the raw values; the curve's scale is applied to the extremes afterwards, so
  // curves that scale the same samples differently share one summary.
  summary_ = curve_summary(values_);
  if (raster_) raster_->add(this);
}

std::vector<double> CurvePlottable::scaled_values() const {
  std::vector<double> out;
  out.reserve(values_->size());
  for (double v : *values_) out.push_back(scaled(v));
  return out;
}

// A negative distance tells QCustomPlot that nothing was hit, so a click does not select a curve.
double CurvePlottable::selectTest(const QPointF&, bool, QVariant*) const { return -1.0; }

// The sign domain is how QCustomPlot asks for the positive or negative part alone, as a
// logarithmic axis needs. If no time passes, low stays above high and found_range is false.
QCPRange CurvePlottable::getKeyRange(bool& found_range, QCP::SignDomain in_sign_domain) const {
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (double t : times_->time) {
    if (!std::isfinite(t)) continue;
    if (in_sign_domain == QCP::sdPositive && !(t > 0.0)) continue;
    if (in_sign_domain == QCP::sdNegative && !(t < 0.0)) continue;
    low = std::min(low, t);
    high = std::max(high, t);
  }
  found_range = low <= high;
  return found_range ? QCPRange(low, high) : QCPRange();
}

// Works on the scaled values. The key range asked for is ignored, so the answer covers the whole
// curve and not just the part in view.
QCPRange CurvePlottable::getValueRange(bool& found_range, QCP::SignDomain in_sign_domain,
                                       const QCPRange&) const {
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (double raw : *values_) {
    const double v = scaled(raw);
    if (!std::isfinite(v)) continue;
    if (in_sign_domain == QCP::sdPositive && !(v > 0.0)) continue;
    if (in_sign_domain == QCP::sdNegative && !(v < 0.0)) continue;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  found_range = low <= high;
  return found_range ? QCPRange(low, high) : QCPRange();
}

// Widens one column by the range of its samples begin to end - 1, standing in for all the segments
// between them. The column must hold at least two samples, since the gap branch reads begin + 1
// and end - 2; column_extents sees to that.
void CurvePlottable::add_inner_extent(std::size_t begin, std::size_t end, int column, const PixelMap& map,
                                      double half_width, std::vector<float>& lo,
                                      std::vector<float>& hi) const {
  const Samples& v = *values_;
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::size_t BLOCK = CurveSummary::BLOCK;
  const auto finite = [](double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); };
  // The samples up to the first whole block and after the last are read one
  // by one, the whole blocks between from the summary.
  const auto whole_blocks = [&](std::size_t from, std::size_t to) {
    // If BLOCK were 64, samples 100 to 300 would give whole blocks from 128 to 256. For 70 to 100
    // no block fits: both ends become 100, and the first loop below reads everything once.
    const std::size_t first = std::min(to, (from + BLOCK - 1) / BLOCK * BLOCK);
    return std::pair{first, first + (to - first) / BLOCK * BLOCK};
  };
  const auto [a, b] = whole_blocks(begin, end);
  const CurveSummary::Extent blocks = a < b ? summary_->blocks(a, b) : CurveSummary::Extent{inf, -inf, false};
  double low = inf;
  double high = -inf;
  bool gap = blocks.gap;
  auto take = [&](std::size_t i) {
    const double x = v[i];
    const bool ok = finite(x);
    // Any non-finite sample sends the column to the slower branch, where the extremes gathered
    // here are thrown away.
    gap |= !ok;
    const double low_v = ok ? x : low;
    const double high_v = ok ? x : high;
    low = low_v < low ? low_v : low;
    high = high_v > high ? high_v : high;
  };
  for (std::size_t i = begin; i < a; ++i) take(i);
  for (std::size_t i = b; i < end; ++i) take(i);
  double scaled_low = inf;
  double scaled_high = -inf;
  // Without a gap every sample has a finite neighbour in the column, so the plain extremes are
  // right.
  if (!gap) {
    if (low <= high) {
      scaled_low = scaled(low);
      scaled_high = scaled(high);
    }
    // The blocks' extremes go through a float, as the pixels they place need no more.
    if (blocks.low <= blocks.high) {
      scaled_low = std::min(scaled_low, static_cast<double>(static_cast<float>(scaled(blocks.low))));
      scaled_high = std::max(scaled_high, static_cast<double>(static_cast<float>(scaled(blocks.high))));
    }
  } else {
    // Only the values with a drawn neighbour in the column count: a gap breaks the line.
    low = inf;
    high = -inf;
    auto count = [&](double x) {
      low = std::min(low, x);
      high = std::max(high, x);
    };
    // Inside the column a value's neighbours are the log's; at its two ends only the inner one is.
    if (finite(v[begin]) && finite(v[begin + 1])) count(v[begin]);
    if (finite(v[end - 1]) && finite(v[end - 2])) count(v[end - 1]);
    // One sample is kept back at each end because a block's extremes also count links to the
    // samples just outside it. This way those samples still belong to the column.
    const auto [inner_a, inner_b] = whole_blocks(begin + 1, end - 1);
    auto linked = [&](std::size_t i) {
      if (finite(v[i]) && (finite(v[i - 1]) || finite(v[i + 1]))) count(v[i]);
    };
    for (std::size_t i = begin + 1; i < inner_a; ++i) linked(i);
    for (std::size_t i = inner_b; i + 1 < end; ++i) linked(i);
    if (inner_a < inner_b) {
      const CurveSummary::Extent inner = summary_->blocks(inner_a, inner_b);
      // A block range without any linked value keeps its reversed infinities, which must not be
      // counted.
      if (inner.low <= inner.high) {
        count(inner.low);
        count(inner.high);
      }
    }
    // No two neighbours in the column are both finite, so there is no line to show.
    if (!(low <= high)) return;
    scaled_low = scaled(low);
    scaled_high = scaled(high);
  }
  if (!(scaled_low <= scaled_high)) return;
  const double ya = map.y(scaled_low);
  const double yb = map.y(scaled_high);
  // A higher value usually has the smaller row, hence the min and max before the pen's half width
  // is added.
  widen(lo, hi, column, std::min(ya, yb) - half_width, std::max(ya, yb) + half_width, map.height);
}

// Works out which rows of each column the curve touches and merges them into lo and hi, which the
// caller has set to empty. Only the first n samples count, n being the shorter of times and
// values.
void CurvePlottable::column_extents(const PixelMap& map, const std::vector<std::size_t>& bounds,
                                    std::vector<float>& lo, std::vector<float>& hi) const {
  const std::vector<double>& t = times_->time;
  const Samples& v = *values_;
  const std::size_t n = std::min(t.size(), v.size());
  if (n < 2 || map.width <= 0 || map.height <= 0) return;
  const double half_width = points_to_pixels(width_points_) * map.scale / 2.0;
  // A segment with a non-finite end is left out, which is what makes a gap in the data a gap in
  // the line.
  auto segment = [&](std::size_t i, std::size_t j) {
    const double a = scaled(v[i]);
    const double b = scaled(v[j]);
    if (!std::isfinite(a) || !std::isfinite(b)) return;
    const double xa = map.x(t[i]);
    const double xb = map.x(t[j]);
    if (!std::isfinite(xa) || !std::isfinite(xb)) return;
    add_segment(xa, map.y(a), xb, map.y(b), half_width, map, lo, hi);
  };
  const bool columns_known = bounds.size() == static_cast<std::size_t>(map.width) + 1;
  // Without bounds every pair of samples is placed by itself: slower, but it works for times in
  // any order.
  if (!columns_known) {
    for (std::size_t i = 0; i + 1 < n; ++i) segment(i, i + 1);
    return;
  }
  // Column c holds the samples bounds[c] .. bounds[c + 1] - 1: the segments
  // between two columns are drawn as segments, those inside one as its value range.
  auto bound = [&](int column) { return std::min(bounds[static_cast<std::size_t>(column)], n); };
  std::size_t pos = bound(0);
  // The line that comes into view from the last sample left of it.
  if (pos >= 1 && pos < n) segment(pos - 1, pos);
  // With bounds 5, 8, 8, 9 column 0 takes samples 5 to 7 as a range and then segment 7 to 8, which
  // also fills the empty column 1. Column 2 holds sample 8 alone and adds only segment 8 to 9,
  // running out of view.
  for (int column = 0; column < map.width && pos < n; ++column) {
    const std::size_t next = bound(column + 1);
    if (next - pos >= 2) add_inner_extent(pos, next, column, map, half_width, lo, hi);
    if (next != pos && next < n) segment(next - 1, next);
    pos = next;
  }
}

// Appends one line per pair of finite neighbours in view, in image pixels. It needs column bounds
// that were found for this curve's own times; with empty bounds it adds nothing.
void CurvePlottable::visible_segments(const PixelMap& map, const std::vector<std::size_t>& bounds,
                                      std::vector<QLineF>& lines) const {
  const std::vector<double>& t = times_->time;
  const Samples& v = *values_;
  const std::size_t n = std::min(t.size(), v.size());
  if (n < 2 || bounds.empty()) return;
  // From the last sample left of the view to the first right of it.
  const std::size_t first = bounds.front() >= 1 ? bounds.front() - 1 : 0;
  // end is exclusive: bounds running from 5 to 9 in a log of 20 give the segments 4 to 5 up to 8
  // to 9.
  const std::size_t end = std::min(bounds.back() + 1, n);
  for (std::size_t i = first; i + 1 < end; ++i) {
    const double a = scaled(v[i]);
    const double b = scaled(v[i + 1]);
    if (!std::isfinite(a) || !std::isfinite(b)) continue;
    const double xa = map.x(t[i]);
    const double xb = map.x(t[i + 1]);
    if (!std::isfinite(xa) || !std::isfinite(xb)) continue;
    lines.emplace_back(xa, map.y(a), xb, map.y(b));
  }
}

// Paints one curve's extents over what `columns` already holds, so curves painted later lie on
// top. The buffer stores whole columns one after another, and the pixel at x, y is at x * height +
// y.
void CurvePlottable::paint_columns(std::uint32_t* columns, int width, int height,
                                   const std::vector<float>& lo, const std::vector<float>& hi,
                                   double pen_pixels) const {
  if (width <= 0 || height <= 0 || static_cast<int>(lo.size()) < width) return;
  // The pen covers its own column and spills into both neighbours.
  const float own = static_cast<float>(std::min(1.0, pen_pixels));
  // A pen of 2 pixels gives each neighbour half strength, and one of 3 or more gives full
  // strength. The spill reaches one column to each side at most.
  const float spill = static_cast<float>(std::clamp((pen_pixels - 1.0) / 2.0, 0.0, 1.0));
  // Only red, green and blue are kept: blend_over needs an opaque colour.
  const std::uint32_t color = QColor(color_.red(), color_.green(), color_.blue()).rgba();
  for (int x = 0; x < width; ++x) {
    const float low = lo[x];
    const float high = hi[x];
    const float left_low = x > 0 ? lo[x - 1] : EMPTY_LOW;
    const float left_high = x > 0 ? hi[x - 1] : EMPTY_HIGH;
    const float right_low = x + 1 < width ? lo[x + 1] : EMPTY_LOW;
    const float right_high = x + 1 < width ? hi[x + 1] : EMPTY_HIGH;
    const bool own_drawn = low <= high;
    const bool left_drawn = spill > 0.0f && left_low <= left_high;
    const bool right_drawn = spill > 0.0f && right_low <= right_high;
    if (!own_drawn && !left_drawn && !right_drawn) continue;
    float top = EMPTY_LOW;
    float bottom = EMPTY_HIGH;
    if (own_drawn) top = std::min(top, low), bottom = std::max(bottom, high);
    if (left_drawn) top = std::min(top, left_low), bottom = std::max(bottom, left_high);
    if (right_drawn) top = std::min(top, right_low), bottom = std::max(bottom, right_high);
    // A band that lies wholly above or below the image ends up with first greater than last and is
    // skipped.
    const int first = std::max(0, static_cast<int>(std::floor(top)));
    const int last = std::min(height - 1, static_cast<int>(std::floor(bottom)));
    if (first > last) continue;
    std::uint32_t* column = columns + static_cast<std::ptrdiff_t>(x) * height;
    // Each band covers its inner rows whole and the rows of its two ends in
    // part, so the weight is constant between those rows: one weight per piece.
    int cuts[16];  // at most 2 + 3 bands × 4
    int count = 0;
    cuts[count++] = first;
    cuts[count++] = last + 1;
    // Adds the edges of the rows in which a band begins and ends. A band from 2.25 to 5.5 alone
    // yields the cuts 2, 3, 5 and 6, so row 2, rows 3 and 4, and row 5 are three pieces.
    auto cut_at = [&](float a, float b) {
      for (float edge : {a, b}) {
        const int row = static_cast<int>(std::floor(edge));
        for (int r : {row, row + 1})
          if (r > first && r <= last) cuts[count++] = r;
      }
    };
    if (own_drawn) cut_at(low, high);
    if (left_drawn) cut_at(left_low, left_high);
    if (right_drawn) cut_at(right_low, right_high);
    std::sort(cuts, cuts + count);
    count = static_cast<int>(std::unique(cuts, cuts + count) - cuts);
    for (int p = 0; p + 1 < count; ++p) {
      const int begin = cuts[p];
      const int end = cuts[p + 1];
      // The first row stands for the whole piece, as all its rows have the same coverage.
      const float r = static_cast<float>(begin);
      float alpha = own_drawn ? own * row_coverage(low, high, r) : 0.0f;
      // The largest share counts, not the sum: the three bands belong to one pen, and adding them
      // would darken the places where they overlap.
      if (left_drawn) alpha = std::max(alpha, spill * row_coverage(left_low, left_high, r));
      if (right_drawn) alpha = std::max(alpha, spill * row_coverage(right_low, right_high, r));
      // Rounded to 0 to 256. At 256 nothing shows through, and the piece is filled without
      // blending.
      const auto weight = static_cast<std::uint32_t>(alpha * 256.0f + 0.5f);
      if (weight == 0) continue;
      if (weight >= 256) {
        std::fill(column + begin, column + end, color);
      } else {
        for (int row = begin; row < end; ++row) column[row] = blend_over(column[row], color, weight);
      }
    }
  }
}

// A curve made without a raster draws nothing.
void CurvePlottable::draw(QCPPainter* painter) {
  // Drawn inside a replot or paint event: nothing may leave it.
  if (raster_) guarded_quietly(QStringLiteral("Curve"), [&] { raster_->draw(painter, *this); });
}

void CurvePlottable::drawLegendIcon(QCPPainter* painter, const QRectF& rect) const {
  painter->setAntialiasing(true);
  QPen pen(color_, points_to_pixels(width_points_));
  // A flat cap ends the line exactly at the icon's edges instead of half a pen width beyond them.
  pen.setCapStyle(Qt::FlatCap);
  painter->setPen(pen);
  const double y = rect.center().y();
  painter->drawLine(QLineF(rect.left(), y, rect.right(), y));
}

// The order of adding is the order of painting, and the first visible curve is the one whose draw
// call does the work for all.
void CurveRaster::add(CurvePlottable* curve) { curves_.emplace_back(curve); }

// Takes the picture of an earlier raster so that the first draw can reuse it if nothing visible
// has changed. If the key differs, that draw renders afresh; an earlier raster without a picture
// leaves this one as it was.
void CurveRaster::take_over(const CurveRaster& previous) {
  if (!previous.key_ || previous.image_.isNull()) return;
  image_ = previous.image_;
  key_ = std::make_unique<Key>(*previous.key_);
}

void CurveRaster::draw(QCPPainter* painter, const CurvePlottable& caller) {
  // Curves that have been deleted show up as null pointers and are passed over, as are hidden
  // ones, so hiding the first curve hands its job to the next.
  std::vector<const CurvePlottable*> live;
  for (const QPointer<CurvePlottable>& curve : curves_)
    if (curve && curve->realVisibility()) live.push_back(curve.data());
  // The first curve paints them all; the others find their pixels already there.
  if (live.empty() || live.front() != &caller) return;
  const PixelMap map = pixel_map(caller, *painter);
  if (map.width <= 0 || map.height <= 0) return;
  const QRect rect = caller.keyAxis()->axisRect()->rect();
  // The key gathers what the pixels depend on: the place and size, both axis maps, and each
  // visible curve's data, scale, colour and width. Anything new that affects the picture has to
  // join it, or an outdated image would be shown.
  Key key{rect, map.width, map.height, map.x0, map.x_scale, map.key0, map.y0, map.y_scale, map.value0, {}};
  for (const CurvePlottable* curve : live) {
    const CurveScale& scale = curve->scale();
    key.curves.push_back({curve->values(), curve->shared_times(), scale.offset, scale.range, scale.flat,
                          curve->color().rgba(), curve->width_points()});
  }
  // When the key matches, only the drawImage at the end runs.
  if (!key_ || !(*key_ == key) || image_.isNull()) {
    const auto width = static_cast<std::size_t>(map.width);
    const auto height = static_cast<std::size_t>(map.height);
    // Every curve of the plot shares the times, so the columns' samples are found once.
    const TimeBase& times = caller.times();
    const std::vector<std::size_t> bounds = column_bounds(times, map);
    const bool shared = std::all_of(live.begin(), live.end(),
                                    [&](const CurvePlottable* curve) { return &curve->times() == &times; });
    // The 2 allows for the samples just outside the view on either side: 500 samples in view and 4
    // curves compare 2008 with the limit. The times must be shared because the caller's bounds are
    // used for every curve here.
    if (!bounds.empty() && shared && (bounds.back() - bounds.front() + 2) * live.size() <= LINES_AT_MOST) {
      // Few segments in view: Qt's own antialiased lines, which look best close up.
      image_ = QImage(map.width, map.height, QImage::Format_ARGB32_Premultiplied);
      image_.fill(Qt::transparent);
      QPainter lines_painter(&image_);
      lines_painter.setRenderHint(QPainter::Antialiasing, true);
      std::vector<QLineF> lines;
      for (const CurvePlottable* curve : live) {
        lines.clear();
        curve->visible_segments(map, bounds, lines);
        QPen pen(curve->color(), points_to_pixels(curve->width_points()) * map.scale);
        pen.setCapStyle(Qt::SquareCap);
        lines_painter.setPen(pen);
        lines_painter.drawLines(lines.data(), static_cast<int>(lines.size()));
      }
      // The painter has to finish with the image before the image is drawn from.
      lines_painter.end();
      key_ = std::make_unique<Key>(std::move(key));
      ++renders_;
      painter->drawImage(QRectF(rect), image_);
      return;
    }
    // Columns are painted top to bottom in a buffer of their own (one column
    // after another), then turned into the image's rows.
    columns_.assign(width * height, 0u);
    lo_.resize(width);
    hi_.resize(width);
    for (const CurvePlottable* curve : live) {
      // The extents are reused from curve to curve and must start empty, or one curve would be
      // painted with the rows of the one before.
      std::fill(lo_.begin(), lo_.end(), EMPTY_LOW);
      std::fill(hi_.begin(), hi_.end(), EMPTY_HIGH);
      static const std::vector<std::size_t> no_bounds;
      // A curve with times of its own cannot use these bounds; the empty list makes column_extents
      // place its segments one by one.
      curve->column_extents(map, &curve->times() == &times ? bounds : no_bounds, lo_, hi_);
      curve->paint_columns(columns_.data(), map.width, map.height, lo_, hi_,
                           points_to_pixels(curve->width_points()) * map.scale);
    }
    image_ = QImage(map.width, map.height, QImage::Format_ARGB32_Premultiplied);
    constexpr std::size_t TILE = 32;
    // The turn goes in tiles of 32 by 32, because reading along columns while writing along rows
    // would otherwise touch a distant piece of memory for almost every pixel. The tiles cover each
    // pixel once, so the new image needs no clearing first.
    for (std::size_t y0 = 0; y0 < height; y0 += TILE) {
      const std::size_t y1 = std::min(height, y0 + TILE);
      for (std::size_t x0 = 0; x0 < width; x0 += TILE) {
        const std::size_t x1 = std::min(width, x0 + TILE);
        for (std::size_t y = y0; y < y1; ++y) {
          auto* row = reinterpret_cast<std::uint32_t*>(image_.scanLine(static_cast<int>(y)));
          for (std::size_t x = x0; x < x1; ++x) row[x] = columns_[x * height + y];
        }
      }
    }
    key_ = std::make_unique<Key>(std::move(key));
    ++renders_;
  }
  painter->drawImage(QRectF(rect), image_);
}

// --- shading ---

SpanOverlay::SpanOverlay(QCPAxis* key_axis, QCPAxis* value_axis, std::vector<std::pair<double, double>> spans,
                         const QColor& color)
    : QCPAbstractPlottable(key_axis, value_axis), spans_(std::move(spans)), color_(color) {
  setPen(Qt::NoPen);
  setBrush(color_);
  // Ascending means finite spans in order that at most touch: {0, 2}, {2, 5} qualifies, {0, 4},
  // {3, 5} does not. column_coverage may bisect only when this holds.
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const auto [left, right] = spans_[i];
    if (!std::isfinite(left) || !std::isfinite(right) || !(left <= right) ||
        (i > 0 && !(left >= spans_[i - 1].second)))
      ascending_ = false;
  }
}

// Shading is no target for clicks either.
double SpanOverlay::selectTest(const QPointF&, bool, QVariant*) const { return -1.0; }

QCPRange SpanOverlay::getKeyRange(bool& found_range, QCP::SignDomain) const {
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (const auto& [left, right] : spans_) {
    for (double edge : {left, right}) {
      if (!std::isfinite(edge)) continue;
      low = std::min(low, edge);
      high = std::max(high, edge);
    }
  }
  found_range = low <= high;
  return found_range ? QCPRange(low, high) : QCPRange();
}

// The shading fills the full height, so it reports no value range and has no say when the value
// axis is fitted to its contents.
QCPRange SpanOverlay::getValueRange(bool& found_range, QCP::SignDomain, const QCPRange&) const {
  found_range = false;
  return QCPRange();
}

// Gives for each pixel column the share of its width that is shaded, from 0 to 1, which softens
// the edges of the spans. Spans with a non-finite end are ignored.
std::vector<float> SpanOverlay::column_coverage(const PixelMap& map) const {
  std::vector<float> coverage(static_cast<std::size_t>(std::max(0, map.width)), 0.0f);
  if (map.width <= 0) return coverage;
  const double width = static_cast<double>(map.width);
  auto cover = [&](double left, double right) {
    if (!std::isfinite(left) || !std::isfinite(right)) return;
    double x0 = map.x(left);
    double x1 = map.x(right);
    // A reversed axis puts the right end first.
    if (x0 > x1) std::swap(x0, x1);
    x0 = std::max(x0, 0.0);
    x1 = std::min(x1, width);
    if (!(x1 > x0)) return;
    const int first = static_cast<int>(std::floor(x0));
    // A span that reaches the right edge has x1 equal to the width, one past the last column; held
    // to that column, it still covers it fully.
    const int last = std::min(map.width - 1, static_cast<int>(std::floor(x1)));
    if (first == last) {
      coverage[first] += static_cast<float>(x1 - x0);
      return;
    }
    // From 1.25 to 3.5 column 1 gets 0.75, column 2 gets 1 and column 3 gets 0.5.
    coverage[first] += static_cast<float>(first + 1 - x0);
    for (int c = first + 1; c < last; ++c) coverage[c] += 1.0f;
    coverage[last] += static_cast<float>(x1 - last);
  };
  std::size_t i = 0;
  std::size_t end = spans_.size();
  // Only spans that can touch the view are visited: from the first that ends at or after the left
  // edge up to the last that starts by the right edge. On a reversed axis the edges would be
  // swapped, so all spans are gone through instead.
  if (ascending_ && map.x_scale > 0.0) {
    const double key_left = map.key_at(0.0);
    const double key_right = map.key_at(width);
    i = static_cast<std::size_t>(std::partition_point(spans_.begin(), spans_.end(),
                                                      [&](const auto& s) { return s.second < key_left; }) -
                                 spans_.begin());
    end = static_cast<std::size_t>(std::partition_point(spans_.begin() + static_cast<std::ptrdiff_t>(i),
                                                        spans_.end(),
                                                        [&](const auto& s) { return s.first <= key_right; }) -
                                   spans_.begin());
  }
  for (; i < end; ++i) cover(spans_[i].first, spans_[i].second);
  // Overlapping spans add up to more than 1; the cap keeps them no darker than a single one.
  for (float& c : coverage) c = std::min(c, 1.0f);
  return coverage;
}

void SpanOverlay::draw(QCPPainter* painter) {
  guarded_quietly(QStringLiteral("Curve"), [&] { paint(painter); });
}

void SpanOverlay::paint(QCPPainter* painter) {
  const PixelMap map = pixel_map(*this, *painter);
  if (map.width <= 0 || map.height <= 0) return;
  // The value axis is left out, since all rows are alike: moving it alone does not call for a new
  // image.
  const std::vector<double> key = {static_cast<double>(map.width), static_cast<double>(map.height), map.x0,
                                   map.x_scale, map.key0};
  if (key != image_key_ || image_.isNull()) {
    const std::vector<float> coverage = column_coverage(map);
    std::vector<QRgb> row(static_cast<std::size_t>(map.width));
    for (int x = 0; x < map.width; ++x) {
      const double alpha = color_.alphaF() * coverage[x];
      // The image format wants colours already multiplied by alpha. At an alpha of 0.25 a red of
      // 200 is stored as 50, with 64 as the alpha byte.
      row[x] = qRgba(static_cast<int>(std::lround(color_.red() * alpha)),
                     static_cast<int>(std::lround(color_.green() * alpha)),
                     static_cast<int>(std::lround(color_.blue() * alpha)),
                     static_cast<int>(std::lround(alpha * 255.0)));
    }
    // Every row alike: drawn unscaled, the image takes Qt's plain blit.
    image_ = QImage(map.width, map.height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < map.height; ++y)
      std::copy(row.begin(), row.end(), reinterpret_cast<QRgb*>(image_.scanLine(y)));
    image_key_ = key;
  }
  painter->drawImage(QRectF(keyAxis()->axisRect()->rect()), image_);
}

// --- legend ---

TextLegendItem::TextLegendItem(QCPLegend* parent, const QString& text)
    : QCPAbstractLegendItem(parent), text_(text) {}

void TextLegendItem::draw(QCPPainter* painter) {
  painter->setFont(mFont);
  painter->setPen(QPen(mTextColor));
  const QSize icon = mParentLegend->iconSize();
  const QRect text_rect =
      painter->fontMetrics().boundingRect(0, 0, 0, icon.height(), Qt::TextDontClip, text_);
  const int text_height = std::max(text_rect.height(), icon.height());
  // The text starts where it would beside an icon, though none is drawn, so it lines up with the
  // rows that have one.
  painter->drawText(mRect.x() + icon.width() + mParentLegend->iconTextPadding(), mRect.y(), text_rect.width(),
                    text_height, Qt::TextDontClip, text_);
}

QSize TextLegendItem::minimumOuterSizeHint() const {
  const QFontMetrics metrics(mFont);
  const QSize icon = mParentLegend->iconSize();
  // The measuring must match that in draw, or the legend would reserve the wrong room for the
  // text.
  const QRect text_rect = metrics.boundingRect(0, 0, 0, icon.height(), Qt::TextDontClip, text_);
  return QSize(icon.width() + mParentLegend->iconTextPadding() + text_rect.width() + mMargins.left() +
                   mMargins.right(),
               std::max(text_rect.height(), icon.height()) + mMargins.top() + mMargins.bottom());
}

// --- axes ---

QCPLayer* span_layer(QCustomPlot* canvas) {
  static const QString name = QStringLiteral("spans");
  if (QCPLayer* layer = canvas->layer(name)) return layer;
  // Created on first use, directly below the grid, so the shading lies behind the grid lines;
  // later calls find it by name.
  canvas->addLayer(name, canvas->layer(QStringLiteral("grid")), QCustomPlot::limBelow);
  return canvas->layer(name);
}

// Returns the first legend in the inset layout, or null if there are no axes or no legend.
QCPLegend* axes_legend(QCPAxisRect* axes) {
  if (axes == nullptr) return nullptr;
  QCPLayoutInset* inset = axes->insetLayout();
  for (int i = 0; i < inset->elementCount(); ++i)
    if (auto* legend = qobject_cast<QCPLegend*>(inset->elementAt(i))) return legend;
  return nullptr;
}

QCPAxisRect* replace_axes(QCustomPlot* canvas) {
  // Legend rows point at their plottables: empty the legends before the plottables go.
  for (QCPAxisRect* rect : canvas->axisRects())
    if (QCPLegend* legend = axes_legend(rect)) legend->clearItems();
  // From here on a new plottable gets a legend row only when one is added explicitly.
  canvas->setAutoAddPlottableToLegend(false);
  canvas->clearPlottables();
  canvas->clearItems();
  // This deletes the old axis rectangles with their axes, so pointers to them are dead afterwards.
  // The plottables and items go first because they refer to those axes.
  canvas->plotLayout()->clear();
  auto* axes = new QCPAxisRect(canvas, true);
  canvas->plotLayout()->addElement(0, 0, axes);
  axes->setLayer(QStringLiteral("background"));
  // 0.8 pt is about one pixel; a one-pixel pen keeps Qt on its fast line path.
  const QPen frame(Qt::black, 1.0);
  for (QCPAxis* axis : axes->axes()) {
    axis->setLayer(QStringLiteral("axes"));
    // The layers are given by name and must exist on the canvas; QCustomPlot creates these itself.
    axis->grid()->setLayer(QStringLiteral("grid"));
    axis->grid()->setVisible(false);
    axis->grid()->setSubGridVisible(false);
    axis->setBasePen(frame);
    axis->setTickPen(frame);
    axis->setSubTicks(false);
    // No length inside the frame, 5 pixels outside it.
    axis->setTickLength(0, 5);
    axis->setRange(0.0, 1.0);
  }
  // Top and right close the frame: lines only.
  for (QCPAxis::AxisType type : {QCPAxis::atTop, QCPAxis::atRight}) {
    QCPAxis* axis = axes->axis(type);
    // QCustomPlot hides the top and right axes by default, so they have to be switched on.
    axis->setVisible(true);
    axis->setTicks(false);
    axis->setTickLabels(false);
  }
  return axes;
}

}  // namespace tracemill
