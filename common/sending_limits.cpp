/*
 * Counts recipients per account or client address in one-minute buckets over sliding windows of an
 * hour and a day, decides whether one more is allowed, and keeps those counts in a table file
 * across restarts. Open loads the file and sets the save path; until Open is called, Save writes
 * nothing. Check, Usage and the saves share entries_ under mu_. saveMu_ lets only one save run at
 * a time and is always taken before mu_. StartSaving runs Save periodically on its own thread;
 * Close, which the destructor also runs, stops that thread and saves a last time.
 */
#include "common/sending_limits.h"

#include <algorithm>
#include <charconv>

namespace kovra {
namespace {

using Clock = SendingLimits::Clock;

int64_t Seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
// Minutes since the epoch index the buckets, while seconds time the refusal runs and notices.
int64_t Minute(Clock::time_point t) { return Seconds(t) / 60; }

constexpr int64_t kHourMinutes = 60;
constexpr int64_t kDayMinutes = 24 * 60;

// An override of 0 means the server's limit, a negative one none.
int Resolve(int own, int server) { return own > 0 ? own : own < 0 ? 0 : server; }

// "minute:count" pairs joined by ','.
std::string BucketText(const std::deque<std::pair<int64_t, int64_t>>& buckets) {
  // Buckets keep their order, oldest first, so ParseBuckets reads back the same list:
  // (100,3),(102,1) gives "100:3,102:1".
  std::string out;
  for (const auto& [minute, count] : buckets) {
    if (!out.empty()) out += ',';
    out += std::to_string(minute) + ':' + std::to_string(count);
  }
  return out;
}

// Bad pieces are skipped one by one: those with no colon, with a number from_chars cannot read,
// with a count of 0 or less, or with a minute not after the one before. That last rule keeps
// minutes strictly increasing, as Prune and LastHour need. "100:3,99:2,101:0,102:1" gives (100,3)
// and (102,1).
std::deque<std::pair<int64_t, int64_t>> ParseBuckets(const std::string& text) {
  std::deque<std::pair<int64_t, int64_t>> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    size_t colon = piece.find(':');
    int64_t minute = 0, count = 0;
    if (colon != std::string_view::npos &&
        std::from_chars(piece.data(), piece.data() + colon, minute).ec == std::errc() &&
        std::from_chars(piece.data() + colon + 1, piece.data() + piece.size(), count).ec == std::errc() &&
        count > 0 && (out.empty() || minute > out.back().first)) {
      out.emplace_back(minute, count);
    }
    // After the last piece, end is text.size(), so start passes the end and the loop stops.
    start = end + 1;
  }
  return out;
}

}  // namespace

const char* LimitKindName(LimitKind kind) { return kind == LimitKind::Account ? "account" : "address"; }

// Resolve picks each limit: an own value above 0 wins, one below 0 gives 0 (no limit), and 0 takes
// the server's. An own -1 with a server limit of 200 gives 0.
LimitPair AccountLimits(const ServerSettings& s, const TUsersList& account) {
  return {Resolve(account.rcptperhour, s.AccountRecipientsPerHour),
          Resolve(account.rcptperday, s.AccountRecipientsPerDay)};
}

LimitPair AddressLimits(const ServerSettings& s) { return {s.AddressRecipientsPerHour, s.AddressRecipientsPerDay}; }

const TableSchema& LimitTableSchema() {
  // The column order matches the indexes Open reads, r[0] to r[5], and the order SaveLocked writes
  // its rows in.
  static const TableSchema schema{{{"kind", FieldType::Text, 10, std::string()},
                                   {"name", FieldType::Text, 64, std::string()},
                                   {"buckets", FieldType::Memo, 0, std::string()},
                                   {"runstart", FieldType::Integer, 0, int64_t{0}},
                                   {"lastrefusal", FieldType::Integer, 0, int64_t{0}},
                                   {"lastnotice", FieldType::Integer, 0, int64_t{0}}},
                                  {}};
  return schema;
}

SendingLimits::~SendingLimits() { Close(); }

