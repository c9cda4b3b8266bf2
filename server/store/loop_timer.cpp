#include "server/store/loop_timer.h"

#include <asio.hpp>

#include <atomic>

namespace kovra::store {

// Handlers queued on the loop hold the state, so a timer destroyed while a
// wait or a post is still queued leaves them harmless.
struct LoopTimer::State {
  State(asio::io_context& l, std::chrono::milliseconds i, std::function<void()> f)
      : loop(l), timer(l), intervalMs(i.count()), onTick(std::move(f)) {}
  asio::io_context& loop;
  asio::steady_timer timer;
  std::atomic<bool> enabled{false};
  std::atomic<bool> dead{false};
  std::atomic<bool> armPosted{false};
  std::atomic<int64_t> intervalMs;
  bool armed = false;  // loop thread only
  std::function<void()> onTick;
};

namespace {

void Arm(const std::shared_ptr<LoopTimer::State>& st);

void OnWait(const std::shared_ptr<LoopTimer::State>& st, const asio::error_code& ec) {
  st->armed = false;
  if (st->dead || !st->enabled) return;
  // A cancelled wait means the interval changed: start counting again.
  if (ec != asio::error::operation_aborted) st->onTick();
  Arm(st);
}

void Arm(const std::shared_ptr<LoopTimer::State>& st) {
  if (st->dead || !st->enabled || st->armed) return;
  st->armed = true;
  st->timer.expires_after(std::chrono::milliseconds(st->intervalMs.load()));
  st->timer.async_wait([st](const asio::error_code& ec) { OnWait(st, ec); });
}

}  // namespace

LoopTimer::LoopTimer(asio::io_context& loop, std::chrono::milliseconds interval,
                     std::function<void()> onTick)
    : st_(std::make_shared<State>(loop, interval, std::move(onTick))) {}

LoopTimer::~LoopTimer() {
  st_->dead = true;
  st_->enabled = false;
  st_->timer.cancel();
}

void LoopTimer::Enable() {
  // Already enabled: the timer is armed, or about to be by a queued arm or
  // by the tick now running. Mail and log lines enable their timers by the
  // hundred a second; only the first of a run need wake the loop.
  if (st_->enabled.exchange(true)) return;
  if (!st_->armPosted.exchange(true)) {
    asio::post(st_->loop, [st = st_] {
      st->armPosted = false;
      Arm(st);
    });
  }
}

void LoopTimer::Disable() { st_->enabled = false; }

bool LoopTimer::Enabled() const { return st_->enabled; }

void LoopTimer::SetInterval(std::chrono::milliseconds interval) {
  st_->intervalMs = interval.count();
  asio::post(st_->loop, [st = st_] {
    if (st->armed) st->timer.cancel();
    else Arm(st);
  });
}

std::chrono::milliseconds LoopTimer::Interval() const {
  return std::chrono::milliseconds(st_->intervalMs.load());
}

}  // namespace kovra::store
