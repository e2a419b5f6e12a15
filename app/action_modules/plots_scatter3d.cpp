// The "3D Scatter" tab: one point per plotted sample, coloured by nothing, a
// channel or the local point density; wheel zoom and picking by projection.
#include "app/action_modules/plots.h"

#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/gui_main.h"

#include <QComboBox>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace tracemill {

// The cloud of the last drawing and what it was made from. Every tab change
// asks for a rebuild; one from the same samples, filters and colour mode draws
// the same cloud, so it takes that one over instead of binning and sorting again.
struct Scatter3dBuild {
  std::weak_ptr<Axes3D> axes;  // the axes whose first point set is the cloud
  PointSet* cloud = nullptr;   // that point set: an element of a deque, it never moves
  SharedSamples x, y, z;
  SharedSamples color;  // the colour channel; null in the plain and density modes
  bool density = false;
  SampleMask mask;  // empty: every sample takes part
  // The X, Y and Z channels and their samples as logged: limits fitted to
  // other channels, or to another log, do not fit this cloud.
  std::array<std::string, 3> names;
  std::array<SharedSamples, 3> logged;
};

namespace {

constexpr double SCATTER3D_POINT_AREA = 12.0;
constexpr double SCATTER3D_POINT_ALPHA = 0.72;

struct View3d {
  double elevation, azimuth, roll;
  std::array<Limits, 3> limits;
};

std::size_t sample_count(const Scatter3dBuild& b) {
  std::size_t n = std::min({b.x->size(), b.y->size(), b.z->size()});
  if (b.color) n = std::min(n, b.color->size());
  return n;
}

// A point is drawn when its sample passes the filters and every value it uses is finite.
bool drawable(const Scatter3dBuild& b, std::size_t i) {
  if (!b.mask.empty() && !b.mask[i]) return false;
  if (!std::isfinite((*b.x)[i]) || !std::isfinite((*b.y)[i]) || !std::isfinite((*b.z)[i])) return false;
  return !b.color || std::isfinite((*b.color)[i]);
}

// Runs body(lo, hi) over [0, n) on up to 8 threads; one thread for small n,
// and whatever a failed thread start leaves runs here.
template <class F>
void parallel_ranges(std::size_t n, F&& body) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = n < 65536 ? 1u : std::min(hw, 8u);
  auto job = [&](unsigned t) { body(n * t / workers, n * (t + 1) / workers); };
  std::vector<std::thread> pool;
  unsigned started = 1;
  for (; started < workers; ++started) {
    try {
      pool.emplace_back(job, started);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (unsigned t = started; t < workers; ++t) job(t);
  job(0);
  for (auto& th : pool) th.join();
}

// Keys that order like the doubles they come from (no NaN reaches here).
inline std::uint64_t order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The positions of `values` in ascending order, equal values in their input
// order: a least-significant-digit radix sort, 16 bits a pass; a pass whose
// digit every key shares is skipped.
std::vector<std::uint32_t> stable_ascending_order(const std::vector<double>& values) {
  struct Item {
    std::uint64_t key;
    std::uint32_t index;
  };
  constexpr std::size_t DIGITS = 65536;
  const std::size_t n = values.size();
  std::vector<Item> items(n), next(n);
  std::vector<std::uint32_t> count(4 * DIGITS, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = order_key(values[i]);
    items[i] = {key, static_cast<std::uint32_t>(i)};
    for (int d = 0; d < 4; ++d) ++count[d * DIGITS + ((key >> (16 * d)) & 0xFFFFu)];
  }
  std::vector<std::size_t> start(DIGITS);
  for (int d = 0; d < 4; ++d) {
    const std::uint32_t* digit_count = count.data() + d * DIGITS;
    if (n == 0 || std::find(digit_count, digit_count + DIGITS, n) != digit_count + DIGITS) continue;
    std::size_t at = 0;
    for (std::size_t v = 0; v < DIGITS; ++v) {
      start[v] = at;
      at += digit_count[v];
    }
    const int shift = 16 * d;
    for (const Item& it : items) next[start[(it.key >> shift) & 0xFFFFu]++] = it;
    items.swap(next);
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = items[i].index;
  return order;
}

template <class T, class Index>
std::vector<T> gathered(const std::vector<T>& values, const std::vector<Index>& at) {
  std::vector<T> out(at.size());
  parallel_ranges(at.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) out[k] = values[at[k]];
  });
  return out;
}

void draw_ring(Axes3D& axes, const std::array<double, 3>& at) {
  PointStyle ring;
  ring.area = 80.0;
  ring.face_color.reset();
  ring.edge_color = QColor("black");
  ring.edge_width = 1.6;
  ring.zorder = 4;
  axes.scatter({at[0]}, {at[1]}, {at[2]}, ring);
}

// Bin of a value among edges[0..bins]: the number of edges at or below it,
// minus one, clamped to 0 .. bins - 1. Ascending edges of equal width let a
// division guess the bin; the guess is then moved to that count.
struct EqualBins {
  std::vector<double> edges;
  double lo = 0.0, step = 1.0;
  bool guessable = false;
  int bins = 1;

