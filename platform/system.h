// Small system facilities: the data-folder lock, DNS server discovery and
// the process's memory trim.
#pragma once

#include <atomic>
#include <string>
#include <sys/types.h>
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

// Creates the folder and every missing parent with `mode` (the data folder
// holds mail and logs: 0700 keeps them from other local users). True when the
// folder exists afterwards.
bool MakeFolders(const std::string& path, mode_t mode = 0700);

// "nameserver" entries of a resolv.conf, in order, trimmed, empty ones skipped.
std::vector<std::string> ReadSystemDnsServers(const std::string& resolvConfPath);

// Raises the soft limit of open descriptors to the hard limit: every
// connection takes one, and the default soft limit is low.
void RaiseDescriptorLimit();

// Hands freed memory back to the system (malloc_trim).
void TrimProcessMemory();

// Caps malloc's per-thread arenas (unless MALLOC_ARENA_MAX says otherwise).
// Connection, task and send threads come and go in pools; each would
// otherwise get an arena of its own that keeps the message buffers it freed.
void LimitMemoryArenas();

// Waits while `word` holds `value` (or until a wake-up), without the spinning
// and yielding of std::atomic::wait: for hand-overs where the other side
// always takes a while. Callers re-check the word in a loop.
void WaitWhileEqual(std::atomic<int>& word, int value);
// Wakes every thread waiting on `word`.
void WakeAll(std::atomic<int>& word);

// Names the calling thread as ps, top and perf show it (at most 15 bytes).
void NameThisThread(const char* name);

// Runs a program to its end with its standard output discarded (its report
// line is for a terminal). Its exit code (128 + the signal when a signal
// ended it), or -1 with `error` ("<program>: <reason>") when it could not run.
int RunProgramQuietly(const std::vector<std::string>& args, std::string& error);

// Folder holding the running executable, with a trailing '/'.
std::string ExecutableFolder();

}  // namespace kovra::platform
