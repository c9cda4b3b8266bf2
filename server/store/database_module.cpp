// The data module's life (create, graceful stop, destroy), its request queues
// and the safe readers other threads use.
#include "server/store/database_module.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio.hpp>

#include <filesystem>

#include "common/durable_file.h"
#include "platform/system.h"
#include "server/store/store_impl.h"

namespace kovra {

using namespace store;

DatabaseModule::Impl::Impl(DatabaseModule& o, ServerContext& c, MailCounters& n, StoreTimings t)
    : owner(o), ctx(c), counters(n), timings(t), paths(c.settings.Get()->paths) {}

void DatabaseModule::Impl::CreateTimers() {
  auto& loop = ctx.mainLoop;
  auto make = [&](std::chrono::milliseconds interval, std::function<void()> f) {
    return std::make_unique<LoopTimer>(loop, interval, std::move(f));
  };
  timerCheckMailUpdated = make(timings.applyTick, [this] { MailChangeWorker(false); });
  timerSaveDB = make(timings.saveInterval, [this] { SaveWorker(); });
  // Commits run at least as often as saves: a commit interval of 5 s with a save interval of 2 s
  // gives a 2 s timer.
  timerCommitMails = make(std::min(timings.commitInterval, timings.saveInterval), [this] { CommitWorker(); });
  timerAddRcvLog = make(timings.applyTick, [this] { ReceiveLogWorker(); });
  timerAddSndLog = make(timings.applyTick, [this] { SendLogWorker(); });
  timerAddStatLog = make(timings.applyTick, [this] { StatusLogWorker(); });
  timerCheckUserList = make(timings.userTick, [this] { UserChangeWorker(); });
  // A starting interval of 30 minutes, replaced by ApplyRuntimeSettings whenever a positive
  // interval is configured.
  timerRetry = make(std::chrono::milliseconds(1800000), [this] { RetryPass(); });
  timerDelExpireMail = make(timings.expiryInterval, [this] {
    // Expiry runs only once some mail has been sent and a positive keep period is set.
    if (counters.SentCount > 0 && Settings()->MailKeepDay > 0) ExpiryPass();
  });
  timerKeepMailCopy = make(timings.applyTick, [this] { MailCopyWorker(); });
  timerReleaseMemory = make(timings.releaseMemory, [this] { owner.TrimWorkingSet(); });
}

bool DatabaseModule::Impl::DeliveryRunning() const {
  // False when no service manager is attached to the context.
  return ctx.services && ctx.services->IsRunning("ServiceKovraDelivery");
}

void DatabaseModule::Impl::SetAsideUnreadable(const std::string& path) {
  std::error_code ec;
  // A missing file means nothing to set aside; every rename error is swallowed through `ec`.
  if (!std::filesystem::exists(path, ec)) return;
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // The file becomes "<name>.unreadable-<seconds since epoch>", and its -wal and -shm files get
  // the same stamp, so the set stays together.
  std::filesystem::rename(path, path + ".unreadable-" + std::to_string(stamp), ec);
  // A table's log goes with it: it must never be applied to a new table.
  for (const char* ext : {"-wal", "-shm"})
    if (std::filesystem::exists(path + ext, ec))
      std::filesystem::rename(path + ext, path + ".unreadable-" + std::to_string(stamp) + ext, ec);
}

void DatabaseModule::Impl::RemoveStaleTemporaries() {
  // One server per data folder (the folder lock), so a temporary beside one
  // of our files at start is what a crash in the middle of a write left.
  for (const std::string& file : {paths.mailsDat, paths.copiesDat, JournalPath(paths),
                                  paths.userDat, paths.receiveLog, paths.sendLog, paths.statusLog, paths.limitsDat}) {
    std::filesystem::path target(file);
    // For a table named T, any regular file T.tmp… in T's folder is removed; T itself does not
    // start with that prefix and stays.
    std::string prefix = target.filename().string() + ".tmp";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path(), ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && e.is_regular_file(ec)) std::filesystem::remove(e.path(), ec);
    }
  }
}

