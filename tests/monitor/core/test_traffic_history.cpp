// The traffic picture's arithmetic: per-minute rates from the server's
// running totals, the queue line, and the two moments worth a tray notice.
#include <QtTest>

#include "monitor/core/traffic_history.h"

using namespace kovra::monitor;

namespace {

const QDateTime kStart(QDate(2026, 12, 13), QTime(10, 0, 0), Qt::UTC);

CounterSample At(int seconds, qint64 queued, qint64 sending, qint64 sent, qint64 failed) {
  return {kStart.addSecs(seconds), queued, sending, sent, failed};
}

const TrafficMinute& MinuteAt(const std::vector<TrafficMinute>& hour, int minutesAfterStart) {
  const QDateTime want = kStart.addSecs(minutesAfterStart * 60);
  for (const TrafficMinute& m : hour)
    if (m.minute == want) return m;
  static const TrafficMinute none;
  return none;
}

}  // namespace

class TrafficHistoryTest : public QObject {
  Q_OBJECT
 private slots:
  // Received is the rise of queued + sending + sent + failed: a mail moving
  // from queued to sending to sent is received once and sent once.
  void ratesPerMinuteFromTotals() {
    TrafficHistory h;
    h.AddSample(At(0, 5, 0, 100, 7));  // the base: counts nothing
    h.AddSample(At(10, 8, 0, 100, 7));   // three arrive
    h.AddSample(At(20, 6, 2, 100, 7));   // two go out
    h.AddSample(At(30, 6, 0, 102, 7));   // both sent
    h.AddSample(At(70, 5, 1, 102, 7));   // minute 1: one taken from the queue,
    h.AddSample(At(75, 4, 0, 102, 9));   // then two failures of mails taken from it
    const auto hour = h.LastHour(kStart.addSecs(80));
    QCOMPARE(int(hour.size()), TrafficHistory::kMinutes);
    QCOMPARE(hour.back().minute, kStart.addSecs(60));
    const TrafficMinute& first = MinuteAt(hour, 0);
    QCOMPARE(first.received, qint64(3));
    QCOMPARE(first.sent, qint64(2));
    QCOMPARE(first.failed, qint64(0));
    QCOMPARE(first.queue, qint64(6));
    QVERIFY(first.seen);
    const TrafficMinute& second = MinuteAt(hour, 1);
    QCOMPARE(second.received, qint64(0));  // 115 throughout: nothing new came in
    QCOMPARE(second.failed, qint64(2));
    QCOMPARE(second.queue, qint64(4));
    // Minutes before the first reading are there, empty.
    QVERIFY(!hour.front().seen);
    QCOMPARE(hour.front().received, qint64(0));
  }

  // A delete or a restarted server lowers the totals: that is no traffic,
  // and after Reset the next reading is only a base again.
  void fallingTotalsAndResetCountNothing() {
    TrafficHistory h;
    h.AddSample(At(0, 0, 0, 50, 5));
    h.AddSample(At(5, 0, 0, 40, 2));  // deletes
    h.Reset();
    h.AddSample(At(10, 0, 0, 900, 0));  // another server's totals
    h.AddSample(At(15, 1, 0, 901, 0));
    const TrafficMinute& m = MinuteAt(h.LastHour(kStart.addSecs(20)), 0);
    QCOMPARE(m.received, qint64(2));
    QCOMPARE(m.sent, qint64(1));
    QCOMPARE(m.failed, qint64(0));
  }

  void onlyTheLastHourIsKept() {
    TrafficHistory h;
    h.AddSample(At(0, 0, 0, 0, 0));
    h.AddSample(At(30, 0, 0, 4, 0));
    const auto later = h.LastHour(kStart.addSecs(3600 + 30));
    QCOMPARE(int(later.size()), TrafficHistory::kMinutes);
    QCOMPARE(later.front().minute, kStart.addSecs(60));
    for (const TrafficMinute& m : later) QCOMPARE(m.sent, qint64(0));
  }

  void failingStartsAfterTenQuietMinutes() {
    TrafficHistory h;
    QVERIFY(!h.AddSample(At(0, 0, 0, 0, 0)).failingStarted);
    TrafficEvents ev = h.AddSample(At(60, 0, 0, 0, 3));
    QVERIFY(ev.failingStarted);
    QCOMPARE(ev.failedNow, qint64(3));
    QVERIFY(!h.AddSample(At(120, 0, 0, 0, 4)).failingStarted);  // still the same trouble
    QVERIFY(!h.AddSample(At(120 + 599, 0, 0, 0, 5)).failingStarted);
    QVERIFY(!h.AddSample(At(120 + 599 + 500, 0, 0, 0, 5)).failingStarted);  // quiet, no new failure
    QVERIFY(h.AddSample(At(120 + 599 + 600, 0, 0, 0, 6)).failingStarted);  // ten quiet minutes, then again
  }

  void queueGrowingForTenMinutesIsToldOnce() {
    TrafficHistory h;
    int events = 0;
    qint64 told = 0;
    // One more mail waiting every minute, flat in between.
    for (int minute = 0; minute <= 15; ++minute) {
      for (int second : {0, 30}) {
        const TrafficEvents ev = h.AddSample(At(minute * 60 + second, minute, 0, 0, 0));
        if (ev.queueGrowing) {
          ++events;
          told = ev.queueNow;
        }
      }
    }
    QCOMPARE(events, 1);
    QCOMPARE(told, qint64(10));
    // A fall ends it; growing again for ten minutes tells again.
    h.AddSample(At(16 * 60, 3, 0, 0, 0));
    for (int minute = 17; minute <= 27; ++minute)
      if (h.AddSample(At(minute * 60, minute, 0, 0, 0)).queueGrowing) ++events;
    QCOMPARE(events, 2);
  }

  void aQueueThatDipsOrStaysFlatIsNotTold() {
    TrafficHistory h;
    bool told = false;
    for (int minute = 0; minute <= 20; ++minute) {
      // Grows, but delivery catches up every fourth minute.
      const qint64 q = minute % 4 == 3 ? 0 : minute % 4 + 5;
      told |= h.AddSample(At(minute * 60, q, 0, 0, 0)).queueGrowing;
    }
    // A step down, then the same length for twenty minutes: nothing grows.
    for (int minute = 21; minute <= 40; ++minute) told |= h.AddSample(At(minute * 60, 4, 0, 0, 0)).queueGrowing;
    QVERIFY(!told);
  }
};

QTEST_GUILESS_MAIN(TrafficHistoryTest)
#include "test_traffic_history.moc"
