// A 3-D plot drawn with QPainter: an orthographic view of a box of data
// limits, with panes, grid, ticks, a point raster and surfaces.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QWidget>

#include <array>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/gui/colormaps.h"

namespace tracemill {

// Dots per inch of the figures: marker areas and line widths are in points.
inline constexpr double FIGURE_DPI = 100.0;
// The view's 2-D coordinates span -VIEW_HALF_EXTENT .. VIEW_HALF_EXTENT on both
// axes of the largest square that fits the plot area.
inline constexpr double VIEW_HALF_EXTENT = 1.0;
// Where a non-finite or far-off coordinate lands: finite, far outside the view.
inline constexpr double VIEW_FAR = 1e6;

// The general number format of tick labels: six significant digits, trailing zeros dropped.
std::string format_general(double value);
// Evenly spaced round tick values inside [lo, hi] (either order); empty when not finite.
std::vector<double> nice_ticks(double lo, double hi, int max_ticks = 6);

// A 3-D point in the view: x to the right, y up, depth towards the viewer.
// Only points inside the axis limits are drawn.
struct ViewPoint {
  double x = 0.0;
  double y = 0.0;
  double depth = 0.0;
  bool inside = true;
};

using Limits = std::pair<double, double>;

// Styling of one of the three axes; colours carry their alpha.
struct AxisStyle {
  QColor pane_color = QColor::fromRgbF(0.95f, 0.95f, 0.95f, 0.5f);
  QColor pane_edge_color = QColor::fromRgbF(0.95f, 0.95f, 0.95f, 0.5f);
  QColor grid_color = QColor::fromRgbF(0.9f, 0.9f, 0.9f, 1.0f);
  QColor line_color = QColor(Qt::black);
  double line_width = 0.8;  // points, of the tick marks
  QColor tick_color = QColor(Qt::black);
  std::string label;

  void set_pane_alpha(double alpha) { pane_color.setAlphaF(static_cast<float>(alpha)); }
};

// One set of 3-D points. Without an edge the set is drawn as a raster
// (a filled disc per point, no painter call per point).
struct PointStyle {
  double area = 36.0;                                    // square points
  double alpha = 1.0;                                    // applied to face and edge
  std::optional<QColor> face_color = QColor("#1f77b4");  // no value: no fill; per-point colours win
  std::optional<QColor> edge_color;                      // no value: no edge line
  double edge_width = 1.0;                               // points
  int zorder = 1;
  std::string label;  // legend entry when not empty
};

struct PointSet {
  std::vector<double> x, y, z;
  std::vector<QRgb> colors;  // one per point when colour-mapped, else empty
  const Colormap* colormap = nullptr;
  double vmin = 0.0, vmax = 1.0;
  PointStyle style;

  std::size_t size() const { return x.size(); }
};

struct SurfaceStyle {
  const Colormap* colormap = &viridis_colormap();
  std::optional<QColor> edge_color;  // no value: no edge line
  double edge_width = 1.0;           // points
  double alpha = 1.0;
  int zorder = 1;
};

// Heights over a grid: row i lies at y[i], column j at x[j]; z[i * x.size() + j].
struct Surface {
  std::vector<double> x, y, z;
  SurfaceStyle style;
};

struct Colorbar {
  const Colormap* colormap = nullptr;
  double vmin = 0.0, vmax = 1.0;
  std::string label;
};

// Where the parts of an axes sit in a canvas of a given size, in pixels.
struct AxesLayout {
  QRectF plot;         // the area of the axes (events inside it fall on the axes)
  QRectF frame;        // the square the view's 2-D coordinates map to
  QRectF colorbar;     // empty without a colour bar
  double scale = 1.0;  // pixels per view unit
};

enum class RotationStyle { AzimuthElevation };

class Axes3D {
 public:
  Axes3D();

  // View angles in degrees; the z axis is vertical.
  void view_init(double elevation, double azimuth, double roll = 0.0);
  double elevation() const { return elev_; }
  double azimuth() const { return azim_; }
  double roll() const { return roll_; }

  // Limits are kept exactly as set. Until an axis's limits are set, adding data
  // fits them to the data.
  void set_xlim(double lo, double hi) { set_lim(0, lo, hi); }
  void set_ylim(double lo, double hi) { set_lim(1, lo, hi); }
  void set_zlim(double lo, double hi) { set_lim(2, lo, hi); }
  void set_lim(int axis, double lo, double hi);
  Limits xlim() const { return lim_[0]; }
  Limits ylim() const { return lim_[1]; }
  Limits zlim() const { return lim_[2]; }
  Limits lim(int axis) const { return lim_.at(axis); }
  // Fits all three limits to the finite data drawn (a single value v gives v - 0.5 .. v + 0.5).
  void fit_limits();

  AxisStyle& axis(int i) { return axis_.at(i); }
  const AxisStyle& axis(int i) const { return axis_.at(i); }
  AxisStyle& xaxis() { return axis_[0]; }
  AxisStyle& yaxis() { return axis_[1]; }
  AxisStyle& zaxis() { return axis_[2]; }
  void set_xlabel(std::string text) { axis_[0].label = std::move(text); }
  void set_ylabel(std::string text) { axis_[1].label = std::move(text); }
  void set_zlabel(std::string text) { axis_[2].label = std::move(text); }
  void set_title(std::string text) { title_ = std::move(text); }
  const std::string& title() const { return title_; }
  // Grid lines on or off; an alpha replaces the alpha of every axis's grid colour.
  void grid(bool on, std::optional<double> alpha = std::nullopt);
  bool grid_on() const { return grid_; }

