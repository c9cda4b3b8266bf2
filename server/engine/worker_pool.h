// Threads for the engine's task and send work, kept a while after their work
// ends so the next mail does not pay for a new thread. PooledThread is the
// handle a task or send thread holds: started on the pool, stopped through
// its own stop token, joined when its work has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kovra::engine {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle = std::chrono::milliseconds(500)) : idle_(idle) {}
  ~WorkerPool();  // waits for every thread (their work must have ended)
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on a waiting thread or a new one. False when there is none
  // and no new one can be had (a task limit, say): the work does not run.
  bool Run(std::function<void()> work);

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // under mu_: ended for want of work, ready to join
  };
  void Loop(Worker& self, std::function<void()> work);

  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int waiting_ = 0;  // threads waiting and not yet promised work of queue_
  bool stop_ = false;
  std::list<Worker> workers_;
};

class PooledThread {
 public:
  PooledThread() = default;
  ~PooledThread() {
    request_stop();
    join();
  }
  PooledThread(const PooledThread&) = delete;
  PooledThread& operator=(const PooledThread&) = delete;

  // False when no thread could be had; `work` has not run then.
  bool Start(WorkerPool& pool, std::function<void(std::stop_token)> work);
  void request_stop() {
    if (state_) state_->stop.request_stop();
  }
  void join();
  bool joinable() const { return state_ != nullptr; }

 private:
  struct State {
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kovra::engine
