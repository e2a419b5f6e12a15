/*
 * Draws point sets and surfaces inside a 3-D box by software projection, and lets the mouse turn
 * and shift the view. Data values become box units centred on the limits, then view x, y and
 * depth, and finally pixels through the scale and centre that the layout gives. Axes3D holds data,
 * limits and angles, and paints an image from back to front, partly through QPainter and partly by
 * writing pixels directly. Canvas3D renders that image at each paint and turns mouse events into
 * drags and signals. It passes its size to the axes before mapping pixels, because the mapping
 * depends on it.
 */
#include "app/gui/canvas3d.h"

#include "app/gui/raster_bands.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QWheelEvent>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <numeric>
#include <system_error>
#include <thread>

#include "app/errors.h"

namespace tracemill {

namespace {

// Half-extents of the box in normalized units; the box's half diagonal (0.8)
// stays inside the view's frame at every angle.
constexpr double BOX[3] = {1.0, 1.0, 0.75};
// A value on a limit lies inside, whatever the rounding of its normalized position.
constexpr double INSIDE_SLACK = 1.0 + 1e-9;
constexpr double PI = 3.14159265358979323846;
// Pixels in one point of 1/72 inch, so marker and line sizes given in points follow FIGURE_DPI.
constexpr double POINT_PX = FIGURE_DPI / 72.0;

// One setting for the whole process, not one per Axes3D.
RotationStyle g_rotation_style = RotationStyle::AzimuthElevation;

// Keeps a normalized position finite: infinite and huge values become plus or minus VIEW_FAR, so
// the sums in from_box() cannot meet infinity minus infinity.
inline double clamp_far(double n) {
  if (std::fabs(n) <= VIEW_FAR) return n;
  return n < 0.0 ? -VIEW_FAR : VIEW_FAR;  // NaN lands on the far side too
}

// Wraps an angle in degrees into the turn from -180 to 180; 190 becomes -170.
double norm_angle(double a) {
  a = std::fmod(a + 180.0, 360.0);
  // fmod keeps the sign of its argument: -190 gives -10 here, which becomes 350 and is returned as
  // 170.
  if (a < 0.0) a += 360.0;
  return a - 180.0;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Widens the range to take in one value, skipping NaN and infinities. Callers start with lo at
// infinity and hi at minus infinity, so a range that met no finite value still has lo above hi.
void extend(double v, double& lo, double& hi) {
  if (!std::isfinite(v)) return;
  lo = std::min(lo, v);
  hi = std::max(hi, v);
}

}  // namespace

// Six significant digits in the manner of printf's %g: 0.5 gives 0.5 and 1234567 gives
// 1.23457e+06. to_chars ignores the locale, so the decimal sign is a point everywhere.
std::string format_general(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  if (ec != std::errc()) return "nan";
  // to_chars writes no terminating zero, so the string is built from the two ends.
  return std::string(buf, end);
}

// Picks a step of 1, 2, 2.5, 5 or 10 times a power of ten and returns its multiples within the
// range, in rising order even if lo and hi are swapped. max_ticks bounds the steps, so 0 to 10
// with 5 gives step 2 and the six ticks 0, 2, 4, 6, 8 and 10.
std::vector<double> nice_ticks(double lo, double hi, int max_ticks) {
  std::vector<double> ticks;
  if (lo > hi) std::swap(lo, hi);
  if (!std::isfinite(lo) || !std::isfinite(hi) || max_ticks < 1) return ticks;
  const double span = hi - lo;
  // Equal limits, or a span too wide for a double, give a single tick at the lower limit.
  if (!(span > 0.0) || !std::isfinite(span)) {
    ticks.push_back(lo);
    return ticks;
  }
  const double raw = span / max_ticks;
  // The power of ten at or just below the raw step. A raw step of 0.03 gives 0.01, the loop then
  // passes 2.5 and stops at 5, and the step is 0.05. If rounding in log10 lets no multiplier reach
  // the raw step, mult stays at 10.
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double mult = 10.0;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m * mag >= raw) {
      mult = m;
      break;
    }
  }
  const double step = mult * mag;
  // Below 1, divide by the exact power of ten so ticks come out as their shortest decimals.
  const double inverse = mag < 1.0 ? std::round(1.0 / mag) : 0.0;
  // A power of ten that underflows to zero or a step that overflows gives no ticks.
  if (!(step > 0.0) || !std::isfinite(step)) return ticks;
  // The slack, counted in steps, keeps a tick that lies on a limit: 0.3 / 0.1 comes out just under
  // 3, and floor alone would lose the tick at 0.3.
  const double first = std::ceil(lo / step - 1e-9);
  const double last = std::floor(hi / step + 1e-9);
  // Bounds the count before it is cast to int; the negated form also turns away NaN.
  if (!(last - first < 1000.0)) return ticks;
  // Count whole steps: far from zero, k + 1 can round back to k.
  const int count = static_cast<int>(last - first);
  for (int i = 0; i <= count; ++i) {
    const double k = first + i;
    // Dividing rounds once: with k = 3 and a step of 0.1, 3 / 10 is the double printed as 0.3,
    // while 3 * 0.1 is 0.30000000000000004.
    double t = inverse > 0.0 ? k * mult / inverse : k * step;
    if (std::fabs(t) < step * 1e-9) t = 0.0;
    // Where doubles lie further apart than the step, neighbouring ticks round to one value, which
    // is kept once.
    if (!ticks.empty() && t == ticks.back()) continue;
    ticks.push_back(t);
  }
  return ticks;
}

// ---------------------------------------------------------------------------
// Projection

struct Axes3D::Projector {
  // For each axis, the middle of the limits and the box units per data unit. k is negative when
  // the limits run downwards, which mirrors the axis, but it is never zero for ordinary widths.
  double mid[3], k[3];
  // Screen right, screen up and the direction to the eye, as unit vectors at right angles. Depth,
  // taken along w, therefore grows towards the eye.
  double u[3], v[3], w[3];

  double normalized(int i, double value) const { return clamp_far((value - mid[i]) * k[i]); }
  // A parallel projection: nothing is divided by depth, so a shift in the box moves every point
  // equally on the screen. drag_pan() relies on this.
  ViewPoint from_box(double n0, double n1, double n2) const {
    return {n0 * u[0] + n1 * u[1] + n2 * u[2], n0 * v[0] + n1 * v[1] + n2 * v[2],
            n0 * w[0] + n1 * w[1] + n2 * w[2]};
  }
  static bool in_box(int i, double n) { return std::fabs(n) <= BOX[i] / 2.0 * INSIDE_SLACK; }
  // Takes a data point to view coordinates. The inside flag is decided in box units before any
  // rotation, so it depends on the limits and not on the angles.
  ViewPoint apply(double x, double y, double z) const {
    const double n0 = normalized(0, x), n1 = normalized(1, y), n2 = normalized(2, z);
    ViewPoint p = from_box(n0, n1, n2);
    p.inside = in_box(0, n0) && in_box(1, n1) && in_box(2, n2) && std::isfinite(x) && std::isfinite(y) &&
               std::isfinite(z);
    // Looking along the axis of a non-finite value leaves that value out of x and y: push it off anyway.
    if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) && std::fabs(p.x) < VIEW_FAR / 2 &&
        std::fabs(p.y) < VIEW_FAR / 2) {
      p.x = VIEW_FAR;
    }
    return p;
  }
  // Position on one box axis (data value) for drawing ticks and grid lines.
  double to_box(int i, double value) const { return normalized(i, value); }
};

