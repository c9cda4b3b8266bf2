// Sending limits: the recipients each account (authenticated) and each client
// address (not authenticated) sent to, counted over sliding windows of an
// hour and a day, and the verdict on one more. A stolen password or an
// infected PC is stopped at its limit instead of putting the office on block
// lists. The counts are kept in Limits.dat in the data folder, so a restart
// gives nobody a fresh quota; kovra-ctl and the monitor read that file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/records.h"
#include "common/server_settings.h"
#include "common/table.h"

namespace kovra {

enum class LimitKind { Account, Address };
// "account" or "address".
const char* LimitKindName(LimitKind kind);

// Recipients allowed per hour and per day; 0: no limit.
struct LimitPair {
  int perHour = 0;
  int perDay = 0;
  bool Off() const { return perHour <= 0 && perDay <= 0; }
  bool operator==(const LimitPair&) const = default;
};

// The limits of one account: its own (rcptperhour, rcptperday) where set,
// else the server's; -1 in the record turns that limit off.
LimitPair AccountLimits(const ServerSettings& s, const TUsersList& account);
LimitPair AddressLimits(const ServerSettings& s);

// Refusals closer together than this make one run for the auto-lock.
inline constexpr std::chrono::minutes kLimitRunGap{10};
// Log lines and alarm mails about one account or address, at most once per this.
inline constexpr std::chrono::hours kLimitNoticeInterval{1};
// Recipients an alarm names.
inline constexpr size_t kLimitRecentRecipients = 10;

struct LimitVerdict {
  bool allowed = true;
  std::string window;       // refused: "hour" or "day"
  int64_t count = 0;        // refused: recipients in that window
  int limit = 0;            // refused: the limit of that window
  bool notify = false;      // the first refusal this hour: log it and send the alarm
  bool lock = false;        // refused for longer than the auto-lock allows
  std::vector<std::string> lastRecipients;  // with notify or lock: up to 10, oldest first
};

// One account's or address's recipients in the windows ending now.
struct LimitUsage {
  LimitKind kind = LimitKind::Account;
  std::string name;
  int64_t lastHour = 0;
  int64_t lastDay = 0;
};

class SendingLimits {
 public:
  using Clock = std::chrono::system_clock;

  SendingLimits() = default;
  ~SendingLimits();
  SendingLimits(const SendingLimits&) = delete;
  SendingLimits& operator=(const SendingLimits&) = delete;

  // Takes up the counts saved at `path` and saves there from now on.
  void Open(const std::string& path, Clock::time_point now = Clock::now());
  // One more recipient for `name`: counted when allowed. `lockAfter` 0: never lock.
  LimitVerdict Check(LimitKind kind, const std::string& name, LimitPair limits, const std::string& recipient,
                     std::chrono::minutes lockAfter, Clock::time_point now = Clock::now());
  std::vector<LimitUsage> Usage(Clock::time_point now = Clock::now()) const;
  // Drops what has left the day window and writes the table when anything
  // changed since the last save. False when the write failed.
  bool Save(Clock::time_point now = Clock::now());
  // Saves every `interval` on a thread of its own, until Close.
  void StartSaving(std::chrono::milliseconds interval);
  // Stops the saving thread and saves.
  void Close();

 private:
  struct Entry {
    std::deque<std::pair<int64_t, int64_t>> buckets;  // minute since the epoch, recipients
    int64_t day = 0;                                  // sum of the buckets
    int64_t runStart = 0, lastRefusal = 0, lastNotice = 0;  // seconds since the epoch; 0 none
    std::deque<std::string> recent;
  };
  using Key = std::pair<LimitKind, std::string>;
  static void Prune(Entry& e, int64_t minute);
  static int64_t LastHour(const Entry& e, int64_t minute);
  bool SaveLocked(Clock::time_point now, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::string path_;
  bool dirty_ = false;
  std::mutex saveMu_;  // one save at a time
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread saver_;

  friend std::vector<LimitUsage> ReadLimitUsage(const std::string& path, Clock::time_point now);
};

// The usage Limits.dat holds (as last saved), for readers outside the server.
std::vector<LimitUsage> ReadLimitUsage(const std::string& path,
                                       SendingLimits::Clock::time_point now = SendingLimits::Clock::now());
const TableSchema& LimitTableSchema();

}  // namespace kovra
