// Inside of the data module: its lists, request queues, timers and passes.
// Shared by the store's .cpp files only.
#pragma once

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/store/database_module.h"
#include "server/store/loop_timer.h"
#include "server/store/mail_journal.h"
#include "server/store/mail_list.h"
#include "common/routines.h"

namespace kovra {

namespace store {

struct MailChangeRequest {
  uint64_t seq = 0;
  int64_t id = 0;
  TMailList mail;
  ChangeOp op = opAdd;
};
struct UserChangeRequest {
  std::string login;
  TUsersList user;
  ChangeOp op = opAdd;
  // A mail sent: one more on the record's count as it stands when applied,
  // with user.lastmail and user.lastip; nothing else of the record changes.
  bool countMail = false;
  // Only `locked` is set on the record (the sending limits' auto-lock).
  bool lock = false;
  // Only the account's own limits change, to user.rcptperhour and user.rcptperday.
  bool setLimits = false;
};
struct MailCopyRequest {
  int64_t id = 0;
  TMailList mail;
  ChangeOp op = opAdd;
};
struct SendLogRequest {
  std::string login;
  std::string text;
};

template <class T>
struct LockedQueue {
  std::mutex mu;
  std::deque<T> items;
};

// Writes a file through a temporary beside it and a rename, without fsync:
// for logs, where a lost last line is acceptable but a torn file is not.
bool ReplaceFileQuick(const std::string& path, const std::string& data);

// Names of the store's own files.
std::string JournalPath(const DataPaths& p);  // Mailbox/Mails.journal
// In Mailbox/: present once the message files are in today's form.
inline constexpr const char* kMessageFormFile = "MessageForm.txt";

}  // namespace store

struct DatabaseModule::Impl {
  Impl(DatabaseModule& owner, ServerContext& ctx, MailCounters& counters, StoreTimings timings);

  DatabaseModule& owner;
  ServerContext& ctx;
  MailCounters& counters;
  StoreTimings timings;

  std::shared_ptr<const ServerSettings> Settings() const { return ctx.settings.Get(); }
  const DataPaths& Paths() const { return paths; }
  DataPaths paths;  // fixed for the module's life (the data folder never moves)

  // Lists. MailList and UserList change on the main thread only, under the
  // unique lock; other threads read under the shared lock.
  mutable std::shared_mutex listMu;
  store::MailList mails;
  std::vector<TUsersList> users;
  mutable std::mutex relayMu;
  std::vector<TSMTPList> relays;
  mutable std::mutex bindMu;
  std::vector<std::string> bindingIPs;

  // The six request queues.
  store::LockedQueue<store::MailChangeRequest> mailQueue;
  store::LockedQueue<store::MailCopyRequest> copyQueue;
  store::LockedQueue<store::UserChangeRequest> userQueue;
  store::LockedQueue<std::string> receiveLogQueue;
  store::LockedQueue<store::SendLogRequest> sendLogQueue;
  store::LockedQueue<std::string> statusLogQueue;

  // Mail ids and the journal. lastSeq is guarded by mailQueue.mu.
  std::mutex idMu;
  std::mutex persistMu;         // serialises MaxNo writes
  int64_t nextId = 0;           // the next id to hand out (MaxNo)
  int64_t persistedNextId = -1; // what Settings.ini holds
  uint64_t lastSeq = 0;
  uint64_t appliedSeq = 0;      // main thread
  std::unique_ptr<store::MailJournal> journal;

  // Flags of the main thread.
  bool mailTableSetAside = false;  // Mails.dat could not be read at start
  bool tablesSaved = false;
  bool saveRunning = false;
  bool mailWorkerBusy = false, userWorkerBusy = false, copyWorkerBusy = false;
  bool rcvLogBusy = false, sndLogBusy = false, statLogBusy = false, expiryBusy = false;
  // Where each status-log line is also written (the console), and how many
  // lines at the head of the status queue were written there already.
  std::function<void(const std::string&)> statusEcho;
  size_t statusEchoed = 0;
  std::atomic<bool> trimming{false};
  std::atomic<int64_t> lastTrim{INT64_MIN / 2};  // steady clock ticks of the last trim
  std::atomic<bool> shutDown{false};
  std::atomic<unsigned> diskFailing{0};  // DiskWrite bits that failed last time

  // Timers (created disabled; enabled as the module says).
  std::unique_ptr<store::LoopTimer> timerCheckMailUpdated, timerSaveDB, timerAddRcvLog,
      timerAddSndLog, timerAddStatLog, timerCheckUserList, timerRetry, timerDelExpireMail,
      timerKeepMailCopy, timerReleaseMemory;

  void CreateTimers();

  // Mail queue (mail_queue.cpp).
  void LoadMailTable();
  int64_t TakeMailId(bool persistNow);
  bool PersistNextId();
  void ApplyMailRequest(store::MailChangeRequest& r);  // takes the record
  void MailChangeWorker(bool drainAll);
  bool SaveTables();
  void SaveWorker();
  void RetryPass();
  void ExpiryPass();
  bool DeliveryRunning() const;

  // Accounts (accounts.cpp).
  void LoadUserTable();
  bool SaveUserTable();
  void ApplyUserRequest(const store::UserChangeRequest& r);
  void UserChangeWorker();

  // Logs (logs.cpp). Lines are appended; a file is cut back to its cap when
  // it passes the cap by a margin, or at the first pass a second after the
  // last look at it, so that it is rewritten rarely however busy the relay.
  struct LogFileState {
    long long lines = -1;  // lines in the file as far as we know; -1 unknown
    std::chrono::steady_clock::time_point checked{};
    bool grown = false;     // lines appended since `checked`
  };
  std::map<std::string, LogFileState> logFiles;  // main thread
  bool AppendLog(const std::string& path, const std::vector<std::string>& lines, long long cap,
                 bool trimNow = false);
  void TrimLogs();
  void ReceiveLogWorker();
  void SendLogWorker();
  void StatusLogWorker();

  // Mail copies (mail_copies.cpp).
  void MailCopyWorker();

  // Keeps a table that cannot be read beside the new one instead of
  // overwriting it at the next save.
  void SetAsideUnreadable(const std::string& path);
  void RemoveStaleTemporaries();
  // At start, after the journal is replayed (message_files.cpp): removes
  // message files no record names that are older than `startTime`, and
  // converts files queued by older builds to today's form, once.
  void TidyMessageFiles(std::filesystem::file_time_type startTime);
};

}  // namespace kovra
