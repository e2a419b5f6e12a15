/*
 * Builds the main window and connects it to Actions, which carries out the commands. The
 * constructor fixes the order: menu and slots need actions, the signals need the widgets, and
 * stored files load once the signals are connected. Slots run under a guard that reports an
 * exception in a box, or on standard error alone for drags and pointer motion. Help pages are
 * Markdown files from documentation_dir, shown in a browser whose links come back to this window.
 * Splitter sizes go to and from the settings value under one shared set of names.
 */
#include "app/gui/gui_main.h"

#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/dialogs.h"
#include "app/gui/figure2d.h"
#include "app/gui/guard.h"
#include "app/gui/help.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/text.h"
#include "app/version.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <charconv>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tracemill {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString path_text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// A stored pane size as a whole number, or nothing when it is not one.
std::optional<int> pane_size(const Json& value) {
  // A JSON boolean is a type of its own and fails the number tests below, so it becomes 1 or 0
  // here.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Integers that is_big_integer picks out skip this branch; being neither floats nor strings,
  // they end at the final nullopt.
  if (value.is_number_integer() && !is_big_integer(value)) {
    // Unsigned values are compared as unsigned, since reading a very large one as signed could
    // make it negative. 2147483647 passes and 2147483648 gives nullopt.
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
      return static_cast<int>(v);
    }
    const auto v = value.get<std::int64_t>();
    if (v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
  }
  if (value.is_number_float()) {
    // The fraction is cut toward zero, so 260.9 becomes 260. The range test has to come before the
    // cast, because casting NaN, infinity or a value outside int is undefined behaviour.
    const double v = std::trunc(value.get<double>());
    if (!std::isfinite(v) || v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
  }
  if (value.is_string()) {
    const std::string& raw = value.get_ref<const std::string&>();
    std::string_view text = strip_unicode_space(raw);
    // std::from_chars accepts a leading minus but no plus, so one plus is removed by hand. A
    // second sign is then refused, or "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
      text.remove_prefix(1);
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    int parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text must be a number: "260px" stops at the p and fails, and an empty text or a
    // number too large for int sets the error code.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

// Passing the owner to the constructor installs the layout on that widget, which then owns it.
// Zero margins let a row line up with the column it sits in.
QHBoxLayout* bare_hbox(QWidget* owner) {
  auto* layout = new QHBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  return layout;
}

void style_scatter3d_axis(AxisStyle& axis) {
  axis.set_pane_alpha(0.08);
  axis.pane_edge_color = QColor("#888888");
  axis.grid_color = QColor::fromRgbF(0.55f, 0.55f, 0.55f, 0.22f);
  axis.line_color = QColor::fromRgbF(0.35f, 0.35f, 0.35f, 0.45f);
}

// Right button rotates, middle pans, nothing zooms; no roll.
void set_up_3d_axes(Axes3D& axes) {
  axes.set_mouse_buttons(Qt::RightButton, Qt::MiddleButton);
  // The current elevation and azimuth are handed back unchanged, so only the roll is set, to zero.
  axes.view_init(axes.elevation(), axes.azimuth(), 0.0);
}

// Gives every widget of a window that is not shown yet its geometry now, as
// showing the window would.
void lay_out_hidden_tree(QWidget* widget) {
  // Activating the layout sizes the direct children, so it has to come before the recursion: each
  // child arranges its own content within the size it gets here.
  if (QLayout* layout = widget->layout()) layout->activate();
  // Containers such as QSplitter place their panes in the resize handler, and Qt holds that event
  // back until a widget is shown. It is sent by hand, with equal old and new sizes because the
  // widget itself does not change.
  QResizeEvent resize(widget->size(), widget->size());
  QCoreApplication::sendEvent(widget, &resize);
  for (QObject* child : widget->children()) {
    auto* child_widget = qobject_cast<QWidget*>(child);
    // Child windows such as dialogs have a geometry of their own and are left out, as are children
    // that are not widgets, such as layouts.
    if (child_widget && !child_widget->isWindow()) lay_out_hidden_tree(child_widget);
  }
}

}  // namespace

// Hands the executable's folder, the path of this source as compiled and the working directory to
// documentation_dir_candidates, then returns what first_existing_dir picks. Nothing is kept
// between calls, so each opening of a help dialog searches again.
std::filesystem::path documentation_dir() {
  std::error_code ec;
  // The error_code form returns an empty path when the working directory cannot be read, where the
  // other form would throw.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return first_existing_dir(documentation_dir_candidates(executable_dir(), __FILE__, cwd));
}

GuiApp::GuiApp() {
  // Comes first because _build_menu and _connect_signals dereference actions and store references
  // to the object in their slots. Putting another object into actions later would leave those
  // references dangling.
  actions = std::make_unique<Actions>(*this);
  setWindowTitle(qstr(APP_DISPLAY_NAME));
  // Set before _build_widgets, which lays out the hidden window at this size to give the splitters
  // real widths and heights.
  resize(1300, 850);
  _build_menu();
  // Starting values are set while no signal is connected yet, so filling the controls here calls
  // no slot.
  _build_widgets();
  _connect_signals();
  shortcuts = std::make_unique<ShortcutManager>(*this);
  // Each restore is silent when it cannot be done; anything else that goes
  // wrong must not keep the window from opening, so it goes to standard error.
  guarded_quietly(QStringLiteral("Filling the channel list"), [&] { actions->populate_channel_list(); });
  // Each load has a guard of its own, so a failure in one does not stop the next. They follow
  // _connect_signals, so a widget signal they cause can reach its slot.
  guarded_quietly(QStringLiteral("Open Map"), [&] { actions->load_last_map_file(); });
  guarded_quietly(QStringLiteral("AFR Target Map"), [&] { actions->load_last_afr_target_map(); });
  // Told once the event loop runs, so that building the window does not wait for the box.
  if (!settings_load_notice.empty()) {
    // The zero timer fires from the event loop. With this window as context object, the call is
    // dropped if the window is destroyed first.
    QTimer::singleShot(0, this, [this] {
      guarded(this, QStringLiteral("Settings"), [this] {
        dialogs().warning(this, QStringLiteral("Settings"), qstr(settings_load_notice));
        // Cleared after the box has returned, so a box that throws leaves the notice in place.
        settings_load_notice.clear();
      });
    });
  }
}

// The answer leaves the guard through keep_open, as guarded returns nothing. A check that throws
// leaves it false: the failure is reported and the window then closes, so a failing check cannot
// hold it open.
void GuiApp::closeEvent(QCloseEvent* event) {
  bool keep_open = false;
  guarded(this, QStringLiteral("Quit"), [&] {
    keep_open = !actions->_confirm_discard_unsaved_maps(QStringLiteral("Quit"), QStringLiteral("quit"));
  });
  if (keep_open)
    event->ignore();
  else
    App::closeEvent(event);
}

// Members are destroyed after this body but before the base class deletes its child widgets, so
// without this step the widgets would outlive actions. takeCentralWidget hands over ownership, and
// deleting a null result does nothing.
GuiApp::~GuiApp() {
  // The widgets go first, while the facade their signals reach still exists.
  delete takeCentralWidget();
}

void GuiApp::_build_menu() {
  QMenuBar* bar = menuBar();
  // Names the object that actions owns, so a slot that captures it by reference stays valid after
  // this method has returned.
  Actions& facade = *actions;

  // An entry runs its command under a box titled after the entry, without the ellipsis.
  auto add_command = [this](QMenu* menu, const QString& label, std::function<void()> command) {
    QAction* entry = menu->addAction(label);
    QString title = label;
    // "Open Map…" gives the box title "Open Map", while "Save AFR Target Map" stays whole. The
    // test is for the single ellipsis character, so a label typed with three dots would keep them.
    if (title.endsWith(QChar(0x2026))) title.chop(1);
    connect(entry, &QAction::triggered, this,
            [this, title, command = std::move(command)] { guarded(this, title, command); });
  };

  QMenu* file_menu = bar->addMenu(QStringLiteral("File"));
  add_command(file_menu, QStringLiteral("Open Log File…"), [&facade] { facade.open_log_file(); });
  add_command(file_menu, QStringLiteral("Open Map…"), [&facade] { facade.open_map_file(); });
  add_command(file_menu, QStringLiteral("Open .bin…"), [&facade] { facade.open_eeprom_dump_file(); });
  add_command(file_menu, QStringLiteral("Save Map As…"), [&facade] { facade.save_map_file_as(); });
  file_menu->addSeparator();
  add_command(file_menu, QStringLiteral("Open AFR Target Map…"), [&facade] { facade.open_afr_target_map(); });
  add_command(file_menu, QStringLiteral("Save AFR Target Map"), [&facade] { facade.save_afr_target_map(); });
  add_command(file_menu, QStringLiteral("Save AFR Target Map As…"),
              [&facade] { facade.save_afr_target_map_as(); });

  QMenu* edit_menu = bar->addMenu(QStringLiteral("Edit"));
  QAction* undo = edit_menu->addAction(QStringLiteral("Undo"));
  connect(undo, &QAction::triggered, this,
          [this, &facade] { guarded(this, QStringLiteral("Undo"), [&] { facade.undo(); }); });
  QAction* redo = edit_menu->addAction(QStringLiteral("Redo"));
  connect(redo, &QAction::triggered, this,
          [this, &facade] { guarded(this, QStringLiteral("Redo"), [&] { facade.redo(); }); });
  edit_menu->addSeparator();
  add_command(edit_menu, QStringLiteral("Wideband AFR…"), [&facade] { facade.wideband_dialog(); });

  QMenu* help_menu = bar->addMenu(QStringLiteral("Help"));
  // Takes a pointer to a member function, so the help entries share one guarded slot and differ
  // only in label and method.
  auto add_help = [this, help_menu](const QString& label, void (GuiApp::*show)()) {
    QAction* entry = help_menu->addAction(label);
    connect(entry, &QAction::triggered, this,
            [this, label, show] { guarded(this, label, [&] { (this->*show)(); }); });
  };
  add_help(QStringLiteral("Calculated values"), &GuiApp::_show_calculated_values_help);
  add_help(QStringLiteral("Fuel corrections"), &GuiApp::_show_fuel_corrections_help);
  add_help(QStringLiteral("Channels"), &GuiApp::_show_channels_help);
  add_help(QStringLiteral("About"), &GuiApp::_show_about);
}

// Builds the same kind of dialog as _show_markdown_help but with its own code and a size of 760 by
// 620, so a change to the help dialogs has to be made in both.
void GuiApp::_show_calculated_values_help() {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Calculated values"));
  dialog.resize(760, 620);
  auto* layout = new QVBoxLayout(&dialog);
  auto* browser = new QTextBrowser(&dialog);
  _load_markdown_help(browser, documentation_dir() / "EXPRESSIONS.md");
  layout->addWidget(browser);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  dialogs().exec_dialog(dialog);
}

void GuiApp::_show_fuel_corrections_help() {
  _show_markdown_help(QStringLiteral("Fuel corrections"), QStringLiteral("FUEL_CORRECTIONS.md"));
}

void GuiApp::_show_channels_help() {
  _show_markdown_help(QStringLiteral("Channels"), QStringLiteral("channels.md"));
}

// The dialog lives on the stack and owns its browser and buttons as children, so they are gone
// when this method returns. exec_dialog therefore has to block until the user is done.
void GuiApp::_show_markdown_help(const QString& title, const QString& filename) {
  QDialog dialog(this);
  dialog.setWindowTitle(title);
  dialog.resize(820, 700);
  auto* layout = new QVBoxLayout(&dialog);
  auto* browser = new QTextBrowser(&dialog);
  // A page that cannot be read does not stop the dialog: the browser then shows a text that names
  // the path.
  _load_markdown_help(browser, documentation_dir() / filename.toStdString());
  layout->addWidget(browser);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  dialogs().exec_dialog(dialog);
}

// Connects the link slot once and then loads the first page. Pages reached through links go
// straight to _set_markdown_help, which keeps the slot from being connected again and running
// twice per click.
void GuiApp::_load_markdown_help(QTextBrowser* browser, const std::filesystem::path& path) {
  // Keeps the browser from following links itself, so that _open_help_link decides where each one
  // goes.
  browser->setOpenLinks(false);
  const std::filesystem::path base = path.parent_path();
  // The browser pointer and the folder are captured by value because the slot runs after this
  // method has returned. The browser is also the context object, so the connection ends with it.
  connect(browser, &QTextBrowser::anchorClicked, browser, [this, browser, base](const QUrl& url) {
    guarded(this, QStringLiteral("Help"), [&] { _open_help_link(browser, base, url); });
  });
  _set_markdown_help(browser, path);
}

void GuiApp::_set_markdown_help(QTextBrowser* browser, const std::filesystem::path& path) {
  // The trailing slash marks the path as a folder. Without it, "pic.png" resolved against "/docs"
  // would give "/pic.png" instead of "/docs/pic.png".
  browser->document()->setBaseUrl(QUrl::fromLocalFile(path_text(path.parent_path()) + QLatin1Char('/')));
  QFile file(path_text(path));
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = file.readAll();
    // readAll has no error result of its own, so the file is asked before the text is shown. A
    // file that broke off halfway ends in the message below, like one that did not open.
    if (file.error() == QFileDevice::NoError) {
      browser->setMarkdown(QString::fromUtf8(bytes));
      return;
    }
  }
  browser->setPlainText(QStringLiteral("Could not load help file:\n") + path_text(path));
}

// A link without a scheme is taken as a path relative to base_dir. Markdown files open in the same
// browser; other files, and links with a scheme, go to the desktop.
void GuiApp::_open_help_link(QTextBrowser* browser, const std::filesystem::path& base_dir, const QUrl& url) {
  if (url.scheme().isEmpty()) {
    std::error_code ec;
    std::filesystem::path target = base_dir / url.toString().toStdString();
    // weakly_canonical resolves dot parts and symbolic links and accepts a path whose last parts
    // do not exist. With plain folders, /docs/help/../a.md becomes /docs/a.md. On an error the
    // joined path is used as it stands.
    std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(target, ec), ec);
    if (!ec) target = resolved;
    // Compared in lower case, so NOTES.MD opens in the browser too.
    if (QString::fromStdString(target.extension().string()).toLower() == QStringLiteral(".md")) {
      _set_markdown_help(browser, target);
    } else {
      dialogs().open_url(QUrl::fromLocalFile(path_text(target)));
    }
    return;
  }
  dialogs().open_url(url);
}