// Built afresh from the current limits and angles, so a Projector is a snapshot: later changes to
// the axes do not reach one already made.
Axes3D::Projector Axes3D::projector() const {
  Projector p{};
  for (int i = 0; i < 3; ++i) {
    const auto [lo, hi] = lim_[i];
    double width = hi - lo;
    // A zero, NaN or infinite width is replaced by 1, so that k can be computed here and divided
    // by in drag_pan(). A negative width passes and reverses the axis.
    if (!(width != 0.0) || !std::isfinite(width)) width = 1.0;
    double mid = lo / 2.0 + hi / 2.0;  // no overflow at the ends of the number range
    if (!std::isfinite(mid)) mid = 0.0;
    p.mid[i] = mid;
    // The limits land at plus and minus BOX[i] / 2. On axis 0, limits of 0 and 10 give mid 5 and k
    // 0.1, so the value 10 goes to 0.5.
    p.k[i] = BOX[i] / width;
  }
  // The angles are held in degrees. With all three at 0 the eye lies on the positive x side, y
  // runs to the right and z runs up.
  const double e = elev_ * PI / 180.0, a = azim_ * PI / 180.0, r = roll_ * PI / 180.0;
  const double se = std::sin(e), ce = std::cos(e), sa = std::sin(a), ca = std::cos(a);
  const double sr = std::sin(r), cr = std::cos(r);
  // Eye direction w, screen right u0 and up v0 before the roll; u0 x v0 = w.
  const double w[3] = {ce * ca, ce * sa, se};
  const double u0[3] = {-sa, ca, 0.0};
  const double v0[3] = {-se * ca, -se * sa, ce};
  // The roll turns u and v within the screen plane and leaves w alone, so depth order does not
  // change. At a roll of 90 degrees, what pointed up before points left.
  for (int i = 0; i < 3; ++i) {
    p.w[i] = w[i];
    p.u[i] = u0[i] * cr - v0[i] * sr;
    p.v[i] = u0[i] * sr + v0[i] * cr;
  }
  return p;
}

Axes3D::Axes3D() = default;

// Stores the angles as given; elevation and azimuth are wrapped only once a drag changes them.
void Axes3D::view_init(double elevation, double azimuth, double roll) {
  elev_ = elevation;
  azim_ = azimuth;
  roll_ = roll;
}

// Fixes the limits of one axis, so that autoscale() passes it over from now on. lo may be greater
// than hi, which reverses the axis. An index out of range makes at() throw before anything
// changes.
void Axes3D::set_lim(int axis, double lo, double hi) {
  lim_.at(axis) = {lo, hi};
  lim_set_.at(axis) = true;
}

void Axes3D::autoscale(const std::vector<double>& x, const std::vector<double>& y,
                       const std::vector<double>& z) {
  // Only the data just added is scanned; axes whose limits are set keep them and skip it.
  const std::vector<double>* data[3] = {&x, &y, &z};
  for (int i = 0; i < 3; ++i) {
    if (lim_set_[i]) continue;
    // The range found so far carries over between calls, so a new layer can widen the limits but
    // not narrow them until fit_limits() resets the range.
    double lo = data_lo_[i], hi = data_hi_[i];
    // Branch-free, so that a million points take a few milliseconds.
    for (const double v : *data[i]) {
      // One comparison that is false for NaN and both infinities.
      const bool finite = std::fabs(v) <= std::numeric_limits<double>::max();
      lo = finite && v < lo ? v : lo;
      hi = finite && v > hi ? v : hi;
    }
    data_lo_[i] = lo;
    data_hi_[i] = hi;
    // No finite value has been seen on this axis yet, so its limits stay as they are.
    if (!(lo <= hi)) continue;
    if (lo == hi) {
      // A single value gets limits one unit wide with itself in the middle: 3 gives 2.5 to 3.5.
      // Where 0.5 is lost to rounding, projector() falls back to a width of 1.
      lim_[i] = {lo - 0.5, hi + 0.5};
    } else {
      lim_[i] = {lo, hi};
    }
  }
}

// Fits all three axes to all data held, dropping limits set by hand or by panning. The flags are
// cleared first because autoscale() skips axes that are set, and the stored ranges are reset so
// that the limits can shrink. The flags are then set again, so data added later does not move the
// view.
void Axes3D::fit_limits() {
  lim_set_ = {false, false, false};
  data_lo_ = {NO_DATA, NO_DATA, NO_DATA};
  data_hi_ = {-NO_DATA, -NO_DATA, -NO_DATA};
  for (const auto& s : points_) autoscale(s.x, s.y, s.z);
  for (const auto& s : surfaces_) autoscale(s.x, s.y, s.z);
  lim_set_ = {true, true, true};
}

// Without an alpha the grid colours keep the one they have. A given alpha is clamped to 0 to 1 and
// stored for all three axes, even when the grid is being turned off.
void Axes3D::grid(bool on, std::optional<double> alpha) {
  grid_ = on;
  if (alpha) {
    for (auto& a : axis_) a.grid_color.setAlphaF(static_cast<float>(std::clamp(*alpha, 0.0, 1.0)));
  }
}

PointSet& Axes3D::scatter(std::vector<double> x, std::vector<double> y, std::vector<double> z,
                          PointStyle style) {
  // Checked before anything is moved or stored, so a mismatch leaves the axes as they were.
  if (x.size() != y.size() || x.size() != z.size()) {
    throw InvalidValueError("x, y and z must have the same length");
  }
  PointSet set;
  set.x = std::move(x);
  set.y = std::move(y);
  set.z = std::move(z);
  set.style = std::move(style);
  points_.push_back(std::move(set));
  // The arguments have been moved from by now, so the stored set is the one to scan.
  autoscale(points_.back().x, points_.back().y, points_.back().z);
  return points_.back();
}

PointSet& Axes3D::scatter(std::vector<double> x, std::vector<double> y, std::vector<double> z,
                          const std::vector<double>& values, const Colormap& map, PointStyle style,
                          std::optional<Limits> value_range) {
  // Checked here because x is moved away in the next statement; the lengths of y and z are checked
  // by the scatter() it calls.
  if (values.size() != x.size()) throw InvalidValueError("one colour value per point is needed");
  PointSet& set = scatter(std::move(x), std::move(y), std::move(z), std::move(style));
  double lo = INFINITY, hi = -INFINITY;
  if (value_range) {
    std::tie(lo, hi) = *value_range;
  } else {
    for (double v : values) extend(v, lo, hi);
    // With no finite value to go by, the range collapses to 0.
    if (!(lo <= hi)) lo = hi = 0.0;
  }
  // Only the address is kept, here and in a colour bar made from this set, so the map must outlive
  // both.
  set.colormap = &map;
  set.vmin = lo;
  set.vmax = hi;
  set.colors.resize(values.size());
  // Colours are worked out once, when the points are added; rendering reads them and does not go
  // back to the values.
  for (std::size_t i = 0; i < values.size(); ++i) set.colors[i] = map.map(values[i], lo, hi);
  return set;
}

// Heights lie row by row, with rows following y and columns following x: z[i * x.size() + j]
// belongs to x[j] and y[i]. With three x and two y values, z[4] stands at x[1], y[1].
Surface& Axes3D::plot_surface(std::vector<double> x, std::vector<double> y, std::vector<double> z,
                              SurfaceStyle style) {
  if (z.size() != x.size() * y.size()) {
    throw InvalidValueError("surface heights must number rows times columns");
  }
  surfaces_.push_back(Surface{std::move(x), std::move(y), std::move(z), std::move(style)});
  autoscale(surfaces_.back().x, surfaces_.back().y, surfaces_.back().z);
  return surfaces_.back();
}

// Describes the most recently added colour-mapped set, searching from the end. Map and range are
// copied now, so points added later do not change the bar; calling again replaces it.
void Axes3D::add_colorbar(std::string label) {
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
    if (it->colormap) {
      colorbar_ = Colorbar{it->colormap, it->vmin, it->vmax, std::move(label)};
      return;
    }
  }
  throw InvalidValueError("a colour bar needs colour-mapped points");
}

