/*
 * Checks the start-up picture and how it gives way to the main window. The first tests take the
 * icon rectangle, the rendered pixmap and the shipped icon file one at a time, without showing a
 * window. The start-up tests then show real widgets, and what is delayed there happens only while
 * the test runs the event loop, through QTest::qWait or the polling helper built on it.
 */
#include "app/gui/splash.h"
#include "app/paths.h"
#include "app/version.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSplashScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace tracemill {
namespace {

TEST(SplashTest, IconFitsThe360Box) {
  struct Case {
    QSize icon;
    QRect placed;
  };
  // The icon is scaled up or down until it touches the 360 box, with fractions cut off, then
  // centred across but kept at the top, y 20. So 361x100 gets the height 100 * 360 / 361 = 99.7,
  // hence 99, and 101x360 starts at x 30 + (360 - 101) / 2 = 159.
  const Case cases[] = {{{512, 512}, {30, 20, 360, 360}}, {{256, 512}, {120, 20, 180, 360}},
                        {{100, 50}, {30, 20, 360, 180}},  {{64, 64}, {30, 20, 360, 360}},
                        {{361, 100}, {30, 20, 360, 99}},  {{101, 360}, {159, 20, 101, 360}}};
  for (const Case& c : cases)
    EXPECT_EQ(splash_icon_rect(c.icon), c.placed) << c.icon.width() << "x" << c.icon.height();
}

TEST(SplashTest, PictureShowsIconAndText) {
  QPixmap icon(256, 512);
  icon.fill(QColor(200, 0, 0));
  const QImage splash = make_splash_pixmap(icon).toImage();
  ASSERT_EQ(splash.size(), QSize(420, 460));
  EXPECT_EQ(splash.pixelColor(5, 5), QColor("white"));
  // The 256x512 icon covers x 120 to 299 and y 20 to 379, so these points lie close to either side
  // of its edges; the last is in the gap above the text.
  EXPECT_EQ(splash.pixelColor(119, 200), QColor("white"));
  EXPECT_EQ(splash.pixelColor(125, 25), QColor(200, 0, 0));
  EXPECT_EQ(splash.pixelColor(295, 375), QColor(200, 0, 0));
  EXPECT_EQ(splash.pixelColor(305, 200), QColor("white"));
  EXPECT_EQ(splash.pixelColor(150, 385), QColor("white"));

  // Text only inside its box, in the text colour's shades.
  bool text_found = false;
  for (int y = 0; y < splash.height(); ++y) {
    for (int x = 0; x < splash.width(); ++x) {
      const QColor pixel = splash.pixelColor(x, y);
      const bool inside_icon = QRect(120, 20, 180, 360).contains(x, y);
      if (inside_icon || pixel == QColor("white")) continue;
      EXPECT_TRUE(QRect(20, 390, 380, 50).contains(x, y)) << x << "," << y;
      text_found = true;
    }
  }
  EXPECT_TRUE(text_found);
  EXPECT_EQ(splash_text(), "tracemill 0.1.0\n" + QString::fromStdString(COPYRIGHT));
}

TEST(SplashTest, ProductIconLiesInTheResourceFolder) {
  const QPixmap icon(QString::fromStdString(resource_path("tracemill_icon_512.png").string()));
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.size(), QSize(512, 512));
  EXPECT_EQ(splash_icon_rect(icon.size()), QRect(30, 20, 360, 360));
}

// Lets the event loop run until `done` holds, or gives up after ten seconds.
bool settles(const std::function<bool()>& done) {
  // The condition is tested before each wait and once more at the end, so it must have no side
  // effects.
  for (int i = 0; i < 1000 && !done(); ++i) QTest::qWait(10);
  return done();
}

TEST(StartUpTest, WithoutAReadableIconTheWindowShowsAtOnce) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path folder = dir.path().toStdString();
  EXPECT_EQ(show_splash(folder / "tracemill_icon_512.png"), nullptr);
  QFile bogus(QString::fromStdString((folder / "bogus.png").string()));
  ASSERT_TRUE(bogus.open(QIODevice::WriteOnly));
  bogus.write("not a picture");
  // Closing flushes the buffered bytes, so the reader meets a file with content that does not
  // decode.
  bogus.close();
  EXPECT_EQ(show_splash(folder / "bogus.png"), nullptr);

  QWidget window;
  show_main_window_after(window, nullptr);
  EXPECT_TRUE(window.isVisible()) << "no wait without a splash";
}

TEST(StartUpTest, SplashStaysUntilTheDelayHasPassed) {
  const std::unique_ptr<QSplashScreen> splash = show_splash(resource_path("tracemill_icon_512.png"));
  ASSERT_NE(splash, nullptr);
  EXPECT_TRUE(splash->isVisible());
  EXPECT_EQ(splash->pixmap().size(), QSize(420, 460));

  QWidget waiting;
  show_main_window_after(waiting, splash.get());
  QTest::qWait(50);
  EXPECT_FALSE(waiting.isVisible()) << "the window waits its three seconds";
  EXPECT_TRUE(splash->isVisible());

  QWidget window;
  show_main_window_after(window, splash.get(), 20);
  // The test has not run the event loop since the call, so even an expired timer cannot have fired
  // yet.
  EXPECT_FALSE(window.isVisible()) << "shown by the timer, not at once";
  EXPECT_TRUE(settles([&] { return window.isVisible(); }));
  EXPECT_TRUE(settles([&] { return !splash->isVisible(); })) << "the splash finishes on the window";
}

}  // namespace
}  // namespace tracemill
