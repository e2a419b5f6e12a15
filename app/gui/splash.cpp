#include "app/gui/splash.h"

#include "app/version.h"

#include <QColor>
#include <QPainter>

#include <string_view>

namespace tracemill {

namespace {

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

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
  painter.drawText(QRect(20, 390, 380, 50), Qt::AlignHCenter | Qt::AlignTop, splash_text());
  painter.end();
  return splash;
}

}  // namespace tracemill
