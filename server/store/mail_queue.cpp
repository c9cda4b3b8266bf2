// The mail queue: loading and saving Mails.dat with the journal, applying the
// change queue, mail ids, the control operations, the retry and expiry passes.
#include <algorithm>
#include <filesystem>

#include "common/table.h"
#include "platform/ini_file.h"
#include "common/internet_date.h"
#include "server/store/store_impl.h"

namespace kovra {

using namespace store;

namespace {

constexpr const char* kJournalSeqProperty = "journalseq";
constexpr const char* kNextIdProperty = "nextid";

int MapLoadedState(int stat) {
  if (stat == msSending) return msQueued;  // was being delivered when the server stopped
  if (stat < msQueued || stat > msFailedNoRetry) return msFailedNoRetry;
  return stat;
}

void ApplyUpdate(TMailList& target, const TMailList& from) {
  target.to = from.to;
  target.to1 = from.to1;
  target.stat = from.stat;
  target.canretry = from.canretry;
  target.retry = from.retry;
}

// When the relay received a mail: its message file is written once, on
// receipt, and never rewritten. Nothing when the file is gone.
std::optional<TimePoint> ReceivedTime(const std::string& filename) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(filename, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::file_clock::to_sys(t));
}

void RemoveMessageFile(const std::string& filename) {
  if (filename.empty()) return;
  std::error_code ec;
  std::filesystem::remove(filename, ec);
}

int64_t ParseInt(const std::string& s, int64_t def) {
  try {
    return s.empty() ? def : std::stoll(s);
  } catch (...) {
    return def;
  }
}

}  // namespace

std::string store::JournalPath(const DataPaths& p) { return p.mailbox + "Mails.journal"; }

// ---- Loading ----------------------------------------------------------------------

namespace {



}  // namespace

void DatabaseModule::Impl::PushExpiry(const std::string& date, const std::string& filename, uint64_t row) {
  auto when = ParseInternetDate(Trim(date));
  if (!when) when = ParseShortDate(date);
  // A mail without a readable Date header is aged from its receipt, not
  // taken as expired: the keep days hold for it too.
  if (!when) when = ReceivedTime(filename);
  int64_t seconds = when ? std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count()
                         : INT64_MIN;
  expiry.push_back({seconds, row});
  std::push_heap(expiry.begin(), expiry.end(), std::greater<>());
}

