/*
 * Writes a file by way of a uniquely named temporary beside it: write everything, fsync, close,
 * rename over the target, then fsync the parent folder. WriteAll retries interrupted writes and
 * carries on after partial ones. Any failure before the rename removes the temporary and returns
 * false.
 */
#include "platform/durable_write.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::platform {
namespace {

std::string ParentFolder(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted write is simply retried; any other error ends the write.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool WriteFileDurably(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  // The process id plus a per-process counter keep writers in one process or in several from
  // sharing a temporary name.
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // fchmod sets the mode exactly, because the mode given to open is reduced by the umask.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The folder sync's result is not checked, because the rename has already taken effect.
  SyncFolder(ParentFolder(path));
  return true;
}

}  // namespace kovra::platform