void Axes3D::set_mouse_buttons(Qt::MouseButtons rotate, Qt::MouseButtons pan) {
  rotate_buttons_ = rotate;
  pan_buttons_ = pan;
}

ViewPoint Axes3D::project(double x, double y, double z) const { return projector().apply(x, y, z); }

// Projects as many points as the shortest vector holds and ignores the rest. One Projector serves
// them all, which spares its trigonometry for each point.
std::vector<ViewPoint> Axes3D::project(const std::vector<double>& x, const std::vector<double>& y,
                                       const std::vector<double>& z) const {
  const std::size_t n = std::min({x.size(), y.size(), z.size()});
  const Projector p = projector();
  std::vector<ViewPoint> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = p.apply(x[i], y[i], z[i]);
  return out;
}

// Divides a canvas into plot, colour bar and a square frame for the box. render() and the mouse
// mapping both use it, which keeps a pointer position in step with the picture. A 600 by 400
// canvas with a title and no colour bar gets a frame of side 376 at x 112, y 24.
AxesLayout Axes3D::layout(QSize size) const {
  AxesLayout l;
  // Sizes are held at 1 or more, here and for the side below, so that the scale is never zero;
  // pixel_to_view() divides by it.
  const double w = std::max(size.width(), 1), h = std::max(size.height(), 1);
  l.plot = QRectF(0, 0, w, h);
  if (colorbar_) {
    // A fifth of the width, but not more than 100 pixels, goes to the bar, its tick labels and its
    // title.
    const double room = std::min(w * 0.2, 100.0);
    l.plot.setWidth(w - room);
    l.colorbar = QRectF(std::round(w - room + 8.0), std::round(h * 0.15), 14.0, std::round(h * 0.7));
  }
  const double title_room = title_.empty() ? 0.0 : 24.0;
  const double avail_h = std::max(l.plot.height() - title_room, 1.0);
  const double side = std::max(std::min(l.plot.width(), avail_h), 1.0);
  l.frame = QRectF(l.plot.center().x() - side / 2.0, title_room + (avail_h - side) / 2.0, side, side);
  l.scale = side / (2.0 * VIEW_HALF_EXTENT);
  return l;
}

// View y grows upwards and pixel y downwards, hence the minus. pixel_to_view() is the inverse for
// the same layout.
QPointF Axes3D::view_to_pixel(QPointF view) const {
  const AxesLayout l = layout();
  const QPointF c = l.frame.center();
  return {c.x() + view.x() * l.scale, c.y() - view.y() * l.scale};
}

QPointF Axes3D::pixel_to_view(QPointF pixel) const {
  const AxesLayout l = layout();
  const QPointF c = l.frame.center();
  return {(pixel.x() - c.x()) / l.scale, (c.y() - pixel.y()) / l.scale};
}

// Both positions are in view units, not pixels, so the turn depends on the share of the frame
// crossed and not on the canvas size.
void Axes3D::drag_rotate(QPointF from, QPointF to) {
  // Azimuth-elevation style: a drag across the whole frame turns the view by 180 degrees; roll stays.
  const double span = 2.0 * VIEW_HALF_EXTENT;
  const double dx = (to.x() - from.x()) / span, dy = (to.y() - from.y()) / span;
  const double r = roll_ * PI / 180.0;
  // The drag is split along the rolled screen axes. Without roll, a move to the right by a quarter
  // of the frame lowers the azimuth by 45 degrees and only vertical moves change the elevation; at
  // a roll of 90 degrees the two change places.
  const double dazim = -dy * 180.0 * std::sin(r) - dx * 180.0 * std::cos(r);
  const double delev = -dy * 180.0 * std::cos(r) + dx * 180.0 * std::sin(r);
  // The elevation wraps rather than stopping at 90, so a drag can carry the view over the top of
  // the box.
  elev_ = norm_angle(elev_ + delev);
  azim_ = norm_angle(azim_ + dazim);
}

void Axes3D::drag_pan(QPointF from, QPointF to) {
  // Shift the limits so that the data under the pointer follows it.
  const Projector p = projector();
  const double dx = to.x() - from.x(), dy = to.y() - from.y();
  for (int i = 0; i < 3; ++i) {
    // The pointer's move as a shift in box units along this axis. It has no part along the depth
    // direction, so projecting the three shifts gives back exactly dx and dy.
    const double dn = dx * p.u[i] + dy * p.v[i];
    // Limits move against the data: with limits 0 to 10 and k = 0.1, a dn of 0.1 gives a shift of
    // -1 and limits of -1 to 9, and the value 5 then sits 0.1 further along the axis.
    const double shift = -dn / p.k[i];
    if (!std::isfinite(shift)) continue;
    lim_[i] = {lim_[i].first + shift, lim_[i].second + shift};
    // Counts as set from now on; otherwise the next layer added would make autoscale() undo the
    // pan.
    lim_set_[i] = true;
  }
}

void Axes3D::set_rotation_style(RotationStyle style) { g_rotation_style = style; }
RotationStyle Axes3D::rotation_style() { return g_rotation_style; }

// ---------------------------------------------------------------------------
// Rendering

namespace {

// Multiplies the colour's own alpha instead of replacing it. The colour is taken by value, so the
// style it came from stays unchanged.
QColor with_alpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(std::clamp(c.alphaF() * alpha, 0.0, 1.0)));
  return c;
}

// Marker radius in pixels of an area in square points; an odd area gives no marker,
// a huge one stops at a size that covers any canvas.
double marker_radius(double area) {
  if (!(area > 0.0) || !std::isfinite(area)) return 0.0;
  // The area is the square of the marker's diameter in points, with no factor of pi: an area of 36
  // means 6 points across, a radius of 3 points.
  return std::min(std::sqrt(area) * POINT_PX / 2.0, 16384.0);
}

QPen pen_of(const QColor& c, double width_pt) {
  QPen pen(c);
  // Qt draws a pen of width 0 as a line one pixel wide, so very thin lines are held just above
  // zero.
  pen.setWidthF(std::max(width_pt * POINT_PX, 0.01));
  pen.setCapStyle(Qt::FlatCap);
  return pen;
}