  EqualBins(double low, double high, int count) : bins(count) {
    if (low == high) {
      low -= 0.5;
      high += 0.5;
    }
    lo = low;
    step = (high - low) / count;
    edges.resize(count + 1);
    for (int k = 0; k < count; ++k) edges[k] = static_cast<double>(k) * step + low;
    edges[count] = high;
    guessable = std::isfinite(step) && step > 0.0;
  }

  int literal(double v) const {
    int at_or_below = 0;
    for (double e : edges) at_or_below += e <= v ? 1 : 0;
    return std::clamp(at_or_below - 1, 0, bins - 1);
  }

  int operator()(double v) const {
    if (!guessable) return literal(v);
    double g = std::floor((v - lo) / step);
    if (!(g >= 0.0)) g = 0.0;
    if (g > bins - 1) g = bins - 1;
    int b = static_cast<int>(g);
    while (b < bins - 1 && edges[b + 1] <= v) ++b;
    while (b > 0 && edges[b] > v) --b;
    return b;
  }
};

}  // namespace

void PlotActions::_style_scatter3d_axes(Axes3D& axes) {
  for (int i = 0; i < 3; ++i) {
    AxisStyle& axis = axes.axis(i);
    axis.set_pane_alpha(0.08);
    axis.pane_edge_color = QColor("#888888");
    axis.grid_color = QColor::fromRgbF(0.55f, 0.55f, 0.55f, 0.22f);
    axis.line_color = QColor::fromRgbF(0.35f, 0.35f, 0.35f, 0.45f);
  }
}

std::vector<double> PlotActions::_scatter3d_point_densities(const std::vector<double>& x_values,
                                                            const std::vector<double>& y_values,
                                                            const std::vector<double>& z_values) {
  const std::size_t n = std::min({x_values.size(), y_values.size(), z_values.size()});
  if (n == 0) return {};
  // Rounding of the cube root never meets a half: no integer is the cube of k + 0.5.
  const double root = std::nearbyint(std::pow(static_cast<double>(n), 1.0 / 3.0));
  const int bins = static_cast<int>(std::clamp(root, 8.0, 80.0));
  const std::vector<double>* axis[3] = {&x_values, &y_values, &z_values};
  std::vector<EqualBins> binning;
  for (int a = 0; a < 3; ++a) {
    const auto [lo, hi] = std::minmax_element(axis[a]->begin(), axis[a]->begin() + n);
    binning.emplace_back(*lo, *hi, bins);
  }
  std::vector<std::uint32_t> cell(n);
  parallel_ranges(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const auto ix = static_cast<std::uint32_t>(binning[0](x_values[i]));
      const auto iy = static_cast<std::uint32_t>(binning[1](y_values[i]));
      const auto iz = static_cast<std::uint32_t>(binning[2](z_values[i]));
      cell[i] = (ix * bins + iy) * bins + iz;
    }
  });
  std::vector<std::uint32_t> count(static_cast<std::size_t>(bins) * bins * bins, 0);
  for (std::uint32_t c : cell) ++count[c];
  std::vector<double> density(n);
  parallel_ranges(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) density[i] = count[cell[i]];
  });
  return density;
}

