#include "common/login_throttle.h"

#include <algorithm>

namespace kovra {
namespace {
// Addresses remembered at most; older forgotten ones are dropped beyond it.
constexpr size_t kMaxAddresses = 4096;
constexpr std::chrono::seconds kCeilingWindow{1};
}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleConfig config) : config_(config) {}

void LoginThrottle::Configure(LoginThrottleConfig config) {
  std::lock_guard lock(mu_);
  config_ = config;
  changed_.notify_all();
}

void LoginThrottle::SetMaxFailuresPerSecond(int perSecond) {
  std::lock_guard lock(mu_);
  config_.maxFailuresPerSecond = perSecond;
  changed_.notify_all();  // a raised ceiling lets waiting attempts go on
}

LoginThrottleConfig LoginThrottle::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::chrono::milliseconds LoginThrottle::Penalty(int failures) const {
  int over = failures - config_.freeFailures;
  if (over <= 0) return std::chrono::milliseconds(0);
  auto penalty = config_.firstPenalty;
  for (int i = 1; i < over && penalty < config_.maxPenalty; ++i) penalty *= 2;
  return std::min(penalty, config_.maxPenalty);
}

LoginThrottle::Address& LoginThrottle::Enter(const std::string& peer, Clock::time_point now) {
  if (addresses_.size() >= kMaxAddresses) {
    std::erase_if(addresses_, [&](const auto& kv) {
      return kv.second.users == 0 && now - kv.second.lastFailure > config_.forgetAfter;
    });
  }
  Address& entry = addresses_[peer];
  if (entry.failures > 0 && now - entry.lastFailure > config_.forgetAfter) entry.failures = 0;
  ++entry.users;
  return entry;
}

void LoginThrottle::Leave(const std::string& peer) {
  auto it = addresses_.find(peer);
  if (it == addresses_.end()) return;
  if (--it->second.users == 0 && it->second.failures == 0) addresses_.erase(it);
}

bool LoginThrottle::Room(Clock::time_point now) {
  while (!recentFailures_.empty() && now - recentFailures_.front() >= kCeilingWindow) {
    recentFailures_.pop_front();
  }
  if (config_.maxFailuresPerSecond <= 0) return true;
  // A check under way may still fail, so it holds a place of its own.
  return static_cast<int>(recentFailures_.size()) + checking_ < config_.maxFailuresPerSecond;
}

bool LoginThrottle::WaitForRoom(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
  for (;;) {
    Clock::time_point now = Clock::now();
    if (Room(now)) return true;
    if (stop.stop_requested()) return false;
    Clock::time_point until = recentFailures_.empty() ? now + kCeilingWindow
                                                      : recentFailures_.front() + kCeilingWindow;
    changed_.wait_until(lock, stop, until, [&] { return Room(Clock::now()); });
  }
}

bool LoginThrottle::Attempt(const std::string& peer, const std::function<bool()>& check,
                            std::stop_token stop) {
  std::unique_lock lock(mu_);
  Address& address = Enter(peer, Clock::now());
  bool accepted = false;
  if (changed_.wait(lock, stop, [&] { return !address.busy; })) {
    address.busy = true;
    if (WaitForRoom(lock, stop)) {
      ++checking_;
      lock.unlock();
      try {
        accepted = check();
      } catch (...) {
        lock.lock();
        --checking_;
        address.busy = false;
        Leave(peer);
        changed_.notify_all();
        throw;
      }
      lock.lock();
      --checking_;
      std::chrono::milliseconds penalty{0};
      if (accepted) {
        address.failures = 0;
      } else {
        ++address.failures;
        address.lastFailure = Clock::now();
        recentFailures_.push_back(address.lastFailure);
        penalty = Penalty(address.failures);
      }
      changed_.notify_all();
      if (penalty.count() > 0) {
        // Still holding the address's turn: its next attempt waits behind this one.
        changed_.wait_for(lock, stop, penalty, [] { return false; });
      }
    }
    address.busy = false;
    changed_.notify_all();
  }
  Leave(peer);
  return accepted;
}

}  // namespace kovra
