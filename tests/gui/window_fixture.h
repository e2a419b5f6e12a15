// What the window tests share: a home and settings file of their own, and
// dialogs that record instead of waiting for a person.
#pragma once

#include "app/gui/dialogs.h"
#include "app/gui/gui_main.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tracemill::testing {

namespace fs = std::filesystem;

// Spins the event loop (never a blind sleep) until `done` or the time-out.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms = 60000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Set before the first window asks Qt for the settings location.
inline const fs::path& gui_test_home() {
  static const fs::path home = [] {
    char pattern[] = "/tmp/tracemill-gui-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    fs::path dir(made);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / ".local" / "share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / ".cache").c_str(), 1);
    // A copy that outlives the static destructors, for the clean-up at exit.
    static const std::string* const to_remove = new std::string(made);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*to_remove, ec);
    });
    return dir;
  }();
  return home;
}
inline const bool gui_home_ready = !gui_test_home().empty();

struct Warning {
  QString title;
  QString text;
};

class RecordingDialogs : public Dialogs {
 public:
  QString open_file_name(QWidget*, const QString& title, const QString&, const QString&) override {
    asked.push_back(title);
    return {};
  }
  QString save_file_name(QWidget*, const QString& title, const QString&, const QString&) override {
    asked.push_back(title);
    return {};
  }
  void warning(QWidget*, const QString& title, const QString& text) override {
    warnings.push_back({title, text});
  }
  void information(QWidget*, const QString& title, const QString& text) override {
    informations.push_back({title, text});
  }
  // Discards unless the test queued another answer.
  bool confirm_discard(QWidget*, const QString& title, const QString& text) override {
    questions.push_back({title, text});
    if (discard_answers.empty()) return true;
    const bool answer = discard_answers.front();
    discard_answers.pop_front();
    return answer;
  }
  std::optional<QString> get_item(QWidget*, const QString& title, const QString&, const QStringList&, int,
                                  bool) override {
    asked.push_back(title);
    return std::nullopt;
  }
  std::optional<QString> get_text(QWidget*, const QString& title, const QString&, const QString&) override {
    asked.push_back(title);
    return std::nullopt;
  }
  std::optional<double> get_double(QWidget*, const QString& title, const QString&, double, double, double,
                                   int) override {
    asked.push_back(title);
    return std::nullopt;
  }
  int exec_dialog(QDialog& dialog) override {
    ++dialogs_run;
    if (on_exec) on_exec(dialog);
    return QDialog::Accepted;
  }
  QAction* exec_menu(QMenu&, const QPoint&) override { return nullptr; }
  bool open_url(const QUrl& url) override {
    opened.push_back(url);
    return true;
  }

  std::vector<QString> asked;
  std::vector<Warning> warnings;
  std::vector<Warning> informations;
  std::vector<Warning> questions;
  std::deque<bool> discard_answers;
  std::vector<QUrl> opened;
  int dialogs_run = 0;
  // Sees each dialog while it "runs".
  std::function<void(QDialog&)> on_exec;
};

inline QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// The next of a test's queued answers to a file chooser; none left is a cancel.
inline QString take_answer(std::deque<QString>& answers) {
  if (answers.empty()) return {};
  QString answer = answers.front();
  answers.pop_front();
  return answer;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets an empty folder and its own settings file (absent at first).
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gui_home_ready);
    static int counter = 0;
    dir = gui_test_home() / ("case" + std::to_string(++counter));
    fs::create_directories(dir);
    settings_file = dir / "settings.json";
    setenv("CORVANTA_SETTINGS", settings_file.c_str(), 1);
  }
  void TearDown() override {
    window.reset();
    unsetenv("CORVANTA_SETTINGS");
  }
  GuiApp& make_window() {
    window = std::make_unique<GuiApp>();
    return *window;
  }

  fs::path dir;
  fs::path settings_file;
  RecordingDialogs fake;
  ScopedDialogs scoped{fake};
  std::unique_ptr<GuiApp> window;
};

}  // namespace tracemill::testing
