// The sending limits' windows, verdicts, notices, auto-lock and their table,
// on a clock the tests move by hand.
#include "common/sending_limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

using namespace kovra;
using namespace std::chrono;

namespace {

const SendingLimits::Clock::time_point kStart = SendingLimits::Clock::time_point(hours(24 * 20000));

// Sends `n` recipients at `at`; returns how many were allowed.
int Send(SendingLimits& l, LimitKind kind, const std::string& name, LimitPair limits, int n,
         SendingLimits::Clock::time_point at, minutes lockAfter = minutes(0)) {
  int allowed = 0;
  for (int i = 0; i < n; ++i)
    allowed += l.Check(kind, name, limits, "r" + std::to_string(i) + "@far.test", lockAfter, at).allowed;
  return allowed;
}

std::string TempDir() {
  std::string d = testing::TempDir() + "limits_" + std::to_string(::getpid()) + "_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d + "/";
}

}  // namespace

// Recipients sent first (spread as given), then how many of `then` are allowed.
struct WindowCase {
  const char* what;
  LimitPair limits;
  int first;              // recipients sent at kStart
  minutes later;          // when the next ones come
  int then;               // recipients tried then
  int allowedThen;
  const char* window;     // of the first refusal then; "" none
};

TEST(SendingLimits, UnderAtAndOverEachLimitAndTheWindowsSlide) {
  const WindowCase cases[] = {
      {"under the hourly limit", {5, 0}, 3, minutes(0), 1, 1, ""},
      {"the last one at the hourly limit", {5, 0}, 4, minutes(0), 1, 1, ""},
      {"over the hourly limit", {5, 0}, 5, minutes(0), 2, 0, "hour"},
      {"still within the hour after 59 minutes", {5, 0}, 5, minutes(59), 1, 0, "hour"},
      {"the hour has slid past", {5, 0}, 5, minutes(60), 5, 5, ""},
      {"under the daily limit", {0, 10}, 9, minutes(0), 1, 1, ""},
      {"over the daily limit", {0, 10}, 10, minutes(0), 1, 0, "day"},
      {"the daily limit holds after the hour", {100, 10}, 10, minutes(61), 1, 0, "day"},
      {"still within the day after 23 h 59 m", {0, 10}, 10, minutes(24 * 60 - 1), 1, 0, "day"},
      {"the day has slid past", {0, 10}, 10, minutes(24 * 60), 10, 10, ""},
      {"the hour bites before the day", {5, 10}, 5, minutes(1), 1, 0, "hour"},
      {"both limits off", {0, 0}, 50, minutes(0), 50, 50, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendingLimits l;
    EXPECT_EQ(Send(l, LimitKind::Account, "bob", c.limits, c.first, kStart), c.first);
    int allowed = 0;
    std::string window;
    for (int i = 0; i < c.then; ++i) {
      LimitVerdict v = l.Check(LimitKind::Account, "bob", c.limits, "x@far.test", minutes(0), kStart + c.later);
      allowed += v.allowed;
      if (!v.allowed && window.empty()) {
        window = v.window;
        EXPECT_EQ(v.limit, v.window == "hour" ? c.limits.perHour : c.limits.perDay);
        EXPECT_EQ(v.count, v.limit);
      }
    }
    EXPECT_EQ(allowed, c.allowedThen);
    EXPECT_EQ(window, c.window);
  }
}

TEST(SendingLimits, AccountsAndAddressesCountApart) {
  SendingLimits l;
  const LimitPair limits{3, 0};
  EXPECT_EQ(Send(l, LimitKind::Account, "bob", limits, 5, kStart), 3);
  EXPECT_EQ(Send(l, LimitKind::Account, "carol", limits, 3, kStart), 3);
  // An address named like an account is another counter.
  EXPECT_EQ(Send(l, LimitKind::Address, "bob", limits, 3, kStart), 3);
  auto usage = l.Usage(kStart);
  ASSERT_EQ(usage.size(), 3u);
  for (const auto& u : usage) EXPECT_EQ(u.lastHour, 3) << u.name;
}

TEST(SendingLimits, PerAccountOverrideTakesThePlaceOfTheServersLimit) {
  ServerSettings s;
  s.AccountRecipientsPerHour = 500;
  s.AccountRecipientsPerDay = 2000;
  struct Case {
    int ownHour, ownDay;
    LimitPair expected;
  } cases[] = {{0, 0, {500, 2000}}, {20, 0, {20, 2000}}, {0, 50, {500, 50}}, {-1, -1, {0, 0}}, {-1, 100, {0, 100}}};
  for (const auto& c : cases) {
    TUsersList u;
    u.rcptperhour = c.ownHour;
    u.rcptperday = c.ownDay;
    EXPECT_EQ(AccountLimits(s, u), c.expected) << c.ownHour << "/" << c.ownDay;
  }
  s.AddressRecipientsPerHour = 7;
  s.AddressRecipientsPerDay = 9;
  EXPECT_EQ(AddressLimits(s), (LimitPair{7, 9}));

  // An account with its own lower limit is refused where the server's would allow.
  SendingLimits l;
  TUsersList tight;
  tight.rcptperhour = 2;
  EXPECT_EQ(Send(l, LimitKind::Account, "tight", AccountLimits(s, tight), 5, kStart), 2);
  TUsersList free;
  free.rcptperhour = free.rcptperday = -1;
  EXPECT_TRUE(AccountLimits(s, free).Off());
}

TEST(SendingLimits, NoticeOncePerHourNamingTheLastTenRecipients) {
  SendingLimits l;
  const LimitPair limits{12, 0};
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(l.Check(LimitKind::Address, "10.0.0.7", limits, "m" + std::to_string(i) + "@far.test", minutes(0), kStart).allowed);
  int notices = 0;
  for (int i = 0; i < 200; ++i) {
    LimitVerdict v = l.Check(LimitKind::Address, "10.0.0.7", limits, "spam@far.test", minutes(0), kStart + seconds(i * 10));
    ASSERT_FALSE(v.allowed);
    if (v.notify) {
      ++notices;
      ASSERT_EQ(v.lastRecipients.size(), kLimitRecentRecipients);
      EXPECT_EQ(v.lastRecipients.front(), "m3@far.test");
      EXPECT_EQ(v.lastRecipients.back(), "spam@far.test");
    } else {
      EXPECT_TRUE(v.lastRecipients.empty());
    }
  }
  EXPECT_EQ(notices, 1);  // 200 refusals over 33 minutes
  // An hour after the first notice, the next refusal notifies again.
  LimitVerdict later = l.Check(LimitKind::Address, "10.0.0.7", {0, 5}, "spam@far.test", minutes(0), kStart + hours(1));
  EXPECT_FALSE(later.allowed);
  EXPECT_TRUE(later.notify);
}

TEST(SendingLimits, AutoLockAfterARunOfRefusalsAndAFreshRunAfterUnlock) {
  const LimitPair limits{1, 0};
  // Tries every `step` from `from` to `until`; returns the minute of the first lock, or -1.
  auto refuseEvery = [](SendingLimits& l, minutes step, minutes until, minutes lockAfter, minutes from = minutes(0)) {
    for (minutes t = from; t <= until; t += step) {
      LimitVerdict v = l.Check(LimitKind::Account, "bob", {1, 0}, "x@far.test", lockAfter, kStart + t);
      if (v.lock) return static_cast<int>(t.count());
    }
    return -1;
  };
  {
    SCOPED_TRACE("refused every 5 minutes: locked once more than 30 minutes have passed");
    SendingLimits l;
    ASSERT_EQ(Send(l, LimitKind::Account, "bob", limits, 1, kStart - minutes(1)), 1);
    EXPECT_EQ(refuseEvery(l, minutes(5), minutes(60), minutes(30)), 35);
    // After the lock (and an unlock) a whole new run is needed, however long
    // the account was refused before; one recipient allowed on the way (the
    // hour slid at minute 59) does not end the run.
    EXPECT_EQ(refuseEvery(l, minutes(5), minutes(120), minutes(30), minutes(40)), 75);
  }
  {
    SCOPED_TRACE("refusals more than 10 minutes apart never make a run");
    SendingLimits l;
    ASSERT_EQ(Send(l, LimitKind::Account, "bob", limits, 1, kStart - minutes(1)), 1);
    // Within the hour the one recipient still counts, so every try is refused.
    EXPECT_EQ(refuseEvery(l, minutes(11), minutes(58), minutes(30)), -1);
  }
  {
    SCOPED_TRACE("AutoLock off");
    SendingLimits l;
    ASSERT_EQ(Send(l, LimitKind::Account, "bob", limits, 1, kStart - minutes(1)), 1);
    EXPECT_EQ(refuseEvery(l, minutes(1), minutes(58), minutes(0)), -1);
  }
}

TEST(SendingLimits, CountsSurviveARestartAndThePastIsPruned) {
  const std::string dir = TempDir();
  const std::string path = dir + "Limits.dat";
  {
    SendingLimits l;
    l.Open(path, kStart);
    EXPECT_EQ(Send(l, LimitKind::Account, "bob", {0, 0}, 4, kStart - hours(25)), 4);  // forgotten by the day
    EXPECT_EQ(Send(l, LimitKind::Account, "bob", {0, 0}, 7, kStart - hours(2)), 7);
    EXPECT_EQ(Send(l, LimitKind::Address, "10.0.0.7", {3, 0}, 5, kStart), 3);
    ASSERT_TRUE(l.Save(kStart));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new process (as after a crash) goes on from the saved counts.
  SendingLimits again;
  again.Open(path, kStart);
  EXPECT_FALSE(again.Check(LimitKind::Address, "10.0.0.7", {3, 0}, "x", minutes(0), kStart).allowed);
  auto usage = ReadLimitUsage(path, kStart);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].name, "bob");
  EXPECT_EQ(usage[0].lastHour, 0);
  EXPECT_EQ(usage[0].lastDay, 7);
  EXPECT_EQ(usage[1].lastHour, 3);

  // A day and an hour later nothing counts and the rows are gone.
  ASSERT_TRUE(again.Save(kStart + hours(25)));
  EXPECT_TRUE(ReadLimitUsage(path, kStart + hours(25)).empty());
  std::filesystem::remove_all(dir);
}

TEST(SendingLimits, TheSavingThreadWritesWhatChanged) {
  const std::string dir = TempDir();
  const std::string path = dir + "Limits.dat";
  SendingLimits l;
  l.Open(path);
  l.StartSaving(milliseconds(20));
  EXPECT_EQ(Send(l, LimitKind::Account, "bob", {0, 0}, 3, SendingLimits::Clock::now()), 3);
  // Waits for the event itself, with a generous ceiling.
  const auto deadline = steady_clock::now() + seconds(60);
  std::vector<LimitUsage> usage;
  while (steady_clock::now() < deadline) {
    usage = ReadLimitUsage(path);
    if (!usage.empty()) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].lastHour, 3);
  l.Close();
  std::filesystem::remove_all(dir);
}
