// The data module: the mail queue, the user accounts, the relay accounts, the
// logs and their maintenance. Other threads change it only through the
// request queues below; all changes are applied on the main thread's loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/admin_cipher.h"
#include "common/records.h"
#include "server/store/server_context.h"

namespace kovra {

// Timer intervals; the defaults are the product's, tests shorten them.
struct StoreTimings {
  std::chrono::milliseconds applyTick{10};       // change queues and logs
  std::chrono::milliseconds saveInterval{10000};
  // How soon applied mail changes reach Mails.dat for its readers (the
  // durable save above also rotates the journal).
  std::chrono::milliseconds commitInterval{250};
  std::chrono::milliseconds userTick{1000};
  std::chrono::milliseconds expiryInterval{20000};
  std::chrono::milliseconds releaseMemory{300000};
  // Retry timer interval = RetryInterval setting, unless this is non-zero.
  std::chrono::milliseconds retryOverride{0};
  // How long an add waits for the disk before it is refused.
  std::chrono::milliseconds durableWait{30000};
};

struct MailCounters {
  std::atomic<int64_t> QueuedCount{0};
  std::atomic<int64_t> SentCount{0};
  std::atomic<int64_t> FailedCount{0};
};

// Raised by QueueMailChange when an add cannot be made durable (the disk
// refuses the journal); the mail must then not be confirmed to its sender.
class MailStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by SaveUserRelayList on a malformed upload line.
class RelayListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DatabaseModule {
 public:
  // DataModuleCreate: loads the tables and journal, enables the timers on
  // ctx.mainLoop and applies the runtime settings.
  DatabaseModule(ServerContext& ctx, StoreTimings timings = {});
  // DataModuleDestroy: disables the timers. Call Shutdown() first to keep
  // every queued change.
  ~DatabaseModule();
  DatabaseModule(const DatabaseModule&) = delete;
  DatabaseModule& operator=(const DatabaseModule&) = delete;

  // Graceful stop: applies every waiting request, writes the logs and saves
  // the tables. Must run on the main loop's thread (or with the loop stopped).
  void Shutdown();

  // --- Request queues (any thread) -------------------------------------
  // Every mail change is journaled beside Mails.dat and applied once it is on
  // disk. For opAdd the change is durable (journaled and synced) when this
  // returns, message file included; throws MailStoreError when it cannot be.
  void QueueMailChange(int64_t id, const TMailList& mail, ChangeOp op);
  // The same for an add, returning the id the mail was given. `nameSynced`:
  // the message file's name is on disk already (its folder need not be
  // synced for it).
  int64_t QueueMailAdd(const TMailList& mail, bool nameSynced = false);
  void QueueUserChange(const std::string& login, const TUsersList& user, ChangeOp op);
  // One more mail sent by `login`, at `when` from `ip`: counted on the record
  // as it is when the change is applied, so mails arriving together each
  // count and a change made meanwhile (a new password, say) is kept.
  void CountUserMail(const std::string& login, const std::string& when, const std::string& ip);
  // Locks `login` as it stands when applied (nothing else of it changes).
  void LockUser(const std::string& login);
  // The account's own sending limits (0 the server's, -1 none); an edit of
  // the account through QueueUserChange keeps them.
  void SetUserLimits(const std::string& login, int perHour, int perDay);
  void QueueMailCopy(int64_t id, const TMailList& mail, ChangeOp op);
  void DeleteMailCopy(int64_t id);  // -1: every copy
  void AddReceiveLog(const std::string& text);
  void AddSendLog(const std::string& login, const std::string& text);
  void AddStatusLog(const std::string& text);
  // Every status-log line is also handed to `echo` (on the main loop, when
  // the line is written). Set it before the main loop runs.
  void SetStatusLogEcho(std::function<void(const std::string&)> echo);

  // Writes of the mail store, as reported to ReportDiskWrite.
  enum class DiskWrite : unsigned { MessageFile = 1, Journal = 2, Tables = 4, Copies = 8 };
  // Every outcome of such a write (any thread). The status log gets one line
  // when the disk starts refusing them and one when all of them work again,
  // however many refusals come between.
  void ReportDiskWrite(DiskWrite what, bool ok, const std::string& error = {});

  // --- Mail operations for the control protocol (any thread) ------------
  int64_t NextMailId();
  void DeleteMail(int64_t id);
  void ResendMail(int64_t id);
  void RetryMail(int64_t id);
  void ReplaceRecipients(int64_t id, const std::vector<std::string>& lines);

  // --- Safe readers (any thread) -----------------------------------------
  std::optional<TMailList> FindMail(int64_t id) const;
  // Every record, sent mail kept for the record included (read from
  // Mails.dat: costly on a long record).
  std::vector<TMailList> MailListSnapshot() const;
  // The records not sent yet (queued, in sending, failed): all in memory.
  std::vector<TMailList> LiveMailSnapshot() const;
  // First mail (list order) in state 0 for which skip(id) is false; skip is
  // called without any lock of the store held.
  std::optional<TMailList> NextQueuedMail(const std::function<bool(int64_t)>& skip) const;
  size_t MailCount() const;
  // Mail changes queued and not applied yet; requests of all six queues.
  size_t PendingMailChanges() const;
  size_t PendingRequests() const;
  // The user of exactly that login name; with ignoreCase, else the first
  // whose name differs only in case.
  std::optional<TUsersList> FindUser(const std::string& login, bool ignoreCase = false) const;
  std::vector<TUsersList> UserListSnapshot() const;
  std::vector<TSMTPList> RelayAccounts() const;
  // The host's own IPv4 addresses, "127.0.0.1" first (filled by the Receive
  // Service when it starts).
  std::vector<std::string> BindingIPList() const;
  void SetBindingIPList(std::vector<std::string> ips);
  MailCounters& Counters() { return counters_; }
  const MailCounters& Counters() const { return counters_; }

  // --- Accounts and streams ----------------------------------------------
  void LoadRelayAccounts();
  // Table streams in the shared table format.
  std::string BuildUserMailStream(const std::string& login) const;
  std::string BuildMailCopyStream() const;
  // Empty optional when the user has no SMTPs.dat (or the login name is not a
  // plain name, which never gets files of its own).
  std::optional<std::string> BuildUserRelayStream(const std::string& login) const;
  std::optional<std::vector<std::string>> BuildRelayHostList(const std::string& login) const;
  // Throws RelayListError on a bad line or a login name that is not plain;
  // the old file then stays.
  void SaveUserRelayList(const std::string& login, const std::string& uploadLines);
  bool SaveAdminPassword(const std::string& password);  // false when the store could not be written
  std::string LoadAdminPassword() const;

  // --- Maintenance ---------------------------------------------------------
  void ApplyRuntimeSettings();
  void TrimWorkingSet();

 private:
  struct Impl;
  ServerContext& ctx_;
  MailCounters counters_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra
