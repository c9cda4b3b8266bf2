// Every named picture is bundled and renders, a greyed toolbar picture
// differs from the normal one, and a window's picture can be saved.
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include "monitor/dialogs/icons.h"
#include "monitor/dialogs/screenshot.h"

using namespace kovra::monitor;

class IconsTest : public QObject {
  Q_OBJECT
 private slots:
  void EveryIconIsBundled_data() {
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("file");
    // Each MonitorIcon is paired with its resource path, and the data rows are named after that
    // path.
    const struct { MonitorIcon icon; const char* file; } all[] = {
        {MonitorIcon::Start, ":/icons/start.svg"},
        {MonitorIcon::Stop, ":/icons/stop.svg"},
        {MonitorIcon::Restart, ":/icons/restart.svg"},
        {MonitorIcon::Connect, ":/icons/connect.svg"},
        {MonitorIcon::Reconnect, ":/icons/reconnect.svg"},
        {MonitorIcon::Disconnect, ":/icons/disconnect.svg"},
        {MonitorIcon::MailList, ":/icons/maillist.svg"},
        {MonitorIcon::Logs, ":/icons/logs.svg"},
        {MonitorIcon::Properties, ":/icons/properties.svg"},
        {MonitorIcon::Accounts, ":/icons/accounts.svg"},
        {MonitorIcon::Help, ":/icons/help.svg"},
        {MonitorIcon::Tray, ":/icons/tray.svg"},
    };
    // The enum goes into the column as an int and is turned back with MonitorIcon(which).
    for (const auto& e : all) QTest::newRow(e.file) << int(e.icon) << QString(e.file);
  }
  void EveryIconIsBundled() {
    QFETCH(int, which);
    QFETCH(QString, file);
    const auto icon = MonitorIcon(which);
    QCOMPARE(IconResource(icon), file);
    QIcon bundled = Icon(icon);
    // QFileInfo resolves ":/" paths, so this checks the file is compiled into the resources, not
    // only named.
    QVERIFY(QFileInfo::exists(file));
    QImage normal = bundled.pixmap(24, QIcon::Normal).toImage();
    QImage greyed = bundled.pixmap(24, QIcon::Disabled).toImage();
    QVERIFY(!normal.isNull());
    // The Disabled pixmap must differ from the Normal one, so a greyed toolbar button looks
    // different.
    QVERIFY(normal != greyed);
  }

  void PicturesRender_data() {
    QTest::addColumn<QString>("resource");
    QTest::newRow("logo") << LogoResource();
    QTest::newRow("splash") << SplashResource();
    QTest::newRow("banner") << BannerResource();
  }
  void PicturesRender() {
    QFETCH(QString, resource);
    QImage image = RenderPicture(resource, QSize(64, 40)).toImage();
    // The pixmap is sized in device pixels, so on a screen with ratio 2 the 64 by 40 request gives
    // 128 by 80.
    QCOMPARE(image.size(), QSize(64, 40) * image.devicePixelRatio());
    // Something was drawn: not every pixel is transparent.
    bool drawn = false;
    // The loops stop at the first pixel whose alpha is not zero.
    for (int y = 0; y < image.height() && !drawn; ++y)
      for (int x = 0; x < image.width() && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) != 0;
    QVERIFY(drawn);
  }

  void WindowPictureIsSaved() {
    QTemporaryDir dir;
    QLabel window(QStringLiteral("Courvane Ruzuveraza"));
    window.setStyleSheet(QStringLiteral("background: #003471; color: white"));
    window.resize(200, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QString path = dir.path() + "/docs/screenshots/label.png";
    // The docs/screenshots folders do not exist in the new temporary folder, so success shows
    // SaveWidgetPicture creates them.
    QVERIFY(SaveWidgetPicture(&window, path));
    QImage saved(path);
    // The window with its frame where the platform draws one.
    QVERIFY(saved.width() >= 200 && saved.height() >= 60);
    QVERIFY(saved.width() <= 240 && saved.height() <= 100);
    // Six pixels above the middle of the bottom edge lies inside the label, so it has the
    // background colour from the style sheet.
    QCOMPARE(saved.pixelColor(saved.width() / 2, saved.height() - 6), QColor("#003471"));
    // A null widget returns false instead of saving.
    QVERIFY(!SaveWidgetPicture(nullptr, path));
  }
};

QTEST_MAIN(IconsTest)
#include "test_icons.moc"
