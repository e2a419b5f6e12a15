// One redraw of the 3-D canvas: what a rotation step costs.
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "app/gui/canvas3d.h"

namespace tracemill {
namespace {

// The raster engine needs a Gui application for fonts.
QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "bench_canvas3d";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  return *instance;
}

void scatter_redraw(benchmark::State& state) {
  app();
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(n), y(n), z(n), c(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = 3000 + 800 * g(rng);
    y[i] = 50 + 20 * g(rng);
    z[i] = std::sin(x[i] / 500) + 0.1 * g(rng);
    c[i] = z[i];
  }
  Axes3D ax;
  PointStyle st;
  st.area = 12;
  st.alpha = 0.72;
  ax.scatter(x, y, z, c, turbo_colormap(), st);
  ax.add_colorbar("Point density");
  ax.set_xlabel("RPM");
  ax.set_ylabel("Load");
  ax.set_zlabel("AFR");
  ax.grid(true, 0.25);
  const QSize size(800, 500);
  ax.set_canvas_size(size);
  QImage image(size, QImage::Format_RGB32);
  double azim = -60;
  for (auto _ : state) {
    ax.view_init(30, azim += 1.0);
    ax.render(image);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(scatter_redraw)->Arg(1)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void surface_redraw(benchmark::State& state) {
  app();
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x, y, z;
  for (int j = 0; j < n; ++j) x.push_back(800 + 250 * j);
  for (int i = 0; i < n; ++i) y.push_back(5 * i);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) z.push_back(40 + 60 * std::sin(i / 7.0) * std::cos(j / 11.0));
  }
  Axes3D ax;
  SurfaceStyle st;
  st.edge_color = QColor(Qt::black);
  st.edge_width = 0.2;
  st.alpha = 0.9;
  ax.plot_surface(x, y, z, st);
  PointStyle marker;
  marker.area = 55;
  marker.face_color = QColor("#ffe680");
  marker.edge_color = QColor(Qt::black);
  marker.label = "Cursor";
  ax.scatter({x[3]}, {y[4]}, {z[4 * n + 3]}, marker);
  ax.add_legend();
  ax.set_title("Fuel front");
  const QSize size(500, 400);
  ax.set_canvas_size(size);
  QImage image(size, QImage::Format_RGB32);
  double azim = -135;
  for (auto _ : state) {
    ax.view_init(25, azim += 1.0);
    ax.render(image);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(surface_redraw)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tracemill
