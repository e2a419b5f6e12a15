// What the load benchmarks share: the window as a tuner has it (shown at its
// default size, active), files chosen through the File menu's chooser, real
// key events, the event loop run until idle and the whole window grabbed, and
// the longest time the GUI thread went without an event-loop iteration.
#pragma once

#include "app/actions.h"
#include "app/gui/dialogs.h"
#include "app/gui/gui_main.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tracemill::bench {

namespace fs = std::filesystem;

// File choosers answered from a queue (empty: cancelled), warnings kept,
// unsaved edits discarded when a new map set comes, every other question cancelled.
class AnsweringDialogs : public Dialogs {
 public:
  QString open_file_name(QWidget*, const QString&, const QString&, const QString&) override {
    if (open_answers.empty()) return {};
    QString answer = open_answers.front();
    open_answers.pop_front();
    return answer;
  }
  QString save_file_name(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  void warning(QWidget*, const QString& title, const QString& text) override {
    warnings.push_back((title + ": " + text).toStdString());
  }
  void information(QWidget*, const QString& title, const QString& text) override {
    warnings.push_back((title + ": " + text).toStdString());
  }
  bool confirm_discard(QWidget*, const QString&, const QString&) override { return true; }
  std::optional<QString> get_item(QWidget*, const QString&, const QString&, const QStringList&, int,
                                  bool) override {
    return std::nullopt;
  }
  std::optional<QString> get_text(QWidget*, const QString&, const QString&, const QString&) override {
    return std::nullopt;
  }
  std::optional<double> get_double(QWidget*, const QString&, const QString&, double, double, double,
                                   int) override {
    return std::nullopt;
  }
  int exec_dialog(QDialog&) override { return 0; }
  QAction* exec_menu(QMenu&, const QPoint&) override { return nullptr; }
  bool open_url(const QUrl&) override { return false; }

  std::deque<QString> open_answers;
  std::vector<std::string> warnings;
};

// The longest stretch the GUI thread spent between two event-loop
// iterations. A 2-ms timer fires at every iteration that finds it due,
// nested ones (the install's processEvents) included, and costs next to no
// processor time while the loop sleeps (a 0-ms timer would keep one core busy
// and slow the load it measures); a stretch reads at most 2 ms long. Once the
// action is done the timer stops and each remaining iteration, run one by one
// until none is left, counts whole.
class GuiGapMeter {
 public:
  GuiGapMeter() {
    ticker_.setInterval(2);
    ticker_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker_, &QTimer::timeout, [this] { stamp(); });
  }
  void start() {
    longest_ms_ = 0.0;
    since_.start();
    ticker_.start();
  }
  // Runs the event loop until `done`, then until no event is left.
  void run_until(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    stamp();
    ticker_.stop();
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    for (;;) {
      QElapsedTimer iteration;
      iteration.start();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      const bool more = dispatcher->processEvents(QEventLoop::AllEvents);
      longest_ms_ = std::max(longest_ms_, iteration.nsecsElapsed() / 1e6);
      if (!more) break;
    }
  }
  double longest_ms() const { return longest_ms_; }

 private:
  void stamp() {
    longest_ms_ = std::max(longest_ms_, since_.nsecsElapsed() / 1e6);
    since_.restart();
  }
  QTimer ticker_;
  QElapsedTimer since_;
  double longest_ms_ = 0.0;
};

// The process's peak resident memory so far, in bytes.
inline double peak_resident_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// One action as the user waits for it.
struct Timing {
  double total_ms = 0.0;  // input to the event loop idle and the window grabbed
  double grab_ms = 0.0;   // the grab alone
  double longest_gap_ms = 0.0;
};

// A folder of its own and the settings file in it, set before the first window.
inline const fs::path& load_bench_dir() {
  static const fs::path dir = [] {
    const fs::path made = fs::temp_directory_path() / "tracemill-load-bench";
    fs::create_directories(made);
    setenv("CORVANTA_SETTINGS", (made / "settings.json").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (made / ".config").c_str(), 1);
    return made;
  }();
  return dir;
}

// A generated file kept between runs: made under a temporary name, then renamed.
inline fs::path kept_file(const std::string& name, const std::function<void(const fs::path&)>& write) {
  const fs::path path = load_bench_dir() / name;
  if (!fs::exists(path)) {
    const fs::path partial = path.string() + ".part";
    write(partial);
    fs::rename(partial, path);
  }
  return path;
}

// The main window shown at its default size and active, its dialogs answered by `dialogs`.
class BenchWindow {
 public:
  BenchWindow() {
    load_bench_dir();
    std::error_code ec;
    fs::remove(load_bench_dir() / "settings.json", ec);
    window_ = std::make_unique<GuiApp>();
    window_->resize(1300, 850);
    window_->show();
    window_->activateWindow();
    if (!QTest::qWaitForWindowExposed(window_.get())) throw std::runtime_error("window not exposed");
    if (!QTest::qWaitForWindowActive(window_.get())) throw std::runtime_error("window not active");
    idle();
  }
  GuiApp& window() { return *window_; }
  Actions& actions() { return *window_->actions; }
  AnsweringDialogs& dialogs() { return dialogs_; }

