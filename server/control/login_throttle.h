// Slows down password guessing: after a few refused logins from one address,
// every further refusal from it is answered only after a growing penalty, and
// the attempts from that address are checked one at a time, so opening more
// connections does not buy more guesses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/control/message_service.h"

namespace kovra::control {

class LoginThrottle {
 public:
  explicit LoginThrottle(LoginThrottleConfig config);

  // Runs `check` for a login from `peer` and returns its verdict; a refusal
  // returns only after the penalty the address has earned.
  bool Attempt(const std::string& peer, const std::function<bool()>& check);
  // Ends every penalty wait at once (server stop).
  void Cancel();

  // The penalty after the given number of consecutive refusals.
  std::chrono::milliseconds Penalty(int failures) const;

 private:
  struct Address {
    std::mutex turn;  // one attempt at a time per address
    int failures = 0;
    std::chrono::steady_clock::time_point lastFailure;
    int users = 0;    // attempts holding or waiting for `turn`
  };
  std::shared_ptr<Address> Enter(const std::string& peer);
  void Leave(const std::string& peer);
  void Sleep(std::chrono::milliseconds d);

  LoginThrottleConfig config_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Address>> addresses_;
  std::condition_variable cancelled_;
  bool cancel_ = false;
};

}  // namespace kovra::control
