/*
 * Implements the harness: every engine event is a lambda over the harness's public fields, and
 * most of them take mu before reading or changing them. The engine runs on an asio io_context
 * whose run loop has a thread of its own, the "main loop" that okOnMain and onMainThread compare
 * against. Tests fill queue and routes, call Start, then block in WaitReports, WaitFor or WaitLog.
 * Log lines are kept under logMu_ rather than mu, so the log readers can be used while mu is held.
 */
#include "tests/server/engine/engine_harness.h"

#include <algorithm>
#include <filesystem>

namespace kovra::testpeers {

// Shortened intervals so a test finishes in seconds: a step and a hand-out every 200 ms, DNS
// giving up after 1.5 s and a 20 ms signature retry.
TDeliveryEngineTimings FastTimings() {
  TDeliveryEngineTimings t;
  t.TickInterval = std::chrono::milliseconds(200);
  t.HandOutInterval = std::chrono::milliseconds(200);
  t.DnsTimeout = std::chrono::milliseconds(1500);
  t.SignatureRetryDelay = std::chrono::milliseconds(20);
  t.HostedListConnectTimeout = std::chrono::milliseconds(2000);
  return t;
}

// The Message-ID is built from the subject, so mails with different subjects differ. Filler is
// added a whole line at a time, so the result can pass `size` by up to one filler line; size 0
// gives only the headers and "Hello.".
std::string SampleMessage(const std::string& subject, size_t size) {
  std::string m = "From: alice@origin.test\r\nTo: someone@example.test\r\nSubject: " + subject +
                  "\r\nMessage-ID: <" + subject + "@origin.test>\r\n\r\nHello.\r\n";
  while (m.size() < size) m += "Line of filler text to reach the wanted size of the message.\r\n";
  return m;
}

// The work guard keeps io_.run() from returning while nothing is posted. The thread starts before
// the engine is built, and the engine's events capture this, reaching the engine through eng_.
EngineHarness::EngineHarness(TDeliveryEngineProperties p, TDeliveryEngineTimings timings)
    : props(std::move(p)), work_(asio::make_work_guard(io_)), timings_(timings) {
  mainThread_ = std::thread([this] { io_.run(); });
  mainId_ = mainThread_.get_id();
  engine_ = std::make_unique<TInternalDeliveryEngine>(io_, MakeEvents(), timings_);
  eng_ = engine_.get();
}

// The engine is torn down while the loop thread still runs. Only then is the guard dropped and the
// loop stopped and joined, so the thread never outlives io_.
EngineHarness::~EngineHarness() {
  DestroyEngine();
  work_.reset();
  io_.stop();
  mainThread_.join();
}

// Can run twice, once from a test and again from the destructor; the second call finds engine_
// empty and only clears eng_. The engine is deactivated before it is freed.
void EngineHarness::DestroyEngine() {
  // The events may still run while the engine is being destroyed: they reach
  // it through eng_, which stays valid until the destructor is done.
  if (engine_) {
    engine_->SetActive(false);
    engine_.reset();
  }
  eng_ = nullptr;
}

// The properties are handed over once, here. Changing props after Start does not reach the engine.
void EngineHarness::Start() {
  engine_->SetProperties(props);
  engine_->SetActive(true);
}

// Ids come from one counter under mu and start at 1. The file is written before the record is
// queued, so an offered record always has its file. An empty body becomes
// SampleMessage("mail<id>"), and size is the length of the text written.
int64_t EngineHarness::AddMail(const std::string& from, const std::vector<std::string>& to,
                               const std::string& body, const std::string& sender) {
  std::lock_guard l(mu);
  int64_t id = nextId_++;
  TMailList m;
  m.id = id;
  m.from = from;
  m.to = to;
  m.filename = dir / (std::to_string(id) + ".eml");
  std::string text = body.empty() ? SampleMessage("mail" + std::to_string(id)) : body;
  WriteFileText(m.filename, text);
  m.size = static_cast<int64_t>(text.size());
  m.sender = sender;
  queue.push_back(m);
  return id;
}

// Uses the same id counter and file name pattern but writes no file and leaves size at its
// default.
int64_t EngineHarness::AddMailWithoutFile(const std::string& from, const std::vector<std::string>& to) {
  std::lock_guard l(mu);
  int64_t id = nextId_++;
  TMailList m;
  m.id = id;
  m.from = from;
  m.to = to;
  m.filename = dir / (std::to_string(id) + ".eml");
  m.sender = "alice";
  queue.push_back(m);
  return id;
}

// Called after mu is released, so woken waiters can take it at once.
void EngineHarness::Reported() { cv_.notify_all(); }

TDeliveryEngineEvents EngineHarness::MakeEvents() {
  TDeliveryEngineEvents ev;
  // RunningTaskCount is sampled only when the engine asks, so maxRunningSeen is the peak seen at
  // those moments, not a true maximum.
  ev.OnGetMaxThreadCount = [this](int& n) {
    std::lock_guard l(mu);
    n = maxThreads;
    maxRunningSeen = std::max(maxRunningSeen, eng_->RunningTaskCount());
  };
  // Offers the first queued record, in insertion order, that the engine is not already sending. A
  // record leaves the offer once its stat is changed by the start or report events.
  ev.OnGetQueuedMailID = [this](int64_t& id, bool& got) {
    std::lock_guard l(mu);
    ++queuedMailAsks;
    if (queuedMailThrows) {
      ++queuedMailThrown;
      throw std::runtime_error("the queue cannot be read");
    }
    maxRunningSeen = std::max(maxRunningSeen, eng_->RunningTaskCount());
    for (const auto& m : queue)
      if (m.stat == msQueued && !eng_->IsInSending(m.id)) {
        id = m.id;
        got = true;
        return;
      }
    got = false;
  };
  // A record marked isnag stays queued, so later steps can offer and ask for it again, and its id
  // is pushed to vanishedIds each time. That list also counts toward WaitReports.
  ev.OnGetMail = [this](int64_t id, TMailList& rec, bool& got, std::string& error) {
    std::lock_guard l(mu);
    for (const auto& m : queue)
      if (m.id == id && !m.isnag) {  // isnag marks "vanished" in these tests
        rec = m;
        got = true;
        return;
      }
    got = false;
    error = "Mail " + std::to_string(id) + " not found.";
    vanishedIds.push_back(id);
    cv_.notify_all();
  };
  // This event and the three after it read their fields without mu, so those fields must be set
  // before Start.
  ev.OnGetGeneralDNS = [this](TGetWhat w, std::vector<std::string>& out) {
    if (w == gwDNS) out.insert(out.end(), generalDns.begin(), generalDns.end());
  };
  ev.OnGetGeneralRule = [this](TGetWhat w, std::vector<std::string>& out) {
    if (w == gwRule) out.insert(out.end(), generalRules.begin(), generalRules.end());
  };
  ev.OnGetGeneralDeliveryEngine = [this](std::vector<TSMTPList>& out) {
    out.insert(out.end(), generalRoutes.begin(), generalRoutes.end());
  };
  ev.OnGetUsersDNS = [this](const std::string&, TGetWhat w, std::string& f) {
    if (w == gwDNS) f = userDnsFile;
  };
  ev.OnGetUsersRule = [this](const std::string&, TGetWhat w, std::string& f) {
    if (w == gwRule) f = userRuleFile;
  };
  // A per-user entry in routesByUser wins over userRoutes. With the flag set, it throws before
  // anything is added.
  ev.OnGetUsersDeliveryEngine = [this](const std::string& user, std::vector<TSMTPList>& out) {
    if (userRoutesThrow) throw std::runtime_error("SMTPs.dat cannot be read");
    auto it = routesByUser.find(user);
    const auto& routes = it != routesByUser.end() ? it->second : userRoutes;
    out.insert(out.end(), routes.begin(), routes.end());
  };
  // Counted as a send thread starting. The count falls in OnNewLog for each line containing
  // "]Thread ", so maxSendThreadsSeen is the peak of that difference.
  ev.OnGetProxy = [this](TProxyServer& p, bool& use) {
    std::lock_guard l(mu);
    p = proxy;
    use = useProxy;
    ++sendThreadsNow;
    maxSendThreadsSeen = std::max(maxSendThreadsSeen, sendThreadsNow);
  };
  // logMu_ and mu are taken one after the other and never together, so the two locks have no order
  // to keep.
  ev.OnNewLog = [this](const std::string& user, const std::string& line) {
    {
      std::lock_guard l(logMu_);
      logs_.emplace_back(user, line);
    }
    if (line.find("]Thread ") != std::string::npos) {
      std::lock_guard l(mu);
      --sendThreadsNow;
    }
  };
  ev.OnAddNewTaskThread = [this] {
    std::lock_guard l(mu);
    ++addNewTaskCalls;
  };
  ev.OnMailSendStart = [this](const TMailList& m) {
    std::lock_guard l(mu);
    started.push_back(m);
    for (auto& q : queue)
      if (q.id == m.id) q.stat = msSending;
  };
  // The queued record is replaced by the engine's copy, so tests see the final stat and the
  // rewritten recipient lines. okOnMain stays false once any call runs off the loop thread.
  ev.OnMailSendOK = [this](const TMailList& m) {
    {
      std::lock_guard l(mu);
      if (std::this_thread::get_id() != mainId_) okOnMain = false;
      sent.push_back(m);
      for (auto& q : queue)
        if (q.id == m.id) q = m;
    }
    Reported();
  };
  ev.OnMailSendFail = [this](const TMailList& m, const std::vector<std::string>& list,
                             const std::vector<std::string>& log) {
    {
      std::lock_guard l(mu);
      failed.push_back({m, list, log, std::this_thread::get_id() == mainId_});
      for (auto& q : queue)
        if (q.id == m.id) q = m;
    }
    Reported();
  };
  ev.OnReleaseMemory = [this] { releaseCalled = true; };
  ev.OnStatusLog = [this](const std::string& line) {
    std::lock_guard l(mu);
    statusLines.push_back(line);
  };
  ev.OnGetSignature = [this](const std::string&, bool& add) { add = addSignature; };
  // The signer is copied under mu and called without it, so a slow signer does not block the other
  // events. The whole message is read into one string.
  ev.OnDkimSign = [this](const std::string& from, const engine::MessageSource& message, std::string& header) {
    std::function<std::string(const std::string&, const std::string&)> sign;
    {
      std::lock_guard l(mu);
      ++dkimCalls;
      sign = dkimSign;
    }
    if (sign) header = sign(from, message.ReadAll());
  };
  ev.OnGetTessalineSet = [this](std::vector<std::string>& list, bool& got) {
    list = hostedList;
    got = hostedListGot;
  };
  ev.OnSaveTessalineHost = [this](const std::string& h, int p) {
    std::lock_guard l(mu);
    savedHostedHosts.emplace_back(h, p);
  };
  return ev;
}

// The predicate is checked before waiting, so reports that came earlier count. Vanished ids can
// repeat, so the total may pass the number of mails.
bool EngineHarness::WaitReports(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu);
  return cv_.wait_for(l, timeout, [&] { return sent.size() + failed.size() + vanishedIds.size() >= n; });
}

// `done` runs with mu held and must not take mu itself. It is checked before the deadline, so a
// zero timeout still checks once.
bool EngineHarness::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard l(mu);
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Uses only logMu_ through Logs, so it may be called while mu is held. The do-while checks at
// least once.
bool EngineHarness::WaitLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (!LogsContaining(text).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Logs and LogUsers copy an append-only vector, so index i of one matches index i of the other
// even when lines arrive between the two calls.
std::vector<std::string> EngineHarness::Logs() const {
  std::lock_guard l(logMu_);
  std::vector<std::string> out;
  for (const auto& e : logs_) out.push_back(e.second);
  return out;
}

std::vector<std::string> EngineHarness::LogUsers() const {
  std::lock_guard l(logMu_);
  std::vector<std::string> out;
  for (const auto& e : logs_) out.push_back(e.first);
  return out;
}

std::vector<std::string> EngineHarness::LogsContaining(const std::string& text) const {
  std::vector<std::string> out;
  for (const auto& l : Logs())
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace kovra::testpeers