void GuiApp::_show_about() {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("About ") + qstr(APP_DISPLAY_NAME));
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(&dialog);
  label->setTextFormat(Qt::RichText);
  // Makes the link clickable. A QLabel does not open links itself unless told to, so the click
  // arrives as linkActivated.
  label->setTextInteractionFlags(Qt::TextBrowserInteraction);
  // The licence link names the file beside the executable; handed to the
  // desktop as it stands, a relative name opens nothing.
  connect(label, &QLabel::linkActivated, &dialog,
          guard_slot(&dialog, QStringLiteral("About"), [](const QString& link) {
            // QUrl counts a link as relative when it has no scheme, so a full web address passes
            // through unchanged.
            const QUrl url(link);
            dialogs().open_url(url.isRelative()
                                   ? QUrl::fromLocalFile(path_text(executable_dir() / link.toStdString()))
                                   : url);
          }));
  // The constants go into the rich text unescaped, so they have to be valid HTML, and LICENSE_URL
  // must not contain the single quote that closes the href.
  label->setText(
      qstr(APP_DISPLAY_NAME) + QStringLiteral(" ") + qstr(VERSION) + QStringLiteral(" - ") +
      qstr(APP_DESCRIPTION) + QStringLiteral("<br>") + qstr(COPYRIGHT) + QStringLiteral("<br><a href='") +
      qstr(LICENSE_URL) + QStringLiteral("'>") + qstr(LICENSE_NAME) +
      QStringLiteral("</a>.<br><br>Keyboard shortcuts:<br>Ctrl+O - Open Log File<br>Ctrl+Shift+O - "
                     "Open Map File<br>Ctrl+Z - Undo<br>Ctrl+Y - Redo<br>Left - Jump to previous "
                     "selected Map Cell area<br>Right - Jump to next selected Map Cell area"));
  layout->addWidget(label);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  dialogs().exec_dialog(dialog);
}

