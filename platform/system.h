// Small system facilities: the data-folder lock, DNS server discovery and
// the process's memory trim.
#pragma once

#include <string>
#include <vector>

namespace kovra::platform {

// Holds an exclusive flock on <folder>/.kovra.lock for the object's lifetime.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "nameserver" entries of a resolv.conf, in order, trimmed, empty ones skipped.
std::vector<std::string> ReadSystemDnsServers(const std::string& resolvConfPath);

// Hands freed memory back to the system (malloc_trim).
void TrimProcessMemory();

// Folder holding the running executable, with a trailing '/'.
std::string ExecutableFolder();

}  // namespace kovra::platform