// Filled discs stamped straight into an opaque 32-bit image, in the given order.
// Points are projected once; then each thread stamps every point into its own
// band of rows (bands share the points out evenly), so every pixel still sees the points in drawing order.
void rasterize_points(QImage& image, const PointSet& set, const Axes3D::Projector& proj,
                      const AxesLayout& l) {
  const double radius = marker_radius(set.style.area);
  const int reach = static_cast<int>(std::floor(radius));
  // Half-width of the disc in each of its rows. A radius of 3.5 gives 3, 3, 2 and 1 for the rows 0
  // to 3 away from the centre; a radius of 0.6 still paints one pixel.
  std::vector<int> half(2 * reach + 1);
  for (int dy = -reach; dy <= reach; ++dy) {
    const double rest = radius * radius - double(dy) * dy;
    half[dy + reach] = rest > 0.0 ? static_cast<int>(std::floor(std::sqrt(rest))) : 0;
  }
  const int width = image.width(), height = image.height();
  // Counted in pixels, from the bytes per line rather than the width, because image rows may be
  // padded.
  const qsizetype stride = image.bytesPerLine() / 4;
  // bits() can detach the image from shared data, so it is called once here, before the threads
  // share the pointer.
  auto* bits = reinterpret_cast<QRgb*>(image.bits());
  const QPointF c = l.frame.center();
  const double scale = l.scale;
  const bool mapped = !set.colors.empty();
  const QRgb single = set.style.face_color ? set.style.face_color->rgba() : qRgba(0, 0, 0, 0);
  const double base_alpha = std::clamp(set.style.alpha, 0.0, 1.0);
  // Opacity in 256ths, so that blending can shift by 8 bits instead of dividing. Full opacity
  // gives 256, which leaves nothing of the old pixel.
  const int single_a = static_cast<int>(std::lround(base_alpha * qAlpha(single) / 255.0 * 256.0));
  const int mapped_a = static_cast<int>(std::lround(base_alpha * 256.0));
  if (!mapped && single_a <= 0) return;

  // Pixel of every point; points off the image get a row no band holds.
  const std::size_t n = set.size();
  // Half the smallest int, so that adding or subtracting the reach below cannot overflow.
  constexpr int OFF = std::numeric_limits<int>::min() / 2;
  std::vector<std::int32_t> px(n), py(n);
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // Small sets stay on the calling thread, where starting others would not pay off; larger ones
  // use at most eight.
  const int workers = static_cast<int>(std::min<unsigned>(hw, n < 20000 ? 1u : 8u));
  // Calls the job once for each index below workers and returns only when all are done, so the
  // second pass can read what the first one wrote. The caller does index 0 itself, plus those
  // whose thread could not start: with four workers and a failure at index 3, it runs 3 and then
  // 0.
  auto run = [workers](auto&& job) {
    std::vector<std::thread> pool;
    int started = 1;
    for (; started < workers; ++started) {
      try {
        pool.emplace_back(job, started);
      } catch (const std::system_error&) {
        break;  // no more threads: the rest runs here
      }
    }
    for (int t = started; t < workers; ++t) job(t);
    job(0);
    for (auto& th : pool) th.join();
  };
  // One row count per worker, so that the workers need no lock; balanced_row_bands() takes them
  // all together.
  std::vector<std::vector<std::int32_t>> rows_hit(workers, std::vector<std::int32_t>(height, 0));
  run([&](int t) {
    // Consecutive shares without gap or overlap: 10 points among 4 workers split at 2, 5 and 7.
    const std::size_t lo = n * t / workers, hi = n * (t + 1) / workers;
    std::vector<std::int32_t>& hits = rows_hit[t];
    for (std::size_t k = lo; k < hi; ++k) {
      const ViewPoint v = proj.apply(set.x[k], set.y[k], set.z[k]);
      const double fx = c.x() + v.x * scale;
      const double fy = c.y() - v.y * scale;
      // Keeps points centred just off the image whose disc still reaches into it. The bounds also
      // keep both casts to int within range.
      if (v.inside && fx > -reach - 1.0 && fx < width + reach + 1.0 && fy > -reach - 1.0 &&
          fy < height + reach + 1.0) {
        px[k] = static_cast<std::int32_t>(std::floor(fx));
        py[k] = static_cast<std::int32_t>(std::floor(fy));
        // A centre above or below the image counts towards the edge row, where its disc shows.
        ++hits[std::clamp(py[k], 0, height - 1)];
      } else {
        px[k] = 0;
        py[k] = OFF;
      }
    }
  });
  // Worker t owns the rows from band[t] up to but not including band[t + 1]. Pixels are written
  // without locks, so the bands must not overlap.
  const std::vector<int> band = balanced_row_bands(rows_hit, workers, height);
  run([&](int t) {
    const int band_lo = band[t], band_hi = band[t + 1];
    if (band_lo >= band_hi) return;
    for (std::size_t k = 0; k < n; ++k) {
      const int iy = py[k];
      // This also drops the points marked OFF, whose row lies far below zero.
      if (iy + reach < band_lo || iy - reach >= band_hi) continue;
      QRgb color;
      int a;
      if (mapped) {
        color = set.colors[k];
        // The colour's own alpha only decides whether the point is drawn; how opaque it is comes
        // from the style.
        a = qAlpha(color) == 0 ? 0 : mapped_a;
        if (a <= 0) continue;
      } else {
        color = single;
        a = single_a;
      }
      // Red and blue are blended together in one word: each has eight spare bits above it, and as
      // the two weights add up to 256 the sum still fits into 32 bits. A channel of 200 over 100
      // at a weight of 128 gives (25600 + 12800) >> 8 = 150.
      const quint32 src_rb = (color & 0xff00ffu) * static_cast<quint32>(a);
      const quint32 src_g = (color & 0x00ff00u) * static_cast<quint32>(a);
      const quint32 keep = static_cast<quint32>(256 - a);
      const int ix = px[k];
      // Discs are cut at the band's edges; the worker of the next band paints the remaining rows.
      const int y0 = std::max(iy - reach, band_lo), y1 = std::min(iy + reach, band_hi - 1);
      for (int y = y0; y <= y1; ++y) {
        const int h = half[y - iy + reach];
        const int x0 = std::max(ix - h, 0), x1 = std::min(ix + h, width - 1);
        QRgb* row = bits + y * stride;
        for (int x = x0; x <= x1; ++x) {
          const quint32 d = row[x];
          const quint32 rb = ((src_rb + (d & 0xff00ffu) * keep) >> 8) & 0xff00ffu;
          const quint32 g = ((src_g + (d & 0x00ff00u) * keep) >> 8) & 0x00ff00u;
          // The top byte stays 0xff, as the image format expects.
          row[x] = 0xff000000u | rb | g;
        }
      }
    }
  });
}

// Straight drawing into the opaque 32-bit image for the long lines and large
// panes: the raster engine hands such spans to worker threads one batch at a
// time, which costs more than the drawing.
class DirectRaster {
 public:
  // Keeps a raw pointer to the pixels, so the image must outlive this object and keep the same
  // buffer while it is in use.
  explicit DirectRaster(QImage& image)
      : bits_(reinterpret_cast<QRgb*>(image.bits())),
        stride_(image.bytesPerLine() / 4),
        width_(image.width()),
        height_(image.height()) {}

