// TTaskThread: one mail's delivery. Fetches the record, groups the
// recipients, gathers DNS servers, rules and routes on the main loop, hands
// the groups to send threads (at most SendThreadsPerMail at once) and, when
// every group has reported, finishes the mail on the main loop.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "server/engine/engine_core.h"
#include "server/engine/routing.h"

namespace kovra::engine {
namespace {

constexpr size_t kGroupSize = 10;

// The state digit of a recipient line; a line without "?" is pending.
int LineState(const std::string& line) {
  auto q = line.find('?');
  if (q == std::string::npos || q + 1 >= line.size()) return rsReady;
  char c = line[q + 1];
  return (c >= '0' && c <= '9') ? c - '0' : rsReady;
}

std::string LineAddress(const std::string& line) { return line.substr(0, line.find('?')); }

std::string Trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Lines of a text file, trimmed, empty ones skipped; nothing when it is missing.
void AppendFileLines(const std::string& path, std::vector<std::string>& out) {
  if (path.empty() || !std::filesystem::exists(path)) return;
  std::ifstream f(path);
  if (!f) throw std::runtime_error("Cannot read " + path);
  std::string line;
  while (std::getline(f, line))
    if (!Trimmed(line).empty()) out.push_back(Trimmed(line));
}

}  // namespace

TTaskThread::TTaskThread(TInternalDeliveryEngine::Core& core, int64_t mailId, int taskId,
                         TDeliveryEngineProperties props)
    : core_(core), mailId_(mailId), taskId_(taskId), props_(std::move(props)),
      prefix_("[" + std::to_string(mailId) + "][" + std::to_string(taskId) + "]") {}

TTaskThread::~TTaskThread() {
  RequestStop();
  Join();
}

bool TTaskThread::Start() try {
  return thread_.Start(core_.Pool(), [this](std::stop_token st) { Run(st); });
} catch (const std::system_error&) {
  return false;
}

void TTaskThread::Log(const std::string& text) const { core_.NewLog(user_, prefix_ + text); }

void TTaskThread::Run(std::stop_token st) {
  try {
    if (Prepare(st)) {
      HandOutLoop(st);
      if (!st.stop_requested()) Finish(st);
    }
  } catch (const std::exception& e) {
    if (!reported_) FailEarly(std::string("Delivery error: ") + e.what(), true);
  }
  StopSendThreads();
  // Stopped before its report: the mail goes back to whoever owns the queue.
  if (!reported_) core_.RemoveFromSending(mailId_);
  ended_ = true;
  // The next mail is taken at once, unless this one was not there at all: a
  // queue that keeps offering a vanished mail must not make us spin.
  if (!vanished_) core_.TaskEnded();
}

bool TTaskThread::Prepare(std::stop_token st) {
  const auto& ev = core_.Events();
  TMailList rec;
  bool got = false;
  std::string error;
  try {
    if (ev.OnGetMail) ev.OnGetMail(mailId_, rec, got, error);
  } catch (const std::exception& e) {
    got = false;
    error = e.what();
  }
  if (!got) {
    core_.NewLog("", prefix_ + error);
    reported_ = true;  // nothing to report: the record is gone
    vanished_ = true;
    core_.RemoveFromSending(mailId_);
    return false;
  }
  mail_ = std::move(rec);
  user_ = mail_.sender;
  if (!std::filesystem::exists(mail_.filename)) {
    FailEarly("Mail file: " + mail_.filename + " not found.", false);
    return false;
  }
  if (mail_.to.empty()) {
    FailEarly("TO list is empty.", false);
    return false;
  }
  mail_.stat = msSending;
  if (ev.OnMailSendStart) ev.OnMailSendStart(mail_);

  // Grouping: only pending lines take part; lineSlot_ remembers where each went.
  lineSlot_.assign(mail_.to.size(), {-1, -1});
  for (size_t i = 0; i < mail_.to.size(); ++i) {
    if (LineState(mail_.to[i]) != rsReady) continue;
    std::string address = BareAddress(mail_.to[i]);
    int g = -1;
    if (props_.UseGroup) {
      std::string domain = DomainOf(address);
      for (size_t k = 0; k < groups_.size(); ++k)
        if (groups_[k].domain == domain && groups_[k].addresses.size() < kGroupSize) {
          g = static_cast<int>(k);
          break;
        }
      if (g < 0) groups_.push_back({static_cast<int>(groups_.size()), domain, gsPending, {}});
    } else if (props_.NoGroupChoice == ngcOneThread && !groups_.empty()) {
      g = 0;
    } else {
      groups_.push_back({static_cast<int>(groups_.size()), kGroupDeliveryDisabled, gsPending, {}});
    }
    if (g < 0) g = static_cast<int>(groups_.size()) - 1;
    lineSlot_[i] = {g, static_cast<int>(groups_[g].addresses.size())};
    groups_[g].addresses.push_back({address, rsReady});
  }
  everHanded_.assign(groups_.size(), false);
  if (groups_.empty()) {
    FinishWithoutGroups(st);
    return false;
  }
  return Gather(st);
}

bool TTaskThread::Gather(std::stop_token st) {
  const auto& ev = core_.Events();
  std::string error;
  bool ran = RunOnMain(core_.Io(), st, [&] {
    try {
      std::vector<std::string> dns, rules;
      std::string file;
      if (ev.OnGetGeneralDNS) ev.OnGetGeneralDNS(gwDNS, dns);
      if (ev.OnGetUsersDNS) ev.OnGetUsersDNS(user_, gwDNS, file);
      AppendFileLines(file, dns);
      file.clear();
      if (ev.OnGetGeneralRule) ev.OnGetGeneralRule(gwRule, rules);
      if (ev.OnGetUsersRule) ev.OnGetUsersRule(user_, gwRule, file);
      AppendFileLines(file, rules);
      std::vector<TSMTPList> all, routes;
      if (ev.OnGetGeneralDeliveryEngine) ev.OnGetGeneralDeliveryEngine(all);
      if (ev.OnGetUsersDeliveryEngine) ev.OnGetUsersDeliveryEngine(user_, all);
      for (const auto& r : all) {
        if (!r.enabled) continue;
        // The whole row: its id and login columns find the row again when
        // a token endpoint replaces the refresh token.
        routes.push_back(r);
      }
      if (routes.empty()) {
        TSMTPList direct;
        direct.host = kInternalDeliveryEngine;
        routes.push_back(direct);
      }
      dns_ = std::move(dns);
      rules_ = std::move(rules);
      routes_ = std::move(routes);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  if (!ran) return false;
  if (!error.empty()) {
    FailEarly("Error while gathering DNS servers, rules and routes: " + error, true);
    return false;
  }
  return true;
}

void TTaskThread::HandOutLoop(std::stop_token st) {
  const int limit = std::max(1, core_.Timings().SendThreadsPerMail);
  std::unique_lock l(mu_);
  for (;;) {
    if (st.stop_requested()) return;
    for (auto it = sendThreads_.begin(); it != sendThreads_.end();) {
      if (it->done) {
        it->thread->Join();  // its last act (the report) is over
        it = sendThreads_.erase(it);
      } else {
        ++it;
      }
    }
    int running = static_cast<int>(sendThreads_.size());
    bool pendingLeft = false;
    for (size_t g = 0; g < groups_.size(); ++g) {
      if (groups_[g].state != gsPending || everHanded_[g]) continue;
      if (running >= limit) {
        pendingLeft = true;
        break;
      }
      SendJob job;
      job.sendId = core_.NextSendId();
      job.group = groups_[g];
      job.props = props_;
      job.timings = core_.Timings();
      job.events = &core_.Events();
      job.from = mail_.from;
      job.filename = mail_.filename;
      job.sender = mail_.sender;
      job.size = mail_.size;
      job.dnsServers = &dns_;
      job.rules = &rules_;
      job.routes = &routes_;
      job.prepared = prepared_;
      job.pool = &core_.Pool();
      job.destinations = &core_.Dests();
      job.tokens = &core_.Tokens();
      job.log = [this](const std::string& line) { Log(line); };
      sendThreads_.push_back(
          {std::make_unique<TSendThread>(std::move(job),
                                         [this](int id, std::optional<GroupOutcome> o) { SendThreadEnded(id, std::move(o)); }),
           false});
      const bool started = sendThreads_.back().thread->Start();
      core_.ThreadStart(started);
      if (!started) {
        // The group stays pending, untouched, and is handed out again at
        // the next pass: it is neither failed nor lost for want of a thread.
        sendThreads_.pop_back();
        pendingLeft = true;
        break;
      }
      everHanded_[g] = true;
      handedOut_.insert(static_cast<int>(g));
      ++running;
    }
    if (!pendingLeft && handedOut_.empty()) return;
    // Woken at once when a send thread ends; the interval is the floor.
    cv_.wait_for(l, st, core_.Timings().HandOutInterval, [&] { return changed_; });
    changed_ = false;
  }
}

void TTaskThread::SendThreadEnded(int sendId, std::optional<GroupOutcome> outcome) {
  if (outcome) {
    std::string id = std::to_string(sendId);
    Log("[" + id + "]Thread " + id +
        (outcome->delivered ? " send OK." : outcome->deferred ? " deferred: its destination is paused." : " send fail."));
  }
  {
    std::lock_guard l(mu_);
    for (auto& s : sendThreads_)
      if (s.thread->Id() == sendId) s.done = true;
    if (outcome) {
      auto pos = static_cast<size_t>(outcome->group.id);
      TToGroup& g = groups_.at(pos);
      g.addresses = outcome->group.addresses;
      if (outcome->delivered) {
        g.state = gsSent;
      } else if (outcome->deferred) {
        g.state = gsFailed;  // not handed out again in this run
        deferredGroups_.push_back(static_cast<int>(pos));
        for (const auto& k : outcome->pausedKeys)
          if (std::find(pausedKeys_.begin(), pausedKeys_.end(), k) == pausedKeys_.end()) pausedKeys_.push_back(k);
      } else {
        g.state = gsFailed;
        someGroupFailed_ = true;
        if (outcome->mayBeRetried) mayBeRetried_ = true;
        errorLog_.insert(errorLog_.end(), outcome->log.begin(), outcome->log.end());
        errorList_.insert(errorList_.end(), outcome->failed.begin(), outcome->failed.end());
      }
      handedOut_.erase(static_cast<int>(pos));
    }
    changed_ = true;
  }
  cv_.notify_all();
}

void TTaskThread::StopSendThreads() {
  std::list<Slot> slots;
  {
    std::lock_guard l(mu_);
    slots.swap(sendThreads_);
  }
  for (auto& s : slots) s.thread->RequestStop();
  for (auto& s : slots) s.thread->Join();
}

void TTaskThread::Finish(std::stop_token st) {
  RunOnMain(core_.Io(), st, [&] {
    std::lock_guard l(mu_);
    const bool deferOnly = !someGroupFailed_ && !deferredGroups_.empty() && core_.Events().OnMailSendDeferred;
    if (!deferOnly) {
      // A mail that fails anyway takes its waiting recipients along as a
      // retryable failure: one report, one notice.
      for (int g : deferredGroups_)
        for (auto& a : groups_[static_cast<size_t>(g)].addresses)
          if (a.state == rsReady) {
            a.state = rsSendFailed;
            errorList_.push_back(a.address);
          }
      if (!deferredGroups_.empty()) {
        someGroupFailed_ = true;
        mayBeRetried_ = true;
      }
    }
    // Pending lines take their group's result; the others stay as they were.
    for (size_t i = 0; i < mail_.to.size(); ++i) {
      auto [g, a] = lineSlot_[i];
      if (g < 0) continue;
      mail_.to[i] = LineAddress(mail_.to[i]) + "?" + std::to_string(groups_[g].addresses[a].state);
    }
    if (deferOnly) {
      mail_.stat = msQueued;
      ReportDeferred();
      std::string keys;
      for (const auto& k : pausedKeys_) keys += (keys.empty() ? "" : ", ") + k;
      Log("Mail " + std::to_string(mailId_) + " waits: deliveries to " + keys + " are paused.");
    } else if (someGroupFailed_) {
      mail_.stat = msFailed;
      mail_.canretry = mayBeRetried_;
      ReportFail(errorList_, errorLog_);
      Log("Mail " + std::to_string(mailId_) + " send fail.");
    } else {
      mail_.stat = msSent;
      ReportOK();
      Log("Mail " + std::to_string(mailId_) + " send OK.");
    }
  });
}

void TTaskThread::FinishWithoutGroups(std::stop_token st) {
  // Every recipient already has its final state: report what they say.
  std::vector<std::string> failed;
  bool retryable = false;
  for (const auto& line : mail_.to) {
    int s = LineState(line);
    if (s == rsSent) continue;
    failed.push_back(BareAddress(line));
    if (s == rsServerDown || s == rsSendFailed) retryable = true;
  }
  RunOnMain(core_.Io(), st, [&] {
    Log("No recipient is waiting for delivery.");
    if (failed.empty()) {
      mail_.stat = msSent;
      ReportOK();
      Log("Mail " + std::to_string(mailId_) + " send OK.");
    } else {
      mail_.stat = msFailed;
      mail_.canretry = retryable;
      ReportFail(failed, {});
      Log("Mail " + std::to_string(mailId_) + " send fail.");
    }
  });
}

void TTaskThread::FailEarly(const std::string& line, bool canRetry) {
  Log(line);
  mail_.stat = msFailed;
  mail_.canretry = canRetry;
  ReportFail({}, {line});
}

void TTaskThread::ReportOK() {
  core_.RemoveFromSending(mailId_);
  reported_ = true;
  if (core_.Events().OnMailSendOK) core_.Events().OnMailSendOK(mail_);
}

void TTaskThread::ReportDeferred() {
  core_.RemoveFromSending(mailId_);
  reported_ = true;
  std::vector<std::string> keys = pausedKeys_;
  core_.Events().OnMailSendDeferred(mail_, keys);
}

void TTaskThread::ReportFail(const std::vector<std::string>& errorList, const std::vector<std::string>& errorLog) {
  core_.RemoveFromSending(mailId_);
  reported_ = true;
  // The handler gets copies it may keep only during the call.
  std::vector<std::string> list = errorList, log = errorLog;
  if (core_.Events().OnMailSendFail) core_.Events().OnMailSendFail(mail_, list, log);
}

}  // namespace kovra::engine
