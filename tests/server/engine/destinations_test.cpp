// Politeness per destination without the network: the connection cap, the
// pause after 421 / 4.7.x and its doubling, and which replies ask for one.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/engine/destinations.h"

namespace kovra::engine {
namespace {

TEST(Destinations, PauseReplies) {
  struct Case {
    int code;
    const char* reply;
    bool pause;
  } cases[] = {
      {421, "421 4.7.28 Rate limited, try again later", true},
      {421, "421 Service not available", true},
      {451, "451 4.7.1 Try again later", true},
      {450, "450-4.7.1 Too many messages 450 4.7.1 from this address", true},
      {450, "450 4.2.0 Greylisted, try again later", false},
      {451, "451 4.3.0 Try again later", false},
      {550, "550 5.7.1 Sender refused", false},
      {554, "554 4.7.1 not a temporary code", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPauseReply(c.code, c.reply), c.pause) << c.reply;
}

TEST(Destinations, PauseDoublesUntilASuccess) {
  Destinations d;
  DestinationLimits l;
  l.firstPause = std::chrono::seconds(1);
  l.longestPause = std::chrono::seconds(3);
  d.SetLimits(l);
  std::chrono::seconds length{};
  std::chrono::system_clock::time_point until;
  auto waitOver = [&](const std::string& key) {
    for (int i = 0; i < 600 && d.PausedUntil(key); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !d.PausedUntil(key);
  };

  EXPECT_FALSE(d.PausedUntil("far.test"));
  EXPECT_TRUE(d.Pause("far.test", length, until));
  EXPECT_EQ(length.count(), 1);
  EXPECT_TRUE(d.PausedUntil("far.test"));
  EXPECT_FALSE(d.PausedUntil("near.test"));  // one destination only
  // A second refusal of the same moment makes no new pause.
  auto first = until;
  EXPECT_FALSE(d.Pause("far.test", length, until));
  EXPECT_EQ(until, first);
  ASSERT_EQ(d.Paused().size(), 1u);

  // Refused again after the pause, with no success between: twice as long, up to the cap.
  const int expected[] = {2, 3, 3};
  for (int want : expected) {
    ASSERT_TRUE(waitOver("far.test"));
    EXPECT_TRUE(d.Pause("far.test", length, until));
    EXPECT_EQ(length.count(), want);
  }
  // A success ends the pause and forgets its length.
  d.Success("far.test");
  EXPECT_FALSE(d.PausedUntil("far.test"));
  EXPECT_TRUE(d.Pause("far.test", length, until));
  EXPECT_EQ(length.count(), 1);
}

TEST(Destinations, CapWaitsForAFreePlaceAndAStopEndsTheWait) {
  Destinations d;
  DestinationLimits l;
  l.maxConnections = 2;
  d.SetLimits(l);
  std::stop_source never;
  auto a = d.Acquire("far.test", "", never.get_token());
  auto b = d.Acquire("far.test", "", never.get_token());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(d.OpenConnections("far.test"), 2);
  auto other = d.Acquire("near.test", "", never.get_token());  // another destination is not held up
  EXPECT_TRUE(other);

  std::stop_source stopper;
  auto stopped = std::async(std::launch::async, [&] { return static_cast<bool>(d.Acquire("far.test", "", stopper.get_token())); });
  auto third = std::async(std::launch::async, [&] {
    auto s = d.Acquire("far.test", "", never.get_token());
    return d.OpenConnections("far.test");
  });
  stopper.request_stop();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  a.Free();  // the waiting one gets the place
  ASSERT_EQ(third.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(third.get(), 2);
  b.Free();
  other.Free();
  EXPECT_EQ(d.OpenConnections("far.test"), 0);
}

}  // namespace
}  // namespace kovra::engine