  // Pixels off the image are ignored, so line() may pass neighbours beyond the edge without
  // checking. The alpha is rounded to 256ths and capped at 256; anything under half a step draws
  // nothing.
  void blend(int x, int y, QRgb c, double alpha) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    const int a = static_cast<int>(alpha * 256.0 + 0.5);
    if (a <= 0) return;
    QRgb& d = bits_[y * stride_ + x];
    const quint32 keep = static_cast<quint32>(256 - std::min(a, 256)),
                  k = static_cast<quint32>(std::min(a, 256));
    const quint32 rb = (((c & 0xff00ffu) * k + (d & 0xff00ffu) * keep) >> 8) & 0xff00ffu;
    const quint32 g = (((c & 0x00ff00u) * k + (d & 0x00ff00u) * keep) >> 8) & 0x00ff00u;
    d = 0xff000000u | rb | g;
  }

  // Anti-aliased one-pixel line (Wu), the colour's alpha applied.
  void line(QPointF p0, QPointF p1, const QColor& color) {
    const double alpha = color.alphaF();
    if (alpha <= 0.0) return;
    const QRgb c = color.rgb();
    // Moves the origin to the centre of the first pixel, so that a whole number means a pixel's
    // middle: 10.5 becomes 10 and falls entirely on pixel 10.
    double x0 = p0.x() - 0.5, y0 = p0.y() - 0.5, x1 = p1.x() - 0.5, y1 = p1.y() - 0.5;
    // Drops a line with a NaN or very distant end, which also keeps the casts to int below in
    // range.
    if (!(std::fabs(x0) < 1e6 && std::fabs(y0) < 1e6 && std::fabs(x1) < 1e6 && std::fabs(y1) < 1e6)) return;
    // Steep lines are walked along y with the coordinates swapped. The slope is then at most 1 and
    // the line has no gaps; plot() swaps back.
    const bool steep = std::fabs(y1 - y0) > std::fabs(x1 - x0);
    if (steep) {
      std::swap(x0, y0);
      std::swap(x1, y1);
    }
    if (x0 > x1) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    const double dx = x1 - x0;
    // After the swap, dx is zero only when both ends coincide.
    const double gradient = dx > 0.0 ? (y1 - y0) / dx : 0.0;
    auto plot = [&](int a, int b, double cover) {
      if (steep) {
        blend(b, a, c, alpha * cover);
      } else {
        blend(a, b, c, alpha * cover);
      }
    };
    const int xs = static_cast<int>(std::round(x0)), xe = static_cast<int>(std::round(x1));
    // Limits the walk to the image along the long direction, so a line running far outside costs
    // no extra steps. The other direction is left to blend().
    const int lo = std::max(xs, -1), hi = std::min(xe, steep ? height_ : width_);
    for (int x = lo; x <= hi; ++x) {
      const double y = y0 + gradient * (x - x0);
      const double fy = std::floor(y);
      const double f = y - fy;
      double end_cover = 1.0;
      // An end pixel is weighted by the part of it the line covers: a start at 2.3 covers 0.2 of
      // pixel 2, which spans 1.5 to 2.5.
      if (x == xs) end_cover = std::clamp(xs + 0.5 - x0, 0.0, 1.0);
      if (x == xe) end_cover = std::min(end_cover, std::clamp(x1 - (xe - 0.5), 0.0, 1.0));
      // The weight is shared by the two pixels the line passes between: at y = 4.25, pixel 4 gets
      // 0.75 and pixel 5 gets 0.25.
      plot(x, static_cast<int>(fy), (1.0 - f) * end_cover);
      plot(x, static_cast<int>(fy) + 1, f * end_cover);
    }
  }

  // Fills a convex polygon: every pixel whose centre lies inside.
  void fill_convex(const QPolygonF& poly, const QColor& color) {
    const double alpha = color.alphaF();
    if (alpha <= 0.0 || poly.size() < 3) return;
    const QRgb c = color.rgb();
    double ymin = INFINITY, ymax = -INFINITY;
    for (const QPointF& q : poly) {
      // One NaN or very distant corner drops the whole polygon, since the casts below need values
      // an int can hold.
      if (!(std::fabs(q.x()) < 1e6 && std::fabs(q.y()) < 1e6)) return;
      ymin = std::min(ymin, q.y());
      ymax = std::max(ymax, q.y());
    }
    // Rows whose centre lies within the height: ymin = 2.3 starts at row 2, with its centre at
    // 2.5, and ymax = 5.4 ends at row 4, with its centre at 4.5.
    const int y0 = std::max(static_cast<int>(std::ceil(ymin - 0.5)), 0);
    const int y1 = std::min(static_cast<int>(std::floor(ymax - 0.5)), height_ - 1);
    for (int y = y0; y <= y1; ++y) {
      const double yc = y + 0.5;
      double xl = INFINITY, xr = -INFINITY;
      for (int i = 0; i < poly.size(); ++i) {
        const QPointF a = poly[i], b = poly[(i + 1) % poly.size()];
        // One end counts as on the line and the other does not, so a corner lying exactly on it is
        // not taken twice by a passing outline. A horizontal edge fails both tests, so the
        // division below never meets zero.
        if ((a.y() <= yc && b.y() > yc) || (b.y() <= yc && a.y() > yc)) {
          const double x = a.x() + (yc - a.y()) * (b.x() - a.x()) / (b.y() - a.y());
          xl = std::min(xl, x);
          xr = std::max(xr, x);
        }
      }
      if (!(xl <= xr)) continue;
      const int x0 = std::max(static_cast<int>(std::ceil(xl - 0.5)), 0);
      const int x1 = std::min(static_cast<int>(std::floor(xr - 0.5)), width_ - 1);
      for (int x = x0; x <= x1; ++x) blend(x, y, c, alpha);
    }
  }

 private:
  QRgb* bits_;
  qsizetype stride_;
  int width_, height_;
};

using BoxPoint = std::array<double, 3>;

// The part of a polygon (in box units) inside the box, one face plane at a time (Sutherland-Hodgman).
std::vector<BoxPoint> clip_to_box(std::vector<BoxPoint> polygon) {
  std::vector<BoxPoint> kept;
  for (int i = 0; i < 3; ++i) {
    for (const double side : {-1.0, 1.0}) {
      const double limit = BOX[i] / 2.0 * INSIDE_SLACK;
      kept.clear();
      for (std::size_t k = 0; k < polygon.size(); ++k) {
        const BoxPoint& a = polygon[k];
        const BoxPoint& b = polygon[(k + 1) % polygon.size()];
        const double room_a = limit - side * a[i], room_b = limit - side * b[i];  // not negative inside
        if (room_a >= 0.0) kept.push_back(a);
        if ((room_a >= 0.0) != (room_b >= 0.0)) {
          // How far along the edge from a to b the plane is met: a room of 0.3 at a and -0.1 at b
          // gives 0.75. Exactly one end is inside here, so the divisor cannot be zero.
          const double t = room_a / (room_a - room_b);
          BoxPoint cut;
          for (int d = 0; d < 3; ++d) cut[d] = a[d] + (b[d] - a[d]) * t;
          // Set exactly, so that rounding in the interpolation cannot leave the new corner beside
          // the plane.
          cut[i] = side * limit;
          kept.push_back(cut);
        }
      }
      // The next plane clips what this one left; the old corners' storage is reused for the next
      // result.
      polygon.swap(kept);
      if (polygon.empty()) return polygon;
    }
  }
  return polygon;
}

// Centres a box of 400 by 100 pixels on the point, so that drawText's alignment places the text
// around it without measuring.
void draw_text_at(QPainter& p, QPointF at, const QString& text, Qt::Alignment align = Qt::AlignCenter) {
  const QRectF box(at.x() - 200.0, at.y() - 50.0, 400.0, 100.0);
  p.drawText(box, align, text);
}

}  // namespace

