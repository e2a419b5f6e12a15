// What the load benchmarks add to the window session: a file opened through
// the File menu timed until its load and install are over (with each status
// message's time on request), a value typed into the map table as a person
// types it, and the peak memory of a load in a process of its own.
#pragma once

#include "bench/support/window_session.h"

#include <QStatusBar>
#include <QTableWidget>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tracemill::bench {

// The process's peak resident memory so far, in bytes: its VmHWM. (The
// maxrss of getrusage and wait4 is no use here: a spawned process takes over
// the peak of the one that started it, which the exec had shared.)
inline double peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024.0;
  return 0.0;
}

// Chooses `path` in the chooser of the File menu's entry `label`; timed until
// the load and its install are over. A warning box throws its text.
inline Timing open_through_menu(WindowSession& session, const QString& label, const fs::path& path) {
  GuiApp& window = session.window();
  const bool is_log = label.startsWith(QStringLiteral("Open Log"));
  bool installed = false;
  // With TRACEMILL_BENCH_PHASES set, each status message's time goes to standard error.
  const bool phases = std::getenv("TRACEMILL_BENCH_PHASES") != nullptr;
  QElapsedTimer since_trigger;
  since_trigger.start();
  const auto watch = QObject::connect(window.statusBar(), &QStatusBar::messageChanged, [&](const QString& m) {
    if (phases)
      std::fprintf(stderr, "%9.1f ms  %7.1f MB peak  %s\n", since_trigger.nsecsElapsed() / 1e6,
                   peak_resident_bytes() / 1e6, m.toUtf8().constData());
    if (m == QStringLiteral("Log File loaded")) installed = true;
  });
  const std::size_t warnings = session.dialogs.warnings.size();
  run_until_idle();
  bool chosen = false;
  const Timing timing = session.time([&] { chosen = session.choose_in_file_menu(label, path); },
                                     [&] { return !chosen || (!session.loading() && (!is_log || installed)); });
  QObject::disconnect(watch);
  if (!chosen) throw std::runtime_error("no File menu entry " + label.toStdString());
  if (session.dialogs.warnings.size() != warnings) throw std::runtime_error(session.dialogs.warnings.back().toStdString());
  return timing;
}

// A value typed into a map-table cell as the user does: a click on the cell,
// the keys, Return; timed until the window is drawn.
inline Timing type_into_map_table(WindowSession& session, int display_row, int col, const QString& text) {
  GuiApp& window = session.window();
  QTableWidget* table = window.map_table;
  // The busy dialogs of a load took the activation; the user is back in the window.
  if (!session.activate()) throw std::runtime_error("window not active");
  const QPoint at = table->visualRect(table->model()->index(display_row, col)).center();
  const std::size_t commands = window.undo_stack.stack.size();
  bool opened = true;
  const Timing timing = session.time([&] {
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
    // The first key opens the cell's editor, which takes the focus and the rest.
    QTest::keyClick(table, text.at(0).toLatin1());
    QWidget* editor = QApplication::focusWidget();
    if (editor == nullptr || editor == table) {
      opened = false;
      return;
    }
    for (qsizetype i = 1; i < text.size(); ++i) QTest::keyClick(editor, text.at(i).toLatin1());
    QTest::keyClick(editor, Qt::Key_Return);
  });
  if (!opened) throw std::runtime_error("no cell editor opened");
  if (window.undo_stack.stack.size() == commands) throw std::runtime_error("the typed value made no edit");
  return timing;
}

// Runs this program again with `arguments` in a process of its own, pinned to
// the first `cores` processors (0: all), until it ends. The child reports
// through files.
inline void run_in_child(const std::vector<std::string>& arguments, int cores) {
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
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the measuring process failed");
}

}  // namespace tracemill::bench