std::optional<std::array<double, 3>> PlotActions::_scatter3d_cursor_position(const std::string& x_channel,
                                                                             const std::string& y_channel,
                                                                             const std::string& z_channel) {
  GuiApp& app = window();
  if (!app.log_data) return std::nullopt;
  const ChannelMap& channels = app.log_data->channels;
  if (!channels.contains(x_channel) || !channels.contains(y_channel) || !channels.contains(z_channel))
    return std::nullopt;
  if (app.cursor_index < 0 || static_cast<std::uint64_t>(app.cursor_index) >= app.log_data->time.size())
    return std::nullopt;
  const auto i = static_cast<std::size_t>(app.cursor_index);
  std::array<double, 3> at{};
  const std::string* names[3] = {&x_channel, &y_channel, &z_channel};
  for (int a = 0; a < 3; ++a) {
    const SharedSamples values = facade().active_channel_values(*names[a]);
    if (i >= values->size() || !std::isfinite((*values)[i])) return std::nullopt;
    at[a] = (*values)[i];
  }
  return at;
}

void PlotActions::_draw_scatter3d_cursor_marker(Axes3D& axes, const std::string& x_channel,
                                                const std::string& y_channel, const std::string& z_channel) {
  if (const auto at = _scatter3d_cursor_position(x_channel, y_channel, z_channel)) draw_ring(axes, *at);
}

