// Where windows open: fitted inside the screen's free area and centred on
// their owner, and the remembered placements kept in the user store.
#include <QtTest>

#include <QTemporaryDir>

#include "monitor/core/window_placement.h"

using namespace kovra::monitor;

class WindowPlacementTest : public QObject {
  Q_OBJECT
 private slots:
  void fitInside_data() {
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QRect>("fitted");
    const QRect screen(0, 0, 1280, 1024);
    QTest::newRow("already inside") << QRect(100, 100, 860, 560) << screen << QRect(100, 100, 860, 560);
    QTest::newRow("off the right and bottom") << QRect(900, 800, 860, 560) << screen << QRect(420, 464, 860, 560);
    QTest::newRow("off the top left") << QRect(-50, -20, 400, 300) << screen << QRect(0, 0, 400, 300);
    QTest::newRow("taller than the screen") << QRect(0, 0, 860, 1200) << QRect(0, 0, 1280, 800)
                                            << QRect(0, 0, 860, 800);
    QTest::newRow("second screen, panel at top") << QRect(1200, 0, 700, 500) << QRect(1280, 30, 1920, 1050)
                                                 << QRect(1280, 30, 700, 500);
  }
  void fitInside() {
    QFETCH(QRect, frame);
    QFETCH(QRect, area);
    QFETCH(QRect, fitted);
    QCOMPARE(FitInside(frame, area), fitted);
  }

  void centredOnTheOwner() {
    const QRect area(0, 0, 1280, 800);
    // In the middle of the owner.
    QCOMPARE(CentredOn(QRect(100, 100, 400, 600), QSize(200, 100), area), QRect(200, 350, 200, 100));
    // An owner near the corner: the window is pushed back on screen, not cut.
    QCOMPARE(CentredOn(QRect(1100, 600, 180, 200), QSize(1000, 480), area), QRect(280, 320, 1000, 480));
    // No owner in view: the screen's middle.
    QCOMPARE(CentredOn(QRect(), QSize(1000, 400), area), QRect(140, 200, 1000, 400));
  }

  // A client rect inside the client area keeps a usual frame (a few pixels
  // round it, a caption above) on the screen.
  void clientAreaLeavesRoomForTheFrame() {
    const QRect area(0, 24, 1280, 776);
    const QRect client = ClientArea(area);
    QVERIFY(area.contains(client.marginsAdded(QMargins(4, 28, 4, 4))));
    QVERIFY(client.width() >= 1260 && client.height() >= 730);
    QCOMPARE(ClientArea(QRect()), QRect());
  }

  void placementsSurviveInTheUserStore() {
    QTemporaryDir dir;
    const std::string store = dir.filePath(QStringLiteral("user.ini")).toStdString();
    QVERIFY(ReadPlacement(store, "MailListPlacement").isEmpty());
    const QByteArray blob("\x01\x00\xffgeometry\n=", 13);
    WritePlacement(store, "MailListPlacement", blob);
    QCOMPARE(ReadPlacement(store, "MailListPlacement"), blob);
    QVERIFY(ReadPlacement(store, "MailListColumns").isEmpty());
    // No store (tests, or a home without one): nothing read, nothing written.
    WritePlacement({}, "MailListPlacement", blob);
    QVERIFY(ReadPlacement({}, "MailListPlacement").isEmpty());
  }
};

QTEST_GUILESS_MAIN(WindowPlacementTest)
#include "test_window_placement.moc"
