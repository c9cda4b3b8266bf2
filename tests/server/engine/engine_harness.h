// A stand-in for the Delivery Service in engine tests: serves mails from an
// in-memory queue through the engine's events, runs the engine's main loop on
// a thread of its own and records every event the engine raises.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/engine/delivery_engine.h"
#include "tests/server/engine/peers.h"

namespace kovra::testpeers {

TDeliveryEngineTimings FastTimings();

struct FailReport {
  TMailList mail;
  std::vector<std::string> errorList;
  std::vector<std::string> errorLog;
  bool onMainThread = false;
};

class EngineHarness {
 public:
  explicit EngineHarness(TDeliveryEngineProperties props, TDeliveryEngineTimings timings = FastTimings());
  ~EngineHarness();

  // Writes the message file and queues a record (stat 0). `to`: recipient lines.
  int64_t AddMail(const std::string& from, const std::vector<std::string>& to, const std::string& body = "",
                  const std::string& sender = "alice");
  // A record whose file does not exist.
  int64_t AddMailWithoutFile(const std::string& from, const std::vector<std::string>& to);
  // Starts the engine (sets the properties, makes it active).
  void Start();
  TInternalDeliveryEngine& Engine() { return *engine_; }
  void DestroyEngine();

  // Waits until n mails were reported (sent or failed).
  bool WaitReports(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Polls `done` (called with mu held) until it holds.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until some log line contains `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<std::string> Logs() const;
  std::vector<std::string> LogsContaining(const std::string& text) const;
  std::vector<std::string> LogUsers() const;

  // What the events serve (set before Start; guarded by mu).
  mutable std::mutex mu;
  int maxThreads = 5;
  std::vector<TMailList> queue;
  std::vector<std::string> generalDns, generalRules;
  std::vector<TSMTPList> generalRoutes, userRoutes;
  std::map<std::string, std::vector<TSMTPList>> routesByUser;  // wins over userRoutes
  std::string userDnsFile, userRuleFile;
  bool userRoutesThrow = false;
  bool queuedMailThrows = false;         // OnGetQueuedMailID throws while set
  int queuedMailThrown = 0;              // and how often it did
  std::vector<std::string> statusLines;  // what OnStatusLog was given
  TProxyServer proxy;
  bool useProxy = false;
  bool addSignature = false;
  // Answers OnDkimSign when set; dkimCalls counts the questions.
  std::function<std::string(const std::string& from, const std::string& message)> dkimSign;
  int dkimCalls = 0;
  std::vector<std::string> hostedList;
  bool hostedListGot = false;
  std::vector<std::pair<std::string, int>> savedHostedHosts;

  // What the engine reported (guarded by mu).
  std::vector<TMailList> started, sent;
  std::vector<FailReport> failed;
  std::vector<int64_t> vanishedIds;  // OnGetMail answered not got
  int addNewTaskCalls = 0;
  int queuedMailAsks = 0;      // OnGetQueuedMailID calls
  int maxRunningSeen = 0;      // greatest RunningTaskCount seen in a step
  int sendThreadsNow = 0, maxSendThreadsSeen = 0;
  bool okOnMain = true;        // every OnMailSendOK ran on the main loop
  bool releaseCalled = false;

  TempDir dir;
  TDeliveryEngineProperties props;

 private:
  TDeliveryEngineEvents MakeEvents();
  void Reported();

  std::condition_variable cv_;
  mutable std::mutex logMu_;  // logs_ only, so tests may read logs while holding mu
  std::vector<std::pair<std::string, std::string>> logs_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread mainThread_;
  std::thread::id mainId_;
  std::unique_ptr<TInternalDeliveryEngine> engine_;
  TInternalDeliveryEngine* eng_ = nullptr;
  TDeliveryEngineTimings timings_;
  int64_t nextId_ = 1;
};

// A plain message of about `size` bytes.
std::string SampleMessage(const std::string& subject, size_t size = 0);

}  // namespace kovra::testpeers
