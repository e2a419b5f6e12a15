// The window as a tuner uses it, for benchmarks that time what the user waits
// for: the main window shown at its default size, files opened through its
// File menu (the file choosers answered through the dialog seam), and each
// action timed from the input until the event loop is idle and the whole
// window has been drawn once (grab()).
#pragma once

#include "app/actions.h"
#include "app/afr_target.h"
#include "app/gui/dialogs.h"
#include "app/gui/gui_main.h"
#include "app/json.h"
#include "app/settings.h"
// GCC 12 at -O2 sees an impossible overlap in the map text's string joins (its bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "tests/support/generated_files.h"
#pragma GCC diagnostic pop

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QTabWidget>
#include <QTest>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tracemill::bench {

namespace fs = std::filesystem;

// Kept between runs: a ride of a million rows takes a while to write.
inline const fs::path& bench_folder() {
  static const fs::path dir = [] {
    fs::path made = fs::temp_directory_path() / "tracemill-window-bench";
    fs::create_directories(made);
    // Nothing of the user's own settings store is read or written.
    setenv("XDG_CONFIG_HOME", (made / ".config").c_str(), 1);
    return made;
  }();
  return dir;
}

// The generated ride of tests/support/generated_files.h with `channels` logged channels.
inline fs::path generated_ride(std::size_t rows, std::size_t channels = 60) {
  const fs::path path =
      bench_folder() / ("ride_" + std::to_string(rows) + "x" + std::to_string(channels) + ".msl");
  if (!fs::exists(path)) {
    const fs::path partial = path.string() + ".part";
    testing::write_generated_log(partial, rows, channels);
    fs::rename(partial, path);
  }
  return path;
}

inline fs::path generated_maps() {
  const fs::path path = bench_folder() / "maps.msq";
  if (!fs::exists(path)) testing::write_generated_map(path);
  return path;
}

// File choosers answered from a queue (empty: cancelled), menus with the entry
// of `menu_choice`, text prompts with `text_answer`, unsaved edits discarded;
// every other dialog cancelled; warnings kept, so a benchmark can stop on one.
class BenchDialogs : public Dialogs {
 public:
  QString open_file_name(QWidget*, const QString&, const QString&, const QString&) override { return next(); }
  QString save_file_name(QWidget*, const QString&, const QString&, const QString&) override { return next(); }
  void warning(QWidget*, const QString& title, const QString& text) override {
    warnings.push_back(title + ": " + text);
  }
  void information(QWidget*, const QString& title, const QString& text) override {
    warnings.push_back(title + ": " + text);
  }
  // The benchmarks' own edits are there to be dropped.
  bool confirm_discard(QWidget*, const QString&, const QString&) override { return true; }
  std::optional<QString> get_item(QWidget*, const QString&, const QString&, const QStringList&, int,
                                  bool) override {
    return std::nullopt;
  }
  std::optional<QString> get_text(QWidget*, const QString&, const QString&, const QString&) override {
    return text_answer;
  }
  std::optional<double> get_double(QWidget*, const QString&, const QString&, double, double, double,
                                   int) override {
    return std::nullopt;
  }
  int exec_dialog(QDialog&) override { return 0; }
  // The entry of that text, when the menu has one.
  QAction* exec_menu(QMenu& menu, const QPoint&) override {
    for (QAction* action : menu.actions())
      if (!menu_choice.isEmpty() && action->text() == menu_choice) return action;
    return nullptr;
  }
  bool open_url(const QUrl&) override { return false; }

  std::deque<QString> answers;
  QString menu_choice;
  std::optional<QString> text_answer;
  std::vector<QString> warnings;

 private:
  QString next() {
    if (answers.empty()) return {};
    QString answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// Runs the event loop until nothing is left to do: posted events, zero timers,
// deferred deletes and repaints (queued replots, coalesced updates).
inline void run_until_idle() {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  for (int pass = 0; pass < 100000; ++pass) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents();
    if (!dispatcher->processEvents(QEventLoop::AllEvents)) break;
  }
}

// Waits (without spinning the processor) until `done`, the event loop running.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 600000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// With TRACEMILL_PERF_CONTROL and TRACEMILL_PERF_ACK naming the fifos of
// `perf record --control=fifo:<control>,<ack> -D -1`, perf samples only the
// timed actions (each command waits for perf's acknowledgement).
class PerfControl {
 public:
  static PerfControl& instance() {
    static PerfControl control;
    return control;
  }
  void enable() { send("enable\n"); }
  void disable() { send("disable\n"); }