// Creates the widgets first and arranges them afterwards. Most start without a parent and get one
// when a layout, tab widget or splitter takes them in; that parent then deletes them.
void GuiApp::_build_widgets() {
  // 1. Root.
  auto* root = new QWidget(this);
  auto* root_layout = new QHBoxLayout(root);
  setCentralWidget(root);

  // 2. Channel sidebar.
  channel_filter = new QLineEdit;
  channel_filter->setPlaceholderText(QStringLiteral("Filter channels…"));
  channel_list = new QListWidget;
  add_calculated_channel_button = new QPushButton(QStringLiteral("Add calculated"));
  select_none_button = new QPushButton(QStringLiteral("Select none"));
  spike_filter_checkbox = new QCheckBox(QStringLiteral("Remove spikes"));
  spike_filter_checkbox->setChecked(true);
  sample_filter_button = new QPushButton(QStringLiteral("Filters…"));
  sample_filter_status_label = new QLabel(QStringLiteral("Plot filters: off"));

  auto* sidebar = new QWidget;
  auto* sidebar_layout = new QVBoxLayout(sidebar);
  auto* channel_header = new QWidget;
  auto* channel_header_layout = bare_hbox(channel_header);
  channel_header_layout->addWidget(new QLabel(QStringLiteral("Channels")));
  channel_header_layout->addStretch(1);
  channel_header_layout->addWidget(sample_filter_button);
  channel_header_layout->addWidget(spike_filter_checkbox);
  sidebar_layout->addWidget(channel_header);
  sidebar_layout->addWidget(channel_filter);
  // With this policy a right click emits customContextMenuRequested, which _connect_signals routes
  // to a slot. The two tables below are set up the same way.
  channel_list->setContextMenuPolicy(Qt::CustomContextMenu);
  sidebar_layout->addWidget(channel_list, 1);
  auto* channel_buttons = new QWidget;
  auto* channel_buttons_layout = bare_hbox(channel_buttons);
  channel_buttons_layout->addWidget(add_calculated_channel_button);
  channel_buttons_layout->addWidget(select_none_button);
  sidebar_layout->addWidget(channel_buttons);
  sidebar_layout->addWidget(sample_filter_status_label);

  // 3. Figures and the plot controls.
  canvas = new Figure2D(8, 5);
  // canvas and figure point to one object, as do the other canvas and figure pairs below. The axis
  // rect belongs to the plot, so none of these pointers is to be deleted separately.
  figure = canvas;
  axes = canvas->axisRect();

  // Dragging must change azimuth and elevation only, for every 3-D axes of the process.
  Axes3D::set_rotation_style(RotationStyle::AzimuthElevation);
  scatter3d_canvas = new Canvas3D;
  scatter3d_canvas->set_figure_size(8, 5);
  scatter3d_figure = scatter3d_canvas;
  scatter3d_axes = scatter3d_canvas->axes_ptr();
  set_up_3d_axes(*scatter3d_axes);
  for (int i = 0; i < 3; ++i) style_scatter3d_axis(scatter3d_axes->axis(i));
  scatter3d_x_channel_combo = new QComboBox;
  scatter3d_y_channel_combo = new QComboBox;
  scatter3d_z_channel_combo = new QComboBox;
  scatter3d_color_channel_combo = new QComboBox;

  // The size is in inches. Figure2D turns it into a size hint in pixels, which the layouts and the
  // window may override.
  scatter_histogram_canvas = new Figure2D(8, 5);
  scatter_histogram_figure = scatter_histogram_canvas;
  scatter_histogram_axes = scatter_histogram_canvas->axisRect();
  scatter_histogram_x_channel_combo = new QComboBox;
  scatter_histogram_y_channel_combo = new QComboBox;
  scatter_histogram_value_channel_combo = new QComboBox;
  scatter_histogram_method_combo = new QComboBox;
  // The first entry added to an empty combo box becomes the current one, so this one starts at
  // Count.
  scatter_histogram_method_combo->addItems(
      {QStringLiteral("Count"), QStringLiteral("Mean"), QStringLiteral("Median")});
  scatter_histogram_x_bins_spinbox = new QSpinBox;
  // With 40 bins on each axis the grid starts at 1600 cells, and the upper limits allow 200 by
  // 200, or 40000.
  scatter_histogram_x_bins_spinbox->setRange(2, 200);
  scatter_histogram_x_bins_spinbox->setValue(40);
  scatter_histogram_y_bins_spinbox = new QSpinBox;
  scatter_histogram_y_bins_spinbox->setRange(2, 200);
  scatter_histogram_y_bins_spinbox->setValue(40);
  // This method puts the label into no layout, so it gets no parent to delete it; the unique_ptr
  // owns it instead.
  time_label = std::make_unique<QLabel>(QStringLiteral("Time: —"));
  cursor_value_labels.clear();

  // 4. Tab pages.
  auto* curve_tab = new QWidget;
  auto* curve_layout = new QVBoxLayout(curve_tab);
  curve_layout->setContentsMargins(0, 0, 0, 0);
  curve_layout->addWidget(canvas, 1);

  auto* scatter3d_tab = new QWidget;
  auto* scatter3d_layout = new QVBoxLayout(scatter3d_tab);
  auto* scatter3d_controls = new QWidget;
  auto* scatter3d_controls_layout = bare_hbox(scatter3d_controls);
  scatter3d_controls_layout->addWidget(new QLabel(QStringLiteral("X")));
  scatter3d_controls_layout->addWidget(scatter3d_x_channel_combo, 1);
  scatter3d_controls_layout->addWidget(new QLabel(QStringLiteral("Y")));
  scatter3d_controls_layout->addWidget(scatter3d_y_channel_combo, 1);
  scatter3d_controls_layout->addWidget(new QLabel(QStringLiteral("Z")));
  scatter3d_controls_layout->addWidget(scatter3d_z_channel_combo, 1);
  scatter3d_controls_layout->addWidget(new QLabel(QStringLiteral("Color")));
  scatter3d_controls_layout->addWidget(scatter3d_color_channel_combo, 1);
  scatter3d_layout->addWidget(scatter3d_controls);
  scatter3d_layout->addWidget(scatter3d_canvas, 1);

  auto* scatter_histogram_tab = new QWidget;
  auto* scatter_histogram_layout = new QVBoxLayout(scatter_histogram_tab);
  auto* scatter_histogram_controls = new QWidget;
  auto* scatter_histogram_controls_layout = bare_hbox(scatter_histogram_controls);
  scatter_histogram_controls_layout->addWidget(new QLabel(QStringLiteral("X")));
  scatter_histogram_controls_layout->addWidget(scatter_histogram_x_channel_combo, 1);
  scatter_histogram_controls_layout->addWidget(new QLabel(QStringLiteral("Y")));
  scatter_histogram_controls_layout->addWidget(scatter_histogram_y_channel_combo, 1);
  scatter_histogram_controls_layout->addWidget(new QLabel(QStringLiteral("Value")));
  scatter_histogram_controls_layout->addWidget(scatter_histogram_value_channel_combo, 1);
  scatter_histogram_controls_layout->addWidget(scatter_histogram_method_combo);
  scatter_histogram_controls_layout->addWidget(new QLabel(QStringLiteral("X bins")));
  scatter_histogram_controls_layout->addWidget(scatter_histogram_x_bins_spinbox);
  scatter_histogram_controls_layout->addWidget(new QLabel(QStringLiteral("Y bins")));
  scatter_histogram_controls_layout->addWidget(scatter_histogram_y_bins_spinbox);
  scatter_histogram_layout->addWidget(scatter_histogram_controls);
  scatter_histogram_layout->addWidget(scatter_histogram_canvas, 1);

  // The order of the calls fixes the tab indexes: Curve is 0, Scatter Histogram 1 and 3D Scatter
  // 2.
  plot_tabs = new QTabWidget;
  plot_tabs->addTab(curve_tab, QStringLiteral("Curve"));
  plot_tabs->addTab(scatter_histogram_tab, QStringLiteral("Scatter Histogram"));
  plot_tabs->addTab(scatter3d_tab, QStringLiteral("3D Scatter"));
  auto* plot_panel = new QWidget;
  auto* plot_layout = new QVBoxLayout(plot_panel);
  plot_layout->addWidget(plot_tabs, 1);

  // 5. Map and value table widgets.
  map_combo = new QComboBox;
  map_file_label = new QLabel(QStringLiteral("—"));
  map_table = new QTableWidget;
  map_table->setContextMenuPolicy(Qt::CustomContextMenu);
  map_plot_canvas = new Canvas3D;
  map_plot_canvas->set_figure_size(5, 4);
  map_plot_figure = map_plot_canvas;
  map_plot_axes = map_plot_canvas->axes_ptr();
  set_up_3d_axes(*map_plot_axes);
  calculation_channel_combo = new QComboBox;
  calculation_method_combo = new QComboBox;
  calculation_method_combo->addItems({QStringLiteral("Mean"), QStringLiteral("Median")});
  calculation_table = new QTableWidget;
  calculation_table->setContextMenuPolicy(Qt::CustomContextMenu);
  min_temp_c_spinbox = new QDoubleSpinBox;
  // Both temperature boxes have the same limits and start in their own unit: -40 °C is -40 °F, 250
  // °C is 250 * 9 / 5 + 32 = 482 °F, and 180 °C is 356 °F. Changing a number here needs the
  // matching change in the other box.
  min_temp_c_spinbox->setRange(-40.0, 250.0);
  min_temp_c_spinbox->setSuffix(QStringLiteral(" °C"));
  // Has to follow setRange, because a spin box clamps a value to the range in force. Under the
  // default maximum of 99.99, the 180 would become 99.99.
  min_temp_c_spinbox->setValue(180.0);
  min_temp_f_spinbox = new QDoubleSpinBox;
  min_temp_f_spinbox->setRange(-40.0, 482.0);
  min_temp_f_spinbox->setSuffix(QStringLiteral(" °F"));
  min_temp_f_spinbox->setValue(356.0);
  min_hits_spinbox = new QSpinBox;
  min_hits_spinbox->setRange(0, 1000000);
  min_hits_spinbox->setValue(0);
  hits_label = new QLabel(QStringLiteral("0"));
  map_status = new QLabel(QStringLiteral("Current Map Cell: —"));

  // 6. Bottom containers.
  auto* map_panel = new QWidget;
  auto* map_layout = new QVBoxLayout(map_panel);
  auto* map_table_panel = new QWidget;
  auto* map_table_layout = new QVBoxLayout(map_table_panel);
  auto* map_controls = new QWidget;
  auto* map_controls_layout = bare_hbox(map_controls);
  map_controls_layout->addWidget(new QLabel(QStringLiteral("Maps")));
  // The stretch factors share the width left beside the caption about 3 to 7 between the combo box
  // and the file label.
  map_controls_layout->addWidget(map_combo, 3);
  map_controls_layout->addWidget(map_file_label, 7);
  map_table_layout->addWidget(map_controls);
  // The order in which panes are added fixes their indexes, which setStretchFactor and the saved
  // size lists both rely on. Swapping two panes would give each the other's saved size.
  map_table_content_splitter = new QSplitter(Qt::Horizontal);
  map_table_content_splitter->addWidget(map_table);
  map_table_content_splitter->addWidget(map_plot_canvas);
  map_table_content_splitter->setStretchFactor(0, 1);
  map_table_content_splitter->setStretchFactor(1, 1);
  map_table_layout->addWidget(map_table_content_splitter, 1);

  auto* calculation_panel = new QWidget;
  auto* calculation_layout = new QVBoxLayout(calculation_panel);
  auto* calculation_controls = new QWidget;
  auto* calculation_controls_layout = bare_hbox(calculation_controls);
  calculation_controls_layout->addWidget(new QLabel(QStringLiteral("Value")));
  calculation_controls_layout->addWidget(calculation_channel_combo, 1);
  calculation_controls_layout->addWidget(calculation_method_combo);
  calculation_layout->addWidget(calculation_controls);
  auto* calculation_content = new QWidget;
  auto* calculation_content_layout = bare_hbox(calculation_content);
  calculation_content_layout->addWidget(calculation_table, 1);
  auto* calculation_fields = new QWidget;
  auto* calculation_fields_layout = new QFormLayout(calculation_fields);
  // Eight pixels on the left keep the fields off the table; the other sides stay flush.
  calculation_fields_layout->setContentsMargins(8, 0, 0, 0);
  // These two captions are members so that other methods can reach them. For the rows below,
  // addRow makes the caption from the text.
  min_temp_c_label = new QLabel(QStringLiteral("min temp C"));
  min_temp_f_label = new QLabel(QStringLiteral("min temp F"));
  calculation_fields_layout->addRow(min_temp_c_label, min_temp_c_spinbox);
  calculation_fields_layout->addRow(min_temp_f_label, min_temp_f_spinbox);
  calculation_fields_layout->addRow(QStringLiteral("min hits"), min_hits_spinbox);
  calculation_fields_layout->addRow(QStringLiteral("hits"), hits_label);
  calculation_content_layout->addWidget(calculation_fields);
  calculation_layout->addWidget(calculation_content, 1);

  // 7. The two panels side by side above the status line.
  table_splitter = new QSplitter(Qt::Horizontal);
  table_splitter->addWidget(map_table_panel);
  table_splitter->addWidget(calculation_panel);
  table_splitter->setStretchFactor(0, 1);
  table_splitter->setStretchFactor(1, 1);
  map_layout->addWidget(table_splitter, 1);
  map_layout->addWidget(map_status);

  // 8. Top and main splitters.
  top_splitter = new QSplitter(Qt::Horizontal);
  top_splitter->addWidget(sidebar);
  top_splitter->addWidget(plot_panel);
  // Stretch 0 lets the sidebar keep its width when the window grows, and the plots take the extra
  // space.
  top_splitter->setStretchFactor(0, 0);
  top_splitter->setStretchFactor(1, 1);
  main_splitter = new QSplitter(Qt::Vertical);
  main_splitter->addWidget(top_splitter);
  main_splitter->addWidget(map_panel);
  // Extra height is shared about 3 to 2 between the plots above and the tables below.
  main_splitter->setStretchFactor(0, 3);
  main_splitter->setStretchFactor(1, 2);
  root_layout->addWidget(main_splitter);
  // A hidden splitter rescales the sizes it is given to whatever size it has
  // then, so the tree is laid out at the window's size first; otherwise the
  // default and the saved sizes would come back distorted once it is shown.
  lay_out_hidden_tree(this);
  // 260 and 1040 add up to the 1300 the constructor gave the window. Margins and the handle take a
  // little of that, so the splitter scales both and keeps them near 1 to 4.
  top_splitter->setSizes({260, 1040});

  // 9. Saved sizes replace the defaults above.
  _restore_splitter_sizes();
}