DatabaseModule::DatabaseModule(ServerContext& ctx, StoreTimings timings)
    : ctx_(ctx), impl_(std::make_unique<Impl>(*this, ctx, counters_, timings)) {
  // The start time is taken before any file is touched and handed to TidyMessageFiles.
  const auto startTime = std::filesystem::file_time_type::clock::now();
  Impl& m = *impl_;
  m.trimming = false;
  platform::MakeFolders(m.paths.mailbox);
  // Stale temporaries go before any table is read.
  m.RemoveStaleTemporaries();
  m.CreateTimers();  // loading may already log
  m.LoadMailTable();
  m.TidyMessageFiles(startTime);
  m.LoadUserTable();
  LoadRelayAccounts();
  // The mail-change, copy and retry timers are left off here; the queueing calls and
  // ApplyRuntimeSettings enable them.
  m.timerSaveDB->Enable();
  m.timerAddRcvLog->Enable();
  m.timerAddSndLog->Enable();
  m.timerAddStatLog->Enable();
  m.timerCheckUserList->Enable();
  m.timerDelExpireMail->Enable();
  m.timerReleaseMemory->Enable();
  // Changes replayed from the journal are applied already; make them visible
  // to the engine as soon as the loop runs.
  if (m.mails.Size() > 0) m.timerCheckMailUpdated->Enable();
  // Runs last because it sets the retry timer, which must exist by then.
  ApplyRuntimeSettings();
}

DatabaseModule::~DatabaseModule() {
  Impl& m = *impl_;
  // Timers are destroyed first, before the journal, reader and table their callbacks use.
  for (auto* t : {&m.timerCheckMailUpdated, &m.timerSaveDB, &m.timerCommitMails, &m.timerAddRcvLog, &m.timerAddSndLog,
                  &m.timerAddStatLog, &m.timerCheckUserList, &m.timerRetry, &m.timerDelExpireMail,
                  &m.timerKeepMailCopy, &m.timerReleaseMemory})
    t->reset();
  // The journal's writer finishes what it holds; every queued change is then
  // on disk and comes back at the next start.
  m.journal.reset();
  m.mailReader.reset();
  m.mailTable.reset();
}

void DatabaseModule::Shutdown() {
  Impl& m = *impl_;
  // The exchange lets only the first call do the work; any later call returns at once.
  if (m.shutDown.exchange(true)) return;
  // The journal is flushed first, then each queue is drained synchronously into the tables, then
  // the tables are saved; the timers are disabled only after that, so no tick interleaves with the
  // final pass.
  if (m.journal) m.journal->Flush();
  m.MailChangeWorker(true);
  m.MailCopyWorker();
  m.UserChangeWorker();
  m.ReceiveLogWorker();
  m.SendLogWorker();
  m.StatusLogWorker();
  m.TrimLogs();
  m.SaveTables();
  for (auto* t : {&m.timerCheckMailUpdated, &m.timerSaveDB, &m.timerCommitMails, &m.timerAddRcvLog, &m.timerAddSndLog,
                  &m.timerAddStatLog, &m.timerCheckUserList, &m.timerRetry, &m.timerDelExpireMail,
                  &m.timerKeepMailCopy, &m.timerReleaseMemory})
    (*t)->Disable();
}

// ---- Request queues -------------------------------------------------------------