// Buckets are oldest first, so popping from the front until one is newer than a day ago is enough.
// day is lowered by each dropped count so that it stays the sum. At minute 2000, a bucket at 560
// goes and one at 561 stays.
void SendingLimits::Prune(Entry& e, int64_t minute) {
  while (!e.buckets.empty() && e.buckets.front().first <= minute - kDayMinutes) {
    e.day -= e.buckets.front().second;
    e.buckets.pop_front();
  }
}

// Walks back from the newest bucket while it lies within the last 60 minutes. At minute 1000,
// buckets 941 to 1000 count and 940 does not.
int64_t SendingLimits::LastHour(const Entry& e, int64_t minute) {
  int64_t sum = 0;
  for (auto it = e.buckets.rbegin(); it != e.buckets.rend() && it->first > minute - kHourMinutes; ++it)
    sum += it->second;
  return sum;
}

// The file is read before mu_ is taken, and the loaded map then replaces every entry. Rows of
// another kind are skipped, and a repeated key keeps the last row read. day is rebuilt from the
// buckets, not stored. Open does not set dirty_, so loading alone causes no write.
void SendingLimits::Open(const std::string& path, Clock::time_point now) {
  std::map<Key, Entry> loaded;
  ReadTableFile(path, LimitTableSchema(), [&](const TableRow& r) {
    const std::string kind = AsText(r[0]);
    if (kind != "account" && kind != "address") return;
    Entry e;
    e.buckets = ParseBuckets(AsText(r[2]));
    for (const auto& b : e.buckets) e.day += b.second;
    e.runStart = AsInt(r[3]);
    e.lastRefusal = AsInt(r[4]);
    e.lastNotice = AsInt(r[5]);
    loaded[{kind == "account" ? LimitKind::Account : LimitKind::Address, AsText(r[1])}] = std::move(e);
  });
  const int64_t minute = Minute(now);
  std::lock_guard l(mu_);
  path_ = path;
  entries_ = std::move(loaded);
  for (auto& [key, e] : entries_) Prune(e, minute);
}

LimitVerdict SendingLimits::Check(LimitKind kind, const std::string& name, LimitPair limits,
                                  const std::string& recipient, std::chrono::minutes lockAfter,
                                  Clock::time_point now) {
  const int64_t minute = Minute(now), second = Seconds(now);
  LimitVerdict v;
  std::lock_guard l(mu_);
  // operator[] creates an empty entry the first time a name is seen.
  Entry& e = entries_[{kind, name}];
  Prune(e, minute);
  // The hour sum is skipped when no hourly limit applies.
  const int64_t hour = limits.perHour > 0 ? LastHour(e, minute) : 0;
  auto refuse = [&](const char* window, int64_t count, int limit) {
    v.allowed = false;
    v.window = window;
    v.count = count;
    v.limit = limit;
  };
  // Hour is checked before day, so when both limits are reached the verdict names "hour".
  if (limits.perHour > 0 && hour >= limits.perHour) {
    refuse("hour", hour, limits.perHour);
  } else if (limits.perDay > 0 && e.day >= limits.perDay) {
    refuse("day", e.day, limits.perDay);
  }
  // The recipient is remembered whether it is allowed or refused, keeping the last ten for alarms;
  // dirty_ is set either way.
  e.recent.push_back(recipient);
  if (e.recent.size() > kLimitRecentRecipients) e.recent.pop_front();
  dirty_ = true;
  if (v.allowed) {
    // Recipients in the same minute share one bucket.
    if (!e.buckets.empty() && e.buckets.back().first == minute) {
      ++e.buckets.back().second;
    } else {
      e.buckets.emplace_back(minute, 1);
    }
    ++e.day;
    return v;
  }
  // A run of refusals goes on while they keep coming; a mail program that
  // gave up and came back much later starts a new one.
  if (e.runStart == 0 || second - e.lastRefusal > std::chrono::seconds(kLimitRunGap).count()) e.runStart = second;
  e.lastRefusal = second;
  // The first refusal, or the first one at least 3600 s after the last notice, sets notify.
  if (e.lastNotice == 0 || second - e.lastNotice >= std::chrono::seconds(kLimitNoticeInterval).count()) {
    v.notify = true;
    e.lastNotice = second;
  }
  // Example: with lockAfter at 30 minutes and refusals every 5 minutes from second S, the refusal
  // at S + 1805 finds 1805 > 1800 and locks.
  if (lockAfter.count() > 0 && second - e.runStart > std::chrono::seconds(lockAfter).count()) {
    v.lock = true;
    // Unlocked again, the account gets a whole new run before the next lock.
    e.runStart = 0;
  }
  // Recipients are copied only when a notice or a lock needs them.
  if (v.notify || v.lock) v.lastRecipients.assign(e.recent.begin(), e.recent.end());
  return v;
}

