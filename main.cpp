// tracemill: the entry point.
#include "app/gui/gui_main.h"
#include "app/gui/splash.h"
#include "app/paths.h"
#include "app/version.h"

#include <QApplication>
#include <QPixmap>
#include <QSplashScreen>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <filesystem>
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

  const std::filesystem::path icon_path = std::filesystem::absolute(resource_path("tracemill_icon_512.png"));
  const QPixmap icon(QString::fromStdString(icon_path.string()));
  std::unique_ptr<QSplashScreen> splash;
  if (!icon.isNull()) {
    splash = std::make_unique<QSplashScreen>(make_splash_pixmap(icon));
    splash->show();
    QApplication::processEvents();
  }

  GuiApp window;
  auto show_main_window = [&window, &splash] {
    window.show();
    if (splash) splash->finish(&window);
  };
  if (!splash) {
    window.show();
  } else {
    // Counted from the moment the window is built, not from the splash.
    QTimer::singleShot(SPLASH_DELAY_MS, &window, show_main_window);
  }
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
