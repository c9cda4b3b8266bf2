// The mail journal: an append-only file beside Mails.dat holding every mail
// change queued since the last save, so that a change whose add was confirmed
// survives a crash. A writer thread gathers what many producers append and
// makes it durable with one write and one fdatasync (group commit); a
// producer waiting for its entry while nobody writes does that write itself. After a
// save the journal is rewritten with only the changes the save did not cover.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/records.h"

namespace kovra::store {

// The store's own operation besides add, update and delete: drop a mail
// whose add was refused to its sender, leaving its message file alone.
inline constexpr ChangeOp kOpWithdraw = static_cast<ChangeOp>(4);

struct JournalEntry {
  uint64_t seq = 0;  // position in the stream of mail changes, never reused
  ChangeOp op = opAdd;
  int64_t id = 0;    // for adds: the id the mail was given
  TMailList mail;
};

class MailJournal {
 public:
  // Entries of an existing journal, in order; reading stops at a torn or
  // damaged tail (an entry that was never confirmed durable).
  static std::vector<JournalEntry> Read(const std::string& path);

  // Rewrites the journal with `keep` (changes not yet in the saved table) and
  // starts the writer; `lastSeq` is the last change seq already issued.
  // False when the file cannot be written.
  bool Open(const std::string& path, const std::vector<JournalEntry>& keep, uint64_t lastSeq);
  ~MailJournal();

  // Queues the entry for the writer; returns at once. Entries must arrive in
  // ascending seq order (the caller appends under its queue lock). A
  // non-empty `newFileFolder` is the folder where the entry's file was just
  // created: the writer syncs it before the entry counts as durable, once
  // for every entry of a batch that names it.
  void Append(uint64_t seq, ChangeOp op, int64_t id, const TMailList& mail,
              const std::string& newFileFolder = {});
  // Blocks until every entry up to `seq` is on disk; false on time-out.
  bool WaitDurable(uint64_t seq, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  uint64_t DurableSeq() const;
  // Makes everything appended so far durable.
  bool Flush();
  // After a save covering every change up to `savedSeq`: drops those changes
  // from the file (new file, fsync, rename, folder fsync).
  bool Rotate(uint64_t savedSeq);
  // Number of failed writes so far (disk full and the like).
  uint64_t Failures() const;
  // Told after each write of a batch, on the thread that wrote it: whether it
  // worked, and the error when not. Set before Open.
  void SetWriteReport(std::function<void(bool ok, const std::string& error)> report) {
    report_ = std::move(report);
  }

 private:
  void WriterLoop();
  // Writes and syncs everything pending; called with mu_ held, nobody
  // writing and something pending. False when the write failed (the batch
  // is pending again).
  bool WriteBatch(std::unique_lock<std::mutex>& l);
  bool OpenFile();

  std::string path_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable workCv_, doneCv_;
  std::string pending_;          // encoded entries not yet written
  std::vector<std::string> pendingFolders_;  // to sync before pending_ is durable
  uint64_t appended_ = 0;        // seq of the last entry appended
  uint64_t durable_ = 0;
  uint64_t failures_ = 0;
  bool writing_ = false;
  bool lastFailed_ = false;  // the last write failed: only the writer thread retries
  bool stop_ = false;
  // Someone waits for what is pending (an add, a flush). Otherwise pending
  // changes wait a little for company, so that the updates and deletes of
  // delivery share the adds' syncs instead of each taking one of their own.
  bool urgent_ = false;
  std::chrono::steady_clock::time_point pendingSince_{};
  // Entries in the file or pending since the last rotation, for rewriting:
  // their bytes back to back, and each entry's seq and offset.
  std::string retained_;
  std::deque<std::pair<uint64_t, size_t>> retainedIndex_;
  std::function<void(bool, const std::string&)> report_;
  std::thread writer_;
};

// Encoding used by the journal (exposed for tests).
std::string EncodeJournalEntry(uint64_t seq, ChangeOp op, int64_t id, const TMailList& mail);
inline std::string EncodeJournalEntry(const JournalEntry& e) {
  return EncodeJournalEntry(e.seq, e.op, e.id, e.mail);
}

}  // namespace kovra::store