void PlotActions::refresh_scatter3d_plot() {
  GuiApp& app = window();
  if (!app.scatter3d_axes || app.scatter3d_canvas == nullptr) return;
  if (_rebuild_when_shown(app.scatter3d_canvas, &PlotActions::refresh_scatter3d_plot)) return;

  // The view of the drawing being replaced, when it drew points.
  std::optional<View3d> kept;
  if (!app.scatter3d_sample_indices.empty()) {
    const Axes3D& old = *app.scatter3d_axes;
    kept = View3d{old.elevation(), old.azimuth(), old.roll(), {old.xlim(), old.ylim(), old.zlim()}};
  }
  // The cloud being replaced, while it is the one the last drawing made.
  std::shared_ptr<Scatter3dBuild> last = std::move(app.scatter3d_last_cloud);
  app.scatter3d_last_cloud.reset();
  std::shared_ptr<Axes3D> old_axes = app.scatter3d_axes;
  std::vector<std::size_t> old_indices = std::move(app.scatter3d_sample_indices);
  if (last && (last->axes.lock() != old_axes || last->cloud->size() != old_indices.size())) last.reset();

  std::shared_ptr<Axes3D> axes = app.scatter3d_canvas->clear();
  Axes3D::set_rotation_style(RotationStyle::AzimuthElevation);
  axes->set_mouse_buttons(Qt::RightButton, Qt::MiddleButton);
  if (kept) {
    axes->view_init(kept->elevation, kept->azimuth, kept->roll);
  } else {
    axes->view_init(axes->elevation(), axes->azimuth(), 0.0);
  }
  _style_scatter3d_axes(*axes);
  app.scatter3d_axes = axes;
  app.scatter3d_sample_indices.clear();

  const std::string x_channel = app.scatter3d_x_channel_combo->currentText().toStdString();
  const std::string y_channel = app.scatter3d_y_channel_combo->currentText().toStdString();
  const std::string z_channel = app.scatter3d_z_channel_combo->currentText().toStdString();
  const std::string color_text = app.scatter3d_color_channel_combo->currentText().toStdString();

  const auto has = [&app](const std::string& name) { return app.log_data->channels.contains(name); };
  if (!app.log_data || !has(x_channel) || !has(y_channel) || !has(z_channel)) {
    axes->set_xlabel("X Channel");
    axes->set_ylabel("Y Channel");
    axes->set_zlabel("Z Channel");
    axes->grid(true, 0.25);
    app.scatter3d_canvas->update();
    return;
  }

  auto build = std::make_shared<Scatter3dBuild>();
  build->names = {x_channel, y_channel, z_channel};
  for (int a = 0; a < 3; ++a) build->logged[a] = app.log_data->channels.shared(build->names[a]);
  build->x = facade().active_channel_values(x_channel);
  build->y = facade().active_channel_values(y_channel);
  build->z = facade().active_channel_values(z_channel);
  build->mask = facade().active_sample_mask();
  if (build->mask.size() != build->x->size()) build->mask.clear();
  std::string color_label;
  if (color_text != "None") {
    if (!color_text.empty() && color_text != "Density" && has(color_text)) {
      build->color = facade().active_channel_values(color_text);
      color_label = color_text;
    } else {
      build->density = true;
      color_label = "Point density";
    }
  }
  // Rotation stays; the zoom and pan only while the axes show the same channels. A channel
  // computed again (after every map edit, for instance) may give the same samples anew.
  if (kept && last && last->names == build->names &&
      std::equal(last->logged.begin(), last->logged.end(), build->logged.begin(),
                 [](const SharedSamples& a, const SharedSamples& b) { return same_samples(a, b); })) {
    for (int a = 0; a < 3; ++a) axes->set_lim(a, kept->limits[a].first, kept->limits[a].second);
  }

  const bool same_cloud = last && last->x == build->x && last->y == build->y && last->z == build->z &&
                          last->color == build->color && last->density == build->density &&
                          last->mask == build->mask;
  PointSet* cloud = nullptr;
  if (same_cloud) {
    // Nobody else holds the replaced axes: its cloud can be moved rather than copied.
    PointSet& from = *last->cloud;
    const bool sole = old_axes.use_count() == 1;
    cloud = sole ? &axes->scatter(std::move(from.x), std::move(from.y), std::move(from.z), from.style)
                 : &axes->scatter(from.x, from.y, from.z, from.style);
    cloud->colors = sole ? std::move(from.colors) : from.colors;
    cloud->colormap = from.colormap;
    cloud->vmin = from.vmin;
    cloud->vmax = from.vmax;
    if (cloud->colormap) axes->add_colorbar(color_label);
    app.scatter3d_sample_indices = std::move(old_indices);
  } else {
    cloud = _draw_scatter3d_cloud(*axes, *build, color_label);
  }
  if (cloud != nullptr) {
    _draw_scatter3d_cursor_marker(*axes, x_channel, y_channel, z_channel);
    build->axes = axes;
    build->cloud = cloud;
    app.scatter3d_last_cloud = std::move(build);
  }

  axes->set_xlabel(x_channel);
  axes->set_ylabel(y_channel);
  axes->set_zlabel(z_channel);
  axes->grid(true, 0.25);
  app.scatter3d_canvas->update();
}

PointSet* PlotActions::_draw_scatter3d_cloud(Axes3D& axes, const Scatter3dBuild& build,
                                             const std::string& color_label) {
  GuiApp& app = window();
  std::vector<std::size_t> indices;
  {
    const std::size_t n = sample_count(build);
    indices.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (drawable(build, i)) indices.push_back(i);
    }
  }
  if (indices.empty()) return nullptr;

  PointStyle style;
  style.area = SCATTER3D_POINT_AREA;
  style.alpha = SCATTER3D_POINT_ALPHA;
  if (!build.color && !build.density) {
    std::vector<double> x = gathered(*build.x, indices), y = gathered(*build.y, indices),
                        z = gathered(*build.z, indices);
    app.scatter3d_sample_indices = std::move(indices);
    return &axes.scatter(std::move(x), std::move(y), std::move(z), style);
  }
  std::vector<double> values;
  if (build.density) {
    values = _scatter3d_point_densities(gathered(*build.x, indices), gathered(*build.y, indices),
                                        gathered(*build.z, indices));
  } else {
    values = gathered(*build.color, indices);
  }
  // Highest colour values last, so they stay on top.
  const std::vector<std::uint32_t> order = stable_ascending_order(values);
  std::vector<std::size_t> sorted = gathered(indices, order);
  std::vector<double> x = gathered(*build.x, sorted), y = gathered(*build.y, sorted),
                      z = gathered(*build.z, sorted);
  app.scatter3d_sample_indices = std::move(sorted);
  PointSet& cloud = axes.scatter(std::move(x), std::move(y), std::move(z), gathered(values, order),
                                 turbo_colormap(), style);
  axes.add_colorbar(color_label);
  return &cloud;
}

