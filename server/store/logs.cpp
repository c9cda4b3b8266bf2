// The receive, send and status logs: capped text files of dated lines,
// written on the main thread from their queues.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// How far a file may pass its cap before it is cut back at once: an eighth
// of the cap, at least 64 lines.
// As far again as the cap: a busy log is cut back every cap lines, not every
// few mails (each cut reads and rewrites the whole file).
long long Margin(long long keep) { return std::max(keep, 64LL); }

std::string LogText(const std::vector<std::string>& lines) {
  size_t size = 0;
  for (const auto& l : lines) size += l.size() + 2;
  std::string text;
  text.reserve(size);
  for (const auto& l : lines) text.append(l).append("\r\n");
  return text;
}

// Appends whole lines; a write that fails part way is cut off again, so a
// later attempt never follows half a line.
bool AppendToFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (::ftruncate(fd, st.st_size) != 0) { /* the next rewrite tidies the file */ }
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return (::close(fd) == 0) && ok;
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

bool DatabaseModule::Impl::AppendLog(const std::string& path, const std::vector<std::string>& lines,
                                     long long cap, bool trimNow) {
  const long long keep = cap < 0 ? 0 : cap;
  const auto now = std::chrono::steady_clock::now();
  LogFileState& state = logFiles[path];
  bool ok = true;
  if (!lines.empty()) {
    if (state.lines < 0) {
      // First look at this file since the start: its lines, and whether it
      // ends with a whole line (another writer may have left it otherwise).
      std::string text;
      bool whole = !ReadWholeFile(path, text) || text.empty() || text.back() == '\n';
      state.lines = whole ? static_cast<long long>(SplitLines(text).size()) : LLONG_MAX;
      state.checked = now;
    }
    ok = AppendToFile(path, LogText(lines));
    if (!ok) return false;
    if (state.lines != LLONG_MAX) state.lines += static_cast<long long>(lines.size());
    state.grown = true;
  }
  const bool overMargin = state.lines > keep + Margin(keep);
  const bool due = state.grown && (trimNow || now - state.checked >= std::chrono::seconds(1));
  if (!overMargin && !due) return ok;
  // Read again rather than trusting the count: someone may have cleared or
  // edited the file meanwhile.
  auto file = ReadLog(path);
  state.checked = now;
  state.grown = false;
  if (static_cast<long long>(file.size()) > keep) {
    Cap(file, keep);
    ok = WriteLog(path, file);
  }
  state.lines = ok ? static_cast<long long>(file.size()) : -1;
  return ok;
}

// Every log cut back to its cap now (at shutdown, so the files are left as
// their readers expect them).
void DatabaseModule::Impl::TrimLogs() {
  auto settings = Settings();
  for (auto& [path, state] : logFiles) {
    long long cap = path == paths.receiveLog  ? settings->RcvLogCount
                    : path == paths.statusLog ? static_cast<long long>(kStatusLogCap)
                                              : settings->SndLogCount;
    AppendLog(path, {}, cap, true);
  }
}

void DatabaseModule::Impl::ReceiveLogWorker() {
  if (rcvLogBusy) return;
  rcvLogBusy = true;
  auto lines = TakeAll(receiveLogQueue, *timerAddRcvLog);
  AppendLog(paths.receiveLog, {lines.begin(), lines.end()}, Settings()->RcvLogCount);
  // Ticking on until the file has been looked at a second after its last line.
  if (logFiles[paths.receiveLog].grown) timerAddRcvLog->Enable();
  rcvLogBusy = false;
}

void DatabaseModule::Impl::StatusLogWorker() {
  if (statLogBusy) return;
  statLogBusy = true;
  auto lines = TakeAll(statusLogQueue, *timerAddStatLog);
  if (statusEcho)
    for (size_t i = std::exchange(statusEchoed, 0); i < lines.size(); ++i) statusEcho(lines[i]);
  if (logFiles[paths.statusLog].grown) timerAddStatLog->Enable();
  if (!lines.empty() || logFiles[paths.statusLog].grown) {
    if (!AppendLog(paths.statusLog, {lines.begin(), lines.end()}, kStatusLogCap) && !lines.empty()) {
      // A full disk is when these lines matter most: they wait for the next
      // line (the disk's recovery, say) instead of being lost.
      std::lock_guard l(statusLogQueue.mu);
      // These were copied to the console; lines queued meanwhile were not.
      size_t echoed = lines.size();
      lines.insert(lines.end(), std::make_move_iterator(statusLogQueue.items.begin()),
                   std::make_move_iterator(statusLogQueue.items.end()));
      if (lines.size() > kStatusLogCap) {
        size_t dropped = lines.size() - kStatusLogCap;
        lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(dropped));
        echoed = echoed > dropped ? echoed - dropped : 0;
      }
      statusEchoed = echoed;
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
  // One append per file per pass.
  std::map<std::string, std::vector<std::string>> files;
  std::vector<std::string> order;
  auto append = [&](const std::string& path, const std::string& line) {
    auto it = files.find(path);
    if (it == files.end()) {
      it = files.emplace(path, std::vector<std::string>()).first;
      order.push_back(path);
    }
    it->second.push_back(line);
  };
  std::map<std::string, bool> folderMade;  // one look per user and pass
  for (const auto& r : requests) {
    std::string login = Trim(r.login);
    // Names that could leave Users/ (or name it) get no file of their own.
    if (!login.empty() && IsPlainName(login)) {
      auto made = folderMade.find(login);
      if (made == folderMade.end())
        made = folderMade.emplace(login, platform::MakeFolders(paths.UserFolder(login))).first;
      if (made->second) append(paths.UserFolder(login) + "relay.txt", r.text);
    }
    append(paths.sendLog, r.text);
  }
  for (const auto& path : order) AppendLog(path, files[path], cap);
  // A file that got no line this pass is still cut back within a second.
  bool waiting = false;
  for (auto& [path, state] : logFiles) {
    if (!state.grown || path == paths.receiveLog || path == paths.statusLog) continue;
    if (!files.count(path)) AppendLog(path, {}, cap);
    waiting = waiting || state.grown;
  }
  if (waiting) timerAddSndLog->Enable();
  sndLogBusy = false;
}

}  // namespace kovra
