/*
 * Implements MessageSource as an in-memory prefix in front of a shared descriptor that File closes
 * when the last copy goes. Reads use pread at explicit offsets, so copies never move a shared file
 * position. ForEachPiece is the one reader: Head and ReadAll are built on it, and Size adds the
 * prefix length to the file size from fstat.
 */
#include "server/engine/message_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kovra::engine {

struct MessageSource::File {
  int fd = -1;
  explicit File(int f) : fd(f) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

bool MessageSource::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  file_ = std::make_shared<File>(fd);
  return true;
}

// A negative descriptor leaves the source with no file.
void MessageSource::Adopt(int fd) { file_ = fd >= 0 ? std::make_shared<File>(fd) : nullptr; }

int MessageSource::Fd() const { return file_ ? file_->fd : -1; }

int64_t MessageSource::Size() const {
  struct stat st {};
  // When fstat fails, the file counts as empty.
  int64_t file = file_ && ::fstat(file_->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return static_cast<int64_t>(prefix_.size()) + file;
}

bool MessageSource::ForEachPiece(size_t piece, const std::function<void(std::string_view)>& out,
                                 int64_t offset) const {
  // A zero piece size would never advance the prefix loop.
  piece = std::max<size_t>(piece, 1);
  // Offsets count the prefix first. E.g. with a 100-byte prefix: offset 40 sends prefix bytes 40
  // to 99 and then the file from 0; offset 150 starts the file at 50.
  if (offset < static_cast<int64_t>(prefix_.size())) {
    std::string_view p(prefix_);
    p.remove_prefix(static_cast<size_t>(offset));
    for (size_t at = 0; at < p.size(); at += piece) out(p.substr(at, piece));
    offset = 0;
  } else {
    offset -= static_cast<int64_t>(prefix_.size());
  }
  if (!file_) return true;
  std::string buf(piece, '\0');
  for (;;) {
    ssize_t n = ::pread(file_->fd, buf.data(), buf.size(), offset);
    // An interrupted read is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    offset += n;
    out(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

std::string MessageSource::Head(size_t cap) const {
  std::string head;
  size_t searched = 0;
  bool done = false;
  ForEachPiece(16 * 1024, [&](std::string_view p) {
    if (done) return;
    // The head never grows past cap bytes.
    head.append(p.substr(0, cap - head.size()));
    // From one byte before the new piece: an empty line may straddle them.
    for (size_t i = searched > 2 ? searched - 2 : 0; i < head.size(); ++i) {
      if (head[i] != '\n') continue;
      size_t next = i + 1;
      if (next < head.size() && head[next] == '\r') ++next;
      // An LF followed by LF, or by CR LF, is the empty line that ends the header section.
      if (next < head.size() && head[next] == '\n') {
        head.resize(next + 1);
        done = true;
        return;
      }
    }
    searched = head.size();
    // A cap reached without an empty line still ends the search.
    if (head.size() >= cap) done = true;
  });
  // A message whose first line is empty has no header section.
  if (head.rfind("\r\n", 0) == 0) head.resize(2);
  else if (head.rfind("\n", 0) == 0) head.resize(1);
  return head;
}

std::string MessageSource::ReadAll() const {
  std::string all;
  // Reserved once from Size to spare repeated growth.
  all.reserve(static_cast<size_t>(Size()));
  ForEachPiece(kPiece, [&](std::string_view p) { all.append(p); });
  return all;
}

}  // namespace kovra::engine
