// Colour maps shared by the 2-D and 3-D plots.
#pragma once

#include <QRgb>

#include <array>
#include <string>
#include <string_view>

namespace tracemill {

// A colour map sampled into COLORMAP_SIZE entries, looked up like a listed map:
// a value in [0, 1] picks entry floor(value * COLORMAP_SIZE), 1 the last.
inline constexpr int COLORMAP_SIZE = 256;

class Colormap {
 public:
  using Table = std::array<QRgb, COLORMAP_SIZE>;
  Colormap(std::string name, const Table& table) : name_(std::move(name)), table_(table) {}

  const std::string& name() const { return name_; }
  // Opaque colour of a fraction; values below 0 or above 1 take the end colours,
  // NaN gives a fully transparent colour.
  QRgb at(double fraction) const;
  // The fraction of `value` on a linear scale from vmin to vmax (0 when they are equal).
  static double normalize(double value, double vmin, double vmax);
  QRgb map(double value, double vmin, double vmax) const { return at(normalize(value, vmin, vmax)); }
  const Table& table() const { return table_; }

 private:
  std::string name_;
  Table table_;
};

// The Turbo rainbow map, from its published 256-entry lookup table.
const Colormap& turbo_colormap();
// The perceptually uniform viridis map, from its published 256-entry table.
const Colormap& viridis_colormap();
// "turbo" or "viridis"; LookupError for another name.
const Colormap& colormap(std::string_view name);

}  // namespace tracemill
