// tracemill: the entry point.
#include "app/gui/gui_main.h"
#include "app/gui/splash.h"
#include "app/paths.h"
#include "app/version.h"

#include <QApplication>
#include <QSplashScreen>
#include <QString>

#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>

namespace {

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

int run(int argc, char** argv) {
  using namespace tracemill;
  QApplication application(argc, argv);
  QApplication::setApplicationName(qstr(APP_NAME));
  QApplication::setApplicationVersion(qstr(VERSION));
  QApplication::setOrganizationName(qstr(ORGANIZATION_NAME));

  const std::unique_ptr<QSplashScreen> splash = show_splash(resource_path("tracemill_icon_512.png"));
  GuiApp window;
  // Counted from the moment the window is built, not from the splash.
  show_main_window_after(window, splash.get());
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  // An error while the window is built ends the start-up with its message.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tracemill: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "tracemill: start-up failed\n");
  }
  return 1;
}