// Nothing tests depth between the parts, so the order of painting alone decides what covers what.
// One layout and one projector serve the whole picture, which keeps box, ticks and data aligned.
void Axes3D::render(QImage& image) const {
  // DirectRaster and rasterize_points() write opaque 32-bit pixels straight into the rows, so the
  // format must be settled first. The caller's image is replaced if it had another one.
  if (image.format() != QImage::Format_RGB32) image = image.convertToFormat(QImage::Format_RGB32);
  if (image.isNull() || image.width() < 1 || image.height() < 1) return;  // nothing to draw into
  image.fill(Qt::white);
  const AxesLayout l = layout(image.size());
  const Projector proj = projector();
  const QPointF centre = l.frame.center();
  auto to_px = [&](const ViewPoint& v) {
    return QPointF(centre.x() + v.x * l.scale, centre.y() - v.y * l.scale);
  };
  auto box_px = [&](double n0, double n1, double n2) { return to_px(proj.from_box(n0, n1, n2)); };

  const double h[3] = {BOX[0] / 2.0, BOX[1] / 2.0, BOX[2] / 2.0};
  double back[3];
  // On each axis, the face turned away from the eye: if the eye is on the positive side, the pane
  // goes to the negative one. The panes thus stay behind the data at every angle.
  for (int i = 0; i < 3; ++i) back[i] = proj.w[i] > 0.0 ? -h[i] : h[i];
  auto corner = [&](int fixed, double at, int a, double na, int b, double nb) {
    double n[3];
    n[fixed] = at;
    n[a] = na;
    n[b] = nb;
    return box_px(n[0], n[1], n[2]);
  };

  // Back panes and grid lines of axis i, which lie on the panes of the two other axes.
  DirectRaster direct(image);
  for (int i = 0; i < 3; ++i) {
    const int a = (i + 1) % 3, b = (i + 2) % 3;
    QPolygonF pane;
    pane << corner(i, back[i], a, -h[a], b, -h[b]) << corner(i, back[i], a, h[a], b, -h[b])
         << corner(i, back[i], a, h[a], b, h[b]) << corner(i, back[i], a, -h[a], b, h[b]);
    direct.fill_convex(pane, axis_[i].pane_color);
    for (int k = 0; k < 4; ++k) direct.line(pane[k], pane[(k + 1) % 4], axis_[i].pane_edge_color);
  }

  QFont font;
  font.setPixelSize(11);
  QFont label_font = font;
  label_font.setPixelSize(12);

  // As many ticks (at most 6) as leave room between their labels along the
  // axis as drawn: a short or foreshortened axis gets fewer.
  std::array<std::vector<double>, 3> ticks;
  const QFontMetricsF tick_metrics(font);
  for (int i = 0; i < 3; ++i) {
    // The axis as a vector in pixels; its length shrinks to zero as the axis turns towards the
    // eye.
    const double along_x = proj.u[i] * 2.0 * h[i] * l.scale, along_y = proj.v[i] * 2.0 * h[i] * l.scale;
    const double length = std::hypot(along_x, along_y);
    double width = lim_[i].second - lim_[i].first;
    if (!(width != 0.0) || !std::isfinite(width)) width = 1.0;
    for (int most = 6; most >= 1; --most) {
      std::vector<double> fitting;
      for (double t : nice_ticks(lim_[i].first, lim_[i].second, most)) {
        const double n = proj.to_box(i, t);
        // nice_ticks() can step slightly past a limit through its slack, so ticks are checked
        // again in box units.
        if (std::fabs(n) <= h[i] * (1.0 + 1e-9)) fitting.push_back(t);
      }
      ticks[i] = fitting;
      // One tick or none cannot collide with a neighbour.
      if (fitting.size() < 2 || most == 1) break;
      double room = 0.0;
      for (double t : fitting) {
        const double text_w = tick_metrics.horizontalAdvance(qs(format_general(t)));
        // The room a label takes along the axis, a mix of its width and height by the axis
        // direction. On an axis running 3 across for every 4 down, a label 30 wide and 14 high
        // needs 0.6 * 30 + 0.8 * 14 = 29.2 pixels. The lower bound on the length covers an axis
        // seen end on.
        room = std::max(room, (std::fabs(along_x) * text_w + std::fabs(along_y) * tick_metrics.height()) /
                                  std::max(length, 1e-9));
      }
      // Distance between neighbouring ticks on the screen: 200 pixels for a width of 10 and a step
      // of 2 make 40. Reversed limits have a negative width, hence fabs.
      if (length * std::fabs(fitting[1] - fitting[0]) / std::fabs(width) >= room + 4.0) break;
    }
  }

  if (grid_) {
    for (int i = 0; i < 3; ++i) {
      for (double t : ticks[i]) {
        const double n = proj.to_box(i, t);
        for (int pane : {(i + 1) % 3, (i + 2) % 3}) {
          // The three indices add up to 3, so this is the axis the grid line runs along.
          const int other = 3 - i - pane;
          double s[3], e[3];
          s[i] = e[i] = n;
          s[pane] = e[pane] = back[pane];
          s[other] = -h[other];
          e[other] = h[other];
          direct.line(box_px(s[0], s[1], s[2]), box_px(e[0], e[1], e[2]), axis_[i].grid_color);
        }
      }
    }
  }

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setFont(font);

  // Axis lines with ticks and labels: x and y on the floor's front edges, z on the left.
  for (int i = 0; i < 3; ++i) {
    double fixed[3] = {0, 0, 0};
    if (i < 2) {
      const int other = 1 - i;
      // back[2] is the bottom seen from above and the top seen from below, so the x and y axes
      // change faces with the elevation's sign. Negating the back position of the other axis picks
      // the edge nearer the eye.
      fixed[2] = back[2];
      fixed[other] = -back[other];
    } else {
      // On these two upright edges a back face meets a front one, which puts them at the sides of
      // the box. Their projected x tells which is on the left at this angle.
      const ViewPoint left = proj.from_box(back[0], -back[1], 0.0);
      const ViewPoint right = proj.from_box(-back[0], back[1], 0.0);
      if (left.x <= right.x) {
        fixed[0] = back[0];
        fixed[1] = -back[1];
      } else {
        fixed[0] = -back[0];
        fixed[1] = back[1];
      }
    }
    auto at = [&](double n) {
      double q[3] = {fixed[0], fixed[1], fixed[2]};
      q[i] = n;
      return box_px(q[0], q[1], q[2]);
    };
    const QPointF a = at(-h[i]), b = at(h[i]);
    QPointF mid = (a + b) / 2.0;
    // Outward direction on the screen, from the frame's centre to the middle of the axis. If the
    // two coincide, it points down the image instead of dividing by zero.
    QPointF out = mid - centre;
    double len = std::hypot(out.x(), out.y());
    if (len < 1e-6) {
      out = QPointF(0.0, 1.0);
      len = 1.0;
    }
    out /= len;
    const AxisStyle& st = axis_[i];
    direct.line(a, b, st.line_color);
    // Labels sit outside the axis by their own extent along the outward direction.
    const QFontMetricsF fm(font);
    auto reach = [&](const QFontMetricsF& m, const QString& text) {
      return std::fabs(out.x()) * m.horizontalAdvance(text) / 2.0 + std::fabs(out.y()) * m.height() / 2.0;
    };
    double widest = 0.0;
    p.setFont(font);
    for (double t : ticks[i]) {
      const QPointF tp = at(proj.to_box(i, t));
      const QString text = qs(format_general(t));
      const double r = reach(fm, text);
      widest = std::max(widest, r);
      p.setPen(pen_of(st.tick_color, st.line_width));
      p.drawLine(tp, tp + out * 4.0);
      p.setPen(QColor(Qt::black));
      // The tick mark takes 4 of the 7 pixels, which leaves a gap of 3 before the label.
      draw_text_at(p, tp + out * (7.0 + r), text);
    }
    if (!st.label.empty()) {
      p.setFont(label_font);
      p.setPen(QColor(Qt::black));
      const QString text = qs(st.label);
      const QFontMetricsF lm(label_font);
      // Past the ticks (7), the full extent of the widest label (twice its half) and a gap of 6:
      // with a widest half of 10 and a title reach of 7, the title's centre lies 40 pixels out.
      QPointF at = mid + out * (7.0 + 2.0 * widest + 6.0 + reach(lm, text));
      // An axis title stays whole inside the canvas, even where the box reaches its edge.
      const double half_w = lm.horizontalAdvance(text) / 2.0 + 1.0, half_h = lm.height() / 2.0;
      // The inner min and max keep the lower bound from passing the upper one, which std::clamp
      // requires. A title wider than the canvas is centred.
      at.setX(std::clamp(at.x(), std::min(half_w, image.width() / 2.0),
                         std::max(image.width() - half_w, image.width() / 2.0)));
      at.setY(std::clamp(at.y(), std::min(half_h, image.height() / 2.0),
                         std::max(image.height() - half_h, image.height() / 2.0)));
      draw_text_at(p, at, text);
    }
  }

  // Data layers by stacking order, each kind in the order added.
  struct Layer {
    int zorder;
    int kind;  // 0 surface, 1 points
    std::size_t index;
  };
  std::vector<Layer> layers;
  for (std::size_t i = 0; i < surfaces_.size(); ++i) layers.push_back({surfaces_[i].style.zorder, 0, i});
  for (std::size_t i = 0; i < points_.size(); ++i) layers.push_back({points_[i].style.zorder, 1, i});
  // The sort is stable, so at equal zorder surfaces come before points, and layers of one kind
  // keep the order in which they were added.
  std::stable_sort(layers.begin(), layers.end(),
                   [](const Layer& x, const Layer& y) { return x.zorder < y.zorder; });

  for (const Layer& layer : layers) {
    if (layer.kind == 0) {
      const Surface& s = surfaces_[layer.index];
      const std::size_t n = s.x.size(), m = s.y.size();
      if (n < 2 || m < 2) continue;
      struct Face {
        QPolygonF poly;
        double depth, height;
      };
      std::vector<Face> faces;
      faces.reserve((n - 1) * (m - 1));
      // Each grid point is projected once, although up to four faces share it.
      std::vector<ViewPoint> grid(n * m);
      for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) grid[i * n + j] = proj.apply(s.x[j], s.y[i], s.z[i * n + j]);
      }
      // Clipping works in box units, before the rotation, because there the limits are planes at
      // right angles to the axes.
      auto box_point = [&](std::size_t i, std::size_t j) {
        return BoxPoint{proj.to_box(0, s.x[j]), proj.to_box(1, s.y[i]), proj.to_box(2, s.z[i * n + j])};
      };
      double hmin = INFINITY, hmax = -INFINITY;
      for (std::size_t i = 0; i + 1 < m; ++i) {
        for (std::size_t j = 0; j + 1 < n; ++j) {
          // The corners run round the cell, so the polygon does not cross itself: with n = 3, cell
          // i = 0, j = 1 uses 1, 2, 5 and 4.
          const std::size_t c[4] = {i * n + j, i * n + j + 1, (i + 1) * n + j + 1, (i + 1) * n + j};
          const bool finite_xy = std::isfinite(s.x[j]) && std::isfinite(s.x[j + 1]) &&
                                 std::isfinite(s.y[i]) && std::isfinite(s.y[i + 1]);
          double zsum = 0.0;
          bool ok = finite_xy;
          for (std::size_t q : c) {
            ok = ok && std::isfinite(s.z[q]);
            zsum += s.z[q];
          }
          if (!ok) continue;  // a face touching a hole is left out
          Face f;
          f.height = zsum / 4.0;
          // Colours span the whole surface, so zooming in keeps every face's colour.
          extend(f.height, hmin, hmax);
          f.depth = 0.0;
          if (grid[c[0]].inside && grid[c[1]].inside && grid[c[2]].inside && grid[c[3]].inside) {
            for (std::size_t q : c) {
              f.poly << to_px(grid[q]);
              f.depth += grid[q].depth / 4.0;
            }
          } else {
            // Only the part inside the limits is drawn.
            const std::vector<BoxPoint> inside = clip_to_box(
                {box_point(i, j), box_point(i, j + 1), box_point(i + 1, j + 1), box_point(i + 1, j)});
            // The face lies outside the limits, or only touches them.
            if (inside.size() < 3) continue;
            for (const BoxPoint& b : inside) {
              const ViewPoint v = proj.from_box(b[0], b[1], b[2]);
              f.poly << to_px(v);
              f.depth += v.depth / static_cast<double>(inside.size());
            }
          }
          faces.push_back(std::move(f));
        }
      }
      // Depth grows towards the eye, so rising order paints far faces first and lets near ones
      // cover them. The mean depth of the drawn corners stands for the whole face.
      std::stable_sort(faces.begin(), faces.end(),
                       [](const Face& x, const Face& y) { return x.depth < y.depth; });
      const Colormap& cmap = s.style.colormap ? *s.style.colormap : viridis_colormap();
      if (s.style.edge_color) {
        p.setPen(pen_of(with_alpha(*s.style.edge_color, s.style.alpha), s.style.edge_width));
      } else {
        p.setPen(Qt::NoPen);
      }
      for (const Face& f : faces) {
        p.setBrush(with_alpha(QColor::fromRgb(cmap.map(f.height, hmin, hmax)), s.style.alpha));
        p.drawPolygon(f.poly);
      }
    } else {
      const PointSet& s = points_[layer.index];
      // Plain filled discs take the threaded path. Sets with an outline, or with nothing to fill
      // them, go through QPainter below.
      const bool fill_only = !s.style.edge_color && (s.style.face_color || !s.colors.empty());
      if (fill_only) {
        // The painter is closed while rasterize_points() writes the pixels. begin() starts from
        // default settings, so the hint and the font are set again afterwards.
        p.end();
        rasterize_points(image, s, proj, l);
        p.begin(&image);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setFont(font);
        continue;
      }
      const std::vector<ViewPoint> view = project(s.x, s.y, s.z);
      const double radius = marker_radius(s.style.area);
      if (s.style.edge_color) {
        p.setPen(pen_of(with_alpha(*s.style.edge_color, s.style.alpha), s.style.edge_width));
      } else {
        p.setPen(Qt::NoPen);
      }
      for (std::size_t k = 0; k < view.size(); ++k) {
        if (!view[k].inside) continue;
        if (!s.colors.empty()) {
          p.setBrush(with_alpha(QColor::fromRgba(s.colors[k]), s.style.alpha));
        } else if (s.style.face_color) {
          p.setBrush(with_alpha(*s.style.face_color, s.style.alpha));
        } else {
          p.setBrush(Qt::NoBrush);
        }
        const QPointF at = to_px(view[k]);
        // Skips a marker whose position is too far off to matter before the paint engine has to
        // handle such coordinates.
        if (std::fabs(at.x()) > 1e7 || std::fabs(at.y()) > 1e7) continue;
        p.drawEllipse(at, radius, radius);
      }
    }
  }

  // Title, legend and colour bar stay on top of the data.
  if (!title_.empty()) {
    QFont tf = font;
    tf.setPixelSize(14);
    p.setFont(tf);
    p.setPen(QColor(Qt::black));
    // The box ends at y = 24, the height layout() keeps free above the frame when there is a
    // title.
    p.drawText(QRectF(l.plot.left(), 2.0, l.plot.width(), 22.0), Qt::AlignCenter, qs(title_));
  }

  if (legend_) {
    std::vector<const PointSet*> entries;
    for (const auto& s : points_) {
      // Sets without a label get no entry. The pointers hold because rendering does not change the
      // list of sets.
      if (!s.style.label.empty()) entries.push_back(&s);
    }
    if (!entries.empty()) {
      p.setFont(font);
      const QFontMetricsF fm(font);
      double text_w = 0.0;
      for (const PointSet* s : entries) text_w = std::max(text_w, fm.horizontalAdvance(qs(s->style.label)));
      const double row_h = std::max(fm.height(), 14.0) + 4.0;
      const QRectF box(l.plot.left() + 8.0, l.plot.top() + 8.0, 34.0 + text_w + 8.0,
                       row_h * entries.size() + 6.0);
      p.setPen(pen_of(QColor(204, 204, 204), 1.0));
      p.setBrush(QColor(255, 255, 255, 204));
      p.drawRoundedRect(box, 3.0, 3.0);
      for (std::size_t k = 0; k < entries.size(); ++k) {
        const PointSet& s = *entries[k];
        const QPointF mark(box.left() + 16.0, box.top() + 3.0 + row_h * (k + 0.5));
        // Large markers shrink to the height of a row, so that entries do not run into each other.
        const double radius = std::min(marker_radius(s.style.area), row_h / 2.0);
        p.setPen(s.style.edge_color ? pen_of(*s.style.edge_color, s.style.edge_width) : QPen(Qt::NoPen));
        if (!s.colors.empty()) {
          // A colour-mapped set has no single colour, so its last point's colour stands for it.
          p.setBrush(QColor::fromRgba(s.colors.back()));
        } else if (s.style.face_color) {
          p.setBrush(*s.style.face_color);
        } else {
          p.setBrush(Qt::NoBrush);
        }
        p.drawEllipse(mark, radius, radius);
        p.setPen(QColor(Qt::black));
        p.drawText(QRectF(box.left() + 32.0, mark.y() - row_h / 2.0, text_w + 8.0, row_h),
                   Qt::AlignVCenter | Qt::AlignLeft, qs(s.style.label));
      }
    }
  }

  if (colorbar_ && !l.colorbar.isEmpty()) {
    const Colorbar& cb = *colorbar_;
    // One row per pixel, the colour of the value at the row's middle.
    const QRect bar = l.colorbar.toRect();
    // Smoothing is off for the rows, so that their edges do not blend with what lies beneath.
    p.setRenderHint(QPainter::Antialiasing, false);
    for (int row = 0; row < bar.height(); ++row) {
      // The top row shows the high end: with 100 rows, row 0 gives 0.995 and row 99 gives 0.005.
      const double f = (bar.height() - row - 0.5) / bar.height();
      p.fillRect(QRect(bar.left(), bar.top() + row, bar.width(), 1), QColor::fromRgb(cb.colormap->at(f)));
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBrush(Qt::NoBrush);
    p.setPen(pen_of(QColor(Qt::black), 0.8));
    p.drawRect(l.colorbar);
    p.setFont(font);
    const double span = cb.vmax - cb.vmin;
    double label_w = 0.0;
    const QFontMetricsF fm(font);
    for (double t : nice_ticks(cb.vmin, cb.vmax, 5)) {
      // A range without width has one tick, placed halfway up the bar.
      const double f = span > 0.0 ? (t - cb.vmin) / span : 0.5;
      const double y = l.colorbar.bottom() - f * l.colorbar.height();
      p.drawLine(QPointF(l.colorbar.right(), y), QPointF(l.colorbar.right() + 3.0, y));
      const QString text = qs(format_general(t));
      label_w = std::max(label_w, fm.horizontalAdvance(text));
      p.drawText(QRectF(l.colorbar.right() + 5.0, y - 10.0, 200.0, 20.0), Qt::AlignVCenter | Qt::AlignLeft,
                 text);
    }
    if (!cb.label.empty()) {
      p.save();
      // Moves the origin beyond the widest tick label and turns it, so the title reads downwards;
      // save() and restore() keep this from what is drawn later.
      p.translate(l.colorbar.right() + 12.0 + label_w + 8.0, l.colorbar.center().y());
      p.rotate(90.0);
      p.setFont(label_font);
      draw_text_at(p, QPointF(0.0, 0.0), qs(cb.label));
      p.restore();
    }
  }
  p.end();
}

