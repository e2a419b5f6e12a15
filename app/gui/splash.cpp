/*
 * Paints a start-up picture from an icon, shows it and later gives way to the main window.
 * show_splash returns the splash to the caller, who must keep it alive until the timer of
 * show_main_window_after has fired.
 */
#include "app/gui/splash.h"

#include "app/version.h"

#include <QApplication>
#include <QColor>
#include <QPainter>
#include <QSplashScreen>
#include <QTimer>

#include <string_view>
#include <system_error>

namespace tracemill {

namespace {

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Smaller icons are enlarged too: 100 x 200 becomes 180 x 360, placed at x = (420 - 180) / 2 =
// 120, y = 20.
QRect splash_icon_rect(QSize icon_size) {
  const QSize scaled = icon_size.scaled(SPLASH_ICON_BOX, SPLASH_ICON_BOX, Qt::KeepAspectRatio);
  return QRect((SPLASH_WIDTH - scaled.width()) / 2, SPLASH_ICON_TOP, scaled.width(), scaled.height());
}

QString splash_text() { return qstr(APP_DISPLAY_NAME) + ' ' + qstr(VERSION) + '\n' + qstr(COPYRIGHT); }

QPixmap make_splash_pixmap(const QPixmap& icon) {
  const QPixmap scaled =
      icon.scaled(SPLASH_ICON_BOX, SPLASH_ICON_BOX, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPixmap splash(SPLASH_WIDTH, SPLASH_HEIGHT);
  splash.fill(QColor("white"));
  QPainter painter(&splash);
  painter.drawPixmap((SPLASH_WIDTH - scaled.width()) / 2, SPLASH_ICON_TOP, scaled);
  painter.setPen(QColor("#202020"));
  // The icon box ends at 20 + 360 = 380, so the text starts ten pixels below it.
  painter.drawText(QRect(20, 390, 380, 50), Qt::AlignHCenter | Qt::AlignTop, splash_text());
  painter.end();
  return splash;
}

std::unique_ptr<QSplashScreen> show_splash(const std::filesystem::path& icon_path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(icon_path, ec);
  if (ec) absolute = icon_path;
  const QPixmap icon(QString::fromStdString(absolute.string()));
  if (icon.isNull()) return nullptr;
  auto splash = std::make_unique<QSplashScreen>(make_splash_pixmap(icon));
  splash->show();
  // Handles the pending paint events now, without waiting for the main event loop.
  QApplication::processEvents();
  return splash;
}

void show_main_window_after(QWidget& window, QSplashScreen* splash, int delay_ms) {
  auto show_main_window = [&window, splash] {
    // Shown first, because finish waits for the window to appear before closing the splash.
    window.show();
    if (splash) splash->finish(&window);
  };
  if (!splash) {
    window.show();
    return;
  }
  // With the window as context, the call is dropped if the window is destroyed first.
  QTimer::singleShot(delay_ms, &window, show_main_window);
}

}  // namespace tracemill
