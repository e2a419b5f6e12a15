/*
 * Builds the turbo and viridis colour tables by evaluating one polynomial per channel at evenly
 * spaced fractions, then serves colours from those tables. A value passes through normalize() to
 * become a fraction and through at() to become a table entry, so the polynomials run only while a
 * table is built.
 */
#include "app/gui/colormaps.h"

#include <algorithm>
#include <cmath>

#include "app/errors.h"

namespace tracemill {

namespace {

// The clamp matters because a fitted polynomial can stray slightly outside 0 to 1; 0.5 becomes
// 127.5 and rounds to 128.
int channel_byte(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Turbo (Mikhailov, 2019): degree-5 polynomial per channel, coefficients as published.
QRgb turbo_rgb(double x) {
  const double x2 = x * x, x3 = x2 * x, x4 = x2 * x2, x5 = x4 * x;
  const double r = 0.13572138 + 4.61539260 * x - 42.66032258 * x2 + 132.13108234 * x3 - 152.94239396 * x4 +
                   59.28637943 * x5;
  const double g =
      0.09140261 + 2.19418839 * x + 4.84296658 * x2 - 14.18503333 * x3 + 4.27729857 * x4 + 2.82956604 * x5;
  const double b = 0.10667330 + 12.64194608 * x - 60.58204836 * x2 + 110.36276771 * x3 - 89.90310912 * x4 +
                   27.34824973 * x5;
  return qRgb(channel_byte(r), channel_byte(g), channel_byte(b));
}

// Viridis: degree-6 least-squares fit (Zucker, 2017) of the published table.
QRgb viridis_rgb(double t) {
  static constexpr double c[7][3] = {
      {0.2777273272234177, 0.005407344544966578, 0.3340998053353061},
      {0.1050930431085774, 1.404613529898575, 1.384590162594685},
      {-0.3308618287255563, 0.214847559468213, 0.09509516302823659},
      {-4.634230498983486, -5.799100973351585, -19.33244095627987},
      {6.228269936347081, 14.17993336680509, 56.69055260068105},
      {4.776384997670288, -13.74514537774601, -65.35303263337234},
      {-5.435455855934631, 4.645852612178535, 26.3124352495832},
  };
  double rgb[3];
  for (int k = 0; k < 3; ++k) {
    // Horner's scheme from the highest power down; at t = 0 only c[0] remains, giving the bytes
    // 71, 1, 85.
    double v = c[6][k];
    for (int i = 5; i >= 0; --i) v = c[i][k] + t * v;
    rgb[k] = v;
  }
  return qRgb(channel_byte(rgb[0]), channel_byte(rgb[1]), channel_byte(rgb[2]));
}

Colormap::Table sample(QRgb (*f)(double)) {
  Colormap::Table table{};
  // Dividing by COLORMAP_SIZE - 1 makes the last entry exactly f(1).
  for (int i = 0; i < COLORMAP_SIZE; ++i) table[i] = f(static_cast<double>(i) / (COLORMAP_SIZE - 1));
  return table;
}

}  // namespace

QRgb Colormap::at(double fraction) const {
  // NaN must leave here: it fails both range comparisons below and would reach the integer cast,
  // which is undefined for it.
  if (std::isnan(fraction)) return qRgba(0, 0, 0, 0);
  const double scaled = fraction * COLORMAP_SIZE;
  // Range checks come before the cast, so infinities and huge values never reach it. 0.5 gives
  // entry 128; 1.0 scales to 256 and takes entry 255.
  const int i = scaled <= 0.0 ? 0 : scaled >= COLORMAP_SIZE ? COLORMAP_SIZE - 1 : static_cast<int>(scaled);
  return table_[i];
}

double Colormap::normalize(double value, double vmin, double vmax) {
  if (std::isnan(value)) return value;
  const double span = vmax - vmin;
  // Also catches a NaN or infinite span. Reversed bounds pass: 15 on a scale from 20 to 10 gives
  // -5 / -10 = 0.5.
  if (!(span != 0.0) || !std::isfinite(span)) return 0.0;
  return (value - vmin) / span;
}

const Colormap& turbo_colormap() {
  // Sampled once, on the first call; the reference stays valid until static destruction at exit.
  static const Colormap map("turbo", sample(turbo_rgb));
  return map;
}

const Colormap& viridis_colormap() {
  static const Colormap map("viridis", sample(viridis_rgb));
  return map;
}

const Colormap& colormap(std::string_view name) {
  if (name == "turbo") return turbo_colormap();
  if (name == "viridis") return viridis_colormap();
  throw LookupError("unknown colour map: " + std::string(name));
}

}  // namespace tracemill