QImage Axes3D::render_image(QSize size) const {
  // The size is raised to at least 1 by 1, so the image can hold pixels. Its contents are
  // undefined until render() fills it with white.
  QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
  render(image);
  return image;
}

// ---------------------------------------------------------------------------
// Widget

Canvas3D::Canvas3D(QWidget* parent) : QWidget(parent), axes_(std::make_shared<Axes3D>()) {
  // With tracking on, moves arrive without a button held, so mouse_moved also reports plain
  // hovering.
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  axes_->set_canvas_size(size());
}

Canvas3D::~Canvas3D() = default;

// Puts a new Axes3D in place instead of emptying the old one. Whoever still holds the old pointer
// keeps a valid object, but this widget no longer shows it. A drag in progress ends, since it
// belonged to the old view.
std::shared_ptr<Axes3D> Canvas3D::clear() {
  axes_ = std::make_shared<Axes3D>();
  axes_->set_canvas_size(size());
  drag_button_ = Qt::NoButton;
  return axes_;
}

// Sets the preferred size from inches; updateGeometry() tells the surrounding layout, which
// decides the actual size.
void Canvas3D::set_figure_size(double width_in, double height_in) {
  hint_ = QSize(static_cast<int>(std::lround(width_in * FIGURE_DPI)),
                static_cast<int>(std::lround(height_in * FIGURE_DPI)));
  updateGeometry();
}

