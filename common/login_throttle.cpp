/*
 * Enforces the three limits of login_throttle.h under one mutex. Attempt registers the address and
 * name pair through Enter, waits until no other attempt of that pair is busy, then waits in
 * WaitForRoom until both the per-address and the overall ceiling have room. It runs the check with
 * the lock released, records a refusal in all three counters, and sleeps out the pair's penalty
 * while still holding its turn. Every change notifies changed_, which wakes all waiters to check
 * again.
 */
#include "common/login_throttle.h"

#include <algorithm>

#include "common/routines.h"

namespace kovra {
namespace {
// Addresses remembered at most; older forgotten ones are dropped beyond it.
constexpr size_t kMaxAddresses = 4096;
constexpr std::chrono::seconds kCeilingWindow{1};
constexpr std::chrono::minutes kAddressWindow{1};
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
  // With the defaults (3 free, 1 s first, 16 s cap) refusal 4 waits 1 s, 5 waits 2 s, 6 waits 4 s,
  // and from 8 on 16 s; doubling stops at the cap, so large counts cannot overflow.
  int over = failures - config_.freeFailures;
  if (over <= 0) return std::chrono::milliseconds(0);
  auto penalty = config_.firstPenalty;
  for (int i = 1; i < over && penalty < config_.maxPenalty; ++i) penalty *= 2;
  return std::min(penalty, config_.maxPenalty);
}

LoginThrottle::Address& LoginThrottle::Enter(const std::string& key, Clock::time_point now) {
  // Pruning runs only once a map holds 4096 keys; pairs in use or with a recent failure stay, so
  // the map can still grow past it.
  if (addresses_.size() >= kMaxAddresses) {
    std::erase_if(addresses_, [&](const auto& kv) {
      return kv.second.users == 0 && now - kv.second.lastFailure > config_.forgetAfter;
    });
  }
  if (windows_.size() >= kMaxAddresses) {
    for (auto it = windows_.begin(); it != windows_.end();) {
      auto& failures = it->second.failures;
      while (!failures.empty() && now - failures.front() >= kAddressWindow) failures.pop_front();
      it = it->second.checking == 0 && failures.empty() ? windows_.erase(it) : std::next(it);
    }
  }
  Address& entry = addresses_[key];
  // A pair quiet for longer than forgetAfter starts again with its free refusals.
  if (entry.failures > 0 && now - entry.lastFailure > config_.forgetAfter) entry.failures = 0;
  // Each Enter must be matched by one Leave, which undoes this count.
  ++entry.users;
  return entry;
}

void LoginThrottle::Leave(const std::string& key) {
  auto it = addresses_.find(key);
  if (it == addresses_.end()) return;
  // An entry with failures outlives its last user so its penalty is remembered; Enter prunes it
  // once forgotten.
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

bool LoginThrottle::AddressRoom(const std::string& peer, Clock::time_point now) {
  // Creates the address's window when missing; Attempt's leaveWindow removes it again once it is
  // empty.
  AddressWindow& w = windows_[peer];
  while (!w.failures.empty() && now - w.failures.front() >= kAddressWindow) w.failures.pop_front();
  if (config_.maxFailuresPerAddressPerMinute <= 0) return true;
  return static_cast<int>(w.failures.size()) + w.checking < config_.maxFailuresPerAddressPerMinute;
}

bool LoginThrottle::WaitForRoom(std::unique_lock<std::mutex>& lock, const std::string& peer,
                                const std::stop_token& stop) {
  for (;;) {
    Clock::time_point now = Clock::now();
    const bool addressRoom = AddressRoom(peer, now);
    if (addressRoom && Room(now)) return true;
    if (stop.stop_requested()) return false;
    // Wakes when the oldest failure leaves its window, and not before a second from now, unless a
    // notification from another attempt comes first.
    Clock::time_point until = now + kCeilingWindow;
    if (!addressRoom && !windows_[peer].failures.empty()) {
      until = std::max(until, windows_[peer].failures.front() + kAddressWindow);
    } else if (!recentFailures_.empty()) {
      until = recentFailures_.front() + kCeilingWindow;
    }
    changed_.wait_until(lock, stop, until, [&] {
      Clock::time_point t = Clock::now();
      return AddressRoom(peer, t) && Room(t);
    });
  }
}

bool LoginThrottle::Attempt(const std::string& peer, const std::string& login,
                            const std::function<bool()>& check, std::stop_token stop) {
  // Names are told apart ignoring case, so changing the case of a name does
  // not buy fresh guesses.
  const std::string key = peer + '\n' + ToLower(login);
  std::unique_lock lock(mu_);
  Address& address = Enter(key, Clock::now());
  bool accepted = false;
  auto leaveWindow = [&] {
    auto it = windows_.find(peer);
    if (it != windows_.end() && it->second.checking == 0 && it->second.failures.empty()) windows_.erase(it);
  };
  // A stop may end the wait just as the turn comes free: it still refuses.
  if (changed_.wait(lock, stop, [&] { return !address.busy; }) && !stop.stop_requested()) {
    address.busy = true;
    if (WaitForRoom(lock, peer, stop)) {
      ++checking_;
      ++windows_[peer].checking;
      lock.unlock();
      try {
        accepted = check();
      } catch (...) {
        lock.lock();
        --checking_;
        --windows_[peer].checking;
        address.busy = false;
        Leave(key);
        leaveWindow();
        changed_.notify_all();
        throw;
      }
      lock.lock();
      --checking_;
      --windows_[peer].checking;
      std::chrono::milliseconds penalty{0};
      if (accepted) {
        address.failures = 0;
      } else {
        ++address.failures;
        address.lastFailure = Clock::now();
        recentFailures_.push_back(address.lastFailure);
        windows_[peer].failures.push_back(address.lastFailure);
        penalty = Penalty(address.failures);
      }
      changed_.notify_all();
      // The wait's predicate never holds, so only the penalty's end or a stop finishes it.
      if (penalty.count() > 0) {
        // Still holding the pair's turn: its next attempt waits behind this one.
        changed_.wait_for(lock, stop, penalty, [] { return false; });
      }
    }
    // Freed also when a stop ended WaitForRoom, so the pair's next waiter can go on.
    address.busy = false;
    changed_.notify_all();
  }
  Leave(key);
  leaveWindow();
  return accepted;
}

}  // namespace kovra
