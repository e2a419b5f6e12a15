// The start-up picture painted from the product icon.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>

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

}  // namespace tracemill
