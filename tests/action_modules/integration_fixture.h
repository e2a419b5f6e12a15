// What the integration tests share: the real window, fed through its File
// menu with generated files, every dialog and menu answered from a script,
// and real mouse, wheel and key events sent to its widgets.
#pragma once

#include "app/actions.h"
#include "app/json.h"
#include "app/settings.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/generated_files.h"
#include "tests/support/window_input.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QTableWidget>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tracemill::testing {

struct MenuShown {
  std::vector<QString> entries;  // "" for a separator
  std::vector<bool> enabled;
};

// File choosers answered from queues (empty: cancelled); menus recorded and
// answered with `menu_choice`; number and text prompts with the set answers;
// built dialogs seen by `on_exec` and ended with `exec_result`.
class ScriptDialogs : public RecordingDialogs {
 public:
  QString open_file_name(QWidget*, const QString& title, const QString&, const QString&) override {
    asked.push_back(title);
    return take_answer(open_answers);
  }
  QString save_file_name(QWidget*, const QString& title, const QString&, const QString&) override {
    asked.push_back(title);
    return take_answer(save_answers);
  }
  QAction* exec_menu(QMenu& menu, const QPoint&) override {
    MenuShown shown;
    QAction* chosen = nullptr;
    for (QAction* action : menu.actions()) {
      shown.entries.push_back(action->isSeparator() ? QString() : action->text());
      shown.enabled.push_back(action->isEnabled());
      if (!action->isSeparator() && !menu_choice.isEmpty() && action->text() == menu_choice) chosen = action;
    }
    menus.push_back(std::move(shown));
    return chosen;
  }
  std::optional<double> get_double(QWidget*, const QString& title, const QString&, double, double, double,
                                   int) override {
    asked.push_back(title);
    return double_answer;
  }
  std::optional<QString> get_text(QWidget*, const QString& title, const QString&, const QString&) override {
    asked.push_back(title);
    return text_answer;
  }
  int exec_dialog(QDialog& dialog) override {
    ++dialogs_run;
    dialog_titles.push_back(dialog.windowTitle());
    if (on_exec) on_exec(dialog);
    return exec_result;
  }

  std::deque<QString> open_answers;
  std::deque<QString> save_answers;
  std::vector<MenuShown> menus;
  QString menu_choice;
  std::optional<double> double_answer;
  std::optional<QString> text_answer;
  std::vector<QString> dialog_titles;
  int exec_result = QDialog::Rejected;
};

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// Nearest bin, ties to the lower index, as the map cells are found.
inline int nearest(const std::vector<double>& bins, double value) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < bins.size(); ++i)
    if (std::fabs(bins[i] - value) < std::fabs(bins[best] - value)) best = i;
  return static_cast<int>(best);
}

class IntegrationTest : public WindowTest {
 protected:
  GuiApp& w() { return *window; }
  // The window shown at its usual size, laid out.
  GuiApp& shown_window() {
    GuiApp& w = window ? *window : make_window();
    w.resize(1300, 850);
    w.show();
    QApplication::processEvents();
    return w;
  }
  Actions& actions() { return *window->actions; }

  QAction* menu_entry(const QString& menu, const QString& label) {
    for (QAction* top : window->menuBar()->actions()) {
      if (top->text() != menu) continue;
      for (QAction* entry : top->menu()->actions())
        if (entry->text() == label) return entry;
    }
    ADD_FAILURE() << "no entry " << label.toStdString();
    return nullptr;
  }
  void trigger(const QString& menu, const QString& label) {
    if (QAction* entry = menu_entry(menu, label)) entry->trigger();
  }
  bool wait_for_load() {
    return spin_until([&] { return !window->actions->_active_file_loader.has_value(); });
  }
  // Chooses the file in the File menu's chooser and waits for its background load.
  void open_through_menu(const QString& label, const fs::path& path) {
    script.open_answers.push_back(qpath(path));
    trigger(QStringLiteral("File"), label);
    ASSERT_TRUE(wait_for_load());
    QApplication::processEvents();
  }
  void open_log(const fs::path& path) { open_through_menu(QStringLiteral("Open Log File…"), path); }
  void open_map(const fs::path& path) { open_through_menu(QStringLiteral("Open Map…"), path); }
  // The window as a tuner starts it, then the ride and the map file opened from the File menu.
  void open_ride_and_maps(std::size_t rows = 2400) {
    shown_window();
    open_log(ride(rows));
    open_map(maps());
    ASSERT_TRUE(script.warnings.empty());
  }

  // The settings file as saved; an empty object while none was written.
  Json saved_settings() {
    if (!fs::exists(settings_file)) return Json::object();
    return parse_json(read_text(settings_file));
  }

  // A generated ride (20 Hz) and a generated map file, in the test's folder.
  fs::path ride(std::size_t rows = 2400, std::size_t channels = 12, const std::string& name = "ride.msl") {
    const fs::path path = dir / name;
    write_generated_log(path, rows, channels);
    return path;
  }
  fs::path maps(const std::string& name = "maps.msq") {
    const fs::path path = dir / name;
    write_generated_map(path);
    return path;
  }

  ScriptDialogs script;
  ScopedDialogs scoped_script{script};
};

}  // namespace tracemill::testing
