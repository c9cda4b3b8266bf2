// The main window's traffic picture: the counters it polls every second
// turned into mails received, sent and failed per minute over the last hour,
// with the queue length, and the two moments worth a tray notice (mails
// start failing; the queue keeps growing for ten minutes).
//
// The server keeps totals, not rates: sent and failed per minute are the
// rise of their totals; received is the rise of queued + sending + sent +
// failed, since every accepted mail enters that sum once. A total that
// falls (a delete, a resend, a server restart reloading its table) counts
// as nothing, never as a negative rate.
#pragma once

#include <QDateTime>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace kovra::monitor {

struct CounterSample {
  QDateTime at;
  qint64 queued = 0, sending = 0, sent = 0, failed = 0;
};

struct TrafficMinute {
  QDateTime minute;  // the minute's start
  qint64 received = 0, sent = 0, failed = 0;
  qint64 queue = 0;  // the last queued count seen in the minute (0 when none)
  bool seen = false;  // whether any sample fell in it
};

struct TrafficEvents {
  bool failingStarted = false;  // failures after ten quiet minutes (or the first ever)
  bool queueGrowing = false;    // ten minutes without the queue shrinking, and longer at the end
  qint64 failedNow = 0;         // failures in this sample
  qint64 queueNow = 0;
};

class TrafficHistory {
 public:
  static constexpr int kMinutes = 60;
  static constexpr qint64 kQuietSeconds = 600;  // ten minutes

  // A reading of the counters, in time order. The first after Reset is the
  // base the next ones are measured from.
  TrafficEvents AddSample(const CounterSample& s);
  // Forgets the base (the connection dropped: the next reading may come
  // from a restarted server).
  void Reset();
  // The last hour up to and including now's minute, oldest first.
  std::vector<TrafficMinute> LastHour(const QDateTime& now) const;

 private:
  static qint64 MinuteKey(const QDateTime& t);

  std::optional<CounterSample> last_;
  std::map<qint64, TrafficMinute> minutes_;
  std::optional<QDateTime> lastFailure_;
  std::deque<std::pair<QDateTime, qint64>> queue_;  // the queue's readings of the last ten minutes
  bool growingTold_ = false;
};

}  // namespace kovra::monitor
