/*
 * Runs posted jobs in order on one owned thread. Post queues each job under mu_ and wakes the
 * thread.
 */
#include "monitor/core/serial_worker.h"

namespace kovra::monitor {

SerialWorker::SerialWorker() : thread_([this] { Run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialWorker::Post(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void SerialWorker::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      // The queue can be empty here only when stop_ is set, so the destructor lets queued jobs
      // finish first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace kovra::monitor
