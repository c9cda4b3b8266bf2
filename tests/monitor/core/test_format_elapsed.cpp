// The elapsed-time text and the reading of the server's day-number start times.
#include <QtTest>

#include "monitor/core/format_elapsed.h"

using kovra::monitor::DayNumberToDateTime;
using kovra::monitor::FormatElapsed;

class FormatElapsedTest : public QObject {
  Q_OBJECT
 private slots:
  // FormatElapsed gives days unpadded, then hours, minutes and seconds in two digits. For example,
  // 90061000 ms is 1 day, 1 hour, 1 minute and 1 second, so "1:01:01:01". Negative spans show as
  // zero, and milliseconds are dropped.
  void elapsed_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("one of each") << qint64((86400 + 3600 + 60 + 1) * 1000LL) << "1:01:01:01";
    QTest::newRow("59 seconds") << qint64(59000) << "0:00:00:59";
    QTest::newRow("zero") << qint64(0) << "0:00:00:00";
    QTest::newRow("start in the future") << qint64(-5000) << "0:00:00:00";
    QTest::newRow("below a second truncates") << qint64(999) << "0:00:00:00";
    QTest::newRow("just under a day") << qint64(86399999) << "0:23:59:59";
    QTest::newRow("days are not padded") << qint64(123LL * 86400 * 1000 + 45 * 60000) << "123:00:45:00";
  }
  void elapsed() {
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    // The start is fixed in UTC, so adding milliseconds never crosses a local clock change.
    const QDateTime start(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
    QCOMPARE(FormatElapsed(start, start.addMSecs(ms)), text);
  }

  // The integer part counts days from the epoch in the first row, and the fraction is part of a
  // day. For example, 0.3750115741 × 86400 ≈ 32401 seconds, which reads as 9:00:01.
  void dayNumber_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("epoch") << "0" << QDateTime(QDate(1899, 12, 30), QTime(0, 0));
    QTest::newRow("noon") << "46096.5" << QDateTime(QDate(2026, 3, 15), QTime(12, 0));
    QTest::newRow("seconds survive") << "46096.3750115741" << QDateTime(QDate(2026, 3, 15), QTime(9, 0, 1));
    QTest::newRow("before the epoch") << "-1" << QDateTime(QDate(1899, 12, 29), QTime(0, 0));
  }
  void dayNumber() {
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    const auto got = DayNumberToDateTime(text);
    QVERIFY(got);
    QCOMPARE(*got, expected);
  }

  // Text that is not a plain number, including empty text, yields an empty optional.
  void notADayNumber() {
    QVERIFY(!DayNumberToDateTime("NONE"));
    QVERIFY(!DayNumberToDateTime(""));
    QVERIFY(!DayNumberToDateTime("12:00"));
  }
};

QTEST_GUILESS_MAIN(FormatElapsedTest)
#include "test_format_elapsed.moc"