// Being const, Usage does not prune; it filters buckets by age instead and leaves out entries with
// nothing in the last day.
std::vector<LimitUsage> SendingLimits::Usage(Clock::time_point now) const {
  const int64_t minute = Minute(now);
  std::vector<LimitUsage> out;
  std::lock_guard l(mu_);
  for (const auto& [key, e] : entries_) {
    LimitUsage u{key.first, key.second, LastHour(e, minute), 0};
    for (const auto& b : e.buckets)
      if (b.first > minute - kDayMinutes) u.lastDay += b.second;
    if (u.lastDay > 0) out.push_back(std::move(u));
  }
  return out;
}

bool SendingLimits::Save(Clock::time_point now) {
  // saveMu_ keeps a second save from starting while SaveLocked has mu_ released for the write.
  std::lock_guard s(saveMu_);
  std::unique_lock l(mu_);
  return SaveLocked(now, l);
}

bool SendingLimits::SaveLocked(Clock::time_point now, std::unique_lock<std::mutex>& lock) {
  // With no path from Open, or with nothing changed, there is nothing to write, and that counts as
  // success.
  if (path_.empty() || !dirty_) return true;
  const int64_t minute = Minute(now), second = Seconds(now);
  const int64_t keepNotice = std::chrono::seconds(kLimitNoticeInterval).count();
  const int64_t keepRun = std::chrono::seconds(kLimitRunGap).count();
  TableWriter w(LimitTableSchema());
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    Prune(e, minute);
    // Forgotten once nothing of it counts any more.
    if (e.buckets.empty() && second - e.lastNotice >= keepNotice && second - e.lastRefusal > keepRun) {
      it = entries_.erase(it);
      continue;
    }
    w.AddRow({std::string(LimitKindName(it->first.first)), it->first.second, BucketText(e.buckets), e.runStart,
              e.lastRefusal, e.lastNotice});
    ++it;
  }
  // dirty_ is cleared before the write, so a Check during the write sets it again. A failed write
  // sets it back, and the next save retries.
  dirty_ = false;
  const std::string path = path_;
  // The file is written without holding up the connections that count.
  lock.unlock();
  bool ok = w.SaveToFile(path, 0600);
  lock.lock();
  if (!ok) dirty_ = true;
  return ok;
}

void SendingLimits::StartSaving(std::chrono::milliseconds interval) {
  std::lock_guard l(mu_);
  // A running saver is kept. After Close has joined it, a new one can start.
  if (saver_.joinable()) return;
  stopping_ = false;
  // The thread holds mu_ only while waiting and drops it before Save. Save takes saveMu_ and then
  // mu_ itself, and mu_ is not recursive.
  saver_ = std::thread([this, interval] {
    std::unique_lock l(mu_);
    while (!stopping_) {
      stopCv_.wait_for(l, interval, [&] { return stopping_; });
      if (stopping_) break;
      l.unlock();
      Save();
      l.lock();
    }
  });
}

void SendingLimits::Close() {
  {
    std::lock_guard l(mu_);
    // stopping_ is set under mu_, so the saver, which waits with mu_ and tests this flag, cannot
    // miss the wake-up.
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (saver_.joinable()) saver_.join();
  // The final save runs after the thread is gone, so it is the last write.
  Save();
}

// A fresh instance reads the file. Open does not mark it dirty, so the Close in its destructor
// writes nothing back.
std::vector<LimitUsage> ReadLimitUsage(const std::string& path, SendingLimits::Clock::time_point now) {
  SendingLimits limits;
  limits.Open(path, now);
  return limits.Usage(now);
}

}  // namespace kovra
