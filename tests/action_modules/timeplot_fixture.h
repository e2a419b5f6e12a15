// A window with a small log of the test's own, and ways to read what the time
// plot shows: its curves, legend rows, redraws and rendered pixels.
#pragma once

#include "app/actions.h"
#include "app/gui/time_plot_items.h"
#include "tests/gui/window_fixture.h"

#include <qcustomplot.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QImage>
#include <QSignalBlocker>

#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tracemill::testing {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double INF = std::numeric_limits<double>::infinity();

using Channels = std::vector<std::pair<std::string, std::vector<double>>>;

class TimePlotTest : public WindowTest {
 protected:
  // The window with this log installed as a log install leaves it, "Remove spikes" as given.
  GuiApp& window_with_log(const std::vector<double>& time, const Channels& channels,
                          bool remove_spikes = false) {
    GuiApp& w = make_window();
    {
      QSignalBlocker quiet(w.spike_filter_checkbox);
      w.spike_filter_checkbox->setChecked(remove_spikes);
    }
    install_log(w, time, channels);
    return w;
  }

  static void install_log(GuiApp& w, const std::vector<double>& time, const Channels& channels) {
    LogData log;
    log.time = time;
    for (const auto& [name, values] : channels) log.channels.set(name, values);
    w.log_data = std::move(log);
    w.cursor_index = 0;
    w.filtered_channels.clear();
    w.plot_lines.clear();
    w.cursor_line = nullptr;
  }

  static const CurvePlottable& curve(GuiApp& w, std::size_t k) {
    return dynamic_cast<const CurvePlottable&>(*w.plot_lines.at(k));
  }

  static std::string label(GuiApp& w, std::size_t k) { return w.plot_lines.at(k)->name().toStdString(); }

  static std::vector<std::string> legend_rows(GuiApp& w) {
    std::vector<std::string> rows;
    QCPLegend* legend = axes_legend(w.axes);
    if (legend == nullptr) return rows;
    for (int i = 0; i < legend->itemCount(); ++i) {
      if (auto* row = dynamic_cast<QCPPlottableLegendItem*>(legend->item(i))) {
        rows.push_back(row->plottable()->name().toStdString());
      } else if (auto* text = dynamic_cast<TextLegendItem*>(legend->item(i))) {
        rows.push_back(text->text().toStdString());
      }
    }
    return rows;
  }

  static QCPRange x_range(GuiApp& w) { return w.axes->axis(QCPAxis::atBottom)->range(); }
  static void set_x_range(GuiApp& w, double left, double right) {
    w.axes->axis(QCPAxis::atBottom)->setRange(left, right);
  }

  // How many replots the queued redraw requests bring about.
  static int replots_after(GuiApp& w, const std::function<void()>& body) {
    QCoreApplication::processEvents();
    int count = 0;
    auto connection = QObject::connect(w.canvas, &QCustomPlot::afterReplot, [&count] { ++count; });
    body();
    QCoreApplication::processEvents();
    QObject::disconnect(connection);
    return count;
  }

  // The window shown at its usual size, the time plot laid out and painted.
  static QImage rendered(GuiApp& w) {
    if (!w.isVisible()) {
      w.resize(1300, 850);
      w.show();
    }
    QCoreApplication::processEvents();
    w.canvas->replot(QCustomPlot::rpImmediateRefresh);
    return w.canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);
  }

  static QPoint pixel_at(GuiApp& w, double time, double value) {
    return QPoint(static_cast<int>(std::floor(w.axes->axis(QCPAxis::atBottom)->coordToPixel(time))),
                  static_cast<int>(std::floor(w.axes->axis(QCPAxis::atLeft)->coordToPixel(value))));
  }
};

}  // namespace tracemill::testing