void DatabaseModule::Impl::LoadMailTable() {
  std::map<std::string, std::string> props;
  std::error_code ec;
  const bool exists = std::filesystem::exists(paths.mailsDat, ec);
  int64_t next = 0;
  std::unique_lock l(listMu);
  mails.Clear();
  changedRows.clear();
  deletedRows.clear();
  expiry.clear();
  namesOnDisk.clear();
  recordsOnDisk = 0;
  nextRow = 1;
  counters.QueuedCount = 0;
  counters.SentCount = 0;
  counters.FailedCount = 0;
  mailTable = std::make_unique<TableStore>();
  bool ok = !exists;
  if (exists && mailTable->OpenForWriting(paths.mailsDat, MailTableSchema(), "id", false)) {
    if (int64_t rows = mailTable->MaxRowid(); rows > 0) {
      expiry.reserve(static_cast<size_t>(std::min<int64_t>(rows, 1 << 22)));
      namesOnDisk.reserve(expiry.capacity());
    }
    ok = mailTable->ReadAll(
        [&](int64_t rowid, const TableRow& r) {
          const uint64_t row = static_cast<uint64_t>(rowid);
          nextRow = std::max(nextRow, row + 1);
          next = std::max(next, AsInt(r[0]) + 1);
          // Sent mail kept for the record stays in the table alone: only
          // what expiry and the start's tidying need is looked at.
          if (AsInt(r[6]) == msSent) {
            const std::string& filename = std::get<std::string>(r[7]);
            ++recordsOnDisk;
            ++counters.SentCount;
            PushExpiry(std::get<std::string>(r[5]), filename, row);
            std::string_view name(filename);
            if (size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
            namesOnDisk.push_back(store::NameHash(name));
            return;
          }
          mails.Append(RowToMail(r), row);
        },
        &props);
  }
  if (!ok) {
    mails.Clear();
    expiry.clear();
    namesOnDisk.clear();
    recordsOnDisk = 0;
    counters.SentCount = 0;
    props.clear();
    next = 0;
    nextRow = 1;
    mailTable.reset();
    mailTableSetAside = true;  // present and not readable
    SetAsideUnreadable(paths.mailsDat);
  }
  if (!exists) mailTable.reset();  // made at the first commit
  std::sort(namesOnDisk.begin(), namesOnDisk.end());
  uint64_t savedSeq = static_cast<uint64_t>(ParseInt(props[kJournalSeqProperty], 0));
  next = std::max(next, ParseInt(props[kNextIdProperty], 0));

  // Changes queued after the last save come back from the journal, each with
  // the id it was given, so a confirmed mail keeps its number.
  std::vector<JournalEntry> keep;
  uint64_t last = savedSeq;
  for (auto& e : MailJournal::Read(JournalPath(paths))) {
    if (e.seq <= savedSeq) continue;
    MailChangeRequest r{e.seq, e.id, e.mail, e.op};
    ApplyMailRequest(r);
    if (e.op == opAdd) next = std::max(next, e.id + 1);
    last = e.seq;
    keep.push_back(std::move(e));
  }

  std::vector<uint64_t> remapped;
  for (const auto& [pos, m] : mails.ByPosition())
    if (MapLoadedState(m.stat) != m.stat) remapped.push_back(pos);
  changedRows.insert(remapped.begin(), remapped.end());
  mails.ForEachMutable([&](TMailList& m) {
    m.stat = MapLoadedState(m.stat);
    if (m.stat == msQueued) ++counters.QueuedCount;
    else if (m.stat == msSent) ++counters.SentCount;
    else ++counters.FailedCount;
  });
  committedSeq = savedSeq;
  l.unlock();

  platform::IniFile ini(paths.settingsIni);
  next = std::max<int64_t>(next, ini.ReadInteger("General", "MaxNo", 0));
  {
    std::lock_guard idl(idMu);
    nextId = next;
    persistedNextId = ini.ReadInteger("General", "MaxNo", 0);
  }
  PersistNextId();

  lastSeq = appliedSeq = last;
  tablesSaved = false;  // the first save runs one interval after start
  if (!changedRows.empty() || appliedSeq != committedSeq) timerCommitMails->Enable();
  journal = std::make_unique<MailJournal>();
  journal->SetWriteReport([this](bool ok, const std::string& error) {
    owner.ReportDiskWrite(DatabaseModule::DiskWrite::Journal, ok, error);
  });
  if (!journal->Open(JournalPath(paths), keep, last))
    owner.AddStatusLog("Mail journal " + JournalPath(paths) + " cannot be written.");
}

// ---- Mail ids -----------------------------------------------------------------------

int64_t DatabaseModule::Impl::TakeMailId(bool persistNow) {
  int64_t id;
  {
    std::lock_guard l(idMu);
    id = nextId++;
  }
  if (persistNow) PersistNextId();
  return id;
}

bool DatabaseModule::Impl::PersistNextId() {
  // Writers are serialised and each writes the newest value, so the file
  // never goes back to a smaller number.
  std::lock_guard w(persistMu);
  int64_t value;
  {
    std::lock_guard l(idMu);
    value = nextId;
    if (value == persistedNextId) return true;
  }
  platform::IniFile ini(paths.settingsIni);
  ini.SetFileMode(0600);
  if (!ini.WriteInteger("General", "MaxNo", value)) return false;
  std::lock_guard l(idMu);
  persistedNextId = std::max(persistedNextId, value);
  return true;
}

// ---- Applying the change queue ----------------------------------------------------

std::optional<uint64_t> DatabaseModule::Impl::BringIntoMemory(int64_t id) {
  if (!mailTable) return std::nullopt;
  for (auto& [rowid, row] : mailTable->FindByLookup(id)) {
    const uint64_t pos = static_cast<uint64_t>(rowid);
    if (deletedRows.count(pos) || mails.AtPosition(pos)) continue;
    TMailList m = RowToMail(row);
    m.stat = MapLoadedState(m.stat);
    mails.Append(std::move(m), pos);
    --recordsOnDisk;
    return pos;
  }
  return std::nullopt;
}

void DatabaseModule::Impl::ApplyMailRequest(MailChangeRequest& r) {
  // A change to a mail kept only in the table takes it into memory first.
  std::optional<uint64_t> pos;
  if (r.op != opAdd) {
    pos = mails.PositionOf(r.id);
    if (!pos) pos = BringIntoMemory(r.id);
  }
  switch (static_cast<int>(r.op)) {
    case opAdd: {
      TMailList m = std::move(r.mail);
      m.id = r.id;
      const uint64_t row = nextRow++;
      mails.Append(std::move(m), row);
      changedRows.insert(row);
      break;
    }
    case opUpdate:
      if (pos) {
        mails.Modify(r.id, [&](TMailList& m) { ApplyUpdate(m, r.mail); });
        changedRows.insert(*pos);
      }
      break;
    case opDelete:
    case kOpWithdraw:
      if (pos) {
        if (r.op == opDelete) RemoveMessageFile(mails.AtPosition(*pos)->filename);
        mails.RemoveAt(*pos);
        changedRows.erase(*pos);
        deletedRows.emplace(*pos, r.id);
      }
      break;
  }
  appliedSeq = std::max(appliedSeq, r.seq);
  tablesSaved = false;
  if (timerCommitMails) timerCommitMails->Enable();
}

void DatabaseModule::Impl::MailChangeWorker(bool drainAll) {
  if (mailWorkerBusy) return;
  mailWorkerBusy = true;
  // A copy requested for a mail is made before that mail's file can go.
  bool copiesWaiting;
  {
    std::lock_guard l(copyQueue.mu);
    copiesWaiting = !copyQueue.items.empty();
  }
  if (copiesWaiting) MailCopyWorker();

  // Only changes already on disk become visible, so nothing the engine acts
  // on can vanish in a crash.
  uint64_t durable = drainAll || !journal ? UINT64_MAX : journal->DurableSeq();
  bool applied = false;
  for (;;) {
    MailChangeRequest r;
    {
      std::lock_guard l(mailQueue.mu);
      if (mailQueue.items.empty()) {
        timerCheckMailUpdated->Disable();
        break;
      }
      if (mailQueue.items.front().seq > durable) break;
      r = std::move(mailQueue.items.front());
      mailQueue.items.pop_front();
    }
    std::unique_lock l(listMu);
    ApplyMailRequest(r);
    applied = true;
  }
  mailWorkerBusy = false;
  if (applied) ctx.hooks.WakeDeliveryEngine();
}

// ---- Saving ----------------------------------------------------------------------------

bool DatabaseModule::Impl::CommitMails(bool durable) {
  const uint64_t covered = appliedSeq;
  int64_t nextIdNow;
  {
    std::lock_guard l(idMu);
    nextIdNow = nextId;
  }
  if (!mailTable) {
    // The first commit on a data folder without a table, or after it was set
    // aside.
    auto t = std::make_unique<TableStore>();
    if (!t->OpenForWriting(paths.mailsDat, MailTableSchema(), "id", true)) return false;
    mailTable = std::move(t);
  }
  // Only the main thread changes the lists, so it reads them here unlocked.
  // A row that cannot be written fails the whole commit: nothing of it
  // counts, and the journal keeps every change until one succeeds.
  bool ok = mailTable->Begin(durable);
  for (uint64_t row : changedRows) {
    if (!ok) break;
    if (const TMailList* m = mails.AtPosition(row)) ok = mailTable->Put(static_cast<int64_t>(row), MailToRow(*m));
  }
  for (const auto& [row, id] : deletedRows) {
    if (!ok) break;
    ok = mailTable->Delete(static_cast<int64_t>(row));
  }
  ok = ok && mailTable->SetProperty(kJournalSeqProperty, std::to_string(covered)) &&
       mailTable->SetProperty(kNextIdProperty, std::to_string(nextIdNow)) && mailTable->Commit();
  if (!ok) {
    mailTable->Rollback();
    return false;
  }
  committedSeq = covered;
  std::unique_lock l(listMu);
  deletedRows.clear();
  for (uint64_t row : changedRows) {
    const TMailList* m = mails.AtPosition(row);
    if (!m || m->stat != msSent) continue;
    PushExpiry(m->date, m->filename, row);
    mails.RemoveAt(row);
    ++recordsOnDisk;
  }
  changedRows.clear();
  return true;
}

void DatabaseModule::Impl::CommitWorker() {
  if (saveRunning) return;
  if (changedRows.empty() && deletedRows.empty() && appliedSeq == committedSeq) {
    timerCommitMails->Disable();
    return;
  }
  saveRunning = true;
  bool ok = CommitMails(false);
  owner.ReportDiskWrite(DatabaseModule::DiskWrite::Tables, ok);
  saveRunning = false;
}

bool DatabaseModule::Impl::SaveTables() {
  if (saveRunning) return false;
  saveRunning = true;
  tablesSaved = true;
  uint64_t covered = appliedSeq;
  // Synced, so the journal can let go of everything it covers.
  bool ok = CommitMails(true);
  ok = ok && SaveUserTable();
  if (ok) {
    PersistNextId();
    if (journal) journal->Rotate(covered);
  } else {
    tablesSaved = false;
  }
  owner.ReportDiskWrite(DatabaseModule::DiskWrite::Tables, ok);
  saveRunning = false;
  return ok;
}

void DatabaseModule::Impl::SaveWorker() {
  if (saveRunning || tablesSaved) return;
  SaveTables();
}

// ---- Retry and expiry ---------------------------------------------------------------------

void DatabaseModule::Impl::RetryPass() {
  if (!DeliveryRunning() || counters.FailedCount == 0) return;
  int retryCount = Settings()->RetryCount;
  std::vector<TMailList> reset;
  {
    std::unique_lock l(listMu);
    // One walk gives what restarting the walk after every reset gives: a
    // record that had nothing to reset has nothing on the next walk either.
    mails.ForEachMutable([&](TMailList& m) {
      if (!m.canretry || m.retry > retryCount || m.stat != msFailed) return;
      bool any = false;
      for (auto& line : m.to) {
        int st = RecipientLineState(line);
        if (st == rsDnsFailed || st == rsServerDown || st == rsSendFailed) {
          line = ResetRecipientLine(line);
          any = true;
        }
      }
      if (any) {
        m.stat = msQueued;
        reset.push_back(m);
      }
    });
  }
  for (const auto& m : reset) {
    owner.QueueMailChange(m.id, m, opUpdate);
    ++counters.QueuedCount;
    --counters.FailedCount;
  }
  if (!reset.empty()) ctx.hooks.WakeDeliveryEngine();
}

void DatabaseModule::Impl::ExpiryPass() {
  if (expiryBusy) return;
  expiryBusy = true;
  int keepDays = Settings()->MailKeepDay;
  // Expired once a whole number of keep days has passed since it was sent.
  const int64_t due = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      int64_t{keepDays} * 24 * 3600;
  std::vector<TMailList> expired;
  while (!expiry.empty() && expiry.front().when <= due) {
    const uint64_t row = expiry.front().row;
    std::pop_heap(expiry.begin(), expiry.end(), std::greater<>());
    expiry.pop_back();
    // An entry may be stale: the mail was sent again (it is back in the heap
    // when it leaves memory), resent or deleted since.
    if (!mailTable || mails.AtPosition(row) || deletedRows.count(row)) continue;
    std::optional<TableRow> r = mailTable->Row(static_cast<int64_t>(row));
    if (!r) continue;
    TMailList m = RowToMail(*r);
    if (m.stat == msSent) expired.push_back(std::move(m));
  }
  for (const auto& m : expired) owner.QueueMailChange(m.id, m, opDelete);
  expiryBusy = false;
}

// ---- Control operations ----------------------------------------------------------------------

void DatabaseModule::DeleteMail(int64_t id) {
  auto m = FindMail(id);
  if (!m || (m->stat != msSent && m->stat != msFailed && m->stat != msFailedNoRetry)) return;
  QueueMailChange(id, *m, opDelete);
  if (m->stat == msSent) --counters_.SentCount;
  else --counters_.FailedCount;
}

void DatabaseModule::ResendMail(int64_t id) {
  auto m = FindMail(id);
  if (!m || m->to.empty() || (m->stat != msSent && m->stat != msFailed && m->stat != msFailedNoRetry))
    return;
  int was = m->stat;
  for (auto& line : m->to) line = ResetRecipientLine(line);
  m->stat = msQueued;
  QueueMailChange(id, *m, opUpdate);
  ++counters_.QueuedCount;
  if (was == msSent) --counters_.SentCount;
  else --counters_.FailedCount;
  ctx_.hooks.WakeDeliveryEngine();
}

void DatabaseModule::RetryMail(int64_t id) {
  auto m = FindMail(id);
  if (!m || m->stat != msFailed || !m->canretry) return;
  bool any = false;
  for (auto& line : m->to) {
    int st = RecipientLineState(line);
    if (st == rsDnsFailed || st == rsServerDown || st == rsSendFailed) {
      line = ResetRecipientLine(line);
      any = true;
    }
  }
  if (!any) return;
  m->stat = msQueued;
  if (m->retry >= 1) --m->retry;
  QueueMailChange(id, *m, opUpdate);
  ++counters_.QueuedCount;
  --counters_.FailedCount;
}

void DatabaseModule::ReplaceRecipients(int64_t id, const std::vector<std::string>& lines) {
  if (lines.empty() || MailCount() == 0) return;
  auto m = FindMail(id);
  if (!m) return;
  m->to = lines;
  auto q = lines.front().find('?');
  m->to1 = q == std::string::npos ? std::string() : lines.front().substr(0, q);
  QueueMailChange(id, *m, opUpdate);
}

std::string DatabaseModule::BuildUserMailStream(const std::string& login) const {
  TableWriter w(MailTableSchema());
  std::shared_lock l(impl_->listMu);
  impl_->ForEachRecord(login, [&](const TMailList& m) {
    if (m.sender == login) w.AddRow(MailToRow(m));
  });
  l.unlock();
  return w.ToStream();
}

}  // namespace kovra
