/*
 * Draws two log channels against each other as binned points, each coloured by the hit count of
 * its cell or by a third channel. A redraw reads the selectors, settles the bins (edges from the
 * map's sorted breakpoints, or a count of equal bins), takes the finished picture from a cache or
 * builds it on several threads, then lays points, colour bar, guide lines, selection and cursor
 * over a fresh axis rect. A map axis is drawn in cell units, bin k reaching from k to k + 1, so
 * edges exist in channel units for binning and as 0, 1, 2 for drawing. The plain steps and the
 * threaded build follow the same binning rules, so a change to one belongs in the other too.
 */
#include "app/action_modules/plots.h"

#include "app/action_modules/scatter_raster.h"
#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/colormaps.h"
#include "app/gui/gui_main.h"

#include <qcustomplot.h>

#include <QComboBox>
#include <QLocale>
#include <QSpinBox>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <tuple>

namespace tracemill {

namespace {

// Stands for "no position on this axis": conversions return it for values outside the edges, and
// the finite checks further on drop it.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Points to pixels at the figures' resolution.
constexpr double PT = FIGURE_DPI / 72.0;

const QColor FACE_COLOR("#050807");
const QColor TICK_COLOR("#74f6e9");
const QColor LABEL_COLOR("#e6e6e6");
const QColor FRAME_COLOR("#aeb4b8");
constexpr double FRAME_WIDTH_PT = 0.8;
constexpr double TICK_LENGTH_PT = 3.5;
// Font sizes in points: "small", "medium" (the labels) and "large" (the title).
constexpr double SMALL_PT = 8.33;
constexpr double MEDIUM_PT = 10.0;
constexpr double LARGE_PT = 12.0;

// An area, so the drawn width follows its square root: a dot twice as wide takes four times this
// value.
constexpr double POINT_AREA_PT2 = 2.0;
constexpr double POINT_ALPHA = 0.85;
// A share of the figure's width: 800 pixels give a gap of 8, while a figure 100 pixels wide gets
// the floor of 2 set where the gap is used.
constexpr double COLORBAR_GAP = 0.01;

// Layers from the bottom: guide lines, points ("main"), crosshair, selected cells, readout, ring.
const QString GUIDE_LAYER = QStringLiteral("scatter_histogram_guides");
const QString CROSSHAIR_LAYER = QStringLiteral("scatter_histogram_crosshair");
const QString CELL_LAYER = QStringLiteral("scatter_histogram_cells");
const QString READOUT_LAYER = QStringLiteral("scatter_histogram_readout");
const QString RING_LAYER = QStringLiteral("scatter_histogram_ring");

QString qs(const std::string& text) { return QString::fromStdString(text); }

QColor with_alpha(const QColor& color, double alpha) {
  QColor c = color;
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

QFont figure_font(double points, bool bold = false) {
  QFont font;
  // A pixel size ties the text to the figures' resolution like the line widths, not to the
  // screen's. At 72 DPI, 8.33 points would round to 8 pixels. The floor of 1 is there because Qt
  // refuses a pixel size of zero.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(points * PT))));
  font.setBold(bold);
  return font;
}

void ensure_layers(QCustomPlot* plot) {
  // The guide layer stands for all five, so they must be created together. Layers survive the
  // clearing of items, and this test makes repeated calls harmless; each drawing helper can
  // therefore call it without relying on the refresh having done so.
  if (plot->layer(GUIDE_LAYER) != nullptr) return;
  QCPLayer* main = plot->layer(QStringLiteral("main"));
  plot->addLayer(GUIDE_LAYER, main, QCustomPlot::limBelow);
  plot->addLayer(CROSSHAIR_LAYER, main, QCustomPlot::limAbove);
  plot->addLayer(CELL_LAYER, plot->layer(CROSSHAIR_LAYER), QCustomPlot::limAbove);
  plot->addLayer(READOUT_LAYER, plot->layer(CELL_LAYER), QCustomPlot::limAbove);
  plot->addLayer(RING_LAYER, plot->layer(READOUT_LAYER), QCustomPlot::limAbove);
  plot->setCurrentLayer(main);
}

void place_on(QCPItemPosition* position, QCPAxisRect* axes) {
  // The axes serve positions in plot coordinates, the axis rect serves positions given as a ratio
  // of it. Binding both lets a caller switch the type afterwards, as the cursor readout does.
  position->setAxes(axes->axis(QCPAxis::atBottom), axes->axis(QCPAxis::atLeft));
  position->setAxisRect(axes);
}

void on_axes(QCPAbstractItem* item, QCPAxisRect* axes, const QString& layer) {
  // Items differ in how many positions they have (a line two, a text one), so every one is bound;
  // one left out would stay on the figure's default axes.
  for (QCPItemPosition* position : item->positions()) place_on(position, axes);
  item->setClipToAxisRect(true);
  item->setClipAxisRect(axes);
  item->setLayer(layer);
}

// A line across the whole plot area: vertical at x, or horizontal at y.
QCPItemStraightLine* straight_line(QCPAxisRect* axes, bool vertical, double at, const QPen& pen,
                                   const QString& layer) {
  // The plot owns the item from construction, and clearItems deletes it at the next refresh. The
  // two points only fix a direction, so 0 and 1 do for the free coordinate whatever the axis range
  // is.
  auto* line = new QCPItemStraightLine(axes->parentPlot());
  on_axes(line, axes, layer);
  if (vertical) {
    line->point1->setCoords(at, 0.0);
    line->point2->setCoords(at, 1.0);
  } else {
    line->point1->setCoords(0.0, at);
    line->point2->setCoords(1.0, at);
  }
  line->setPen(pen);
  return line;
}

// Sorts ascending with every NaN last, so odd bins never break the ordering.
bool ascending(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

std::vector<double> sorted_centers(const std::vector<double>& centers) {
  // Sorts a copy: the map's own order has to stay as it is, because selected cells index into it.
  std::vector<double> sorted = centers;
  std::stable_sort(sorted.begin(), sorted.end(), ascending);
  return sorted;
}

// For each stored centre, the cell it occupies once the centres are sorted.
std::vector<int> sorted_ranks(const std::vector<double>& centers) {
  // Sorts the indices, then inverts that permutation. Centres {30, 10, 20} give order {1, 2, 0}
  // and rank {2, 0, 1}: the first stored centre is drawn in cell 2. The stable sort keeps equal
  // centres in stored order, so each still gets a cell of its own.
  std::vector<int> order(centers.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return ascending(centers[a], centers[b]); });
  std::vector<int> rank(centers.size());
  for (std::size_t j = 0; j < order.size(); ++j) rank[order[j]] = static_cast<int>(j);
  return rank;
}

int display_index(const std::vector<int>& rank, int index) {
  // An index without a rank passes through unchanged; the caller still has to check it against the
  // edges.
  return index >= 0 && static_cast<std::size_t>(index) < rank.size() ? rank[index] : index;
}

// n equal bins from lo to hi, both ends included, as a linspace makes them.
std::vector<double> equal_width_edges(double lo, double hi, int bins) {
  // At least one bin, which keeps the divisions below away from zero and guarantees two edges.
  const int n = std::max(bins, 1);
  double step = (hi - lo) / n;
  // A range wider than the largest double: divide each end first rather than make NaN edges.
  if (!std::isfinite(step)) step = hi / n - lo / n;
  std::vector<double> edges(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i < n; ++i) edges[i] = i * step + lo;
  // Set to `hi` itself rather than computed: a rounded n * step + lo could fall just short of it,
  // and the largest sample would then lie outside the edges and vanish from the grid.
  edges[n] = hi;
  return edges;
}

// `_edge_bin_index` for many values: a table over equal slices of the range
// guesses the bin, a short walk settles it; the same bin for every value.
class EdgeLocator {
 public:
  explicit EdgeLocator(const std::vector<double>& edges) : edges_(edges) {
    bins_ = edges.size() >= 2 ? static_cast<int>(edges.size()) - 1 : 0;
    if (bins_ == 0) return;
    // Set before the early returns below, because `locate` reads both ends even when no table is
    // built.
    lo_ = edges.front();
    hi_ = edges.back();
    // The table is valid only for finite edges that never descend. Equal neighbours, which come
    // from duplicate centres, are allowed; anything else leaves the table empty and sends `locate`
    // to the bisection.
    bool sorted = std::isfinite(lo_) && std::isfinite(hi_) && lo_ < hi_;
    for (int k = 0; sorted && k < bins_; ++k) sorted = edges[k] <= edges[k + 1];
    // Catches both extremes of the range: a width that overflows to infinity gives a scale of 0,
    // and a width too small to invert gives infinity. Either way the table stays empty.
    const double scale = sorted ? 1.0 / (hi_ - lo_) : 0.0;
    if (!sorted || !std::isfinite(scale) || scale <= 0.0) return;
    // Four slots per bin keep the walk short: 20 bins get 80 slots. The lower limit of 16 applies
    // to 3 bins, and the upper one caps the table for very fine axes.
    slots_ = std::clamp(bins_ * 4, 16, 4096);
    inverse_ = slots_ * scale;
    if (!std::isfinite(inverse_)) return;
    table_.resize(slots_);
    int k = 0;
    for (int s = 0; s < slots_; ++s) {
      // Each slot remembers the bin that holds its start. `k` carries over from slot to slot
      // because the edges ascend, so the build is one sweep. With edges 0, 1, 2, 3, 4 there are 16
      // slots of width 0.25; slot 6 starts at 1.5 and stores bin 1.
      const double start = lo_ + (hi_ - lo_) * s / slots_;
      while (k + 1 < bins_ && edges[k + 1] <= start) ++k;
      table_[s] = k;
    }
  }

  int bins() const { return bins_; }

  // -1 outside the edges (or for NaN).
  int locate(double value) const {
    // Edges that are not finite and ascending: exactly `_edge_bin_index`, whatever it makes of them.
    if (table_.empty()) {
      if (bins_ == 0 || std::isnan(value) || value < lo_ || value > hi_) return -1;
      return bisect(value);
    }
    // Phrased as a negated "inside" test so that NaN, which fails every comparison, also returns
    // -1 and never reaches the cast to int below.
    if (!(value >= lo_ && value <= hi_)) return -1;
    // A value equal to the last edge gives exactly `slots_`, one past the table, hence the min.
    // Over edges 0 to 4 with 16 slots, the value 4 gives 16 and is brought back to 15.
    const int slot = std::min(static_cast<int>((value - lo_) * inverse_), slots_ - 1);
    int k = table_[slot];
    // The single & below reads e[k + 1] even in the last bin. That stays within the vector, since
    // k + 1 is at most `bins_` and there are `bins_` + 1 edges.
    const double* e = edges_.data();
    // A slot mostly holds at most one edge: one step up, then a check that is almost never false.
    k += static_cast<int>((k + 1 < bins_) & (e[k + 1] <= value));
    // The downward test matters too: rounding in the multiplication can pick the slot after the
    // right one, whose stored bin may begin above the value.
    if ((k + 1 < bins_ && e[k + 1] <= value) || (k > 0 && e[k] > value)) return walk(k, value);
    return k;
  }

  // The display coordinate of a value in bin k: k plus its fraction across the bin.
  double coordinate(int k, double value) const {
    // Expects a `k` that `locate` returned, so both edges exist. With edges 500, 1500, 3000, 5000,
    // the value 2250 in bin 1 becomes 1 + 750 / 1500 = 1.5. A bin of zero width puts its values on
    // its lower side instead of dividing by zero. `_values_to_edge_coordinates` uses the same
    // formula, and the two must agree.
    const double span = edges_[k + 1] - edges_[k];
    const double fraction = span == 0.0 ? 0.0 : (value - edges_[k]) / span;
    return k + fraction;
  }

 private:
  int bisect(double value) const {
    // Repeats the arithmetic of `_edge_bin_index`, clamp included, so that a value on the last
    // edge falls in the last bin.
    const auto it = std::upper_bound(edges_.begin(), edges_.end(), value);
    return std::clamp(static_cast<int>(it - edges_.begin()) - 1, 0, bins_ - 1);
  }
  // Ends at the last bin whose lower edge is at or below the value, the choice upper_bound makes.
  // With edges 0, 1, 1, 2 the value 1 goes to bin 2, past the empty bin between the equal edges.
  int walk(int k, double value) const {
    const double* e = edges_.data();
    while (k + 1 < bins_ && e[k + 1] <= value) ++k;
    while (k > 0 && e[k] > value) --k;
    return k;
  }

  // A reference, not a copy: the edge vector must outlive the locator and must not be changed or
  // resized while lookups run.
  const std::vector<double>& edges_;
  int bins_ = 0;
  double lo_ = 0.0, hi_ = 0.0, inverse_ = 0.0;
  int slots_ = 0;
  std::vector<int> table_;
};

// One unit per bin whatever its real width: four edges become 0, 1, 2, 3. Narrow and wide map bins
// are therefore drawn equally large.
std::vector<double> display_edges_for(std::size_t edge_count) {
  std::vector<double> edges(edge_count);
  for (std::size_t i = 0; i < edge_count; ++i) edges[i] = static_cast<double>(i);
  return edges;
}

bool finite_at(const std::vector<double>* values, std::size_t i) {
  // No value channel means nothing to check, so the sample passes. A value channel shorter than
  // the axes excludes the samples past its end.
  return values == nullptr || (i < values->size() && std::isfinite((*values)[i]));
}

}  // namespace

// Converts a single value when asked, which spares the cursor a converted copy of the whole
// channel. The edges held here are in channel units. A position past the end and a value outside
// the edges both come back as NaN, and the caller then draws no cursor.
double ScatterHistogramDisplayValues::operator[](std::size_t index) const {
  if (index >= size()) return NaN;
  const double value = (*values_)[index];
  if (!map_axis_) return value;
  return PlotActions::_values_to_edge_coordinates({value}, edges_).front();
}

// ---- Bins and map axes ----------------------------------------------------

std::pair<ScatterHistogramAxisBins, ScatterHistogramAxisBins> PlotActions::_scatter_histogram_edges(
    const std::string& x_channel, const std::string& y_channel) {
  GuiApp& app = window();
  ScatterHistogramAxisBins x_bins =
      _scatter_histogram_axis_bins(x_channel, app.scatter_histogram_x_bins_spinbox->value());
  ScatterHistogramAxisBins y_bins =
      _scatter_histogram_axis_bins(y_channel, app.scatter_histogram_y_bins_spinbox->value());
  return {std::move(x_bins), std::move(y_bins)};
}

ScatterHistogramAxisBins PlotActions::_scatter_histogram_axis_bins(const std::string& channel,
                                                                   int fallback_bins) {
  // The alternative returned carries meaning beyond the bins: the later steps take a vector of
  // edges as the sign of a map axis, drawn in cell units, and an int as the sign of an axis in
  // channel units with equal bins.
  const MapData* map = window().current_map;
  if (map == nullptr) return fallback_bins;
  if (channel == "RPM") return _bin_edges_from_centers(map->col_bins);
  if (_scatter_histogram_axis_is_map_row(channel)) return _bin_edges_from_centers(map->row_bins);
  return fallback_bins;
}

bool PlotActions::_scatter_histogram_axis_is_map_row(const std::string& channel) {
  const MapData* map = window().current_map;
  // RPM always belongs to the map's columns, so it is ruled out here before any comparison with
  // the rows.
  if (map == nullptr || channel == "RPM") return false;
  const std::optional<std::string> source = facade()._map_row_source(*map);
  if (source && *source == channel) return true;
  std::string short_name;
  // Lower case without blanks, so "TP S" and "tps" compare alike. The units below keep their
  // blanks because they are only searched for a substring: row units "TPS %" accept the channels
  // TPS, TPD and TPP.
  for (char c : channel) {
    if (c != ' ') short_name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string units;
  for (char c : map->row_units) units += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (units.find("tps") != std::string::npos &&
      (short_name == "tps" || short_name == "tpd" || short_name == "tpp"))
    return true;
  return units.find("load") != std::string::npos && short_name == "load";
}

std::vector<double> PlotActions::_bin_edges_from_centers(const std::vector<double>& centers) {
  // An empty map axis still yields one bin, so callers can rely on at least two edges and use
  // front() and back() unchecked.
  if (centers.empty()) return {0.0, 1.0};
  const std::vector<double> c = sorted_centers(centers);
  const std::size_t n = c.size();
  // A single centre has no neighbour to measure a width from; it gets a bin one unit wide around
  // it.
  if (n == 1) return {c[0] - 0.5, c[0] + 0.5};
  std::vector<double> edges;
  edges.reserve(n + 1);
  std::vector<double> mid(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) mid[i] = (c[i] + c[i + 1]) / 2.0;
  // The outer edges mirror the nearest midpoint about the end centre, so n centres give n + 1
  // edges. Centres 1000, 2000, 4000 have midpoints 1500 and 3000; the first edge is 1000 - 500 =
  // 500 and the last 4000 + 1000 = 5000.
  edges.push_back(c[0] - (mid[0] - c[0]));
  edges.insert(edges.end(), mid.begin(), mid.end());
  edges.push_back(c[n - 1] + (c[n - 1] - mid[n - 2]));
  return edges;
}

std::optional<int> PlotActions::_edge_bin_index(const std::vector<double>& edges, double value) {
  // Fewer than two edges hold no bin; NaN lies in none.
  if (edges.size() < 2 || std::isnan(value)) return std::nullopt;
  if (value < edges.front() || value > edges.back()) return std::nullopt;
  // Counts the edges at or below the value and steps back one, so a value on an inner edge belongs
  // to the bin above it. For edges 0, 1, 2 the value 1 gives bin 1; the value 2 would give bin 2
  // and the clamp returns it to bin 1, which closes the last bin at its upper end.
  const auto at_or_below = std::upper_bound(edges.begin(), edges.end(), value) - edges.begin();
  return std::clamp(static_cast<int>(at_or_below) - 1, 0, static_cast<int>(edges.size()) - 2);
}

std::vector<double> PlotActions::_values_to_edge_coordinates(const std::vector<double>& values,
                                                             const std::vector<double>& edges) {
  std::vector<double> out;
  out.reserve(values.size());
  for (double v : values) {
    if (!std::isfinite(v)) {
      // A placeholder instead of a skip: the output must keep one entry per input, because
      // positions are shared with the other axis and the value channel.
      out.push_back(NaN);
      continue;
    }
    const std::optional<int> k = _edge_bin_index(edges, v);
    if (!k) {
      out.push_back(NaN);
      continue;
    }
    const double span = edges[*k + 1] - edges[*k];
    const double fraction = span == 0.0 ? 0.0 : (v - edges[*k]) / span;
    out.push_back(*k + fraction);
  }
  return out;
}

std::pair<std::vector<double>, std::vector<double>> PlotActions::_scatter_histogram_display_axis(
    const std::string& channel, const std::vector<double>& values, const std::vector<double>& edges) {
  // The same test that decides in `_scatter_histogram_axis_bins` whether an axis takes map edges.
  // Should the two drift apart, values in one unit would be paired with edges in the other.
  if (window().current_map != nullptr && (channel == "RPM" || _scatter_histogram_axis_is_map_row(channel)))
    return {_values_to_edge_coordinates(values, edges), display_edges_for(edges.size())};
  return {values, edges};
}

ScatterHistogramDisplay PlotActions::_scatter_histogram_display_coordinates(
    const std::string& x_channel, const std::string& y_channel, const std::vector<double>& x_values,
    const std::vector<double>& y_values, const std::vector<double>& x_edges,
    const std::vector<double>& y_edges) {
  ScatterHistogramDisplay display;
  std::tie(display.x_values, display.x_edges) = _scatter_histogram_display_axis(x_channel, x_values, x_edges);
  std::tie(display.y_values, display.y_edges) = _scatter_histogram_display_axis(y_channel, y_values, y_edges);
  return display;
}

void PlotActions::_label_scatter_histogram_map_axis(QCPAxisRect* axes, const std::string& x_channel,
                                                    const std::string& y_channel) {
  // Without a map both axes keep their numeric tickers. With one, each axis is tested on its own,
  // so a map axis can stand beside a plain channel.
  const MapData* map = window().current_map;
  if (map == nullptr) return;
  // The edges follow the sorted centres, so the labels do too (a descending axis reads upwards).
  if (x_channel == "RPM") {
    _label_equal_spaced_axis(axes, "x", sorted_centers(map->col_bins));
  } else if (_scatter_histogram_axis_is_map_row(x_channel)) {
    _label_equal_spaced_axis(axes, "x", sorted_centers(map->row_bins));
  }
  if (y_channel == "RPM") {
    _label_equal_spaced_axis(axes, "y", sorted_centers(map->col_bins));
  } else if (_scatter_histogram_axis_is_map_row(y_channel)) {
    _label_equal_spaced_axis(axes, "y", sorted_centers(map->row_bins));
  }
}

void PlotActions::_label_equal_spaced_axis(QCPAxisRect* axes, const std::string& axis,
                                           const std::vector<double>& centers) {
  // Text labels suit the cell units, where the numeric coordinate says nothing about the channel.
  // Cell i spans i to i + 1, so its label stands at i + 0.5: sorted centres 1000 and 2000 are
  // written at 0.5 and 1.5.
  auto ticker = QSharedPointer<QCPAxisTickerText>::create();
  for (std::size_t i = 0; i < centers.size(); ++i)
    ticker->addTick(static_cast<double>(i) + 0.5, qs(format_general(centers[i])));
  axes->axis(axis == "x" ? QCPAxis::atBottom : QCPAxis::atLeft)->setTicker(ticker);
}

// ---- Grid and points ------------------------------------------------------

ScatterHistogramGrid PlotActions::_scatter_histogram_grid(const std::vector<double>& x_values,
                                                          const std::vector<double>& y_values,
                                                          const std::vector<double>* value_values,
                                                          const ScatterHistogramAxisBins& x_bins,
                                                          const ScatterHistogramAxisBins& y_bins) {
  const std::size_t n = std::min(x_values.size(), y_values.size());
  // Ranges are taken from these samples alone, so one whose value is missing neither counts as a
  // hit nor stretches an axis.
  std::vector<std::size_t> taking_part;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(x_values[i]) && std::isfinite(y_values[i]) && finite_at(value_values, i))
      taking_part.push_back(i);
  }
  ScatterHistogramGrid grid;
  auto settle = [&](const ScatterHistogramAxisBins& bins, const std::vector<double>& values) {
    if (const auto* edges = std::get_if<std::vector<double>>(&bins)) return *edges;
    // With no sample to measure, the requested bin count is ignored in favour of one bin from 0 to
    // 1.
    if (taking_part.empty()) return std::vector<double>{0.0, 1.0};
    double lo = values[taking_part.front()];
    double hi = lo;
    for (std::size_t i : taking_part) {
      lo = std::min(lo, values[i]);
      hi = std::max(hi, values[i]);
    }
    // Identical samples would give bins of zero width. Widening by half a unit each way puts them
    // mid-axis: the value 10 with 4 bins gets edges 9.5, 9.75, 10, 10.25, 10.5 and falls in bin 2.
    if (lo == hi) {
      lo -= 0.5;
      hi += 0.5;
    }
    return equal_width_edges(lo, hi, std::get<int>(bins));
  };
  grid.x_edges = settle(x_bins, x_values);
  grid.y_edges = settle(y_bins, y_values);
  for (std::size_t i : taking_part) {
    const std::optional<int> kx = _edge_bin_index(grid.x_edges, x_values[i]);
    const std::optional<int> ky = _edge_bin_index(grid.y_edges, y_values[i]);
    // Samples beyond the edges of a map axis have no bin and are left out. The stored number is
    // the position in the vectors passed in, and each list comes out ascending because the loop
    // does.
    if (kx && ky) grid.bin_samples[{*kx, *ky}].push_back(i);
  }
  return grid;
}

ScatterHistogramPoints PlotActions::_scatter_histogram_points(const std::vector<double>& x_values,
                                                              const std::vector<double>& y_values,
                                                              const std::vector<double>* value_values,
                                                              const std::vector<double>& x_edges,
                                                              const std::vector<double>& y_edges,
                                                              const ScatterHistogramBinSamples& bin_samples) {
  ScatterHistogramPoints points;
  const std::size_t n = std::min(x_values.size(), y_values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double x = x_values[i];
    const double y = y_values[i];
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    const std::optional<int> kx = _edge_bin_index(x_edges, x);
    const std::optional<int> ky = _edge_bin_index(y_edges, y);
    if (!kx || !ky) continue;
    double color;
    // Without values the colour is the size of the cell's own list. The cell is found on the edges
    // passed to this step, which are display edges when the caller has converted the coordinates.
    if (value_values == nullptr) {
      const auto it = bin_samples.find({*kx, *ky});
      color = it == bin_samples.end() ? 0.0 : static_cast<double>(it->second.size());
    } else {
      if (!finite_at(value_values, i)) continue;
      color = (*value_values)[i];
    }
    points.position.push_back(i);
    points.x.push_back(x);
    points.y.push_back(y);
    points.value.push_back(color);
  }
  return points;
}

namespace {

// Where the picture's points go: point records, as the point step makes them.
struct PointRecords {
  // A reference, so the records land straight in the caller's object. `build_picture` resizes
  // first and then calls `set` from several threads, each with its own range of `k`; `set` must
  // therefore never grow or move the vectors.
  ScatterHistogramPoints& points;
  void resize(std::size_t n) {
    points.position.resize(n);
    points.x.resize(n);
    points.y.resize(n);
    points.value.resize(n);
  }
  void set(std::size_t k, std::size_t position, double x, double y, double value) {
    points.position[k] = position;
    points.x[k] = x;
    points.y[k] = y;
    points.value[k] = value;
  }
  void move_down(std::size_t from, std::size_t to, std::size_t count) {
    // Source and target may overlap. Copying front to back is right only while `to` lies below
    // `from`, which is how the gap closing calls it.
    for (auto* v : {&points.x, &points.y, &points.value})
      std::copy_n(v->begin() + from, count, v->begin() + to);
    std::copy_n(points.position.begin() + from, count, points.position.begin() + to);
  }
};

// Straight into the raster's storage.
struct RasterRecords {
  // Offers the same operations as the point records but drops the sample position: only
  // coordinates and colour value are stored for drawing.
  RasterPoints& points;
  void resize(std::size_t n) {
    points.x.resize(n);
    points.y.resize(n);
    points.value.resize(n);
  }
  void set(std::size_t k, std::size_t, double x, double y, double value) {
    points.x[k] = x;
    points.y[k] = y;
    points.value[k] = value;
  }
  void move_down(std::size_t from, std::size_t to, std::size_t count) {
    for (auto* v : {&points.x, &points.y, &points.value})
      std::copy_n(v->begin() + from, count, v->begin() + to);
  }
};

// The grid, the display edges and the points in three passes over the
// samples, each shared out among workers in consecutive runs of samples, so
// every cell list and the points still come in sample order; `sink` receives
// the points.
template <class Sink>
void build_picture(const std::vector<double>& x_values, const std::vector<double>& y_values,
                   const std::vector<double>* value_values, const SampleMask* mask,
                   const ScatterHistogramAxisBins& x_bins, const ScatterHistogramAxisBins& y_bins,
                   ScatterHistogramGrid& grid, std::vector<double>& display_x_edges,
                   std::vector<double>& display_y_edges, Sink& sink) {
  const std::size_t n = std::min(x_values.size(), y_values.size());
  // No mask keeps every sample; a mask that is too short rejects those past its end.
  auto kept = [&](std::size_t i) { return mask == nullptr || (i < mask->size() && (*mask)[i]); };
  auto taking_part = [&](std::size_t i) {
    return std::isfinite(x_values[i]) && std::isfinite(y_values[i]) && finite_at(value_values, i);
  };
  const bool x_map = std::holds_alternative<std::vector<double>>(x_bins);
  const bool y_map = std::holds_alternative<std::vector<double>>(y_bins);
  int workers = worker_count(n);
  // Start of run t, with the start of run t + 1 as its end, so the runs meet without gap or
  // overlap: 10 samples for 4 workers start at 0, 2, 5 and 7. `workers` is captured by reference
  // and lowered further down, so the first pass splits the samples differently from the later
  // ones, which must all share one split.
  auto first = [&](int t) { return n * static_cast<std::size_t>(t) / static_cast<std::size_t>(workers); };

  // 1. The range of each counted axis over the samples that take part (with two
  // map axes only whether any does: the counting below finds out).
  constexpr double INF = std::numeric_limits<double>::infinity();
  struct Range {
    // Reversed infinities make an empty range: the first sample replaces both ends, and a run
    // without samples changes nothing when the ranges are merged.
    double x_lo = INF, x_hi = -INF, y_lo = INF, y_hi = -INF;
    bool any = false;
  };
  std::vector<Range> ranges(workers);
  if (x_map && y_map) {
    ranges.front().any = true;
  } else {
    run_on_workers(workers, [&](int t) {
      Range r;
      for (std::size_t i = first(t); i < first(t + 1); ++i) {
        if (!kept(i) || !taking_part(i)) continue;
        r.any = true;
        r.x_lo = std::min(r.x_lo, x_values[i]);
        r.x_hi = std::max(r.x_hi, x_values[i]);
        r.y_lo = std::min(r.y_lo, y_values[i]);
        r.y_hi = std::max(r.y_hi, y_values[i]);
      }
      ranges[t] = r;
    });
  }
  Range all;
  for (const Range& r : ranges) {
    all.any = all.any || r.any;
    all.x_lo = std::min(all.x_lo, r.x_lo);
    all.x_hi = std::max(all.x_hi, r.x_hi);
    all.y_lo = std::min(all.y_lo, r.y_lo);
    all.y_hi = std::max(all.y_hi, r.y_hi);
  }
  auto settle = [&](const ScatterHistogramAxisBins& bins, double lo, double hi) {
    // Has to settle the edges by the same rules as `_scatter_histogram_grid`: the fallback below
    // calls that function but keeps the display edges made from these.
    if (const auto* edges = std::get_if<std::vector<double>>(&bins)) return *edges;
    if (!all.any) return std::vector<double>{0.0, 1.0};
    if (lo == hi) {
      lo -= 0.5;
      hi += 0.5;
    }
    return equal_width_edges(lo, hi, std::get<int>(bins));
  };
  grid.x_edges = settle(x_bins, all.x_lo, all.x_hi);
  grid.y_edges = settle(y_bins, all.y_lo, all.y_hi);
  display_x_edges = x_map ? display_edges_for(grid.x_edges.size()) : grid.x_edges;
  display_y_edges = y_map ? display_edges_for(grid.y_edges.size()) : grid.y_edges;
  grid.bin_samples.clear();
  // Emptied ahead of the early return, because the view hands in storage it has used before;
  // without this, an empty selection would show the previous picture's points.
  sink.resize(0);
  if (!all.any) return;

  // The locators refer to the grid's edge vectors, so those must stay untouched until the last
  // worker pass is done.
  const EdgeLocator x_locator(grid.x_edges);
  const EdgeLocator y_locator(grid.y_edges);
  const std::size_t nx = static_cast<std::size_t>(x_locator.bins());
  const std::size_t ny = static_cast<std::size_t>(y_locator.bins());
  // The limits tested next come from the tables: each index must fit in 16 bits to be packed, and
  // the count tables have one entry per cell. 1448 by 1448 bins are 2,096,704 cells and still
  // pass; 1449 by 1449 exceed the 2,097,152 allowed.
  const std::size_t cells = nx * ny;
  // A grid too large for tables of counts (map axes of thousands of bins) takes the plain steps.
  if (nx == 0 || ny == 0 || nx > 0xffff || ny > 0xffff || cells > (std::size_t{1} << 21)) {
    // Filters into compact copies first, so the positions the plain steps store count only samples
    // that pass the mask, just as the threaded passes number them. A missing value becomes NaN,
    // which excludes its sample.
    std::vector<double> xs, ys, vs;
    for (std::size_t i = 0; i < n; ++i) {
      if (!kept(i)) continue;
      xs.push_back(x_values[i]);
      ys.push_back(y_values[i]);
      if (value_values) vs.push_back(i < value_values->size() ? (*value_values)[i] : NaN);
    }
    const std::vector<double>* values = value_values ? &vs : nullptr;
    grid = PlotActions::_scatter_histogram_grid(xs, ys, values, x_bins, y_bins);
    const std::vector<double> dx = x_map ? PlotActions::_values_to_edge_coordinates(xs, grid.x_edges) : xs;
    const std::vector<double> dy = y_map ? PlotActions::_values_to_edge_coordinates(ys, grid.y_edges) : ys;
    const ScatterHistogramPoints points = PlotActions::_scatter_histogram_points(
        dx, dy, values, display_x_edges, display_y_edges, grid.bin_samples);
    sink.resize(points.size());
    for (std::size_t k = 0; k < points.size(); ++k)
      sink.set(k, points.position[k], points.x[k], points.y[k], points.value[k]);
    return;
  }
  // Each worker counts into a table of its own: keep those tables few on a large grid.
  workers = std::clamp(static_cast<int>((std::size_t{1} << 22) / cells), 1, workers);

  // 2. Count the samples of each cell per run, noting each sample's cell
  // (packed X, Y); the note is scratch kept between redraws.
  constexpr std::uint32_t NO_CELL = std::numeric_limits<std::uint32_t>::max();
  struct Run {
    std::vector<std::uint32_t> counts;  // then each cell's first slot for this run
    std::size_t kept = 0;
    std::size_t binned = 0;
    std::size_t points = 0;
  };
  // With the limit above, all count tables together hold at most 2^22 entries. A grid of 2^21
  // cells leaves two workers, whereas a small grid keeps them all.
  std::vector<Run> runs(workers);
  for (Run& run : runs) run.counts.assign(cells, 0);
  thread_local std::vector<std::uint32_t> scratch;
  // The reference matters: a thread_local is not captured, so naming `scratch` inside the lambda
  // would reach each worker's own vector, which nobody has sized.
  std::vector<std::uint32_t>& cell_of = scratch;  // the workers write into this thread's scratch
  cell_of.resize(n);
  // Each worker keeps its counters to itself until it is done: neighbouring runs share cache lines.
  run_on_workers(workers, [&](int t) {
    std::uint32_t* const run_counts = runs[t].counts.data();
    std::size_t run_kept = 0, run_binned = 0;
    for (std::size_t i = first(t); i < first(t + 1); ++i) {
      // Written for every sample, since the scratch may still hold cells of an earlier build. The
      // marker has all 32 bits set and can't be mistaken for a cell: with at most 0xffff bins,
      // `kx` never exceeds 0xfffe.
      cell_of[i] = NO_CELL;
      if (!kept(i)) continue;
      // Counted before the finite test: positions number every sample that passes the mask,
      // including those that end up in no cell.
      ++run_kept;
      if (!taking_part(i)) continue;
      const int kx = x_locator.locate(x_values[i]);
      const int ky = y_locator.locate(y_values[i]);
      if (kx < 0 || ky < 0) continue;
      // X in the upper half, Y in the lower: cell (3, 5) is stored as 0x00030005. Keeping it saves
      // the last pass a second search of the edges.
      cell_of[i] = static_cast<std::uint32_t>(kx) << 16 | static_cast<std::uint32_t>(ky);
      ++run_counts[static_cast<std::size_t>(kx) * ny + static_cast<std::size_t>(ky)];
      ++run_binned;
    }
    runs[t].kept = run_kept;
    runs[t].binned = run_binned;
  });

  // 3. The cell lists in key order, sized by the counts; each run's share of a list follows the earlier
  // runs'.
  std::vector<std::uint32_t> counts(cells, 0);
  std::vector<std::size_t*> lists(cells, nullptr);
  for (std::size_t c = 0; c < cells; ++c) {
    std::uint32_t total = 0;
    // Turns the counts into start slots by a running sum. If three runs hit a cell 2, 0 and 3
    // times, they start at 0, 2 and 2 and the list has 5 entries. The runs cover ascending
    // samples, so the finished list is ascending too.
    for (Run& run : runs) {
      const std::uint32_t mine = run.counts[c];
      run.counts[c] = total;
      total += mine;
    }
    counts[c] = total;
    if (total == 0) continue;
    // `c` counts through Y within X, the order in which pairs compare, so each new key belongs at
    // the end and the hint spares a search.
    auto it = grid.bin_samples.emplace_hint(
        grid.bin_samples.end(), std::pair<int, int>(static_cast<int>(c / ny), static_cast<int>(c % ny)),
        std::vector<std::size_t>(total));
    // The list already has its final length and is not resized again, so the pointer stays valid
    // for the workers. Cells without hits keep null, which is never followed because no sample was
    // assigned to them.
    lists[c] = it->second.data();
  }
  // Where each run starts numbering samples and where it starts writing points. If the first run
  // kept 100 samples and binned 90, the second begins at position 100 and at point 90.
  std::vector<std::size_t> kept_before(workers, 0), binned_before(workers, 0);
  for (int t = 1; t < workers; ++t) {
    kept_before[t] = kept_before[t - 1] + runs[t - 1].kept;
    binned_before[t] = binned_before[t - 1] + runs[t - 1].binned;
  }

  // 4. List each binned sample in its cell and make it a point where its
  // display coordinates are finite; a point's hit count is that of its own
  // cell on the display edges (on a map axis the whole part of its coordinate).
  sink.resize(binned_before.back() + runs.back().binned);
  // A coordinate on the far edge truncates to `nx`, one past the last cell; these limits bring it
  // back.
  const int last_x = static_cast<int>(nx) - 1;
  const int last_y = static_cast<int>(ny) - 1;
  run_on_workers(workers, [&](int t) {
    // Each run advances only its own slots, and the running sums gave the runs separate stretches
    // of every list, so the workers fill shared lists without a lock.
    std::uint32_t* const slot = runs[t].counts.data();
    std::size_t position = kept_before[t];
    std::size_t k = binned_before[t];
    for (std::size_t i = first(t); i < first(t + 1); ++i) {
      if (!kept(i)) continue;
      const std::size_t p = position++;
      const std::uint32_t cell = cell_of[i];
      if (cell == NO_CELL) continue;
      const int kx = static_cast<int>(cell >> 16);
      const int ky = static_cast<int>(cell & 0xffffu);
      const std::size_t c = static_cast<std::size_t>(kx) * ny + static_cast<std::size_t>(ky);
      // Listed before the display checks below: a sample whose point gets dropped still counts as
      // a hit in its cell.
      lists[c][slot[c]++] = p;
      double dx = x_values[i], dy = y_values[i];
      int px = kx, py = ky;
      // Off the display edges (only odd map edges put a value there) the point step drops the sample.
      if (x_map) {
        dx = x_locator.coordinate(kx, dx);
        // The negated form also drops NaN, which would otherwise reach the cast to int.
        if (!(dx >= 0.0 && dx <= static_cast<double>(nx))) continue;
        // Taken from the coordinate rather than from `kx`, because rounding can lift a value just
        // under the next edge onto it: bin 2 plus a fraction a hair below 1 becomes 3.0.
        // `_scatter_histogram_points` would look up cell 3 there, and the colours have to match.
        px = std::min(static_cast<int>(dx), last_x);
      }
      if (y_map) {
        dy = y_locator.coordinate(ky, dy);
        if (!(dy >= 0.0 && dy <= static_cast<double>(ny))) continue;
        py = std::min(static_cast<int>(dy), last_y);
      }
      const double color =
          value_values == nullptr
              ? static_cast<double>(counts[static_cast<std::size_t>(px) * ny + static_cast<std::size_t>(py)])
              : (*value_values)[i];
      // `k` moves on only for accepted points, so those of a run lie together from its first slot
      // and any spare slots are left at its end.
      sink.set(k++, p, dx, dy, color);
    }
    runs[t].points = k - binned_before[t];
  });
  // Close the gaps that points without finite display coordinates left.
  std::size_t end = 0;
  for (int t = 0; t < workers; ++t) {
    // Must go in run order, since each block moves down into space already vacated. If two runs
    // binned 5 and 4 samples and the first dropped one, the second block moves from slot 5 to slot
    // 4 and the total is 8.
    if (binned_before[t] != end) sink.move_down(binned_before[t], end, runs[t].points);
    end += runs[t].points;
  }
  sink.resize(end);
}

// The last picture the view built and what it was built from. A redraw from
// the same samples, plot filters and bins (a tab change, a cursor move, a new
// cell selection) takes it again instead of binning a million samples anew.
// Samples are compared by identity: a log's channels are never changed in
// place, only replaced, and the cache holds on to the ones it was built from.
struct PictureCache {
  const GuiApp* window = nullptr;
  SharedSamples x, y, value;
  // Tells "no filter applied" apart from a stored mask, so `mask` is compared only when one was in
  // use.
  bool masked = false;
  SampleMask mask;
  ScatterHistogramAxisBins x_bins, y_bins;
  ScatterHistogramGrid grid;
  std::vector<double> display_x_edges, display_y_edges;
  std::shared_ptr<RasterPoints> points;
  double low = 0.0, high = 0.0;  // of the colour values

