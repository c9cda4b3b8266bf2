/*
 * Runs submitted work on threads that stay for `idle_` after their work ends, so later work can
 * reuse a waiting thread instead of creating one. `Run` first joins and drops threads marked done.
 * It then either hands the work to a waiting thread through `queue_` and `cv_`, or starts a new
 * thread whose `Loop` runs it. All shared counts and flags are guarded by `mu_`. `PooledThread`
 * wraps one run with a shared `State`, so `join` can wait for the work's end and a `stop_source`
 * can ask it to stop.
 */
#include "server/engine/worker_pool.h"

#include <system_error>

#include "platform/system.h"

namespace kovra::engine {

WorkerPool::~WorkerPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

bool WorkerPool::Run(std::function<void()> work) {
  std::unique_lock l(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();  // past its last use of mu_
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (waiting_ > 0) {
    // Counted down here rather than by the woken thread, so a second `Run` before that thread
    // wakes does not promise the same thread twice.
    --waiting_;
    queue_.push_back(std::move(work));
    // Told once the lock is free, so the thread it wakes does not wait for it.
    l.unlock();
    cv_.notify_one();
    return true;
  }
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread([this, &w, first = std::move(work)]() mutable { Loop(w, std::move(first)); });
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
  return true;
}

void WorkerPool::Loop(Worker& self, std::function<void()> work) {
  platform::NameThisThread("kv-deliver");
  for (;;) {
    work();
    work = nullptr;  // what the work held goes before the thread waits
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.wait_for(l, idle_, [&] { return stop_ || !queue_.empty(); });
    if (!queue_.empty()) {
      work = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    --waiting_;
    self.done = true;
    return;
  }
}

bool PooledThread::Start(WorkerPool& pool, std::function<void(std::stop_token)> work) {
  auto state = std::make_shared<State>();
  bool ok = pool.Run([state, work = std::move(work)] {
    work(state->stop.get_token());
    {
      std::lock_guard l(state->mu);
      state->finished = true;
    }
    state->cv.notify_all();
  });
  if (ok) state_ = std::move(state);
  return ok;
}

void PooledThread::join() {
  if (!state_) return;
  std::unique_lock l(state_->mu);
  state_->cv.wait(l, [&] { return state_->finished; });
  l.unlock();
  state_.reset();
}

}  // namespace kovra::engine
