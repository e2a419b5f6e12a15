// The start-up picture painted from the product icon.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>

#include <filesystem>
#include <memory>

class QSplashScreen;
class QWidget;

namespace tracemill {

inline constexpr int SPLASH_WIDTH = 420;
inline constexpr int SPLASH_HEIGHT = 460;
inline constexpr int SPLASH_ICON_BOX = 360;
inline constexpr int SPLASH_ICON_TOP = 20;
inline constexpr int SPLASH_DELAY_MS = 3000;

// Where an icon of this size lands on the splash: fitted into 360 x 360.
QRect splash_icon_rect(QSize icon_size);

// "<display name> <version>\n<copyright>"
QString splash_text();

// The whole splash picture; `icon` must not be null.
QPixmap make_splash_pixmap(const QPixmap& icon);

// The splash painted from the icon at `icon_path`, shown and drawn on screen
// before the window is built; none when the icon cannot be read.
std::unique_ptr<QSplashScreen> show_splash(const std::filesystem::path& icon_path);

// Without a splash the window shows at once; with one, `delay_ms` after this
// call, and the splash closes on the window. Call it once the window is built.
void show_main_window_after(QWidget& window, QSplashScreen* splash, int delay_ms = SPLASH_DELAY_MS);

}  // namespace tracemill
