// The engine itself: properties, the sending list and the scheduler. The
// scheduler is a thread that sleeps for the tick interval (or until woken) and
// then runs one scheduling step on the main loop.
#include "server/engine/delivery_engine.h"

#include <algorithm>
#include <atomic>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/system.h"
#include "server/engine/engine_core.h"

namespace kovra::engine {

bool RunOnMain(asio::io_context& io, std::stop_token st, const std::function<void()>& fn) {
  if (io.get_executor().running_in_this_thread()) {
    fn();
    return true;
  }
  // One word carries the whole hand-over, waited on and woken directly:
  // three of these per mail, so no mutex or condition variable.
  enum Phase : int { kQueued, kRunning, kDone, kAbandoned };
  struct State {
    std::atomic<int> phase{kQueued};
    std::exception_ptr error;
  };
  auto s = std::make_shared<State>();
  asio::post(io, [s, &fn] {
    int queued = kQueued;
    if (!s->phase.compare_exchange_strong(queued, kRunning)) return;  // the caller gave up
    try {
      fn();
    } catch (...) {
      s->error = std::current_exception();
    }
    s->phase.store(kDone);
    platform::WakeAll(s->phase);
  });
  {
    // A stop before the loop took it up abandons it; once running, it uses
    // our caller's data, so it is waited for.
    std::stop_callback onStop(st, [&s] {
      int queued = kQueued;
      if (s->phase.compare_exchange_strong(queued, kAbandoned)) platform::WakeAll(s->phase);
    });
    for (int p = s->phase.load(); p != kDone; p = s->phase.load()) {
      if (p == kAbandoned) return false;
      platform::WaitWhileEqual(s->phase, p);
    }
  }
  if (s->error) std::rethrow_exception(s->error);
  return true;
}

}  // namespace kovra::engine

namespace kovra {

using engine::TTaskThread;

TInternalDeliveryEngine::Core::~Core() { StopAll(); }

void TInternalDeliveryEngine::Core::SetProperties(const TDeliveryEngineProperties& p) {
  {
    std::lock_guard l(mu_);
    props_ = p;
  }
  engine::DestinationLimits limits = destinations_.Limits();
  limits.maxConnections = p.MaxConnectionsPerDomain;
  limits.mailsPerConnection = p.MailsPerConnection;
  limits.firstPause = std::chrono::seconds(std::max(1, p.DomainPauseSeconds));
  destinations_.SetLimits(limits);
}

TDeliveryEngineProperties TInternalDeliveryEngine::Core::Properties() const {
  std::lock_guard l(mu_);
  return props_;
}

void TInternalDeliveryEngine::Core::SetActive(bool active) {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard l(mu_);
    if (active_ == active) return;
    active_ = active;
    wake_ = active;
  }
  if (active) {
    scheduler_ = std::jthread([this](std::stop_token st) { SchedulerLoop(st); });
  } else {
    StopAll();
    destinations_.CloseIdle();
  }
}

bool TInternalDeliveryEngine::Core::Active() const {
  std::lock_guard l(mu_);
  return active_;
}

void TInternalDeliveryEngine::Core::WakeUp() {
  {
    std::lock_guard l(mu_);
    if (!active_) return;
    wake_ = true;
  }
  wakeCv_.notify_all();
}

void TInternalDeliveryEngine::Core::TaskEnded() { WakeUp(); }

std::vector<std::string> TInternalDeliveryEngine::Core::InSending() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (auto id : inSending_) out.push_back(std::to_string(id));
  return out;
}

bool TInternalDeliveryEngine::Core::IsInSending(int64_t id) const {
  std::lock_guard l(mu_);
  return std::find(inSending_.begin(), inSending_.end(), id) != inSending_.end();
}

void TInternalDeliveryEngine::Core::ClearInSending() {
  std::lock_guard l(mu_);
  inSending_.clear();
}

void TInternalDeliveryEngine::Core::RemoveFromSending(int64_t id) {
  std::lock_guard l(mu_);
  std::erase(inSending_, id);
}

int TInternalDeliveryEngine::Core::RunningTaskCount() const {
  std::lock_guard l(tasksMu_);
  return static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->Ended(); }));
}

void TInternalDeliveryEngine::Core::NewLog(const std::string& user, const std::string& line) const {
  try {
    if (events_.OnNewLog) events_.OnNewLog(user, line);
  } catch (...) {
    // A log that cannot be written must not stop a delivery.
  }
}

void TInternalDeliveryEngine::Core::ThreadStart(bool started) {
  // One line when threads run short and one when they are back, however
  // many starts fail or succeed in between.
  if (threadShortage_.exchange(!started) == !started || !events_.OnStatusLog) return;
  try {
    events_.OnStatusLog(started ? "Delivery threads are available again: deliveries go on."
                                : "Cannot start a delivery thread: deliveries wait until threads are available.");
  } catch (...) {
    // A log that cannot be written must not stop the engine.
  }
}