void PlotActions::zoom_scatter3d(const std::string& wheel_direction) {
  GuiApp& app = window();
  if (!app.scatter3d_axes) return;
  const double scale = wheel_direction == "up" ? 0.8 : 1.25;
  Axes3D& axes = *app.scatter3d_axes;
  for (int a = 0; a < 3; ++a) {
    const auto [low, high] = axes.lim(a);
    const double centre = (low + high) / 2.0;
    const double half_span = (high - low) * scale / 2.0;
    axes.set_lim(a, centre - half_span, centre + half_span);
  }
  if (app.scatter3d_canvas) app.scatter3d_canvas->update();
}

std::optional<std::size_t> PlotActions::_nearest_scatter3d_sample_index(double x_value, double y_value) {
  GuiApp& app = window();
  if (!app.scatter3d_axes || app.scatter3d_sample_indices.empty()) return std::nullopt;
  const Axes3D& axes = *app.scatter3d_axes;
  if (axes.point_sets().empty()) return std::nullopt;
  const PointSet& cloud = axes.point_sets().front();
  const std::size_t n = std::min(cloud.size(), app.scatter3d_sample_indices.size());
  if (n == 0) return std::nullopt;

  // Each worker projects its share in slices through the axes' own projection
  // and keeps its first nearest drawn point; the shares are joined in drawing order.
  struct Best {
    double score = INFINITY;
    std::size_t at = 0;
  };
  std::vector<Best> best;
  std::mutex joined;
  parallel_ranges(n, [&](std::size_t lo, std::size_t hi) {
    Best b{INFINITY, lo};
    constexpr std::size_t SLICE = 8192;
    std::vector<double> sx, sy, sz;
    for (std::size_t start = lo; start < hi; start += SLICE) {
      const std::size_t end = std::min(hi, start + SLICE);
      sx.assign(cloud.x.begin() + start, cloud.x.begin() + end);
      sy.assign(cloud.y.begin() + start, cloud.y.begin() + end);
      sz.assign(cloud.z.begin() + start, cloud.z.begin() + end);
      const std::vector<ViewPoint> view = axes.project(sx, sy, sz);
      for (std::size_t k = 0; k < view.size(); ++k) {
        if (!view[k].inside) continue;  // outside the limits: not drawn
        // One scale takes both view axes to pixels, so the nearest here is the nearest on screen.
        const double dx = view[k].x - x_value;
        const double dy = view[k].y - y_value;
        double score = dx * dx + dy * dy;
        if (std::isnan(score)) score = INFINITY;
        if (score < b.score) b = {score, start + k};
      }
    }
    const std::lock_guard<std::mutex> lock(joined);
    best.push_back(b);
  });
  // Shares start in drawing order, so the lower position wins a tie.
  Best winner = best.front();
  for (const Best& b : best) {
    if (b.score < winner.score || (b.score == winner.score && b.at < winner.at)) winner = b;
  }
  if (!(winner.score < INFINITY)) return std::nullopt;
  return app.scatter3d_sample_indices[winner.at];
}

void PlotActions::select_nearest_scatter3d_point(double x_value, double y_value) {
  const std::optional<std::size_t> index = _nearest_scatter3d_sample_index(x_value, y_value);
  if (!index) return;
  facade().set_cursor_index(static_cast<std::int64_t>(*index));
  refresh_scatter3d_plot();
}

}  // namespace tracemill
