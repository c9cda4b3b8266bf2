/*
 * Thin wrappers over Linux and POSIX calls: a lock that keeps two processes off one data folder,
 * folder creation with a chosen mode, descriptor and malloc tuning, resolv.conf parsing, futex
 * waits, running a program quietly and finding the executable's folder. The functions share no
 * state.
 */
#include "platform/system.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <linux/futex.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <climits>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::platform {

// The lock is tried without waiting. If another process holds it, the descriptor is closed and
// Locked() reports false; otherwise the lock lasts while fd_ stays open.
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

bool MakeFolders(const std::string& path, mode_t mode) {
  std::error_code ec;
  // An empty path gives false; an existing folder gives true and keeps its mode.
  if (path.empty() || std::filesystem::is_directory(path, ec)) return !path.empty();
  // std::filesystem::create_directories would give every new folder 0777
  // less the umask; each missing level is made here with the mode asked for.
  std::filesystem::path p(path);
  // The trailing '/' is dropped first, so "/a/b/" becomes "/a/b".
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // trailing '/'
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    if (std::filesystem::is_directory(built, ec)) continue;
    // EEXIST is accepted because a level may appear between the check and mkdir; the final test
    // confirms the whole path is a folder.
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(path, ec);
}

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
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

void LimitMemoryArenas() {
  // A MALLOC_ARENA_MAX already set in the environment is left for glibc to apply.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 4);
}

void WaitWhileEqual(std::atomic<int>& word, int value) {
  // FUTEX_WAIT returns at once when the word no longer holds value, so a wake that lands between
  // the caller's check and this call is not lost.
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void WakeAll(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void NameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

int RunProgramQuietly(const std::vector<std::string>& args, std::string& error) {
  if (args.empty()) {
    error = "nothing to run";
    return -1;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so args[0] must be the program's path. The child inherits
  // this environment, with its stdout sent to /dev/null.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = args[0] + ": " + std::strerror(rc);
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ExecutableFolder() {
  char buf[4096];
  // readlink adds no terminating null, so n sets the length; "/opt/k/bin/kovra" gives
  // "/opt/k/bin/".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "./" : p.substr(0, slash + 1);
}

}  // namespace kovra::platform
