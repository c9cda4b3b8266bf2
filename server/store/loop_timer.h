// A repeating timer on the main loop that behaves like the data module's
// timers: while enabled it fires every interval on the loop's thread; it can
// be enabled, disabled and re-timed from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace asio { class io_context; }

namespace kovra::store {

class LoopTimer {
 public:
  LoopTimer(asio::io_context& loop, std::chrono::milliseconds interval, std::function<void()> onTick);
  // Must run on the loop's thread or while the loop is not running.
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void Enable();
  void Disable();
  bool Enabled() const;
  // A new interval restarts the count, as re-timing a running timer does.
  void SetInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds Interval() const;

  struct State;  // shared with the handlers queued on the loop

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kovra::store