void GuiApp::_connect_signals() {
  Actions& facade = *actions;
  // Every target runs under a box titled after what the user did; targets fed
  // by drags and pointer motion report to standard error only.
  auto slot = [this](const char* title, auto body) {
    // The lambda from guard_slot accepts any number of arguments, so Qt passes it all that the
    // signal carries. A body must therefore take each of them, used or not, which is why the
    // clicked slots declare a bool.
    return guard_slot(this, QString::fromUtf8(title), body);
  };
  auto quiet_slot = [](const char* title, auto body) {
    // No box is shown, so this wrapper needs no parent widget. It takes signal arguments as
    // guard_slot does, and the same rule for the body applies.
    return [title = QString::fromUtf8(title), body](auto&&... args) mutable noexcept {
      guarded_quietly(title, [&] { body(std::forward<decltype(args)>(args)...); });
    };
  };

  // Channel sidebar.
  connect(channel_filter, &QLineEdit::textChanged, this,
          slot("Filter channels", [&facade](const QString&) { facade.filter_channels(); }));
  // QListWidget emits itemChanged for changes made by the program as well, such as a new text or
  // check state, not just for clicks.
  connect(channel_list, &QListWidget::itemChanged, this,
          slot("Channels", [&facade](QListWidgetItem*) { facade.channel_selection_changed(); }));
  connect(add_calculated_channel_button, &QPushButton::clicked, this,
          slot("Add calculated", [&facade](bool) { facade.add_calculated_channel_dialog(); }));
  connect(select_none_button, &QPushButton::clicked, this,
          slot("Select none", [&facade](bool) { facade.select_no_channels(); }));
  connect(sample_filter_button, &QPushButton::clicked, this,
          slot("Plot filters", [&facade](bool) { facade.sample_filters_dialog(); }));
  connect(
      channel_list, &QListWidget::customContextMenuRequested, this,
      slot("Channels", [this](const QPoint& position) { _channel_list_context_menu_requested(position); }));
  connect(spike_filter_checkbox, &QCheckBox::stateChanged, this,
          slot("Remove spikes", [&facade](int) { facade.spike_filter_changed(); }));

  // Map and value-table selectors.
  connect(map_combo, &QComboBox::currentTextChanged, this,
          slot("Maps", [&facade](const QString& name) { facade.select_map(name.toStdString()); }));
  connect(calculation_channel_combo, &QComboBox::currentTextChanged, this,
          slot("Value Table", [&facade](const QString&) { facade.refresh_value_table(); }));
  connect(calculation_method_combo, &QComboBox::currentTextChanged, this,
          slot("Value Table", [&facade](const QString&) { facade.refresh_value_table(); }));

  // Scatter selectors.
  for (QComboBox* combo : {scatter3d_x_channel_combo, scatter3d_y_channel_combo, scatter3d_z_channel_combo,
                           scatter3d_color_channel_combo}) {
    // Filling a combo box from code also emits currentTextChanged when the current text changes,
    // so this slot can run without a user's choice unless signals are blocked.
    connect(combo, &QComboBox::currentTextChanged, this,
            slot("3D Scatter", [&facade](const QString&) { facade.scatter3d_channels_changed(); }));
  }
  for (QComboBox* combo : {scatter_histogram_x_channel_combo, scatter_histogram_y_channel_combo,
                           scatter_histogram_value_channel_combo, scatter_histogram_method_combo}) {
    connect(combo, &QComboBox::currentTextChanged, this, slot("Scatter Histogram", [&facade](const QString&) {
              facade.scatter_histogram_channels_changed();
            }));
  }
  for (QSpinBox* spinbox : {scatter_histogram_x_bins_spinbox, scatter_histogram_y_bins_spinbox}) {
    // A new bin count takes the same path as a new channel or method. By default a spin box
    // reports while the user types, so entering 120 can run the slot for 12 on the way.
    connect(spinbox, &QSpinBox::valueChanged, this,
            slot("Scatter Histogram", [&facade](int) { facade.scatter_histogram_channels_changed(); }));
  }

  // A tab change redraws the 3-D scatter, then the scatter histogram, whichever tab it is.
  connect(plot_tabs, &QTabWidget::currentChanged, this,
          slot("3D Scatter", [&facade](int) { facade.refresh_scatter3d_plot(); }));
  // A connection of its own lets this redraw run even when the one before it failed, since each
  // failure is caught in its own slot. Qt calls the two in the order they were connected.
  connect(plot_tabs, &QTabWidget::currentChanged, this,
          slot("Scatter Histogram", [&facade](int) { facade.refresh_scatter_histogram_plot(); }));

  // Value-table controls.
  connect(min_temp_c_spinbox, &QDoubleSpinBox::valueChanged, this,
          slot("Value Table", [&facade](double value) { facade.min_temp_c_changed(value); }));
  // A spin box emits valueChanged for setValue as well as for typing. Code that writes one
  // temperature box therefore runs that box's slot too, unless it blocks the signals or the value
  // stays the same.
  connect(min_temp_f_spinbox, &QDoubleSpinBox::valueChanged, this,
          slot("Value Table", [&facade](double value) { facade.min_temp_f_changed(value); }));
  connect(min_hits_spinbox, &QSpinBox::valueChanged, this,
          slot("Value Table", [&facade](int) { facade.refresh_value_table(); }));

  // Map table.
  connect(map_table, &QTableWidget::cellClicked, this,
          slot("Map", [&facade](int row, int column) { facade.map_cell_clicked(row, column); }));
  // QTableWidget also emits itemChanged when the program sets or alters an item, so this slot can
  // be entered while the table is being filled, unless signals are blocked.
  connect(map_table, &QTableWidget::itemChanged, this,
          slot("edit Map value", [&facade](QTableWidgetItem* item) { facade.map_table_item_changed(item); }));
  // One mouse click can reach two slots, the selection signal on press and cellClicked on release.
  // Moving with the arrow keys sends only the selection signal.
  connect(map_table, &QTableWidget::itemSelectionChanged, this,
          slot("Map", [&facade] { facade.map_table_selection_changed(); }));
  connect(
      map_table, &QTableWidget::customContextMenuRequested, this,
      slot("Map", [&facade](const QPoint& position) { facade.map_table_context_menu_requested(position); }));

  // Value table.
  connect(
      calculation_table, &QTableWidget::cellClicked, this,
      slot("Value Table", [&facade](int row, int column) { facade.calculation_cell_clicked(row, column); }));
  connect(calculation_table, &QTableWidget::itemSelectionChanged, this,
          slot("Value Table", [&facade] { facade.calculation_table_selection_changed(); }));
  connect(calculation_table, &QTableWidget::customContextMenuRequested, this,
          slot("Value Table",
               [&facade](const QPoint& position) { facade.value_table_context_menu_requested(position); }));

  // Plot canvases: the time plot through its adapter, the 3-D canvases directly.
  canvas_events = new PlotEventAdapter(canvas);
  connect(canvas_events, &PlotEventAdapter::button_pressed, this,
          slot("Curve", [this](const PlotEvent& event) { _plot_button_pressed(event); }));
  connect(canvas_events, &PlotEventAdapter::button_released, this,
          slot("Curve", [this](const PlotEvent& event) { _plot_button_released(event); }));
  connect(canvas_events, &PlotEventAdapter::mouse_moved, this,
          quiet_slot("Curve", [this](const PlotEvent& event) { _plot_mouse_moved(event); }));
  connect(canvas_events, &PlotEventAdapter::scrolled, this,
          quiet_slot("Curve", [this](const PlotEvent& event) { _plot_scrolled(event); }));
  connect(scatter3d_canvas, &Canvas3D::button_pressed, this,
          slot("3D Scatter", [this](const PlotMouseEvent& event) { _scatter3d_button_pressed(event); }));
  connect(scatter3d_canvas, &Canvas3D::scrolled, this,
          quiet_slot("3D Scatter", [this](const PlotMouseEvent& event) { _scatter3d_scrolled(event); }));
  connect(map_plot_canvas, &Canvas3D::scrolled, this,
          quiet_slot("Map", [this](const PlotMouseEvent& event) { _map_plot_scrolled(event); }));

  // Splitters. A box on every move of a drag would stop the drag.
  const std::pair<const char*, QSplitter*> splitters[] = {{"main", main_splitter},
                                                          {"top", top_splitter},
                                                          {"tables", table_splitter},
                                                          {"map_table_content", map_table_content_splitter}};
  // The names are the keys under splitter_sizes and must match the list in
  // _restore_splitter_sizes. A name changed in one place only would leave the saved sizes unread.
  for (const auto& [name, splitter] : splitters) {
    // The slot outlives the array, so it holds its own copies of the name and the pointer. They
    // are written as init-captures because C++17 does not let a lambda capture a structured
    // binding directly.
    connect(splitter, &QSplitter::splitterMoved, this,
            quiet_slot("Saving splitter sizes", [this, name = std::string(name), splitter = splitter](
                                                    int, int) { _save_splitter_sizes(name, splitter); }));
  }
}

