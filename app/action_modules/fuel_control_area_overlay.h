// The fuel-control-area lines over the map table: a transparent child of the
// table's viewport that places every vertex, given in the map's own axis
// units, between the cell centres, so the lines stay over their cells
// whatever the cell sizes and the scroll position.
#pragma once

#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QEvent;
class QObject;
class QPaintEvent;

namespace tracemill {

class GuiApp;
struct MapData;

class FuelControlAreaOverlay : public QWidget {
  Q_OBJECT
 public:
  // A child of app.map_table's viewport, covering it, shown; mouse events pass through to the table.
  explicit FuelControlAreaOverlay(GuiApp& app);

  // Follows the viewport's size; never consumes the event.
  bool eventFilter(QObject* source, QEvent* event) override;

  // Viewport position of a vertex (RPM, row-axis value); nothing when either axis has no bins
  // or the position is not finite.
  std::optional<QPointF> _point_to_viewport(double rpm, double load, const MapData& map_data) const;
  // Viewport x of a column's centre; NaN for a column the table lacks.
  double _col_center(int col) const;
  // Viewport y of a data row's centre (the last data row is the top row); NaN for a row the table lacks.
  double _data_row_center(int data_row) const;
  // Linear between the centres of the two neighbouring bins (in the bins' own order, rising
  // or falling), extended past the ends; the one centre for a single bin; the first centre
  // where the two bins are equal; nothing for no bins or a value that is not finite.
  static std::optional<double> _axis_value_to_viewport(double value, const std::vector<double>& bins,
                                                       const std::function<double(int)>& center_for_index);

  GuiApp& app;

 protected:
  // Draws the lines while the current map is a fuel map; a file not of the lines' form draws nothing.
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tracemill
