// What the 3-D scatter tests share: a window with a log made of the given
// channels, the four selectors set without their signals, the tab shown.
#pragma once

#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "tests/gui/window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTabWidget>

#include <string>
#include <utility>
#include <vector>

namespace tracemill::testing {

inline void choose(QComboBox* combo, const std::string& text) {
  const QSignalBlocker block(combo);
  const QString t = QString::fromStdString(text);
  if (combo->findText(t) < 0) combo->addItem(t);
  combo->setCurrentText(t);
}

class Scatter3dTest : public WindowTest {
 protected:
  static constexpr int SCATTER3D_TAB = 2;

  void SetUp() override {
    WindowTest::SetUp();
    GuiApp& w = make_window();
    // Raw samples: the fixtures' spikes are meant.
    const QSignalBlocker block(w.spike_filter_checkbox);
    w.spike_filter_checkbox->setChecked(false);
    w.plot_tabs->setCurrentIndex(SCATTER3D_TAB);
  }

  GuiApp& w() { return *window; }
  Actions& actions() { return *window->actions; }

  // A log of these channels, 20 samples a second, cursor on the first sample.
  void put_channels(const std::vector<std::pair<std::string, std::vector<double>>>& channels) {
    LogData log;
    const std::size_t n = channels.empty() ? 0 : channels.front().second.size();
    for (std::size_t i = 0; i < n; ++i) log.time.push_back(0.05 * static_cast<double>(i));
    for (const auto& [name, values] : channels) log.channels.set(name, values);
    w().log_data = std::move(log);
    w().cursor_index = 0;
    w().filtered_channels.clear();
  }

  void choose_channels(const std::string& x, const std::string& y, const std::string& z,
                       const std::string& color) {
    choose(w().scatter3d_x_channel_combo, x);
    choose(w().scatter3d_y_channel_combo, y);
    choose(w().scatter3d_z_channel_combo, z);
    choose(w().scatter3d_color_channel_combo, color);
  }

  Axes3D& axes() { return *w().scatter3d_axes; }
  const PointSet* cloud() { return axes().point_sets().empty() ? nullptr : &axes().point_sets().front(); }
};

}  // namespace tracemill::testing
