// Start-up cost: from process start to a constructed main window, with empty
// settings. The process figure starts this program again in a child mode
// that builds the window and exits.
#include "app/gui/gui_main.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const CHILD_FLAG = "--build-window-and-exit";

int build_window_and_exit(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("tracemill");
  QApplication::setOrganizationName("tracemill");
  tracemill::GuiApp window;
  return window.windowTitle().isEmpty() ? 1 : 0;
}

std::string self_path;

void BM_ProcessStartToWindow(benchmark::State& state) {
  for (auto _ : state) {
    char* args[] = {self_path.data(), const_cast<char*>(CHILD_FLAG), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self_path.c_str(), nullptr, nullptr, args, environ) != 0) {
      state.SkipWithError("cannot start the child process");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the child process failed");
      return;
    }
  }
}
BENCHMARK(BM_ProcessStartToWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_WindowConstruction(benchmark::State& state) {
  for (auto _ : state) {
    tracemill::GuiApp window;
    benchmark::DoNotOptimize(&window);
  }
}
BENCHMARK(BM_WindowConstruction)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Empty settings: a settings file that does not exist, and a home of our own.
  static char home[] = "/tmp/tracemill-startup-bench-XXXXXX";
  if (argc > 1 && std::strcmp(argv[1], CHILD_FLAG) == 0) return build_window_and_exit(argc, argv);
  if (mkdtemp(home) == nullptr) return 1;
  const std::filesystem::path dir(home);
  setenv("HOME", home, 1);
  setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
  setenv("CORVANTA_SETTINGS", (dir / "absent" / "settings.json").c_str(), 1);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  self_path = std::filesystem::read_symlink("/proc/self/exe").string();

  int result = 0;
  {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::filesystem::remove_all(dir);
  return result;
}
