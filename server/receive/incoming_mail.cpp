#include "server/receive/incoming_mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/routines.h"

namespace kovra {

std::string ReceivedHeader(std::string_view heloName, std::string_view peerIP,
                           std::string_view hostName, std::chrono::system_clock::time_point now,
                           std::string_view tlsVersion, std::string_view tlsCipher) {
  std::string h = "Received: from ";
  h.append(heloName).append(" ([").append(peerIP).append("])");
  if (!tlsVersion.empty()) {
    h.append(" (using ").append(tlsVersion).append(" with cipher ").append(tlsCipher).append(")");
  }
  h.append(" by ").append(hostName);
  h.append(" with Microsoft SMTPSVC(6.0.2600.1106); ").append(InternetDateText(now));
  return h;
}

std::string NewMessageId(std::chrono::system_clock::time_point now, std::mt19937& rng,
                         std::string_view computerName) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  char a[16], b[16];
  std::snprintf(a, sizeof a, "%X", static_cast<unsigned>(rng()));
  std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(rng()));
  std::string id = "<";
  id.append(stamp).append(".").append(a).append(".").append(b).append("@");
  id.append(computerName).append(">");
  return id;
}

namespace {

// Enough to make each write worth a system call; a connection holds at most
// about twice this.
constexpr size_t kWriteBuffer = 64 * 1024;

bool WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

MessageFile::MessageFile(std::string folder, std::function<std::string(bool, bool)> prefix,
                         std::function<uint32_t()> random, std::shared_ptr<PreparedFiles> prepared)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      random_(std::move(random)),
      prepared_(std::move(prepared)) {}

MessageFile::~MessageFile() {
  CloseFd(spill_);
  CloseFd(fd_);
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

void MessageFile::Write(std::string_view text) {
  if (failed_) return;
  pending_.append(text);
  if (pending_.size() < kWriteBuffer) return;
  if (!(headerDone_ ? Flush() : Spill())) Fail();
}

void MessageFile::HeaderEnd(bool messageIdSeen, bool dateSeen) {
  if (failed_ || headerDone_) return;
  headerDone_ = true;
  if (!Create()) return Fail();
  std::string head = prefix_(messageIdSeen, dateSeen);
  bool ok = WriteAll(fd_, head);
  if (ok && spill_ >= 0) {
    // The long header section: what waited in the unnamed file comes first.
    ok = ::lseek(spill_, 0, SEEK_SET) == 0;
    std::vector<char> chunk(kWriteBuffer);
    while (ok) {
      ssize_t n = ::read(spill_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      ok = WriteAll(fd_, std::string_view(chunk.data(), static_cast<size_t>(n)));
    }
    CloseFd(spill_);
  }
  if (!ok) Fail();
}

std::string MessageFile::Commit() {
  if (failed_ || !headerDone_ || fd_ < 0) return {};
  bool ok = Flush() && ::fsync(fd_) == 0;
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  if (!ok) {
    Fail();
    return {};
  }
  committed_ = true;
  return path_;
}

bool MessageFile::Create() {
  if (prepared_) {
    if (auto f = prepared_->Take()) {
      fd_ = f->fd;
      path_ = std::move(f->path);
      nameSynced_ = true;
      return true;
    }
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = folder_ + std::to_string(random_() % 99999999u) + ".eml";
    // O_EXCL claims the name. The file is new and nothing points at it until
    // the queue records it, so it is written in place: a temporary file and a
    // rename would only add a second folder sync to every message.
    fd_ = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      path_ = std::move(path);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool MessageFile::Spill() {
  if (spill_ < 0) {
    // Unnamed, so a crash leaves nothing to clean up. Where the file system
    // has no unnamed files, a named one is unlinked at once (one a crash
    // leaves in between is an orphan the next start removes).
    spill_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    for (int attempt = 0; spill_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EEXIST) &&
                          attempt < 1000;
         ++attempt) {
      std::string path = folder_ + std::to_string(random_() % 99999999u) + ".spill";
      spill_ = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      if (spill_ >= 0) ::unlink(path.c_str());
    }
    if (spill_ < 0) return false;
  }
  bool ok = WriteAll(spill_, pending_);
  pending_.clear();
  return ok;
}

bool MessageFile::Flush() {
  bool ok = WriteAll(fd_, pending_);
  pending_.clear();
  return ok;
}

void MessageFile::Fail() {
  if (!failed_) error_ = errno;
  failed_ = true;
  std::string().swap(pending_);
  CloseFd(spill_);
  CloseFd(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace kovra
