// Internals of the delivery engine shared by its .cpp files: the engine's
// core (scheduling, the sending list) and the task thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "server/engine/delivery_engine.h"
#include "server/engine/destinations.h"
#include "server/engine/oauth_token.h"
#include "server/engine/send_thread.h"

namespace kovra::engine {

// Runs `fn` on the main loop and waits for it. Returns false, without running
// it, when `st` is stopped before the main loop got to it; once started it is
// always waited for. Runs inline when called on the main loop itself.
bool RunOnMain(asio::io_context& io, std::stop_token st, const std::function<void()>& fn);

class TTaskThread;

}  // namespace kovra::engine

namespace kovra {

class TInternalDeliveryEngine::Core {
 public:
  Core(asio::io_context& io, TDeliveryEngineEvents events, TDeliveryEngineTimings timings)
      : io_(io), events_(std::move(events)), timings_(timings) {}
  ~Core();

  asio::io_context& Io() { return io_; }
  const TDeliveryEngineEvents& Events() const { return events_; }
  const TDeliveryEngineTimings& Timings() const { return timings_; }

  void SetProperties(const TDeliveryEngineProperties& p);
  TDeliveryEngineProperties Properties() const;
  void SetActive(bool active);
  bool Active() const;
  void WakeUp();

  std::vector<std::string> InSending() const;
  bool IsInSending(int64_t id) const;
  void ClearInSending();
  void RemoveFromSending(int64_t id);
  int RunningTaskCount() const;

  int NextSendId() { return nextSendId_.fetch_add(1); }
  engine::WorkerPool& Pool() { return pool_; }
  engine::Destinations& Dests() { return destinations_; }
  // The XOAUTH2 routes' tokens, shared by every send thread of the engine.
  engine::OAuthTokenCache& Tokens() { return tokens_; }
  // Called by a task thread as its last act.
  void TaskEnded();
  // Logs through OnNewLog, swallowing the handler's errors.
  void NewLog(const std::string& user, const std::string& line) const;
  // Whether a task or send thread could be started; the first refusal after
  // a start is told through OnStatusLog.
  void ThreadStart(bool started);

 private:
  void SchedulerLoop(std::stop_token st);
  void ReportStepFailure(std::string& last, const std::string& reason) const;
  void Step();  // on the main loop
  void ReapEndedTasks();
  void StopAll();

  asio::io_context& io_;
  const TDeliveryEngineEvents events_;
  const TDeliveryEngineTimings timings_;

  mutable std::mutex mu_;  // props_, active_, inSending_, wake_
  TDeliveryEngineProperties props_;
  bool active_ = false;
  std::vector<int64_t> inSending_;
  bool wake_ = false;
  std::condition_variable_any wakeCv_;

  // Before the tasks: they outlive them.
  engine::Destinations destinations_;
  engine::OAuthTokenCache tokens_;
  engine::WorkerPool pool_;
  mutable std::mutex tasksMu_;
  std::list<std::unique_ptr<engine::TTaskThread>> tasks_;

  std::mutex lifeMu_;  // serialises SetActive
  std::jthread scheduler_;
  std::atomic<int> nextTaskId_{1};
  std::atomic<int> nextSendId_{1};
  std::atomic<bool> stepRunning_{false};
  std::atomic<bool> threadShortage_{false};
};

}  // namespace kovra

namespace kovra::engine {

// One mail's delivery: fetch, group, gather, hand out, finish.
class TTaskThread {
 public:
  TTaskThread(TInternalDeliveryEngine::Core& core, int64_t mailId, int taskId,
              TDeliveryEngineProperties props);
  ~TTaskThread();
  // False when no thread could be had; nothing has happened to the mail then.
  bool Start();
  void RequestStop() { thread_.request_stop(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Ended() const { return ended_.load(); }

 private:
  void Run(std::stop_token st);
  bool Prepare(std::stop_token st);
  bool Gather(std::stop_token st);
  void HandOutLoop(std::stop_token st);
  void Finish(std::stop_token st);
  void FinishWithoutGroups(std::stop_token st);
  void ReportDeferred();
  void FailEarly(const std::string& line, bool canRetry);
  void ReportOK();
  void ReportFail(const std::vector<std::string>& errorList, const std::vector<std::string>& errorLog);
  void Log(const std::string& text) const;
  void SendThreadEnded(int sendId, std::optional<GroupOutcome> outcome);
  void StopSendThreads();

  TInternalDeliveryEngine::Core& core_;
  const int64_t mailId_;
  const int taskId_;
  const TDeliveryEngineProperties props_;
  std::string prefix_;

  TMailList mail_;
  std::string user_;
  std::vector<std::string> dns_, rules_;
  std::vector<TSMTPList> routes_;
  std::shared_ptr<PreparedMessage> prepared_ = std::make_shared<PreparedMessage>();
  std::vector<std::pair<int, int>> lineSlot_;  // recipient line -> (group, address), or -1
  bool reported_ = false;  // task thread only
  bool vanished_ = false;  // OnGetMail found no record

  // Shared with the send threads, under mu_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<TToGroup> groups_;
  std::set<int> handedOut_;  // group positions handed out, not yet reported
  std::vector<bool> everHanded_;
  struct Slot {
    std::unique_ptr<TSendThread> thread;
    bool done = false;
  };
  std::list<Slot> sendThreads_;
  bool changed_ = false;  // a send thread ended
  bool someGroupFailed_ = false;
  bool mayBeRetried_ = false;
  std::vector<std::string> errorList_, errorLog_;
  std::vector<int> deferredGroups_;      // groups waiting for a paused destination
  std::vector<std::string> pausedKeys_;  // those destinations

  std::atomic<bool> ended_{false};
  PooledThread thread_;
};

}  // namespace kovra::engine
