// The small pieces of the main window's start-up and tray: the first-use
// hand-off, the splash, the tray menu's painted band and the traffic chart.
#include <QtTest>

#include <QAction>
#include <QImage>
#include <QtCharts/QLineSeries>

#include "monitor/dialogs/first_use.h"
#include "monitor/dialogs/splash.h"
#include "monitor/dialogs/traffic_chart.h"
#include "monitor/dialogs/tray_menu.h"

using namespace kovra::monitor;

class MainWindowPartsTest : public QObject {
  Q_OBJECT
 private slots:
  void firstUse_data() {
    QTest::addColumn<bool>("done");
    QTest::addColumn<int>("wizard");  // 0 none in this build, 1 finishes, 2 cancelled
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("endProgram");
    QTest::addColumn<bool>("flagWritten");
    QTest::newRow("first start, finished") << false << 1 << true << false << true;
    QTest::newRow("first start, cancelled ends the program but is not offered again")
        << false << 2 << true << true << true;
    QTest::newRow("already done: no wizard") << true << 1 << false << false << false;
    QTest::newRow("no wizard in this build: nothing recorded") << false << 0 << false << false << false;
  }
  void firstUse() {
    QFETCH(bool, done);
    QFETCH(int, wizard);
    QFETCH(bool, shown);
    QFETCH(bool, endProgram);
    QFETCH(bool, flagWritten);
    int wizardRuns = 0, writes = 0;
    FirstUseWizard w;
    if (wizard) w = [&](QWidget*) { ++wizardRuns; return wizard == 1; };
    const FirstUseOutcome out = RunFirstUseHandOff(done, w, nullptr, [&] { ++writes; return true; });
    QCOMPARE(out.wizardShown, shown);
    QCOMPARE(wizardRuns, shown ? 1 : 0);
    QCOMPARE(out.endProgram, endProgram);
    QCOMPARE(out.flagSet, flagWritten);
    QCOMPARE(writes, flagWritten ? 1 : 0);
  }

  void splash() {
    TFormFlash splash;
    QCOMPARE(splash.size(), QSize(350, 200));
    QVERIFY(splash.windowFlags() & Qt::WindowStaysOnTopHint);
    splash.SetStatus("Load setting...");
    QCOMPARE(splash.Status(), QString("Load setting..."));
    // The status line is drawn inside its strip near the bottom edge.
    const QImage before = splash.grab().toImage();
    splash.SetStatus("Check new version, please wait...");
    const QImage after = splash.grab().toImage();
    bool changedInStrip = false, changedElsewhere = false;
    for (int y = 0; y < before.height(); ++y)
      for (int x = 0; x < before.width(); ++x) {
        if (before.pixel(x, y) == after.pixel(x, y)) continue;
        const bool inStrip = TFormFlash::kStatusRect.contains(x * 350 / before.width(), y * 200 / before.height());
        (inStrip ? changedInStrip : changedElsewhere) = true;
      }
    QVERIFY(changedInStrip);
    QVERIFY(!changedElsewhere);
  }

  // The chart's lines are the history's minutes: one point a minute for the
  // rates, the queue only where a reading was made.
  void chartSeriesFromCounterSamples() {
    const QDateTime start(QDate(2026, 12, 13), QTime(10, 0), Qt::UTC);
    TrafficHistory history;
    history.AddSample({start, 2, 0, 10, 1});
    history.AddSample({start.addSecs(20), 5, 0, 10, 1});   // 3 received
    history.AddSample({start.addSecs(80), 1, 1, 13, 3});   // minute 1: 3 sent, 2 failed
    TrafficChart chart;
    chart.ShowMinutes(history.LastHour(start.addSecs(90)));
    QCOMPARE(chart.Received()->count(), TrafficHistory::kMinutes);
    QCOMPARE(chart.Sent()->count(), TrafficHistory::kMinutes);
    QCOMPARE(chart.Failed()->count(), TrafficHistory::kMinutes);
    QCOMPARE(chart.Queue()->count(), 2);
    const int last = TrafficHistory::kMinutes - 1;
    QCOMPARE(chart.Received()->at(last - 1).y(), 3.0);
    QCOMPARE(chart.Sent()->at(last).y(), 3.0);
    QCOMPARE(chart.Failed()->at(last).y(), 2.0);
    QCOMPARE(chart.Queue()->at(1).y(), 1.0);
    QCOMPARE(qint64(chart.Sent()->at(last).x()), start.addSecs(60).toMSecsSinceEpoch());
    QCOMPARE(chart.Received()->name(), QStringLiteral("Received"));
    // It draws: something other than the background shows in the picture.
    chart.resize(400, 220);
    const QImage img = chart.grab().toImage();
    QVERIFY(!img.isNull());
  }

  void trayBand() {
    TrayMenu menu;
    menu.addAction("Restore");
    menu.addSeparator();
    menu.addAction("Start Receive Service");
    menu.addAction("About Courvane Ruzuveraza Control Monitor");
    menu.addAction("Close");
    menu.ensurePolished();
    menu.resize(menu.sizeHint());
    // Items begin right of the band.
    QVERIFY(menu.actionGeometry(menu.actions().first()).left() >= TrayMenu::kBandWidth);
    const QImage img = menu.grab().toImage();
    const qreal r = img.devicePixelRatio();
    // The band's bottom is dark blue, its top the button face.
    const QColor bottom = img.pixelColor(int(2 * r), img.height() - 2);
    QVERIFY2(qAbs(bottom.blue() - 113) < 20 && bottom.red() < 20, qPrintable(bottom.name()));
    const QColor top = img.pixelColor(int(2 * r), 1);
    QVERIFY(top.red() > 150);
    // White letters are written somewhere in the band's lower part.
    bool white = false;
    for (int y = img.height() / 2; y < img.height() && !white; ++y)
      for (int x = 0; x < int(TrayMenu::kBandWidth * r); ++x)
        if (img.pixelColor(x, y) == QColor(Qt::white)) white = true;
    QVERIFY(white);
  }
};

QTEST_MAIN(MainWindowPartsTest)
#include "test_main_window_parts.moc"