  // Samples are compared by pointer, the mask and the bins by content, so moving a map's
  // breakpoints forces a rebuild. The colouring method needs no field: a null `value` already
  // means colouring by hits.
  bool holds(const GuiApp* for_window, const SharedSamples& xs, const SharedSamples& ys,
             const SharedSamples& vs, const SampleMask* applied_mask, const ScatterHistogramAxisBins& xb,
             const ScatterHistogramAxisBins& yb) const {
    return points && window == for_window && x == xs && y == ys && value == vs &&
           masked == (applied_mask != nullptr) && (!applied_mask || mask == *applied_mask) && x_bins == xb &&
           y_bins == yb;
  }
};

PictureCache& picture_cache() {
  // One entry for the whole process: a second window's picture replaces the first's. There is no
  // lock, so it must be used from the GUI thread alone.
  static PictureCache cache;
  return cache;
}

}  // namespace

ScatterHistogramPicture PlotActions::_scatter_histogram_picture(const std::vector<double>& x_values,
                                                                const std::vector<double>& y_values,
                                                                const std::vector<double>* value_values,
                                                                const SampleMask* mask,
                                                                const ScatterHistogramAxisBins& x_bins,
                                                                const ScatterHistogramAxisBins& y_bins) {
  ScatterHistogramPicture picture;
  // Refers to the points inside the result, so the build writes straight into what is returned.
  PointRecords sink{picture.points};
  build_picture(x_values, y_values, value_values, mask, x_bins, y_bins, picture.grid, picture.display_x_edges,
                picture.display_y_edges, sink);
  return picture;
}

// ---- View -----------------------------------------------------------------

void PlotActions::_style_scatter_histogram_axes(QCPAxisRect* axes) {
  if (axes == nullptr) return;
  QCustomPlot* figure = axes->parentPlot();
  if (figure != nullptr) figure->setBackground(FACE_COLOR);
  axes->setBackground(FACE_COLOR);
  QPen frame(FRAME_COLOR);
  frame.setWidthF(FRAME_WIDTH_PT * PT);
  frame.setCapStyle(Qt::FlatCap);
  QPen tick(TICK_COLOR);
  tick.setWidthF(FRAME_WIDTH_PT * PT);
  tick.setCapStyle(Qt::FlatCap);
  for (QCPAxis* axis : axes->axes()) {
    axis->setVisible(true);
    axis->setBasePen(frame);
    // The built-in grid would follow the ticks, which on a map axis sit mid-cell; the separate
    // guide lines mark the cell edges instead.
    axis->grid()->setVisible(false);
    axis->grid()->setSubGridVisible(false);
    axis->setLabelColor(LABEL_COLOR);
    axis->setLabelFont(figure_font(MEDIUM_PT));
    // All four axes stay visible to close the frame, but only the bottom and left ones carry ticks
    // and numbers.
    const bool labelled = axis->axisType() == QCPAxis::atBottom || axis->axisType() == QCPAxis::atLeft;
    axis->setTicks(labelled);
    axis->setTickLabels(labelled);
    axis->setSubTicks(false);
    axis->setTickPen(tick);
    // The first argument is the length inwards, the second outwards, so ticks never cross into the
    // points. Lengths are whole pixels, hence the rounding.
    axis->setTickLength(0, static_cast<int>(std::lround(TICK_LENGTH_PT * PT)));
    axis->setTickLabelColor(TICK_COLOR);
    axis->setTickLabelFont(figure_font(SMALL_PT));
    axis->setNumberFormat(QStringLiteral("g"));
    axis->setNumberPrecision(6);
  }
}

void PlotActions::_style_scatter_histogram_colorbar(QCPColorScale* colorbar) {
  if (colorbar == nullptr) return;
  QCPAxis* axis = colorbar->axis();
  if (axis == nullptr) return;
  QPen outline(FRAME_COLOR);
  outline.setWidthF(FRAME_WIDTH_PT * PT);
  QPen tick(TICK_COLOR);
  tick.setWidthF(FRAME_WIDTH_PT * PT);
  // The bar's face lies under its gradient: an axes background would paint over the gradient.
  if (QCPAxisRect* bar = axis->axisRect()) {
    for (QCPAxis* side : bar->axes()) side->setBasePen(outline);
  }
  axis->setTickPen(tick);
  axis->setSubTicks(false);
  axis->setTickLength(0, static_cast<int>(std::lround(TICK_LENGTH_PT * PT)));
  axis->setTickLabelColor(TICK_COLOR);
  axis->setTickLabelFont(figure_font(SMALL_PT));
  axis->setNumberFormat(QStringLiteral("g"));
  axis->setLabelColor(LABEL_COLOR);
  axis->setLabelFont(figure_font(MEDIUM_PT));
  colorbar->setLabel(axis->label());
}

void PlotActions::_draw_scatter_histogram_grid(QCPAxisRect* axes, const std::vector<double>& x_edges,
                                               const std::vector<double>& y_edges) {
  if (axes == nullptr) return;
  ensure_layers(axes->parentPlot());
  QPen pen(with_alpha(QColor("#d8d8d8"), 0.28));
  pen.setWidthF(0.8 * PT);
  pen.setCapStyle(Qt::FlatCap);
  // Dotted: a dot as long as the line is wide, a gap 1.65 times that.
  pen.setDashPattern({1.0, 1.65});
  // Expects display edges, so lines on a map axis are one unit apart. n bins give n + 1 lines, the
  // outermost lying on the frame.
  for (double x : x_edges) straight_line(axes, true, x, pen, GUIDE_LAYER);
  for (double y : y_edges) straight_line(axes, false, y, pen, GUIDE_LAYER);
}

void PlotActions::_draw_scatter_histogram_map_selection(QCPAxisRect* axes, const std::string& x_channel,
                                                        const std::string& y_channel,
                                                        const std::vector<double>& x_edges,
                                                        const std::vector<double>& y_edges) {
  GuiApp& app = window();
  const MapData* map = app.current_map;
  if (axes == nullptr || map == nullptr || app.selected_map_cells.empty()) return;
  // A selected cell is a row and a column, so it has a rectangle only when one axis shows the
  // columns (RPM) and the other the rows. Any other pairing draws no selection.
  const bool rpm_on_x = x_channel == "RPM" && _scatter_histogram_axis_is_map_row(y_channel);
  const bool rpm_on_y = y_channel == "RPM" && _scatter_histogram_axis_is_map_row(x_channel);
  if (!rpm_on_x && !rpm_on_y) return;
  ensure_layers(axes->parentPlot());
  // Cells sit where their bins sit once sorted, like the edges.
  const std::vector<int> row_rank = sorted_ranks(map->row_bins);
  const std::vector<int> col_rank = sorted_ranks(map->col_bins);
  QPen outline(with_alpha(QColor("#ffffff"), 0.22));
  outline.setWidthF(1.6 * PT);
  const QBrush face(with_alpha(QColor("#ffe680"), 0.22));
  for (const MapCell& cell : app.selected_map_cells) {
    if (cell.row < 0 || cell.col < 0) continue;
    const int row = display_index(row_rank, cell.row);
    const int col = display_index(col_rank, cell.col);
    // Columns run along whichever axis shows RPM: a cell ranked row 2, column 5 lies at x 5, y 2
    // with RPM on X, and at x 2, y 5 with RPM on Y.
    const int x_cell = rpm_on_x ? col : row;
    const int y_cell = rpm_on_x ? row : col;
    // The rectangle needs the edge after its own, so the test is on the index plus one. The casts
    // rely on the check for negative indices above.
    if (static_cast<std::size_t>(x_cell) + 1 >= x_edges.size() ||
        static_cast<std::size_t>(y_cell) + 1 >= y_edges.size())
      continue;
    auto* rect = new QCPItemRect(axes->parentPlot());
    on_axes(rect, axes, CELL_LAYER);
    // These are plot coordinates with Y growing upwards, so the top corner takes the higher edge.
    rect->topLeft->setCoords(x_edges[x_cell], y_edges[y_cell + 1]);
    rect->bottomRight->setCoords(x_edges[x_cell + 1], y_edges[y_cell]);
    rect->setPen(outline);
    rect->setBrush(face);
  }
}

void PlotActions::_draw_scatter_histogram_cursor(QCPAxisRect* axes, const std::string& x_channel,
                                                 const std::string& y_channel,
                                                 const ScatterHistogramDisplayValues& display_x_values,
                                                 const ScatterHistogramDisplayValues& display_y_values,
                                                 const std::vector<double>& x_edges,
                                                 const std::vector<double>& y_edges) {
  GuiApp& app = window();
  if (axes == nullptr || !app.log_data || !app.log_data->channels.contains(x_channel) ||
      !app.log_data->channels.contains(y_channel))
    return;
  const std::int64_t cursor = app.cursor_index;
  if (cursor < 0 || static_cast<std::size_t>(cursor) >= app.log_data->time.size()) return;
  const auto index = static_cast<std::size_t>(cursor);
  const SharedSamples x_samples = facade().active_channel_values(x_channel);
  const SharedSamples y_samples = facade().active_channel_values(y_channel);
  // Kept in channel units for the readout; the display values fetched next only place the marks.
  // Both are needed because on a map axis the drawn coordinate is a cell number with a fraction.
  const double x_value = index < x_samples->size() ? (*x_samples)[index] : NaN;
  const double y_value = index < y_samples->size() ? (*y_samples)[index] : NaN;
  // NaN when the cursor's sample lies outside the edges of a map axis, in which case nothing is
  // drawn. The filters are not consulted, so the cursor also shows on a sample they hide.
  const double display_x = display_x_values[index];
  const double display_y = display_y_values[index];
  if (!std::isfinite(x_value) || !std::isfinite(y_value) || !std::isfinite(display_x) ||
      !std::isfinite(display_y))
    return;
  ensure_layers(axes->parentPlot());
  QPen cross(with_alpha(QColor("#eeeeee"), 0.9));
  cross.setWidthF(0.9 * PT);
  cross.setCapStyle(Qt::FlatCap);
  straight_line(axes, true, display_x, cross, CROSSHAIR_LAYER);
  straight_line(axes, false, display_y, cross, CROSSHAIR_LAYER);

  auto* ring = new QCPItemTracer(axes->parentPlot());
  on_axes(ring, axes, RING_LAYER);
  // Without a graph the tracer stays at the coordinates given next instead of following a curve.
  ring->setGraph(nullptr);
  ring->position->setCoords(display_x, display_y);
  ring->setStyle(QCPItemTracer::tsCircle);
  // An area of 90 square points, so the root gives a ring about 9.5 points across.
  ring->setSize(std::sqrt(90.0) * PT);
  QPen ring_pen(QColor("#eeeeee"));
  ring_pen.setWidthF(1.4 * PT);
  ring->setPen(ring_pen);
  ring->setBrush(Qt::NoBrush);

  // `display_x` and the edges passed in share one unit, so this finds the drawn cell. The list it
  // leads to must already be stored in the window, which is why the refresh fills the bins before
  // it draws the cursor. A cell without samples reads 0 hits.
  const std::optional<int> x_bin = _edge_bin_index(x_edges, display_x);
  const std::optional<int> y_bin = _edge_bin_index(y_edges, display_y);
  std::size_t hits = 0;
  if (x_bin && y_bin) {
    const auto it = app.scatter_histogram_bin_samples.find({*x_bin, *y_bin});
    if (it != app.scatter_histogram_bin_samples.end()) hits = it->second.size();
  }
  auto* readout = new QCPItemText(axes->parentPlot());
  on_axes(readout, axes, READOUT_LAYER);
  // Measured as a share of the plot area from its top left corner, so the text keeps its place
  // whatever ranges the axes get afterwards.
  readout->position->setType(QCPItemPosition::ptAxisRectRatio);
  readout->position->setCoords(0.03, 0.03);
  readout->setPositionAlignment(Qt::AlignTop | Qt::AlignLeft);
  readout->setTextAlignment(Qt::AlignLeft);
  readout->setFont(figure_font(SMALL_PT, true));
  readout->setColor(LABEL_COLOR);
  readout->setText(qs(x_channel + ": " + format_general(x_value) + "\n" + y_channel + ": " +
                      format_general(y_value) + "\nHits: " + std::to_string(hits)));
}

void PlotActions::refresh_scatter_histogram_plot() {
  GuiApp& app = window();
  // Nothing to draw into before the window has built the tab.
  if (app.scatter_histogram_axes == nullptr || app.scatter_histogram_figure == nullptr) return;
  // A true result ends this call before anything is cleared, so the old drawing stays as it was.
  // The method passes itself along as the rebuild to run.
  if (_rebuild_when_shown(app.scatter_histogram_canvas, &PlotActions::refresh_scatter_histogram_plot)) return;
  QCustomPlot* figure = app.scatter_histogram_figure;
  // Tick labels write numbers as every other text of the program does, whatever the user's locale.
  if (figure->locale() != QLocale::c()) figure->setLocale(QLocale::c());

  // A fresh figure with one axes.
  figure->clearItems();
  figure->clearPlottables();
  // Destroys the old axis rect and colour scale, which is why items and plottables bound to those
  // axes are removed first. Margin groups belong to the figure and not to the layout; without the
  // loop below, one more would remain after each redraw.
  figure->plotLayout()->clear();
  for (QCPMarginGroup* group : figure->findChildren<QCPMarginGroup*>(Qt::FindDirectChildrenOnly))
    delete group;
  auto* axes = new QCPAxisRect(figure);
  figure->plotLayout()->addElement(0, 0, axes);
  // The layers a new figure gives its first axes: the face lowest, the frame and ticks above the data.
  axes->setLayer(QStringLiteral("background"));
  for (QCPAxis* axis : axes->axes()) {
    axis->setLayer(QStringLiteral("axes"));
    axis->grid()->setLayer(QStringLiteral("grid"));
  }
  // The figure's default axes went with the old rect. New items bind to these pointers while they
  // are constructed, so they must be set before anything is drawn.
  figure->xAxis = axes->axis(QCPAxis::atBottom);
  figure->yAxis = axes->axis(QCPAxis::atLeft);
  figure->xAxis2 = axes->axis(QCPAxis::atTop);
  figure->yAxis2 = axes->axis(QCPAxis::atRight);
  app.scatter_histogram_axes = axes;
  ++app.scatter_histogram_rebuilds;
  // Emptied before the channel check, so a return with bare axes leaves no cell lists from the
  // previous channels.
  app.scatter_histogram_bin_samples.clear();
  _style_scatter_histogram_axes(axes);
  ensure_layers(figure);
  QCPAxis* x_axis = axes->axis(QCPAxis::atBottom);
  QCPAxis* y_axis = axes->axis(QCPAxis::atLeft);

  // The selectors.
  const std::string x_channel = app.scatter_histogram_x_channel_combo->currentText().toStdString();
  const std::string y_channel = app.scatter_histogram_y_channel_combo->currentText().toStdString();
  const std::string value_entry = app.scatter_histogram_value_channel_combo->currentText().toStdString();
  const std::string method = app.scatter_histogram_method_combo->currentText().toStdString();

  // Empty axes unless both channels are in the log.
  const bool drawable = app.log_data && app.log_data->channels.contains(x_channel) &&
                        app.log_data->channels.contains(y_channel);
  if (!drawable) {
    x_axis->setLabel(QStringLiteral("X Channel"));
    y_axis->setLabel(QStringLiteral("Y Channel"));
    x_axis->setRange(0.0, 1.0);
    y_axis->setRange(0.0, 1.0);
    replot_when_visible(figure);
    return;
  }

  // The samples, the value samples when they colour the points, the plot filters.
  const SharedSamples x_values = facade().active_channel_values(x_channel);
  const SharedSamples y_values = facade().active_channel_values(y_channel);
  SharedSamples value_values;
  // Left null for the count method, the hit count entry or a channel missing from the log. Null
  // then means colouring by hits throughout, down to the label of the colour bar.
  if (method != "Count" && value_entry != "Hit count" && app.log_data->channels.contains(value_entry))
    value_values = facade().active_channel_values(value_entry);
  const SampleMask mask = facade().active_sample_mask();
  // A mask of another length, an empty one included, can't be matched to the samples and is
  // ignored. The pointer refers to the local above, so the cache stores a copy.
  const SampleMask* applied_mask = mask.size() == x_values->size() ? &mask : nullptr;

  // Bins, cell lists, display coordinates and points.
  const auto [x_bins, y_bins] = _scatter_histogram_edges(x_channel, y_channel);
  PictureCache& cache = picture_cache();
  if (!cache.holds(&app, x_values, y_values, value_values, applied_mask, x_bins, y_bins)) {
    // The storage of the last picture, when nothing else holds it: a million points cost no fresh pages.
    if (!cache.points || cache.points.use_count() > 1) cache.points = std::make_shared<RasterPoints>();
    // Marks the entry as belonging to no window while its parts are overwritten. If the build
    // throws, the next refresh finds no match and starts over instead of showing half a picture.
    cache.window = nullptr;
    RasterRecords sink{*cache.points};
    build_picture(*x_values, *y_values, value_values.get(), applied_mask, x_bins, y_bins, cache.grid,
                  cache.display_x_edges, cache.display_y_edges, sink);
    // The storage is reused between builds, so its address can't tell one picture from the next;
    // this number differs for every build.
    static std::uint64_t versions = 0;
    cache.points->version = ++versions;
    const std::vector<double>& colors = cache.points->value;
    const auto [low, high] = std::minmax_element(colors.begin(), colors.end());
    cache.low = colors.empty() ? 0.0 : *low;
    cache.high = colors.empty() ? 0.0 : *high;
    cache.window = &app;
    // Holding the pointers is what makes comparing them sound: while the cache owns these samples,
    // their addresses can't be taken over by others.
    cache.x = x_values;
    cache.y = y_values;
    cache.value = value_values;
    cache.masked = applied_mask != nullptr;
    cache.mask = applied_mask ? *applied_mask : SampleMask();
    cache.x_bins = x_bins;
    cache.y_bins = y_bins;
  }
  // A copy for the cursor readout and other users of the window; the cache keeps its own for the
  // next redraw.
  app.scatter_histogram_bin_samples = cache.grid.bin_samples;
  const std::vector<double>& display_x_edges = cache.display_x_edges;
  const std::vector<double>& display_y_edges = cache.display_y_edges;
  const bool x_map = std::holds_alternative<std::vector<double>>(x_bins);
  const bool y_map = std::holds_alternative<std::vector<double>>(y_bins);
  // Takes the edges in channel units, not the display edges: the conversion to cell units happens
  // inside.
  const ScatterHistogramDisplayValues display_x(x_values, cache.grid.x_edges, x_map);
  const ScatterHistogramDisplayValues display_y(y_values, cache.grid.y_edges, y_map);

  // The points and their colour bar.
  if (!cache.points->x.empty()) {
    double vmin = cache.low, vmax = cache.high;
    // One colour value only: widen the scale about it, so the bar has a range and the points its middle
    // colour.
    if (!(vmax - vmin > 0.0)) {
      // Zero needs fixed limits, as a tenth of it is still zero. Other values spread by a tenth of
      // their size: 5 gives 4.5 to 5.5, and -5 gives -5.5 to -4.5, the right way round thanks to
      // the absolute value.
      if (vmin == 0.0) {
        vmin = -0.1;
        vmax = 0.1;
      } else {
        vmin -= 0.1 * std::abs(vmin);
        vmax += 0.1 * std::abs(vmax);
      }
    }
    auto* raster = new ScatterRaster(x_axis, y_axis);
    raster->setName(QStringLiteral("points"));
    // The "." marker of an area in square points is a dot of half the marker's diameter.
    raster->set_marker(0.5 * std::sqrt(POINT_AREA_PT2) * PT * figure->devicePixelRatioF(), POINT_ALPHA);
    raster->set_points(cache.points, turbo_colormap(), vmin, vmax);

    auto* colorbar = new QCPColorScale(figure);
    figure->plotLayout()->addElement(0, 1, colorbar);
    figure->plotLayout()->setColumnSpacing(
        std::max(2, static_cast<int>(std::lround(COLORBAR_GAP * figure->width()))));
    colorbar->setType(QCPAxis::atRight);
    // As tall as the plot area beside it.
    auto* margins = new QCPMarginGroup(figure);
    axes->setMarginGroup(QCP::msTop | QCP::msBottom, margins);
    colorbar->setMarginGroup(QCP::msTop | QCP::msBottom, margins);
    QCPColorGradient gradient;
    gradient.clearColorStops();
    // One level and one stop for each table entry, spread from 0 to 1, so the bar shows the very
    // colours of the table the points use.
    gradient.setLevelCount(COLORMAP_SIZE);
    gradient.setColorInterpolation(QCPColorGradient::ciRGB);
    const Colormap::Table& table = turbo_colormap().table();
    for (int i = 0; i < COLORMAP_SIZE; ++i)
      gradient.setColorStopAt(i / double(COLORMAP_SIZE - 1), QColor(table[i]));
    colorbar->setGradient(gradient);
    // Must be the same limits the raster received, or the bar would label the points' colours with
    // wrong values.
    colorbar->setDataRange(QCPRange(vmin, vmax));
    colorbar->axis()->setLabel(value_values ? qs(value_entry) : QStringLiteral("Sample count"));
    _style_scatter_histogram_colorbar(colorbar);
  }

  // Guide lines, selected cells, cursor, map-axis labels.
  _draw_scatter_histogram_grid(axes, display_x_edges, display_y_edges);
  _draw_scatter_histogram_map_selection(axes, x_channel, y_channel, display_x_edges, display_y_edges);
  _draw_scatter_histogram_cursor(axes, x_channel, y_channel, display_x, display_y, display_x_edges,
                                 display_y_edges);
  _label_scatter_histogram_map_axis(axes, x_channel, y_channel);

  // Ranges from edge to edge, title and labels.
  x_axis->setRange(display_x_edges.front(), display_x_edges.back());
  y_axis->setRange(display_y_edges.front(), display_y_edges.back());
  // Pushes the plot and its colour bar down to row 1. The title then takes column 0 alone and so
  // centres over the plot, not over plot and bar together.
  figure->plotLayout()->insertRow(0);
  auto* title = new QCPTextElement(figure, qs(y_channel + " vs. " + x_channel), figure_font(LARGE_PT, true));
  title->setTextColor(LABEL_COLOR);
  figure->plotLayout()->addElement(0, 0, title);
  x_axis->setLabel(qs(x_channel));
  y_axis->setLabel(qs(y_channel));

  // One deferred redraw, once the tab shows.
  replot_when_visible(figure);
}

}  // namespace tracemill
