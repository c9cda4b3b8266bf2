// The receive, send and status logs: capped text files of dated lines,
// written on the main thread from their queues.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "common/durable_file.h"
#include "platform/system.h"
#include "server/store/store_impl.h"

namespace kovra {

using namespace store;

namespace {

constexpr size_t kStatusLogCap = 500;

std::vector<std::string> ReadLog(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, text)) return {};
  return SplitLines(text);
}

void Cap(std::vector<std::string>& lines, long long cap) {
  size_t keep = cap < 0 ? 0 : static_cast<size_t>(cap);
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(keep));
}

bool WriteLog(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += "\r\n";
  }
  return ReplaceFileQuick(path, text);
}

// Takes every waiting line of a queue, or disables its timer when none waits.
template <class T>
std::deque<T> TakeAll(LockedQueue<T>& q, LoopTimer& timer) {
  std::lock_guard l(q.mu);
  if (q.items.empty()) timer.Disable();
  return std::exchange(q.items, {});
}

}  // namespace

bool store::ReplaceFileQuick(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string_view rest = data;
  // A temporary left by a crash keeps its old mode through O_TRUNC.
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ok = ::close(fd) == 0 && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

void DatabaseModule::Impl::ReceiveLogWorker() {
  if (rcvLogBusy) return;
  rcvLogBusy = true;
  auto lines = TakeAll(receiveLogQueue, *timerAddRcvLog);
  if (!lines.empty()) {
    auto file = ReadLog(paths.receiveLog);
    file.insert(file.end(), lines.begin(), lines.end());
    Cap(file, Settings()->RcvLogCount);
    WriteLog(paths.receiveLog, file);
  }
  rcvLogBusy = false;
}

void DatabaseModule::Impl::StatusLogWorker() {
  if (statLogBusy) return;
  statLogBusy = true;
  auto lines = TakeAll(statusLogQueue, *timerAddStatLog);
  if (statusEcho)
    for (size_t i = std::exchange(statusEchoed, 0); i < lines.size(); ++i) statusEcho(lines[i]);
  if (!lines.empty()) {
    auto file = ReadLog(paths.statusLog);
    file.insert(file.end(), lines.begin(), lines.end());
    Cap(file, kStatusLogCap);
    if (!WriteLog(paths.statusLog, file)) {
      // A full disk is when these lines matter most: they wait for the next
      // line (the disk's recovery, say) instead of being lost.
      std::lock_guard l(statusLogQueue.mu);
      lines.insert(lines.end(), std::make_move_iterator(statusLogQueue.items.begin()),
                   std::make_move_iterator(statusLogQueue.items.end()));
      if (lines.size() > kStatusLogCap) lines.erase(lines.begin(), lines.end() - kStatusLogCap);
      statusEchoed = std::min(lines.size(), kStatusLogCap);
      statusLogQueue.items = std::move(lines);
      timerAddStatLog->Disable();
    }
  }
  statLogBusy = false;
}

void DatabaseModule::Impl::SendLogWorker() {
  if (sndLogBusy) return;
  sndLogBusy = true;
  auto requests = TakeAll(sendLogQueue, *timerAddSndLog);
  long long cap = Settings()->SndLogCount;
  // One read and one write per file per pass.
  std::map<std::string, std::vector<std::string>> files;
  std::vector<std::string> order;
  auto append = [&](const std::string& path, const std::string& line) {
    auto it = files.find(path);
    if (it == files.end()) {
      it = files.emplace(path, ReadLog(path)).first;
      order.push_back(path);
    }
    it->second.push_back(line);
  };
  for (const auto& r : requests) {
    std::string login = Trim(r.login);
    // Names that could leave Users/ (or name it) get no file of their own.
    if (!login.empty() && IsPlainName(login)) {
      if (platform::MakeFolders(paths.UserFolder(login))) append(paths.UserFolder(login) + "relay.txt", r.text);
    }
    append(paths.sendLog, r.text);
  }
  for (const auto& path : order) {
    auto& file = files[path];
    Cap(file, cap);
    WriteLog(path, file);
  }
  sndLogBusy = false;
}

}  // namespace kovra
