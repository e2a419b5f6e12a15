// What the file-action tests share: dialogs that answer from a script, the
// window's menu entries by label, and waiting on the event loop for a load.
#pragma once

#include "app/actions.h"
#include "app/json.h"
#include "tests/gui/window_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tracemill::testing {

struct FileAsk {
  QString title;
  QString start;
  QString filter;
};

// Answers file choosers from queues (empty: cancelled) and runs built dialogs
// through `on_exec`, returning `exec_result`.
class ScriptedDialogs : public RecordingDialogs {
 public:
  QString open_file_name(QWidget*, const QString& title, const QString& dir, const QString& filter) override {
    asked.push_back(title);
    open_asks.push_back({title, dir, filter});
    return take_answer(open_answers);
  }
  QString save_file_name(QWidget*, const QString& title, const QString& proposed,
                         const QString& filter) override {
    asked.push_back(title);
    save_asks.push_back({title, proposed, filter});
    return take_answer(save_answers);
  }
  int exec_dialog(QDialog& dialog) override {
    ++dialogs_run;
    if (on_exec) on_exec(dialog);
    return exec_result;
  }

  std::deque<QString> open_answers;
  std::deque<QString> save_answers;
  std::vector<FileAsk> open_asks;
  std::vector<FileAsk> save_asks;
  int exec_result = QDialog::Accepted;
};

class FilesTest : public WindowTest {
 protected:
  // Waits until the running background load's thread has ended.
  bool wait_for_load(GuiApp& w) {
    return spin_until([&] { return !w.actions->_active_file_loader.has_value(); });
  }
  QAction* menu_entry(GuiApp& w, const QString& menu, const QString& label) {
    for (QAction* top : w.menuBar()->actions()) {
      if (top->text() != menu) continue;
      for (QAction* entry : top->menu()->actions())
        if (entry->text() == label) return entry;
    }
    ADD_FAILURE() << "no entry " << label.toStdString();
    return nullptr;
  }
  void trigger(GuiApp& w, const QString& label) {
    if (QAction* entry = menu_entry(w, QStringLiteral("File"), label)) entry->trigger();
  }
  // The settings file as saved; an empty object while none was written.
  Json saved_settings() {
    if (!fs::exists(settings_file)) return Json::object();
    return parse_json(read_text(settings_file));
  }
  void write_settings(const Json& settings) { write_text(settings_file, dump_json_line(settings)); }
  QStringList combo_items(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
  }
  std::vector<QString> warning_titles() const {
    std::vector<QString> titles;
    for (const Warning& w : files.warnings) titles.push_back(w.title);
    return titles;
  }

  ScriptedDialogs files;
  ScopedDialogs scoped_files{files};
};

}  // namespace tracemill::testing