void Canvas3D::paintEvent(QPaintEvent*) {
  // Exceptions must not pass through Qt's event handling, so this and the mouse handlers catch and
  // print them.
  try {
    axes_->set_canvas_size(size());
    QPainter painter(this);
    painter.drawImage(0, 0, axes_->render_image(size()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "3-D plot: %s\n", e.what());
  }
}

void Canvas3D::resizeEvent(QResizeEvent* event) {
  axes_->set_canvas_size(size());
  QWidget::resizeEvent(event);
}

// Fills in view coordinates for every position, but sets inaxes only within the plot area, so the
// strip beside it for the colour bar does not count. inaxes is a plain pointer and does not keep
// the axes alive after clear().
PlotMouseEvent Canvas3D::make_event(QPointF pixel, Qt::MouseButton button, Qt::KeyboardModifiers mods) {
  // A hidden widget hears of a resize only when shown: map with the size it has now.
  axes_->set_canvas_size(size());
  PlotMouseEvent e;
  const QPointF view = axes_->pixel_to_view(pixel);
  e.x = view.x();
  e.y = view.y();
  e.pixel = pixel;
  e.button = button;
  e.modifiers = mods;
  if (axes_->layout().plot.contains(pixel)) e.inaxes = axes_.get();
  return e;
}

void Canvas3D::mousePressEvent(QMouseEvent* event) {
  try {
    const PlotMouseEvent e = make_event(event->position(), event->button(), event->modifiers());
    // A second button pressed during a drag does not take it over. A button listed for both
    // actions rotates, since that is tested first.
    if (e.inaxes && drag_button_ == Qt::NoButton) {
      if (axes_->rotate_buttons() & event->button()) {
        drag_button_ = event->button();
        drag_rotates_ = true;
      } else if (axes_->pan_buttons() & event->button()) {
        drag_button_ = event->button();
        drag_rotates_ = false;
      }
      drag_last_ = QPointF(e.x, e.y);
    }
    // Sent after the drag state is set, so a handler that calls clear() also ends the drag just
    // begun.
    emit button_pressed(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "3-D plot: %s\n", ex.what());
  }
}

void Canvas3D::mouseReleaseEvent(QMouseEvent* event) {
  try {
    const PlotMouseEvent e = make_event(event->position(), event->button(), event->modifiers());
    // Only the button that began the drag ends it.
    if (event->button() == drag_button_) drag_button_ = Qt::NoButton;
    emit button_released(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "3-D plot: %s\n", ex.what());
  }
}

void Canvas3D::mouseMoveEvent(QMouseEvent* event) {
  try {
    const PlotMouseEvent e = make_event(event->position(), Qt::NoButton, event->modifiers());
    if (drag_button_ != Qt::NoButton && (event->buttons() & drag_button_)) {
      const QPointF now(e.x, e.y);
      if (drag_rotates_) {
        axes_->drag_rotate(drag_last_, now);
      } else {
        axes_->drag_pan(drag_last_, now);
      }
      // Each move applies just the difference since the last one. The position stays valid after
      // the view changes, since view coordinates depend on the layout and not on angles or limits.
      drag_last_ = now;
      update();
    } else if (drag_button_ != Qt::NoButton) {
      drag_button_ = Qt::NoButton;  // the release went elsewhere
    }
    emit mouse_moved(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "3-D plot: %s\n", ex.what());
  }
}

// Does not zoom by itself: it reports the direction through scrolled and leaves the response to
// whoever listens. Purely sideways scrolling is not reported.
void Canvas3D::wheelEvent(QWheelEvent* event) {
  try {
    const int delta = event->angleDelta().y();
    if (delta == 0) return;
    PlotMouseEvent e = make_event(event->position(), Qt::NoButton, event->modifiers());
    e.step = delta > 0 ? "up" : "down";
    emit scrolled(e);
    event->accept();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "3-D plot: %s\n", ex.what());
  }
}

}  // namespace tracemill