  QAction* menu_entry(const QString& menu, const QString& label) {
    for (QAction* top : window_->menuBar()->actions()) {
      if (top->text() != menu) continue;
      for (QAction* entry : top->menu()->actions())
        if (entry->text() == label) return entry;
    }
    throw std::runtime_error("no menu entry " + label.toStdString());
  }

  // Chooses `path` in the chooser of a File menu entry; done when the load
  // and its install are over.
  Timing open_through_menu(const QString& label, const fs::path& path) {
    dialogs_.open_answers.push_back(QString::fromStdString(path.string()));
    QAction* entry = menu_entry(QStringLiteral("File"), label);
    const bool is_log = label.startsWith(QStringLiteral("Open Log"));
    bool installed = false;
    // With TRACEMILL_BENCH_PHASES set, each status message's time goes to standard error.
    const bool phases = std::getenv("TRACEMILL_BENCH_PHASES") != nullptr;
    QElapsedTimer since_trigger;
    since_trigger.start();
    const auto watch =
        QObject::connect(window_->statusBar(), &QStatusBar::messageChanged, [&](const QString& m) {
          if (phases)
            std::fprintf(stderr, "%9.1f ms  %7.1f MB peak  %s\n", since_trigger.nsecsElapsed() / 1e6,
                         peak_resident_bytes() / 1e6, m.toUtf8().constData());
          if (m == QStringLiteral("Log File loaded")) installed = true;
        });
    const std::size_t warnings = dialogs_.warnings.size();
    Timing timing = timed([&] { entry->trigger(); },
                          [&] { return !actions()._active_file_loader && (!is_log || installed); });
    QObject::disconnect(watch);
    if (dialogs_.warnings.size() != warnings) throw std::runtime_error(dialogs_.warnings.back());
    return timing;
  }

  // A value typed into a map-table cell as the user does: a click on the
  // cell, the keys, Return.
  Timing type_into_map_table(int display_row, int col, const QString& text) {
    QTableWidget* table = window_->map_table;
    // The busy dialogs of a load took the activation; the user is back in the window.
    window_->activateWindow();
    if (!QTest::qWaitForWindowActive(window_.get())) throw std::runtime_error("window not active");
    const QPoint at = table->visualRect(table->model()->index(display_row, col)).center();
    const std::size_t commands = window_->undo_stack.stack.size();
    Timing timing = timed(
        [&] {
          QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
          // The first key opens the cell's editor, which takes the focus and the rest.
          QTest::keyClick(table, text.at(0).toLatin1());
          QWidget* editor = QApplication::focusWidget();
          if (editor == nullptr || editor == table) throw std::runtime_error("no cell editor opened");
          for (qsizetype i = 1; i < text.size(); ++i) QTest::keyClick(editor, text.at(i).toLatin1());
          QTest::keyClick(editor, Qt::Key_Return);
        },
        [] { return true; });
    if (window_->undo_stack.stack.size() == commands)
      throw std::runtime_error("the typed value made no edit");
    return timing;
  }

  // `act`, the event loop until `done` and idle, then the whole window grabbed.
  Timing timed(const std::function<void()>& act, const std::function<bool()>& done) {
    idle();
    Timing timing;
    QElapsedTimer clock;
    clock.start();
    meter_.start();
    act();
    meter_.run_until(done);
    QElapsedTimer grab;
    grab.start();
    const QPixmap picture = window_->grab();
    timing.grab_ms = grab.nsecsElapsed() / 1e6;
    timing.total_ms = clock.nsecsElapsed() / 1e6;
    timing.longest_gap_ms = meter_.longest_ms();
    if (picture.isNull()) throw std::runtime_error("the window could not be grabbed");
    return timing;
  }

  // Runs the event loop until nothing is left to do.
  static void idle() {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    do QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    while (dispatcher->processEvents(QEventLoop::AllEvents));
  }

 private:
  AnsweringDialogs dialogs_;
  ScopedDialogs scoped_{dialogs_};
  std::unique_ptr<GuiApp> window_;
  GuiGapMeter meter_;
};

// Runs this program again with `arguments` in a process of its own, pinned to
// the first `cores` processors (0: all), and returns its peak resident memory
// in bytes. The child reports anything else through files.
inline double peak_memory_of_child(const std::vector<std::string>& arguments, int cores) {
  std::vector<std::string> args = {"/proc/self/exe"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child inherits the mask of the thread that starts it.
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  if (cores > 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &files, &attributes, argv.data(), environ);
  sched_setaffinity(0, sizeof all, &all);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("could not start the measuring process");
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the measuring process failed");
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// The median of a handful of figures.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace tracemill::bench
