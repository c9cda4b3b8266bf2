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
#include <optional>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/store/database_module.h"
#include "server/store/loop_timer.h"
#include "server/store/mail_journal.h"
#include "server/store/mail_list.h"
#include "common/routines.h"
#include "common/table_store.h"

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

// A file name's hash, for the start's question "does a record name this
// file?" asked of a million records without keeping a million names.
inline uint64_t NameHash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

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
  // Mails.dat, open for changes in place (main thread only), and a second,
  // read-only connection for other threads' questions about records that are
  // only there (guarded by readerMu, taken after listMu).
  std::unique_ptr<TableStore> mailTable;
  mutable std::mutex readerMu;
  mutable std::unique_ptr<TableStore> mailReader;
  // What the next commit writes: rows whose record in memory changed (main
  // thread), and rows to delete with their ids (changed under the unique
  // lock; readers skip them).
  std::set<uint64_t> changedRows;
  std::map<uint64_t, int64_t> deletedRows;
  uint64_t nextRow = 1;        // row number of the next added mail
  int64_t recordsOnDisk = 0;   // records only in Mails.dat (under listMu)
  uint64_t committedSeq = 0;   // the last change in the table (main thread)
  // Sent mail in Mails.dat by when it was sent out (its Date, else the
  // receipt of its file; earliest first, a heap): expiry looks only at its
  // head, so a long record costs nothing while nothing is due.
  struct ExpiryEntry {
    int64_t when;  // seconds since 1970
    uint64_t row;
    bool operator>(const ExpiryEntry& o) const { return when > o.when; }
  };
  std::vector<ExpiryEntry> expiry;
  // At start only: hashes of the file names of records not in memory.
  std::vector<uint64_t> namesOnDisk;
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
  std::unique_ptr<store::LoopTimer> timerCheckMailUpdated, timerSaveDB, timerCommitMails, timerAddRcvLog,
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
  // Writes the mail changes applied so far into Mails.dat in one
  // transaction; `durable`: synced before it returns. Sent records leave
  // memory once they are in the table.
  bool CommitMails(bool durable);
  void CommitWorker();
  // Brings the record with `id` that lives only in Mails.dat into memory;
  // its position, or nothing. Under the unique lock.
  std::optional<uint64_t> BringIntoMemory(int64_t id);
  // A record only in Mails.dat, read on another thread; under the shared lock.
  std::optional<TMailList> FindOnDisk(int64_t id) const;
  // Every record, memory and table merged in list order; `sender` non-empty
  // keeps only that sender's. Under the shared lock.
  void ForEachRecord(const std::string& sender, const std::function<void(const TMailList&)>& f) const;
  void PushExpiry(const std::string& date, const std::string& filename, uint64_t row);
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
