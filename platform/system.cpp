#include "platform/system.h"

#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace kovra::platform {

FolderLock::FolderLock(const std::string& folder) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += ".kovra.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> ReadSystemDnsServers(const std::string& resolvConfPath) {
  std::vector<std::string> out;
  std::ifstream in(resolvConfPath);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string word, addr;
    if (!(ss >> word) || word != "nameserver") continue;
    if (ss >> addr && !addr.empty()) out.push_back(addr);
  }
  return out;
}

void TrimProcessMemory() { ::malloc_trim(0); }

std::string ExecutableFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "./" : p.substr(0, slash + 1);
}

}  // namespace kovra::platform
