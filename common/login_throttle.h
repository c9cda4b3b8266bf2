// Slows down password guessing on every port that checks a password. SMTP
// AUTH and the control port's logins share one throttle, so what an address
// earns on one protocol counts on the other:
// - after a few refused logins for one name from one address, every further
//   refusal of that pair is answered only after a growing penalty, and the
//   pair's attempts are checked one at a time, so opening more connections
//   does not buy more guesses. The pair, not the address alone: offices send
//   from few addresses (NAT, a terminal server), and one mail program with an
//   old password must not lock every other account out of its address;
// - one address may fail only so many logins a minute, whatever the names
//   (high enough that a misconfigured program does not reach it), so
//   rotating names does not buy many guesses;
// - across all addresses together, only so many logins may fail in any one
//   second; further attempts wait for room, so rotating the source address
//   does not buy more guesses either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace kovra {

struct LoginThrottleConfig {
  int freeFailures = 3;                                  // refusals without a penalty
  std::chrono::milliseconds firstPenalty{1000};          // doubled with each further refusal
  std::chrono::milliseconds maxPenalty{16000};
  std::chrono::milliseconds forgetAfter{std::chrono::minutes(15)};
  // Refused logins allowed in any one second, all addresses together; 0: no ceiling.
  int maxFailuresPerSecond = 5;
  // Refused logins allowed from one address in any one minute; 0: no ceiling.
  int maxFailuresPerAddressPerMinute = 100;
};

class LoginThrottle {
 public:
  LoginThrottle() = default;
  explicit LoginThrottle(LoginThrottleConfig config);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  void Configure(LoginThrottleConfig config);
  // A new ceiling for all addresses together (0: none); the rest stays.
  void SetMaxFailuresPerSecond(int perSecond);
  LoginThrottleConfig Config() const;

  // Runs `check` for a login as `login` (any case) from `peer` and returns its
  // verdict; a refusal returns only after the penalty the pair has earned. A
  // stop requested through `stop` ends every wait at once: an attempt still
  // waiting for its turn is refused without running `check`.
  bool Attempt(const std::string& peer, const std::string& login, const std::function<bool()>& check,
               std::stop_token stop = {});

 private:
  using Clock = std::chrono::steady_clock;
  struct Address {
    bool busy = false;  // an attempt of this pair is being checked or penalised
    int failures = 0;
    Clock::time_point lastFailure;
    int users = 0;      // attempts holding or waiting for the turn
  };
  struct AddressWindow {
    std::deque<Clock::time_point> failures;  // within the last minute, oldest first
    int checking = 0;
  };
  // The penalty after the given number of consecutive refusals.
  std::chrono::milliseconds Penalty(int failures) const;
  Address& Enter(const std::string& key, Clock::time_point now);
  void Leave(const std::string& key);
  // True once a further failure would stay under both ceilings; false when stopped.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock, const std::string& peer, const std::stop_token& stop);
  bool Room(Clock::time_point now);
  bool AddressRoom(const std::string& peer, Clock::time_point now);

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any changed_;
  LoginThrottleConfig config_;
  std::map<std::string, Address> addresses_;        // by address and login name
  std::map<std::string, AddressWindow> windows_;    // by address
  std::deque<Clock::time_point> recentFailures_;  // within the last second, oldest first
  int checking_ = 0;                              // checks running now, each a possible failure
};

}  // namespace kovra
