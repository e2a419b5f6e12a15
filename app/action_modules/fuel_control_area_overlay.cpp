/*
 * Draws the lines of the fuel control areas on a see-through widget laid over the map table's
 * viewport. An event filter on the viewport keeps the widget the same size. Each paint fetches the
 * definition, checks it as a whole with well_formed, and turns each usable rpm and load pair into
 * a pixel position by interpolating between the centres of the table's cells. The check has to
 * come before the drawing, which reads the line widths without testing them again.
 */
#include "app/action_modules/fuel_control_area_overlay.h"

#include "app/actions.h"
#include "app/gui/guard.h"
#include "app/gui/gui_main.h"
#include "app/json.h"

#include <QEvent>
#include <QPainter>
#include <QPen>
#include <QTableWidget>

#include <cmath>

namespace tracemill {

namespace {

// Treats an absent key and an explicit null alike. The pointer leads into the object itself and is
// good only while that object lives.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<double> finite_number(const Json& value) {
  const std::optional<double> number = json_number_form(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// A pen width Qt defines: finite and not negative.
std::optional<double> pen_width(const Json& value) {
  const std::optional<double> width = finite_number(value);
  if (!width || *width < 0.0) return std::nullopt;
  return width;
}

QColor colour_of(const Json& value) { return QColor(QString::fromStdString(json_text_form(value))); }

// Whether the content follows the file's form; a file that does not draws nothing at all.
// Point entries that are no array of two or more are part of the form: they are skipped.
bool well_formed(const Json& definition) {
  if (!definition.is_object()) return false;
  // A missing width is fine and gets a default later; one that is present but unusable rejects the
  // whole definition.
  if (const Json* width = member(definition, "line_width"); width && !pen_width(*width)) return false;
  const Json* lines = member(definition, "lines");
  if (lines == nullptr) return true;
  if (!lines->is_array()) return false;
  for (const Json& line : *lines) {
    if (!line.is_object()) return false;
    if (const Json* width = member(line, "line_width"); width && !pen_width(*width)) return false;
    const Json* vertices = member(line, "points");
    if (vertices == nullptr) continue;
    if (!vertices->is_array()) return false;
    for (const Json& vertex : *vertices) {
      if (!vertex.is_array() || vertex.size() < 2) continue;
      // Only the form is judged here. A coordinate that converts to an infinite number passes and
      // is skipped while painting.
      if (!json_number_form(vertex[0]) || !json_number_form(vertex[1])) return false;
    }
  }
  return true;
}

}  // namespace

FuelControlAreaOverlay::FuelControlAreaOverlay(GuiApp& app) : QWidget(app.map_table->viewport()), app(app) {
  // Clicks and wheel turns go through to the table beneath, which would otherwise be covered.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  app.map_table->viewport()->installEventFilter(this);
  // The filter reports only later resizes, so the starting size is set by hand.
  setGeometry(app.map_table->viewport()->rect());
  show();
}

bool FuelControlAreaOverlay::eventFilter(QObject* source, QEvent* event) {
  if (app.map_table != nullptr && source == app.map_table->viewport() && event->type() == QEvent::Resize)
    setGeometry(app.map_table->viewport()->rect());
  // The event is passed on, not consumed, so the viewport still handles its own resize.
  return QWidget::eventFilter(source, event);
}

// The position is relative to the viewport and so follows scrolling. A column at 120 with width 25
// has its centre at 132.5; dividing by 2.0 keeps the half pixel. A column outside the table gives
// NAN, which _point_to_viewport rejects.
double FuelControlAreaOverlay::_col_center(int col) const {
  const QTableWidget* table = app.map_table;
  if (col < 0 || col >= table->columnCount()) return NAN;
  return table->columnViewportPosition(col) + table->columnWidth(col) / 2.0;
}

double FuelControlAreaOverlay::_data_row_center(int data_row) const {
  const QTableWidget* table = app.map_table;
  // The table shows the first data row at the bottom. With 12 rows, data row 0 is display row 11,
  // and data row 12 would be -1 and gives NAN.
  const int display_row = table->rowCount() - 1 - data_row;
  if (data_row < 0 || display_row < 0) return NAN;
  return table->rowViewportPosition(display_row) + table->rowHeight(display_row) / 2.0;
}

std::optional<double> FuelControlAreaOverlay::_axis_value_to_viewport(
    double value, const std::vector<double>& bins, const std::function<double(int)>& center_for_index) {
  const int n = static_cast<int>(bins.size());
  if (n == 0 || !std::isfinite(value)) return std::nullopt;
  // With one bin there is no slope to follow, so any finite value lands on its centre.
  if (n == 1) return center_for_index(0);
  // Bins that fall from the first to the last are walked in their own order, so that a
  // value still lands between the two bins around it.
  const bool falling = bins[n - 1] < bins[0];
  const auto before_or_at = [falling](double a, double b) { return falling ? a >= b : a <= b; };
  int l = 0, r = 1;
  if (before_or_at(value, bins[0])) {
    l = 0;
    r = 1;
  } else if (before_or_at(bins[n - 1], value)) {
    // Values beyond either end use the outermost pair of bins and are extrapolated, so a line can
    // run past the last cell centre.
    l = n - 2;
    r = n - 1;
  } else {
    r = 1;
    while (r < n - 1 && !before_or_at(value, bins[r])) ++r;
    l = r - 1;
  }
  const double cl = center_for_index(l);
  // Two equal bins would make the division below divide by zero.
  if (bins[r] == bins[l]) return cl;
  const double cr = center_for_index(r);
  // With bins 1000, 2000, 3000 at centres 50, 150, 250, the value 2500 lies between the last two
  // and gives 150 + 100 * 500 / 1000 = 200. The value 3500 uses the same pair and gives 300.
  return cl + (cr - cl) * (value - bins[l]) / (bins[r] - bins[l]);
}

std::optional<QPointF> FuelControlAreaOverlay::_point_to_viewport(double rpm, double load,
                                                                  const MapData& map_data) const {
  const std::optional<double> x =
      _axis_value_to_viewport(rpm, map_data.col_bins, [this](int col) { return _col_center(col); });
  const std::optional<double> y =
      _axis_value_to_viewport(load, map_data.row_bins, [this](int row) { return _data_row_center(row); });
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return QPointF(*x, *y);
}

void FuelControlAreaOverlay::paintEvent(QPaintEvent*) {
  guarded_quietly(QStringLiteral("Fuel control areas"), [this] {
    const MapData* map = app.current_map;
    if (map == nullptr || app.actions == nullptr || !MapActions::_is_fuel_map(map->name)) return;
    // Held for the whole paint, because the pointers from member() lead into this object.
    const std::shared_ptr<const Json> definition = app.actions->_fuel_control_area_definition();
    if (!definition || !well_formed(*definition)) return;
    const Json* lines = member(*definition, "lines");
    if (lines == nullptr || lines->empty()) return;
    if (map->row_bins.empty() || map->col_bins.empty()) return;

    QColor default_colour("#444444");
    if (const Json* c = member(*definition, "line_color")) default_colour = colour_of(*c);
    double default_width = 1.25;
    // Can be dereferenced without a test because well_formed has already turned away widths that
    // give no value.
    if (const Json* w = member(*definition, "line_width")) default_width = *pen_width(*w);
    // Lines without a colour of their own take the default's red, green and blue, not its alpha.
    const QColor plain_default(default_colour.name());

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    std::vector<QPointF> points;
    for (const Json& line : *lines) {
      const Json* vertices = member(line, "points");
      if (vertices == nullptr) continue;
      points.clear();
      for (const Json& vertex : *vertices) {
        if (!vertex.is_array() || vertex.size() < 2) continue;
        const std::optional<double> rpm = finite_number(vertex[0]);
        const std::optional<double> load = finite_number(vertex[1]);
        // A skipped point does not break the line: the points before and after it are joined
        // directly.
        if (!rpm || !load) continue;
        if (const std::optional<QPointF> at = _point_to_viewport(*rpm, *load, *map)) points.push_back(*at);
      }
      if (points.size() < 2) continue;
      const Json* own_colour = member(line, "color");
      const QColor colour = own_colour ? colour_of(*own_colour) : plain_default;
      double width = default_width;
      if (const Json* w = member(line, "line_width")) width = *pen_width(*w);
      QPen pen(colour);
      pen.setStyle(Qt::SolidLine);
      pen.setWidthF(width);
      painter.setPen(pen);
      // Consecutive points are joined, so four points give three segments; the last is not joined
      // back to the first.
      for (std::size_t k = 0; k + 1 < points.size(); ++k) painter.drawLine(points[k], points[k + 1]);
    }
  });
}

}  // namespace tracemill