void TInternalDeliveryEngine::Core::SchedulerLoop(std::stop_token st) {
  platform::NameThisThread("kv-schedule");
  std::string lastStepFailure;
  while (!st.stop_requested()) {
    {
      std::unique_lock l(mu_);
      wakeCv_.wait_for(l, st, timings_.TickInterval, [&] { return wake_; });
      wake_ = false;
    }
    if (st.stop_requested()) break;
    ReapEndedTasks();
    // An event that throws ends this step and the next tick tries again; the
    // status log says so once for each new reason, not at every tick.
    try {
      engine::RunOnMain(io_, st, [this] { Step(); });
      lastStepFailure.clear();
    } catch (const std::exception& e) {
      ReportStepFailure(lastStepFailure, e.what());
    } catch (...) {
      ReportStepFailure(lastStepFailure, "an unknown error");
    }
  }
}

void TInternalDeliveryEngine::Core::ReportStepFailure(std::string& last, const std::string& reason) const {
  if (reason == last || !events_.OnStatusLog) return;
  last = reason;
  try {
    events_.OnStatusLog("A delivery step failed (" + reason + "); the next step tries again.");
  } catch (...) {
    // A log that cannot be written must not stop the engine.
  }
}

void TInternalDeliveryEngine::Core::Step() {
  // A step that finds the previous one still running returns at once.
  if (stepRunning_.exchange(true)) return;
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{stepRunning_};
  if (!Active()) return;
  int max = 0;
  if (events_.OnGetMaxThreadCount) events_.OnGetMaxThreadCount(max);
  int running = RunningTaskCount();
  if (running >= max || !events_.OnGetQueuedMailID) return;
  int64_t id = 0;
  bool got = false;
  events_.OnGetQueuedMailID(id, got);
  while (got) {
    if (running >= max || !Active()) break;
    // Offered again while still being sent: wait for a later step.
    if (IsInSending(id)) break;
    TDeliveryEngineProperties props;
    {
      std::lock_guard l(mu_);
      inSending_.push_back(id);
      props = props_;
    }
    auto task = std::make_unique<TTaskThread>(*this, id, nextTaskId_.fetch_add(1), props);
    TTaskThread* raw = task.get();
    {
      std::lock_guard l(tasksMu_);
      tasks_.push_back(std::move(task));
    }
    const bool started = raw->Start();
    ThreadStart(started);
    if (!started) {
      // The mail was not touched: it stays queued and is offered again at a
      // later step.
      {
        std::lock_guard l(tasksMu_);
        tasks_.remove_if([raw](const auto& t) { return t.get() == raw; });
      }
      RemoveFromSending(id);
      break;
    }
    if (events_.OnAddNewTaskThread) events_.OnAddNewTaskThread();
    running = RunningTaskCount();
    got = false;
    events_.OnGetQueuedMailID(id, got);
  }
}

void TInternalDeliveryEngine::Core::ReapEndedTasks() {
  std::list<std::unique_ptr<TTaskThread>> ended;
  {
    std::lock_guard l(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->Ended()) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t->Join();
}

void TInternalDeliveryEngine::Core::StopAll() {
  scheduler_.request_stop();
  wakeCv_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  std::list<std::unique_ptr<TTaskThread>> all;
  {
    std::lock_guard l(tasksMu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t->RequestStop();
  for (auto& t : all) t->Join();
}

TInternalDeliveryEngine::TInternalDeliveryEngine(asio::io_context& mainLoop, TDeliveryEngineEvents events,
                                                 TDeliveryEngineTimings timings)
    : core_(std::make_shared<Core>(mainLoop, std::move(events), timings)) {}

TInternalDeliveryEngine::~TInternalDeliveryEngine() {
  core_->SetActive(false);
  auto release = core_->Events().OnReleaseMemory;
  auto statusLog = core_->Events().OnStatusLog;
  core_.reset();
  try {
    if (release) release();
  } catch (const std::exception& e) {
    // Only a log line is left to give: the engine is already gone.
    try {
      if (statusLog) statusLog(std::string("Releasing the delivery engine's memory failed (") + e.what() + ").");
    } catch (...) {
    }
  } catch (...) {
  }
}

void TInternalDeliveryEngine::SetProperties(const TDeliveryEngineProperties& p) { core_->SetProperties(p); }
TDeliveryEngineProperties TInternalDeliveryEngine::Properties() const { return core_->Properties(); }
void TInternalDeliveryEngine::SetActive(bool active) { core_->SetActive(active); }
bool TInternalDeliveryEngine::Active() const { return core_->Active(); }
void TInternalDeliveryEngine::WakeUp() { core_->WakeUp(); }
std::vector<std::string> TInternalDeliveryEngine::MailIDListInSending() const { return core_->InSending(); }
bool TInternalDeliveryEngine::IsInSending(int64_t mailId) const { return core_->IsInSending(mailId); }
void TInternalDeliveryEngine::ClearMailIDListInSending() { core_->ClearInSending(); }
int TInternalDeliveryEngine::RunningTaskCount() const { return core_->RunningTaskCount(); }
std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>
TInternalDeliveryEngine::PausedDestinations() const {
  return core_->Dests().Paused();
}
bool TInternalDeliveryEngine::IsPaused(const std::string& key) const {
  return core_->Dests().PausedUntil(key).has_value();
}
int TInternalDeliveryEngine::OpenConnections(const std::string& key) const {
  return core_->Dests().OpenConnections(key);
}

}  // namespace kovra