 private:
  PerfControl() {
    const char* control = std::getenv("TRACEMILL_PERF_CONTROL");
    const char* ack = std::getenv("TRACEMILL_PERF_ACK");
    if (control == nullptr || ack == nullptr) return;
    control_ = std::fopen(control, "w");
    ack_ = std::fopen(ack, "r");
  }
  void send(const char* command) {
    if (control_ == nullptr || ack_ == nullptr) return;
    std::fputs(command, control_);
    std::fflush(control_);
    char reply[16];
    if (std::fgets(reply, sizeof reply, ack_) == nullptr) control_ = nullptr;
  }
  std::FILE* control_ = nullptr;
  std::FILE* ack_ = nullptr;
};

// How long one action took: on the wall clock (what the user waits for) and
// on the GUI thread's processor time (less moved by a busy machine).
struct Timing {
  double wall_ms = 0.0;
  double cpu_ms = 0.0;
};

inline double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The iterations of one benchmark: each one's wall time is its manual time;
// the medians of both times are reported as counters.
class IterationTimes {
 public:
  void add(benchmark::State& state, const Timing& timing) {
    state.SetIterationTime(timing.wall_ms / 1000.0);
    wall_.push_back(timing.wall_ms);
    cpu_.push_back(timing.cpu_ms);
  }
  void report(benchmark::State& state) const {
    if (wall_.empty()) return;
    state.counters["median_ms"] = benchmark::Counter(median(wall_));
    state.counters["max_ms"] = benchmark::Counter(*std::max_element(wall_.begin(), wall_.end()));
    state.counters["median_cpu_ms"] = benchmark::Counter(median(cpu_));
  }

 private:
  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  }
  std::vector<double> wall_;
  std::vector<double> cpu_;
};

