/*
 * Turns counter readings into per-minute traffic and tray-notice events. AddSample measures each
 * reading against the previous one in last_, adds the rises to that minute's bucket, prunes
 * buckets older than the hour, and tracks failure and queue episodes. LastHour reads the buckets
 * back. Reset drops only the base and the queue window, so minutes_ and lastFailure_ survive it.
 */
#include "monitor/core/traffic_history.h"

#include <algorithm>

namespace kovra::monitor {

qint64 TrafficHistory::MinuteKey(const QDateTime& t) { return t.toSecsSinceEpoch() / 60; }

void TrafficHistory::Reset() {
  last_.reset();
  queue_.clear();
}

TrafficEvents TrafficHistory::AddSample(const CounterSample& s) {
  TrafficEvents ev;
  ev.queueNow = s.queued;
  TrafficMinute& m = minutes_[MinuteKey(s.at)];
  m.minute = QDateTime::fromSecsSinceEpoch(MinuteKey(s.at) * 60);
  m.queue = s.queued;
  m.seen = true;
  if (last_) {
    auto rise = [](qint64 now, qint64 before) { return std::max<qint64>(0, now - before); };
    // Example: a base of 5 queued, 1 sending, 10 sent and 2 failed sums to 18. A next reading of
    // 4, 0, 13 and 3 sums to 20, giving 2 received, 3 sent and 1 failed.
    const qint64 in = rise(s.queued + s.sending + s.sent + s.failed,
                           last_->queued + last_->sending + last_->sent + last_->failed);
    m.received += in;
    m.sent += rise(s.sent, last_->sent);
    ev.failedNow = rise(s.failed, last_->failed);
    m.failed += ev.failedNow;
  }
  last_ = s;
  // Only the last hour is ever drawn.
  while (!minutes_.empty() && minutes_.begin()->first <= MinuteKey(s.at) - kMinutes) minutes_.erase(minutes_.begin());

  if (ev.failedNow > 0) {
    ev.failingStarted = !lastFailure_ || lastFailure_->secsTo(s.at) >= kQuietSeconds;
    lastFailure_ = s.at;
  }

  // The queue: a fall ends the episode; ten minutes without one, ending
  // higher than they began, is worth one notice.
  if (!queue_.empty() && s.queued < queue_.back().second) {
    queue_.clear();
    growingTold_ = false;
  }
  queue_.emplace_back(s.at, s.queued);
  while (queue_.size() > 1 && queue_[1].first.secsTo(s.at) >= kQuietSeconds) queue_.pop_front();
  // The front is the newest reading at least ten minutes old. So readings from 0 s (3 queued) to
  // 600 s (8 queued) with no fall give one notice at 600 s.
  if (!growingTold_ && queue_.front().first.secsTo(s.at) >= kQuietSeconds && s.queued > queue_.front().second) {
    ev.queueGrowing = true;
    growingTold_ = true;
  }
  return ev;
}

std::vector<TrafficMinute> TrafficHistory::LastHour(const QDateTime& now) const {
  std::vector<TrafficMinute> out;
  out.reserve(kMinutes);
  const qint64 end = MinuteKey(now);
  for (qint64 k = end - kMinutes + 1; k <= end; ++k) {
    const auto it = minutes_.find(k);
    if (it != minutes_.end()) {
      out.push_back(it->second);
    } else {
      TrafficMinute empty;
      empty.minute = QDateTime::fromSecsSinceEpoch(k * 60);
      out.push_back(empty);
    }
  }
  return out;
}

}  // namespace kovra::monitor
