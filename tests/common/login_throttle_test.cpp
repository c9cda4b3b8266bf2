// The login throttle as an office meets it: one program with an old password
// slows down only its own account at its address, not the others behind the
// same address; guesses at many names from one address meet a ceiling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "common/login_throttle.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;

// Generous: only a fault makes a wait this long.
constexpr auto kCeiling = 30s;

// Waits until `flag` is set, with a generous ceiling.
bool WaitUntil(const std::atomic<bool>& flag) {
  auto until = std::chrono::steady_clock::now() + kCeiling;
  while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return flag;
}

TEST(LoginThrottle, APenaltyHoldsOnlyItsOwnNameAtItsAddress) {
  // One free refusal, then a penalty long enough to hold for the whole test.
  LoginThrottle throttle({.freeFailures = 1, .firstPenalty = 1h, .maxPenalty = 1h, .maxFailuresPerSecond = 0});
  std::stop_source stop;
  EXPECT_FALSE(throttle.Attempt("127.0.0.1", "bob", [] { return false; }, stop.get_token()));
  // bob's second refusal earns the penalty: his turn is held while it runs.
  std::atomic<bool> bobChecked{false};
  auto bob = std::async(std::launch::async, [&] {
    return throttle.Attempt("127.0.0.1", "bob", [&] { return bobChecked = true, false; }, stop.get_token());
  });
  ASSERT_TRUE(WaitUntil(bobChecked));

  struct Case {
    const char* peer;
    const char* login;
    bool waitsBehindBob;
  } cases[] = {
      {"127.0.0.1", "alice", false},  // another account behind the same address
      {"127.0.0.66", "bob", false},   // the same name from elsewhere
      {"127.0.0.1", "BOB", true},     // the same account in other letters
      {"127.0.0.1", "bob", true},
  };
  std::vector<std::pair<const Case*, std::future<bool>>> waiting;
  std::vector<std::unique_ptr<std::atomic<bool>>> checked;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.peer) + " " + k.login);
    checked.push_back(std::make_unique<std::atomic<bool>>(false));
    std::atomic<bool>& ran = *checked.back();
    auto attempt = std::async(std::launch::async, [&throttle, &stop, &ran, k] {
      return throttle.Attempt(k.peer, k.login, [&] { return ran = true, true; }, stop.get_token());
    });
    if (!k.waitsBehindBob) {
      ASSERT_EQ(attempt.wait_for(kCeiling), std::future_status::ready);
      EXPECT_TRUE(attempt.get());
    } else {
      waiting.emplace_back(&k, std::move(attempt));
    }
  }
  // Ending the penalty shows who was waiting for bob's turn: they are
  // refused without their password ever being checked.
  stop.request_stop();
  EXPECT_FALSE(bob.get());
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_FALSE(waiting[i].second.get()) << waiting[i].first->login;
  }
  EXPECT_FALSE(*checked[2]);
  EXPECT_FALSE(*checked[3]);
}

TEST(LoginThrottle, OneAddressMeetsACeilingWhateverTheNames) {
  LoginThrottle throttle({.freeFailures = 1000, .maxFailuresPerSecond = 0, .maxFailuresPerAddressPerMinute = 3});
  std::stop_source stop;
  for (const char* name : {"a", "b", "c"})
    EXPECT_FALSE(throttle.Attempt("127.0.0.66", name, [] { return false; }, stop.get_token()));
  std::atomic<bool> fourthChecked{false};
  auto fourth = std::async(std::launch::async, [&] {
    return throttle.Attempt("127.0.0.66", "d", [&] { return fourthChecked = true, true; }, stop.get_token());
  });
  // Another address is not held by it.
  auto other = std::async(std::launch::async, [&] {
    return throttle.Attempt("127.0.0.67", "a", [] { return true; }, stop.get_token());
  });
  ASSERT_EQ(other.wait_for(kCeiling), std::future_status::ready);
  EXPECT_TRUE(other.get());
  stop.request_stop();
  EXPECT_FALSE(fourth.get());  // it was waiting for room, never checked
  EXPECT_FALSE(fourthChecked);
}

TEST(LoginThrottle, TheDefaultCeilingPerAddressLeavesRoomForAMisconfiguredProgram) {
  LoginThrottleConfig config;
  EXPECT_GE(config.maxFailuresPerAddressPerMinute, 100);
  EXPECT_EQ(config.maxFailuresPerSecond, 5);  // the global ceiling stays
}

}  // namespace
}  // namespace kovra
