/*
 * Keeps a count of consecutive refused logins for each address, shared by Enter, Attempt and Leave
 * under mu_. Entries are held through shared_ptr, so one erased from the map stays alive for an
 * attempt still holding it.
 */
#include "server/control/login_throttle.h"

#include <algorithm>

namespace kovra::control {
namespace {
// Addresses remembered at most; older forgotten ones are dropped beyond it.
constexpr size_t kMaxAddresses = 4096;
}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleConfig config) : config_(config) {}

std::chrono::milliseconds LoginThrottle::Penalty(int failures) const {
  int over = failures - config_.freeFailures;
  if (over <= 0) return std::chrono::milliseconds(0);
  auto penalty = config_.firstPenalty;
  // Doubling stops once the cap is reached, so it cannot overflow. Example: with freeFailures 3,
  // firstPenalty 1 s and maxPenalty 30 s, 4 failures give 1 s, 6 give 4 s and 9 give 30 s.
  for (int i = 1; i < over && penalty < config_.maxPenalty; ++i) penalty *= 2;
  return std::min(penalty, config_.maxPenalty);
}

std::shared_ptr<LoginThrottle::Address> LoginThrottle::Enter(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Pruning runs only once the map holds 4096 addresses, and drops only entries nobody is using
  // whose last failure is older than forgetAfter.
  if (addresses_.size() >= kMaxAddresses) {
    std::erase_if(addresses_, [&](const auto& kv) {
      return kv.second->users == 0 && now - kv.second->lastFailure > config_.forgetAfter;
    });
  }
  auto& entry = addresses_[peer];
  if (!entry) entry = std::make_shared<Address>();
  if (entry->failures > 0 && now - entry->lastFailure > config_.forgetAfter) entry->failures = 0;
  ++entry->users;
  return entry;
}

void LoginThrottle::Leave(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = addresses_.find(peer);
  if (it == addresses_.end()) return;
  if (--it->second->users == 0 && it->second->failures == 0) addresses_.erase(it);
}

bool LoginThrottle::Attempt(const std::string& peer, const std::function<bool()>& check) {
  std::shared_ptr<Address> address = Enter(peer);
  bool accepted = false;
  {
    std::lock_guard turn(address->turn);
    accepted = check();
    std::chrono::milliseconds penalty{0};
    {
      std::lock_guard lock(mu_);
      if (accepted) {
        address->failures = 0;
      } else {
        ++address->failures;
        address->lastFailure = std::chrono::steady_clock::now();
        penalty = Penalty(address->failures);
      }
    }
    // The penalty is slept while turn is held, so further attempts from the address wait behind
    // it.
    if (penalty.count() > 0) Sleep(penalty);
  }
  Leave(peer);
  return accepted;
}

void LoginThrottle::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // cancel_ is never cleared, so after Cancel every later penalty ends at once.
  cancelled_.wait_for(lock, d, [this] { return cancel_; });
}

void LoginThrottle::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancel_ = true;
  }
  cancelled_.notify_all();
}

}  // namespace kovra::control