// Runs after _build_widgets has set the defaults, so each early return or skipped entry leaves a
// splitter as it was.
void GuiApp::_restore_splitter_sizes() {
  const std::pair<const char*, QSplitter*> splitters[] = {{"main", main_splitter},
                                                          {"top", top_splitter},
                                                          {"tables", table_splitter},
                                                          {"map_table_content", map_table_content_splitter}};
  if (!settings.is_object() || !settings.contains("splitter_sizes")) return;
  const Json& stored = settings["splitter_sizes"];
  if (!stored.is_object()) return;
  for (const auto& [name, splitter] : splitters) {
    auto entry = stored.find(name);
    // The list needs one size per pane: with two panes, [300, 1000] is used and [300] is passed
    // over. A bad entry skips only its own splitter.
    if (entry == stored.end() || !entry->is_array() ||
        entry->size() != static_cast<std::size_t>(splitter->count()))
      continue;
    QList<int> sizes;
    bool usable = true;
    // One unusable size drops the whole list, so [300, "abc"] changes nothing and a splitter never
    // gets half of its saved sizes.
    for (const Json& item : *entry) {
      std::optional<int> size = pane_size(item);
      if (!size) {
        usable = false;
        break;
      }
      sizes.append(*size);
    }
    // The numbers act as proportions when they do not fit: 300 and 900 in a splitter with room for
    // 1000 give about 250 and 750. The splitterMoved slots are connected later, so restoring saves
    // nothing.
    if (usable) splitter->setSizes(sizes);
  }
}

void GuiApp::_save_splitter_sizes(const std::string& name, QSplitter* splitter) {
  // operator[] adds a null when the key is absent. The next line replaces that, or any other value
  // that is not an object, with an empty object, while the entries of the other splitters in a
  // proper object are kept.
  Json& stored = settings["splitter_sizes"];
  if (!stored.is_object()) stored = Json::object();
  Json sizes = Json::array();
  // A collapsed pane reports 0, which pane_size accepts, so the pane comes back collapsed at the
  // next start.
  for (int size : splitter->sizes()) sizes.push_back(size);
  stored[name] = sizes;
  // The whole settings value is passed on, not just this entry. An exception from here ends in the
  // quiet slot that called this method.
  save_settings(settings);
}

}  // namespace tracemill
