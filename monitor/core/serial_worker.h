// A thread that runs jobs one at a time in the order they were posted, and
// the way the GUI thread waits for one without freezing its windows.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>

namespace kovra::monitor {

class SerialWorker {
 public:
  SerialWorker();
  // Runs the jobs already posted, then ends the thread.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Post(std::function<void()> job);
  bool OnWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs `fn` on `worker` and returns its result. On a thread with a Qt event
// loop running (the GUI thread) the wait runs a local event loop that paints
// and moves windows but keeps user input for later; elsewhere it simply
// blocks. Must not be called on the worker itself.
template <class F>
auto RunAndWait(SerialWorker& worker, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
    QEventLoop* loop = nullptr;
  };
  auto st = std::make_shared<State>();
  bool guiWait = QThread::currentThread()->eventDispatcher() != nullptr && QCoreApplication::instance();
  std::optional<QEventLoop> loop;
  if (guiWait) {
    loop.emplace();
    st->loop = &*loop;
  }
  worker.Post([st, fn = std::move(fn)]() mutable {
    R r = fn();
    std::lock_guard l(st->mu);
    st->result.emplace(std::move(r));
    st->cv.notify_all();
    if (st->loop) QMetaObject::invokeMethod(st->loop, "quit", Qt::QueuedConnection);
  });
  if (guiWait) {
    bool done;
    {
      std::lock_guard l(st->mu);
      done = st->result.has_value();
    }
    if (!done) loop->exec(QEventLoop::ExcludeUserInputEvents);
    std::lock_guard l(st->mu);
    st->loop = nullptr;
  }
  // Also the way out when the local loop ended early (the application quits).
  std::unique_lock l(st->mu);
  st->cv.wait(l, [&] { return st->result.has_value(); });
  return std::move(*st->result);
}

}  // namespace kovra::monitor
