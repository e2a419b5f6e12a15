// The program's one main window: the application state plus every widget.
#pragma once

#include "app/app.h"
#include "app/gui/plot_events.h"
#include "app/gui/shortcuts.h"

#include <QUrl>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QCPAxisRect;
class QCustomPlot;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPoint;
class QListWidget;
class QPushButton;
class QSpinBox;
class QSplitter;
class QTabWidget;
class QTableWidget;
class QTextBrowser;

namespace tracemill {

class Axes3D;
class Canvas3D;
struct PlotMouseEvent;

// The help pages' folder.
std::filesystem::path documentation_dir();

class GuiApp : public App {
  Q_OBJECT
 public:
  GuiApp();
  ~GuiApp() override;

  void _build_menu();
  void _show_calculated_values_help();
  void _show_fuel_corrections_help();
  void _show_channels_help();
  void _show_markdown_help(const QString& title, const QString& filename);
  void _load_markdown_help(QTextBrowser* browser, const std::filesystem::path& path);
  void _set_markdown_help(QTextBrowser* browser, const std::filesystem::path& path);
  void _open_help_link(QTextBrowser* browser, const std::filesystem::path& base_dir, const QUrl& url);
  void _show_about();
  void _build_widgets();
  void _connect_signals();
  void _restore_splitter_sizes();
  void _save_splitter_sizes(const std::string& name, QSplitter* splitter);

  // The channel list's pop-up menu for the row under `position` (list viewport coordinates).
  void _channel_list_context_menu_requested(const QPoint& position);

  // Plot gestures. Time plot: left click sets the cursor, middle drag pans,
  // the wheel zooms about the pointer (with Shift it pans).
  void _plot_button_pressed(const PlotEvent& event);
  void _plot_button_released(const PlotEvent& event);
  void _plot_mouse_moved(const PlotEvent& event);
  void _plot_scrolled(const PlotEvent& event);
  // 3-D scatter: left click picks the nearest point, the wheel zooms.
  void _scatter3d_button_pressed(const PlotMouseEvent& event);
  void _scatter3d_scrolled(const PlotMouseEvent& event);
  // Map plot: the wheel zooms.
  void _map_plot_scrolled(const PlotMouseEvent& event);

  std::unique_ptr<ShortcutManager> shortcuts;

 protected:
  // Asks before unsaved map edits go with the window; Cancel keeps it open.
  void closeEvent(QCloseEvent* event) override;

 public:

  // Channel sidebar.
  QLineEdit* channel_filter = nullptr;
  QListWidget* channel_list = nullptr;
  QPushButton* add_calculated_channel_button = nullptr;
  QPushButton* select_none_button = nullptr;
  QCheckBox* spike_filter_checkbox = nullptr;
  QPushButton* sample_filter_button = nullptr;
  QLabel* sample_filter_status_label = nullptr;

  // Plot tabs. A QCustomPlot is both a figure and its canvas; a Canvas3D likewise.
  QCustomPlot* figure = nullptr;
  QCustomPlot* canvas = nullptr;
  QCPAxisRect* axes = nullptr;
  PlotEventAdapter* canvas_events = nullptr;
  Canvas3D* scatter3d_figure = nullptr;
  Canvas3D* scatter3d_canvas = nullptr;
  std::shared_ptr<Axes3D> scatter3d_axes;
  QComboBox* scatter3d_x_channel_combo = nullptr;
  QComboBox* scatter3d_y_channel_combo = nullptr;
  QComboBox* scatter3d_z_channel_combo = nullptr;
  QComboBox* scatter3d_color_channel_combo = nullptr;
  QCustomPlot* scatter_histogram_figure = nullptr;
  QCustomPlot* scatter_histogram_canvas = nullptr;
  QCPAxisRect* scatter_histogram_axes = nullptr;
  // Counts the rebuilds of scatter_histogram_axes: a new axes may take the freed one's address.
  int scatter_histogram_rebuilds = 0;
  QComboBox* scatter_histogram_x_channel_combo = nullptr;
  QComboBox* scatter_histogram_y_channel_combo = nullptr;
  QComboBox* scatter_histogram_value_channel_combo = nullptr;
  QComboBox* scatter_histogram_method_combo = nullptr;
  QSpinBox* scatter_histogram_x_bins_spinbox = nullptr;
  QSpinBox* scatter_histogram_y_bins_spinbox = nullptr;
  // Never shown; the time plot copies its text into its legend.
  std::unique_ptr<QLabel> time_label;
  std::map<std::string, QLabel*> cursor_value_labels;
  QTabWidget* plot_tabs = nullptr;

  // Map and value table panels.
  QComboBox* map_combo = nullptr;
  QLabel* map_file_label = nullptr;
  QTableWidget* map_table = nullptr;
  Canvas3D* map_plot_figure = nullptr;
  Canvas3D* map_plot_canvas = nullptr;
  std::shared_ptr<Axes3D> map_plot_axes;
  // The fuel-control-area lines over map_table's viewport, made on first use.
  QWidget* fuel_control_area_overlay = nullptr;
  QComboBox* calculation_channel_combo = nullptr;
  QComboBox* calculation_method_combo = nullptr;
  QTableWidget* calculation_table = nullptr;
  QDoubleSpinBox* min_temp_c_spinbox = nullptr;
  QDoubleSpinBox* min_temp_f_spinbox = nullptr;
  QSpinBox* min_hits_spinbox = nullptr;
  QLabel* hits_label = nullptr;
  QLabel* map_status = nullptr;
  QLabel* min_temp_c_label = nullptr;
  QLabel* min_temp_f_label = nullptr;

  QSplitter* main_splitter = nullptr;
  QSplitter* top_splitter = nullptr;
  QSplitter* table_splitter = nullptr;
  QSplitter* map_table_content_splitter = nullptr;
};

}  // namespace tracemill