namespace {

// The folder of a new mail's message file. Whoever writes the file has
// fsynced it (the receive side as it commits, notices through a durable
// write); its name in the folder is made durable by the journal's writer,
// one folder sync for every add of a batch.
std::string MessageFolder(const std::string& filename) {
  // "/data/mail/1.eml" gives "/data/mail" and "1.eml" gives "."; an empty name gives no folder, so
  // nothing is synced for it.
  if (filename.empty()) return {};
  std::string folder = std::filesystem::path(filename).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

}  // namespace

int64_t DatabaseModule::QueueMailAdd(const TMailList& mail, bool nameSynced) {
  Impl& m = *impl_;
  // A caller that has already made the name durable passes nameSynced, and no folder sync is asked
  // for.
  const std::string folder = nameSynced ? std::string() : MessageFolder(mail.filename);
  uint64_t seq;
  int64_t id;
  {
    // Id, sequence number, journal append and queue push happen under one lock, so the journal's
    // order matches the queue's.
    std::lock_guard l(m.mailQueue.mu);
    MailChangeRequest r{0, 0, mail, opAdd};
    id = r.id = r.mail.id = m.TakeMailId(false);
    seq = r.seq = ++m.lastSeq;
    m.journal->Append(r.seq, opAdd, r.id, r.mail, folder);
    m.mailQueue.items.push_back(std::move(r));
    m.timerCheckMailUpdated->Enable();
  }
  // The wait for durability happens outside the queue lock, so other adds can append and share the
  // same flush.
  if (!m.journal->WaitDurable(seq, m.timings.durableWait)) {
    // The sender hears a failure, so the mail must not live on should the
    // disk recover and write the add after all: its delete follows it. The
    // message file is the caller's to remove (its name may be reused).
    std::lock_guard l(m.mailQueue.mu);
    MailChangeRequest r{++m.lastSeq, id, mail, kOpWithdraw};
    m.journal->Append(r.seq, kOpWithdraw, id, r.mail);
    m.mailQueue.items.push_back(std::move(r));
    m.timerCheckMailUpdated->Enable();
    throw MailStoreError("the mail journal cannot be written");
  }
  // The id is returned only once the add is durable; a failure throws after the withdrawal, so no
  // id comes back.
  return id;
}

void DatabaseModule::QueueMailChange(int64_t id, const TMailList& mail, ChangeOp op) {
  Impl& m = *impl_;
  if (op == opAdd) {
    // An add goes through the durable path and can throw MailStoreError.
    QueueMailAdd(mail);
    return;
  }
  // Any op other than update or delete is ignored; updates and deletes are journaled but not
  // waited for.
  if (op != opUpdate && op != opDelete) return;
  std::lock_guard l(m.mailQueue.mu);
  MailChangeRequest r{++m.lastSeq, id, mail, op};
  m.journal->Append(r.seq, op, id, r.mail);
  m.mailQueue.items.push_back(std::move(r));
  m.timerCheckMailUpdated->Enable();
}

void DatabaseModule::QueueUserChange(const std::string& login, const TUsersList& user, ChangeOp op) {
  Impl& m = *impl_;
  std::lock_guard l(m.userQueue.mu);
  // No timer is enabled here: the user timer, enabled at construction, picks the request up on its
  // next tick.
  m.userQueue.items.push_back(UserChangeRequest{login, user, op});
}

void DatabaseModule::CountUserMail(const std::string& login, const std::string& when, const std::string& ip) {
  Impl& m = *impl_;
  UserChangeRequest r{login, {}, opUpdate, true};
  r.user.lastmail = when;
  r.user.lastip = ip;
  std::lock_guard l(m.userQueue.mu);
  m.userQueue.items.push_back(std::move(r));
}

void DatabaseModule::LockUser(const std::string& login) {
  Impl& m = *impl_;
  UserChangeRequest r{login, {}, opUpdate};
  r.lock = true;
  std::lock_guard l(m.userQueue.mu);
  m.userQueue.items.push_back(std::move(r));
}

void DatabaseModule::SetUserLimits(const std::string& login, int perHour, int perDay) {
  Impl& m = *impl_;
  UserChangeRequest r{login, {}, opUpdate};
  // In ApplyUserRequest, setLimits counts only when neither countMail nor lock is set on the same
  // request.
  r.setLimits = true;
  r.user.rcptperhour = perHour;
  r.user.rcptperday = perDay;
  std::lock_guard l(m.userQueue.mu);
  m.userQueue.items.push_back(std::move(r));
}

void DatabaseModule::QueueMailCopy(int64_t id, const TMailList& mail, ChangeOp op) {
  Impl& m = *impl_;
  std::lock_guard l(m.copyQueue.mu);
  m.copyQueue.items.push_back(MailCopyRequest{id, mail, op});
  m.timerKeepMailCopy->Enable();
}

void DatabaseModule::DeleteMailCopy(int64_t id) {
  TMailList none;
  // Only the id is filled in; the rest of the record stays default.
  none.id = id;
  QueueMailCopy(id, none, opDelete);
}

void DatabaseModule::AddReceiveLog(const std::string& text) {
  Impl& m = *impl_;
  std::lock_guard l(m.receiveLogQueue.mu);
  // The timestamp is taken when the entry is queued, not when it is written, so entries carry the
  // time they were reported.
  m.receiveLogQueue.items.push_back(LogDateTimeText(std::chrono::system_clock::now()) + text);
  m.timerAddRcvLog->Enable();
}

void DatabaseModule::AddSendLog(const std::string& login, const std::string& text) {
  Impl& m = *impl_;
  std::lock_guard l(m.sendLogQueue.mu);
  m.sendLogQueue.items.push_back(
      SendLogRequest{login, LogDateTimeText(std::chrono::system_clock::now()) + text});
  m.timerAddSndLog->Enable();
}

void DatabaseModule::SetStatusLogEcho(std::function<void(const std::string&)> echo) {
  impl_->statusEcho = std::move(echo);
}

void DatabaseModule::AddStatusLog(const std::string& text) {
  Impl& m = *impl_;
  std::lock_guard l(m.statusLogQueue.mu);
  m.statusLogQueue.items.push_back(LogDateTimeText(std::chrono::system_clock::now()) + text);
  m.timerAddStatLog->Enable();
}

void DatabaseModule::ReportDiskWrite(DiskWrite what, bool ok, const std::string& error) {
  std::atomic<unsigned>& failing = impl_->diskFailing;
  // The enum's value is used as a mask bit, one per kind of write.
  const auto bit = static_cast<unsigned>(what);
  // Only transitions are logged. Example: journal fails (mask 0 to J, logged); tables fail (J to
  // J|T, not logged); journal recovers (J|T to T, silent); tables recover (T to 0, "accepts writes
  // again" logged).
  if (ok) {
    if ((failing.load() & bit) == 0) return;
    if (failing.fetch_and(~bit) == bit) AddStatusLog("The disk accepts writes again.");
    return;
  }
  if (failing.fetch_or(bit) != 0) return;
  const char* name = "a message file";
  const char* meanwhile = "): received mail is answered 451 until it takes them again.";
  switch (what) {
    case DiskWrite::MessageFile: break;
    case DiskWrite::Journal: name = "the mail journal"; break;
    case DiskWrite::Tables:
      name = "Mails.dat";
      meanwhile = "): the queue is kept in the journal until it takes them again.";
      break;
    case DiskWrite::Copies:
      name = "Copies.dat";
      meanwhile = "): the mail copies wait in memory until it takes them again.";
      break;
  }
  AddStatusLog(std::string("The disk refuses writes (") + name + (error.empty() ? "" : ": " + error) + meanwhile);
}

int64_t DatabaseModule::NextMailId() { return impl_->TakeMailId(true); }

// ---- Safe readers -----------------------------------------------------------------

std::optional<TMailList> DatabaseModule::FindMail(int64_t id) const {
  // Memory is searched first, and the disk is read while the shared lock is still held.
  std::shared_lock l(impl_->listMu);
  if (const TMailList* m = impl_->mails.Find(id)) return *m;
  return impl_->FindOnDisk(id);
}

std::optional<TMailList> DatabaseModule::Impl::FindOnDisk(int64_t id) const {
  // With no records on disk the reader is never opened.
  if (recordsOnDisk == 0) return std::nullopt;
  std::lock_guard r(readerMu);
  // The reader is opened lazily and kept; a failed open answers std::nullopt and is tried again on
  // the next call.
  if (!mailReader || !mailReader->IsOpen()) {
    auto reader = std::make_unique<TableStore>();
    if (!reader->OpenForReading(paths.mailsDat, MailTableSchema(), "id")) return std::nullopt;
    mailReader = std::move(reader);
  }
  // Held under the shared lock, the rows read here and the deletions not
  // committed yet are of one moment: a record leaves memory only after its
  // commit, and a deletion is forgotten only after its commit.
  for (auto& [rowid, row] : mailReader->FindByLookup(id)) {
    const uint64_t pos = static_cast<uint64_t>(rowid);
    // Skipped: rows whose deletion is not committed yet, and positions already held in memory,
    // which FindMail has answered from there.
    if (deletedRows.count(pos) || mails.AtPosition(pos)) continue;
    TMailList m = RowToMail(row);
    // A record read from disk in the sending state is reported as queued.
    if (m.stat == msSending) m.stat = msQueued;
    return m;
  }
  return std::nullopt;
}

void DatabaseModule::Impl::ForEachRecord(const std::string& sender,
                                         const std::function<void(const TMailList&)>& f) const {
  const auto& live = mails.ByPosition();
  auto next = live.begin();
  auto fromDisk = [&](int64_t rowid, const TableRow& row) {
    const uint64_t pos = static_cast<uint64_t>(rowid);
    // Before each disk row, every memory record at a lower position is emitted.
    for (; next != live.end() && next->first < pos; ++next) f(next->second);
    if (deletedRows.count(pos) || live.count(pos)) return;
    f(RowToMail(row));
  };
  if (recordsOnDisk > 0) {
    std::lock_guard r(readerMu);
    if (!mailReader || !mailReader->IsOpen()) {
      auto reader = std::make_unique<TableStore>();
      if (reader->OpenForReading(paths.mailsDat, MailTableSchema(), "id")) mailReader = std::move(reader);
    }
    if (mailReader && mailReader->IsOpen()) {
      if (sender.empty()) mailReader->ReadAll(fromDisk);
      else mailReader->ForEachWhereText("sender", sender, fromDisk);
    }
  }
  // Memory records past the last disk row, or all of them when nothing is read from disk, come
  // last.
  for (; next != live.end(); ++next) f(next->second);
}

std::vector<TMailList> DatabaseModule::MailListSnapshot() const {
  std::shared_lock l(impl_->listMu);
  std::vector<TMailList> out;
  // The reserve is an upper estimate: rows deleted or held in memory are not emitted twice.
  out.reserve(impl_->mails.Size() + static_cast<size_t>(impl_->recordsOnDisk));
  impl_->ForEachRecord({}, [&](const TMailList& m) { out.push_back(m); });
  return out;
}

std::vector<TMailList> DatabaseModule::LiveMailSnapshot() const {
  std::shared_lock l(impl_->listMu);
  std::vector<TMailList> out;
  out.reserve(impl_->mails.Size());
  impl_->mails.ForEach([&](const TMailList& m) { out.push_back(m); });
  return out;
}

std::optional<TMailList> DatabaseModule::NextQueuedMail(
    const std::function<bool(int64_t)>& skip) const {
  // `skip` is the caller's code and may take the caller's locks, so it runs
  // with the list unlocked, over small batches of candidates.
  constexpr size_t kBatch = 64;
  // Candidates are walked in position order; each batch starts just after the last position of the
  // one before.
  uint64_t from = 0;
  for (;;) {
    std::vector<std::pair<uint64_t, int64_t>> batch;
    {
      std::shared_lock l(impl_->listMu);
      batch = impl_->mails.QueuedFrom(from, kBatch);
    }
    if (batch.empty()) return std::nullopt;
    for (const auto& [pos, id] : batch) {
      if (skip && skip(id)) continue;
      // The list is locked again for each candidate, which may have changed or gone while `skip`
      // ran, so its state is checked once more.
      std::shared_lock l(impl_->listMu);
      const TMailList* m = impl_->mails.AtPosition(pos);
      if (m && m->stat == msQueued) return *m;
    }
    from = batch.back().first + 1;
  }
}

size_t DatabaseModule::MailCount() const {
  std::shared_lock l(impl_->listMu);
  // Memory records plus the on-disk count, read under one shared lock.
  return impl_->mails.Size() + static_cast<size_t>(impl_->recordsOnDisk);
}

size_t DatabaseModule::PendingMailChanges() const {
  std::lock_guard l(impl_->mailQueue.mu);
  return impl_->mailQueue.items.size();
}

size_t DatabaseModule::PendingRequests() const {
  Impl& m = *impl_;
  // Each queue is locked on its own, so the total is not taken at one moment.
  auto count = [](auto& q) {
    std::lock_guard l(q.mu);
    return q.items.size();
  };
  return count(m.mailQueue) + count(m.copyQueue) + count(m.userQueue) +
         count(m.receiveLogQueue) + count(m.sendLogQueue) + count(m.statusLogQueue);
}

std::optional<TUsersList> DatabaseModule::FindUser(const std::string& login, bool ignoreCase) const {
  std::shared_lock l(impl_->listMu);
  // The account of exactly that name wins over one differing only in case.
  for (const auto& u : impl_->users)
    if (u.loginname == login) return u;
  if (ignoreCase) {
    // The case-insensitive pass runs only after no exact match was found.
    for (const auto& u : impl_->users)
      if (EqualsIgnoreCase(u.loginname, login)) return u;
  }
  return std::nullopt;
}

std::vector<TUsersList> DatabaseModule::UserListSnapshot() const {
  std::shared_lock l(impl_->listMu);
  return impl_->users;
}

std::vector<TSMTPList> DatabaseModule::RelayAccounts() const {
  std::lock_guard l(impl_->relayMu);
  return impl_->relays;
}

std::vector<std::string> DatabaseModule::BindingIPList() const {
  std::lock_guard l(impl_->bindMu);
  return impl_->bindingIPs;
}

void DatabaseModule::SetBindingIPList(std::vector<std::string> ips) {
  std::lock_guard l(impl_->bindMu);
  impl_->bindingIPs = std::move(ips);
}

// ---- Maintenance -------------------------------------------------------------------

void DatabaseModule::ApplyRuntimeSettings() {
  Impl& m = *impl_;
  auto s = m.Settings();
  // A positive override beats the setting. Example: no override, RetryInterval 600000 and Retry on
  // gives a 600000 ms timer, enabled; an interval of 0 keeps the old interval and disables the
  // timer.
  auto interval = m.timings.retryOverride.count() > 0
                      ? m.timings.retryOverride
                      : std::chrono::milliseconds(s->RetryInterval);
  if (interval.count() > 0) m.timerRetry->SetInterval(interval);
  if (s->Retry && interval.count() > 0) m.timerRetry->Enable();
  else m.timerRetry->Disable();
  // The receive and delivery hooks then apply their own settings.
  ctx_.hooks.ApplyReceiveSettings();
  ctx_.hooks.ApplyDeliverySettings();
}

void DatabaseModule::TrimWorkingSet() {
  // Callers ask after every mail and connection, but a trim walks the whole
  // heap under the allocator's lock (tens of ms on a long queue), so it runs
  // at most once per interval.
  constexpr auto kMinGap = std::chrono::seconds(10);
  Impl& m = *impl_;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Times are compared in steady_clock ticks since that clock's epoch.
  if (now - m.lastTrim.load() < std::chrono::steady_clock::duration(kMinGap).count()) return;
  // When two threads both pass the gap check, the exchange lets only one of them trim.
  if (m.trimming.exchange(true)) return;
  platform::TrimProcessMemory();
  // The gap is counted from the end of the last trim.
  m.lastTrim = std::chrono::steady_clock::now().time_since_epoch().count();
  m.trimming = false;
}

}  // namespace kovra
