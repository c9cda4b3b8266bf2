#include "server/store/mail_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/durable_file.h"
#include "platform/system.h"

namespace kovra::store {

namespace {

constexpr uint32_t kMaxEntry = 64u << 20;
// How long a change nobody waits for may wait for the next sync.
constexpr auto kLazyWrite = std::chrono::milliseconds(20);
// First byte of every entry; a journal of another layout is not replayed.
constexpr char kFormat = 1;

uint32_t Crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutU64(std::string& o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU32(std::string& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutStr(std::string& o, const std::string& s) {
  PutU32(o, static_cast<uint32_t>(s.size()));
  o += s;
}

struct Cursor {
  std::string_view d;
  size_t p = 0;
  bool ok = true;
  uint64_t U(int bytes) {
    if (p + bytes > d.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(static_cast<unsigned char>(d[p + i])) << (8 * i);
    p += bytes;
    return v;
  }
  std::string S() {
    uint32_t n = static_cast<uint32_t>(U(4));
    if (!ok || p + n > d.size()) {
      ok = false;
      return {};
    }
    std::string s(d.substr(p, n));
    p += n;
    return s;
  }
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string EncodeJournalEntry(uint64_t seq, ChangeOp op, int64_t id, const TMailList& m) {
  std::string p;
  p.reserve(256);
  p += kFormat;
  PutU64(p, seq);
  p += static_cast<char>(op);
  PutU64(p, static_cast<uint64_t>(id));
  PutU64(p, static_cast<uint64_t>(m.id));
  PutStr(p, m.from);
  PutU32(p, static_cast<uint32_t>(m.to.size()));
  for (const auto& line : m.to) PutStr(p, line);
  PutStr(p, m.to1);
  PutStr(p, m.subject);
  PutStr(p, m.date);
  PutU32(p, static_cast<uint32_t>(m.stat));
  PutStr(p, m.filename);
  PutU64(p, static_cast<uint64_t>(m.size));
  PutStr(p, m.error);
  PutU32(p, static_cast<uint32_t>(m.retry));
  p += static_cast<char>(m.canretry);
  PutU32(p, static_cast<uint32_t>(m.priority));
  PutStr(p, m.sender);
  PutStr(p, m.senderip);
  p += static_cast<char>(m.isnag);
  std::string out;
  PutU32(out, static_cast<uint32_t>(p.size()));
  PutU32(out, Crc32(p));
  return out + p;
}

namespace {

bool DecodePayload(std::string_view payload, JournalEntry& e) {
  Cursor c{payload};
  if (c.U(1) != static_cast<uint64_t>(kFormat)) return false;
  e.seq = c.U(8);
  e.op = static_cast<ChangeOp>(c.U(1));
  e.id = static_cast<int64_t>(c.U(8));
  TMailList& m = e.mail;
  m.id = static_cast<int64_t>(c.U(8));
  m.from = c.S();
  uint32_t n = static_cast<uint32_t>(c.U(4));
  if (n > payload.size()) return false;
  m.to.clear();
  for (uint32_t i = 0; i < n && c.ok; ++i) m.to.push_back(c.S());
  m.to1 = c.S();
  m.subject = c.S();
  m.date = c.S();
  m.stat = static_cast<int32_t>(c.U(4));
  m.filename = c.S();
  m.size = static_cast<int64_t>(c.U(8));
  m.error = c.S();
  m.retry = static_cast<int32_t>(c.U(4));
  m.canretry = c.U(1) != 0;
  m.priority = static_cast<int32_t>(c.U(4));
  m.sender = c.S();
  m.senderip = c.S();
  m.isnag = c.U(1) != 0;
  return c.ok && c.p == payload.size() && e.op >= opAdd && e.op <= kOpWithdraw;
}

}  // namespace

std::vector<JournalEntry> MailJournal::Read(const std::string& path) {
  std::vector<JournalEntry> out;
  std::string data;
  if (!ReadWholeFile(path, data)) return out;
  Cursor c{data};
  uint64_t lastSeq = 0;
  while (c.p + 8 <= data.size()) {
    uint32_t len = static_cast<uint32_t>(c.U(4));
    uint32_t crc = static_cast<uint32_t>(c.U(4));
    if (len > kMaxEntry || c.p + len > data.size()) break;
    std::string_view payload(data.data() + c.p, len);
    if (Crc32(payload) != crc) break;
    JournalEntry e;
    if (!DecodePayload(payload, e) || e.seq <= lastSeq) break;
    lastSeq = e.seq;
    out.push_back(std::move(e));
    c.p += len;
  }
  return out;
}

bool MailJournal::OpenFile() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  // The file may have just been created: its name must outlive a power cut.
  std::string folder = path_.substr(0, path_.find_last_of('/') + 1);
  SyncFolder(folder.empty() ? "." : folder);
  return true;
}

bool MailJournal::Open(const std::string& path, const std::vector<JournalEntry>& keep,
                       uint64_t lastSeq) {
  path_ = path;
  for (const auto& e : keep) {
    retainedIndex_.emplace_back(e.seq, retained_.size());
    retained_ += EncodeJournalEntry(e);
    lastSeq = std::max(lastSeq, e.seq);
  }
  durable_ = appended_ = lastSeq;
  bool ok = WriteFileDurably(path_, retained_) && OpenFile();
  // The writer runs even when the file cannot be opened yet: it tries again
  // with every batch, so the server recovers once the disk does.
  writer_ = std::thread([this] { WriterLoop(); });
  return ok;
}

MailJournal::~MailJournal() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  workCv_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

void MailJournal::Append(uint64_t seq, ChangeOp op, int64_t id, const TMailList& mail,
                         const std::string& newFileFolder) {
  std::string enc = EncodeJournalEntry(seq, op, id, mail);
  // The writer thread is told when a batch begins (it times the wait for
  // company from then) and when a withdrawal must go out; an add's producer
  // waits for it and writes it itself if nobody else does.
  bool wake;
  {
    std::lock_guard l(mu_);
    wake = op == kOpWithdraw || (pending_.empty() && op != opAdd);
    if (pending_.empty()) pendingSince_ = std::chrono::steady_clock::now();
    // The add's producer waits for it; a withdrawal must follow at once.
    if (op == opAdd || op == kOpWithdraw) urgent_ = true;
    if (!newFileFolder.empty() &&
        std::find(pendingFolders_.begin(), pendingFolders_.end(), newFileFolder) == pendingFolders_.end())
      pendingFolders_.push_back(newFileFolder);
    pending_ += enc;
    appended_ = seq;
    retainedIndex_.emplace_back(seq, retained_.size());
    retained_ += enc;
  }
  if (wake) workCv_.notify_one();
}

void MailJournal::WriterLoop() {
  platform::NameThisThread("kv-journal");
  std::unique_lock l(mu_);
  for (;;) {
    workCv_.wait(l, [&] { return stop_ || (!pending_.empty() && !writing_); });
    if (pending_.empty()) {
      if (stop_) return;
      continue;
    }
    if (!urgent_ && !stop_) {
      workCv_.wait_until(l, pendingSince_ + kLazyWrite,
                         [&] { return stop_ || urgent_ || pending_.empty() || writing_; });
      if (pending_.empty() || writing_) continue;  // a rotation or a waiter wrote them
    }
    if (WriteBatch(l)) continue;
    if (stop_) return;
    // Disk full and the like: try again shortly; producers keep waiting.
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    l.lock();
  }
}

bool MailJournal::WriteBatch(std::unique_lock<std::mutex>& l) {
  urgent_ = false;
  if (fd_ < 0) OpenFile();
  std::string batch = std::move(pending_);
  pending_.clear();
  std::vector<std::string> folders = std::move(pendingFolders_);
  pendingFolders_.clear();
  uint64_t last = appended_;
  int fd = fd_;
  writing_ = true;
  l.unlock();
  // The names of every message file the batch records reach the disk
  // before the records do: one folder sync for all the batch's files.
  // (A folder that cannot be synced does not hold the records back: a
  // record names its file either way, and a missing file is reported as
  // the mail is sent.)
  for (const auto& folder : folders) SyncFolder(folder);
  off_t before = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
  bool ok = before >= 0 && WriteAll(fd, batch) && ::fdatasync(fd) == 0;
  const int error = errno;
  if (report_) report_(ok, ok ? std::string() : std::strerror(error));
  if (!ok && before >= 0) {
    // Cut a partial write off so later entries do not follow a torn one.
    if (::ftruncate(fd, before) != 0) { /* the next attempt appends after it */ }
  }
  l.lock();
  writing_ = false;
  lastFailed_ = !ok;
  if (ok) {
    durable_ = std::max(durable_, last);
  } else {
    ++failures_;
    pending_.insert(0, batch);
    urgent_ = true;
    workCv_.notify_one();  // the writer thread tries again after a pause
  }
  doneCv_.notify_all();
  return ok;
}

bool MailJournal::WaitDurable(uint64_t seq, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock l(mu_);
  // With nobody writing, the waiter writes the batch itself: the writer
  // thread would take the same batch, only after a hand-over there and back.
  // After a failed write the writer thread alone retries, at its own pace.
  auto mayWriteHere = [&] { return !writing_ && !pending_.empty() && !lastFailed_ && !stop_; };
  while (durable_ < seq) {
    if (mayWriteHere()) {
      WriteBatch(l);
      continue;
    }
    if (!urgent_) {
      urgent_ = true;
      workCv_.notify_one();
    }
    if (!doneCv_.wait_until(l, deadline, [&] { return durable_ >= seq || mayWriteHere(); }))
      return false;
  }
  return true;
}

uint64_t MailJournal::DurableSeq() const {
  std::lock_guard l(mu_);
  return durable_;
}

uint64_t MailJournal::Failures() const {
  std::lock_guard l(mu_);
  return failures_;
}

bool MailJournal::Flush() {
  uint64_t target;
  {
    std::lock_guard l(mu_);
    target = appended_;
  }
  workCv_.notify_one();
  return WaitDurable(target);
}

bool MailJournal::Rotate(uint64_t savedSeq) {
  std::unique_lock l(mu_);
  doneCv_.wait(l, [&] { return !writing_; });
  size_t dropped = 0;
  while (!retainedIndex_.empty() && retainedIndex_.front().first <= savedSeq) {
    retainedIndex_.pop_front();
    dropped = retainedIndex_.empty() ? retained_.size() : retainedIndex_.front().second;
  }
  std::string content = retained_.substr(dropped);
  // The new file holds every retained entry, pending ones included, so a
  // successful rewrite also makes those durable, once their files' names are.
  for (const auto& folder : pendingFolders_) SyncFolder(folder);
  if (!WriteFileDurably(path_, content)) return false;
  pendingFolders_.clear();
  retained_ = std::move(content);
  for (auto& [seq, offset] : retainedIndex_) offset -= dropped;
  int old = fd_;
  if (!OpenFile()) {
    fd_ = old;
    return false;
  }
  ::close(old);
  pending_.clear();
  durable_ = std::max(durable_, appended_);
  doneCv_.notify_all();
  return true;
}

}  // namespace kovra::store