// One shown main window with its own settings file; the dialogs answered by `dialogs`.
class WindowSession {
 public:
  // `settings`: keys stored before the window starts, as a tuner's earlier sessions left them.
  explicit WindowSession(const Json& settings = Json::object()) {
    static int made = 0;
    folder_ = bench_folder() / ("session" + std::to_string(++made));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    setenv("CORVANTA_SETTINGS", (folder_ / "settings.json").c_str(), 1);
    if (!settings.empty()) {
      Json stored = load_settings();
      for (auto it = settings.begin(); it != settings.end(); ++it) stored[it.key()] = it.value();
      save_settings(stored);
    }
    window_ = std::make_unique<GuiApp>();
    window_->resize(1300, 850);
    window_->show();
    activate();
  }
  ~WindowSession() {
    window_.reset();
    run_until_idle();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

  GuiApp& window() { return *window_; }
  // Active, as the window a tuner works in: keys reach its shortcuts and
  // editors take the focus. A load's busy dialogs take it away for a while.
  bool activate() {
    window_->activateWindow();
    const bool active = QTest::qWaitForWindowActive(window_.get());
    run_until_idle();
    return active;
  }
  Actions& actions() { return *window_->actions; }

  // The File menu's entry of that label, or nullptr.
  QAction* file_menu_entry(const QString& label) {
    for (QAction* top : window_->menuBar()->actions()) {
      if (top->menu() == nullptr) continue;
      for (QAction* entry : top->menu()->actions())
        if (entry->text() == label) return entry;
    }
    return nullptr;
  }
  // Chooses `path` in the chooser of the File menu's entry; returns at once
  // (a background load may still be running).
  bool choose_in_file_menu(const QString& label, const fs::path& path) {
    QAction* entry = file_menu_entry(label);
    if (entry == nullptr) return false;
    dialogs.answers.push_back(QString::fromStdString(path.string()));
    entry->trigger();
    return true;
  }
  bool loading() const { return window_->actions->_active_file_loader.has_value(); }
  // Chooses the file, waits for its background load (if any) and the idle event loop.
  bool open(const QString& label, const fs::path& path) {
    const std::size_t warned = dialogs.warnings.size();
    if (!choose_in_file_menu(label, path)) return false;
    if (!wait_until([&] { return !loading(); })) return false;
    run_until_idle();
    return activate() && dialogs.warnings.size() == warned;
  }
  bool open_log(const fs::path& path) { return open(QStringLiteral("Open Log File…"), path); }
  bool open_map(const fs::path& path) { return open(QStringLiteral("Open Map…"), path); }
  bool open_afr_target(const fs::path& path) { return open(QStringLiteral("Open AFR Target Map…"), path); }
  // The generated ride, the generated map file and the standard AFR target map.
  bool open_ride_and_maps(std::size_t rows, std::size_t channels = 60) {
    return open_log(generated_ride(rows, channels)) && open_map(generated_maps()) &&
           open_afr_target(STANDARD_AFR_TARGET_PATH);
  }

  // The whole window drawn once, as a screen would show it.
  void draw() {
    const QPixmap picture = window_->grab();
    benchmark::DoNotOptimize(picture.cacheKey());
  }
  // From `input` until the event loop is idle and the window drawn.
  Timing time(const std::function<void()>& input) {
    PerfControl::instance().enable();
    QElapsedTimer clock;
    clock.start();
    const double cpu_start = thread_cpu_ms();
    input();
    run_until_idle();
    draw();
    const Timing timing{static_cast<double>(clock.nsecsElapsed()) / 1e6, thread_cpu_ms() - cpu_start};
    PerfControl::instance().disable();
    return timing;
  }

  BenchDialogs dialogs;

 private:
  ScopedDialogs scoped_{dialogs};
  fs::path folder_;
  std::unique_ptr<GuiApp> window_;
};

inline constexpr std::int64_t MILLION_ROWS = 1'000'000;
inline constexpr std::int64_t SHORT_RIDE_ROWS = 144'000;

// One session at a time, for the ride of the size last asked for: the
// benchmarks of one size run together, and two windows of a million rows
// would only crowd the memory. The last one is never destroyed: its widgets
// must not outlive the QApplication, which main destroys first.
inline WindowSession* session_with_ride(std::size_t rows, const Json& settings = Json::object(),
                                        std::size_t channels = 60) {
  static WindowSession* held = nullptr;
  static std::size_t held_rows = 0;
  static std::size_t held_channels = 0;
  static bool held_ok = false;
  if (held == nullptr || held_rows != rows || held_channels != channels) {
    delete held;
    held = new WindowSession(settings);
    held_rows = rows;
    held_channels = channels;
    held_ok = held->open_ride_and_maps(rows, channels);
    if (!held_ok)
      for (const QString& warning : held->dialogs.warnings) std::fprintf(stderr, "%s\n", qPrintable(warning));
  }
  return held_ok ? held : nullptr;
}

// The session of the benchmark's ride (range(0) rows), or nothing and the benchmark stopped.
inline WindowSession* session_for(benchmark::State& state, const Json& settings = Json::object()) {
  WindowSession* session = session_with_ride(static_cast<std::size_t>(state.range(0)), settings);
  if (session == nullptr) state.SkipWithError("the ride and the maps did not open");
  return session;
}

// The same with this tab of the plots on view (0 "Curve", 1 "Scatter Histogram", 2 "3D Scatter").
inline WindowSession* session_on_tab(benchmark::State& state, int tab,
                                     const Json& settings = Json::object()) {
  WindowSession* session = session_for(state, settings);
  if (session == nullptr) return nullptr;
  session->window().plot_tabs->setCurrentIndex(tab);
  run_until_idle();
  return session;
}

// Every iteration: `prepare` (untimed), then `input` timed until the window is drawn.
inline void time_each(benchmark::State& state, WindowSession& session, const std::function<void()>& input,
                      const std::function<void()>& prepare = {}) {
  IterationTimes times;
  for (auto _ : state) {
    if (prepare) {
      prepare();
      run_until_idle();
    }
    times.add(state, session.time(input));
  }
  times.report(state);
}

// One benchmark of a file: its function, iterations, and the arguments after
// the ride's rows (one registration per entry).
struct WindowBenchmark {
  const char* name;
  void (*run)(benchmark::State&);
  int iterations;
  std::vector<std::vector<std::int64_t>> extra = {{}};
};

// Registers every benchmark for the long ride, then every one for the short
// ride: the benchmarks of one ride run together.
inline bool register_for_both_rides(const std::vector<WindowBenchmark>& benchmarks) {
  for (const std::int64_t rows : {MILLION_ROWS, SHORT_RIDE_ROWS})
    for (const WindowBenchmark& b : benchmarks)
      for (const std::vector<std::int64_t>& more : b.extra) {
        std::vector<std::int64_t> args = {rows};
        args.insert(args.end(), more.begin(), more.end());
        benchmark::RegisterBenchmark(b.name, b.run)
            ->Args(args)
            ->Iterations(b.iterations)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
      }
  return true;
}

}  // namespace tracemill::bench