  // Points in one colour. The arrays must be equally long (InvalidValueError).
  PointSet& scatter(std::vector<double> x, std::vector<double> y, std::vector<double> z, PointStyle style);
  // Points coloured by value through a colour map, scaled linearly from the
  // smallest to the largest finite value (or the given bounds).
  PointSet& scatter(std::vector<double> x, std::vector<double> y, std::vector<double> z,
                    const std::vector<double>& values, const Colormap& map, PointStyle style,
                    std::optional<Limits> value_range = std::nullopt);
  // A surface over x (n columns) and y (m rows), heights row by row (m * n,
  // NaN leaves a hole); InvalidValueError when the sizes disagree.
  Surface& plot_surface(std::vector<double> x, std::vector<double> y, std::vector<double> z,
                        SurfaceStyle style);
  // The point sets and surfaces in the order they were added; adding more never moves them.
  const std::deque<PointSet>& point_sets() const { return points_; }
  const std::deque<Surface>& surfaces() const { return surfaces_; }

  // A legend of the labelled point sets in the upper left corner.
  void add_legend() { legend_ = true; }
  bool has_legend() const { return legend_; }
  // A colour bar beside the axes for the last colour-mapped point set (InvalidValueError without one).
  void add_colorbar(std::string label);
  const std::optional<Colorbar>& colorbar() const { return colorbar_; }

  // Which buttons drag-rotate and drag-pan the view.
  void set_mouse_buttons(Qt::MouseButtons rotate, Qt::MouseButtons pan);
  Qt::MouseButtons rotate_buttons() const { return rotate_buttons_; }
  Qt::MouseButtons pan_buttons() const { return pan_buttons_; }

  // The projection shared by drawing and picking; always finite. A point
  // outside the limits (or not finite) is marked as not inside.
  ViewPoint project(double x, double y, double z) const;
  std::vector<ViewPoint> project(const std::vector<double>& x, const std::vector<double>& y,
                                 const std::vector<double>& z) const;

  // The canvas size the pixel mapping below uses; the canvas keeps it current.
  void set_canvas_size(QSize size) { size_ = size; }
  QSize canvas_size() const { return size_; }
  AxesLayout layout(QSize size) const;
  AxesLayout layout() const { return layout(size_); }
  QPointF view_to_pixel(QPointF view) const;
  QPointF pixel_to_view(QPointF pixel) const;

  // Mouse drags between two positions in view coordinates.
  void drag_rotate(QPointF from, QPointF to);
  void drag_pan(QPointF from, QPointF to);

  void render(QImage& image) const;
  QImage render_image(QSize size) const;

  static void set_rotation_style(RotationStyle style);
  static RotationStyle rotation_style();

  // The coefficients of the current projection, shared by every drawing step.
  struct Projector;

 private:
  Projector projector() const;
  // Widens the limits not set to take in the given data too.
  void autoscale(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z);

  double elev_ = 30.0, azim_ = -60.0, roll_ = 0.0;
  std::array<Limits, 3> lim_{Limits{0.0, 1.0}, Limits{0.0, 1.0}, Limits{0.0, 1.0}};
  std::array<bool, 3> lim_set_{false, false, false};
  // The extent of the finite data added while an axis's limits were not set.
  static constexpr double NO_DATA = std::numeric_limits<double>::infinity();
  std::array<double, 3> data_lo_{NO_DATA, NO_DATA, NO_DATA};
  std::array<double, 3> data_hi_{-NO_DATA, -NO_DATA, -NO_DATA};
  std::array<AxisStyle, 3> axis_;
  std::string title_;
  bool grid_ = true;
  std::deque<PointSet> points_;
  std::deque<Surface> surfaces_;
  bool legend_ = false;
  std::optional<Colorbar> colorbar_;
  Qt::MouseButtons rotate_buttons_ = Qt::LeftButton;
  Qt::MouseButtons pan_buttons_ = Qt::MiddleButton;
  QSize size_{800, 500};
};

// A mouse event on a canvas: the position in the view's 2-D coordinates of the
// current axes, and those axes when the position lies over them.
struct PlotMouseEvent {
  double x = 0.0, y = 0.0;
  QPointF pixel;
  Qt::MouseButton button = Qt::NoButton;
  Qt::KeyboardModifiers modifiers;
  std::string step;  // wheel: "up" or "down"
  Axes3D* inaxes = nullptr;
};

// The widget that shows one figure holding one Axes3D.
class Canvas3D : public QWidget {
  Q_OBJECT
 public:
  explicit Canvas3D(QWidget* parent = nullptr);
  ~Canvas3D() override;

  Axes3D& axes() { return *axes_; }
  const Axes3D& axes() const { return *axes_; }
  std::shared_ptr<Axes3D> axes_ptr() const { return axes_; }
  // Empties the figure (axes, colour bar) and gives it one fresh axes filling it.
  // Held pointers to the old axes stay valid but are no longer drawn.
  std::shared_ptr<Axes3D> clear();

  // The preferred size of the figure in inches.
  void set_figure_size(double width_in, double height_in);
  QSize sizeHint() const override { return hint_; }

  QImage render_image() const { return axes_->render_image(size()); }

 signals:
  void button_pressed(const tracemill::PlotMouseEvent& event);
  void button_released(const tracemill::PlotMouseEvent& event);
  void mouse_moved(const tracemill::PlotMouseEvent& event);
  void scrolled(const tracemill::PlotMouseEvent& event);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  PlotMouseEvent make_event(QPointF pixel, Qt::MouseButton button, Qt::KeyboardModifiers mods);

  std::shared_ptr<Axes3D> axes_;
  QSize hint_{800, 500};
  Qt::MouseButton drag_button_ = Qt::NoButton;
  bool drag_rotates_ = false;
  QPointF drag_last_;  // view coordinates
};

}  // namespace tracemill
