// The engine's scheduling, grouping, early failures and stop, seen through
// its events, with relay routes to a real SMTP sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/server/engine/engine_harness.h"

namespace kovra::testpeers {
namespace {

// Only host and port are set; every other route field keeps its default.
TSMTPList Relay(const std::string& host, int port) {
  TSMTPList r;
  r.host = host;
  r.port = port;
  return r;
}

// Grouping on and a 10 s send timeout; each test changes only what it needs.
TDeliveryEngineProperties BaseProps() {
  TDeliveryEngineProperties p;
  p.UseGroup = true;
  p.SendTimeOut = 10000;
  p.MailAgent = "Courvane Ruzuveraza 1.0";
  return p;
}

std::vector<std::string> Recipients(const std::string& domain, int n, int first = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("r" + std::to_string(first + i) + "@" + domain + "?0");
  return out;
}

// With a 0.15 s delay at the sink, eight mails and a limit of five, the tasks overlap enough for
// the running count to reach 5 but not 6. Each ?0 line comes back as ?1.
TEST(EngineScheduling, ThreadLimitHoldsAndEveryMailIsReportedOnTheMainLoop) {
  SmtpSink sink("127.0.0.2", FreePort(), {"--delay", "0.15"});
  ASSERT_TRUE(sink.Ok());
  EngineHarness h(BaseProps());
  h.maxThreads = 5;
  h.generalRoutes = {Relay("127.0.0.2", sink.Port())};
  for (int i = 0; i < 8; ++i) h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(8));
  std::lock_guard l(h.mu);
  EXPECT_EQ(h.sent.size(), 8u);
  EXPECT_TRUE(h.failed.empty());
  EXPECT_EQ(h.addNewTaskCalls, 8);
  EXPECT_EQ(h.maxRunningSeen, 5);  // the limit was reached and never passed
  EXPECT_TRUE(h.okOnMain);
  for (const auto& m : h.sent) {
    EXPECT_EQ(m.stat, msSent);
    EXPECT_EQ(m.to, std::vector<std::string>{"bob@example.test?1"});
  }
  for (const auto& m : h.started) EXPECT_EQ(m.stat, msSending);
  EXPECT_TRUE(h.Engine().MailIDListInSending().empty());
  EXPECT_EQ(sink.Messages().size(), 8u);
}

// With the tick an hour away, any delivery here can only come from the immediate first step or a
// WakeUp.
TEST(EngineScheduling, WakeUpStartsAMailWithoutWaitingForTheTick) {
  SmtpSink sink("127.0.0.2", FreePort());
  ASSERT_TRUE(sink.Ok());
  TDeliveryEngineTimings slow = FastTimings();
  slow.TickInterval = std::chrono::hours(1);  // only a wake-up can start it
  EngineHarness h(BaseProps(), slow);
  h.generalRoutes = {Relay("127.0.0.2", sink.Port())};
  h.Start();
  // The first step runs at once and finds nothing.
  ASSERT_TRUE(h.WaitFor([&] { return h.queuedMailAsks > 0; }));
  h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Engine().WakeUp();
  ASSERT_TRUE(h.WaitReports(1, std::chrono::seconds(10)));
  // A second mail is taken as soon as the first task ends (no tick needed).
  h.AddMail("alice@origin.test", {"carol@example.test?0"});
  h.Engine().WakeUp();
  ASSERT_TRUE(h.WaitReports(2, std::chrono::seconds(10)));
}

// Four steps failing alike must leave exactly one status line. A successful delivery in between
// resets this, so the later failures add exactly one more identical line.
TEST(EngineScheduling, AFailingStepIsLoggedOncePerSpellAndTheEngineGoesOn) {
  SmtpSink sink("127.0.0.2", FreePort());
  ASSERT_TRUE(sink.Ok());
  EngineHarness h(BaseProps());
  h.generalRoutes = {Relay("127.0.0.2", sink.Port())};
  // Polls for up to 30 s until OnGetQueuedMailID has thrown at least n times in total.
  auto thrown = [&](int n) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      std::lock_guard l(h.mu);
      if (h.queuedMailThrown >= n) return true;
    }
    return false;
  };
  const std::string line = "A delivery step failed (the queue cannot be read); the next step tries again.";
  {
    std::lock_guard l(h.mu);
    h.queuedMailThrows = true;
  }
  h.Start();
  ASSERT_TRUE(thrown(4));  // several steps failed alike
  {
    std::lock_guard l(h.mu);
    EXPECT_EQ(h.statusLines, std::vector<std::string>{line});
    h.queuedMailThrows = false;
  }
  h.AddMail("alice@origin.test", {"bob@example.test?0"});
  ASSERT_TRUE(h.WaitReports(1));
  {
    std::lock_guard l(h.mu);
    EXPECT_EQ(h.sent.size(), 1u);
    h.queuedMailThrows = true;
  }
  // A step worked in between, so the next failure is told again.
  ASSERT_TRUE(thrown(6));
  std::lock_guard l(h.mu);
  EXPECT_EQ(h.statusLines, (std::vector<std::string>{line, line}));
}

struct GroupingCase {
  const char* name;
  bool useGroup;
  TNoGroupChoice choice;
  std::vector<std::string> to;
  std::vector<size_t> rcptCounts;  // per message received, sorted
  int maxParallel;                 // send threads at once
};

// Worked case: 23 a.test and 2 b.test lines with grouping give groups of 10, 10 and 3 plus 2, so 4
// messages and 4 send threads. Without grouping, one thread carries all 25. One group per address
// makes 7 messages, but never more than 5 threads at once.
TEST(EngineGrouping, GroupsAreFormedAndHandedOutFiveAtATime) {
  std::vector<std::string> mixed = Recipients("a.test", 23);
  for (auto& r : Recipients("b.test", 2)) mixed.push_back(r);
  const GroupingCase cases[] = {
      {"by domain in tens", true, ngcOneThread, mixed, {2, 3, 10, 10}, 4},
      {"one group", false, ngcOneThread, mixed, {25}, 1},
      {"one group per address", false, ngcDifferentThread, Recipients("a.test", 7), {1, 1, 1, 1, 1, 1, 1}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpSink sink("127.0.0.2", FreePort(), {"--delay", "0.1"});
    ASSERT_TRUE(sink.Ok());
    auto props = BaseProps();
    props.UseGroup = c.useGroup;
    props.NoGroupChoice = c.choice;
    EngineHarness h(props);
    h.generalRoutes = {Relay("127.0.0.2", sink.Port())};
    h.AddMail("alice@origin.test", c.to);
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    std::vector<size_t> counts;
    for (const auto& m : sink.Messages()) counts.push_back(m.rcptTos.size());
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, c.rcptCounts);
    std::lock_guard l(h.mu);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.maxSendThreadsSeen, c.maxParallel);
    // Each line of the sent record must end in ?1.
    for (const auto& line : h.sent[0].to) EXPECT_EQ(line.substr(line.size() - 2), "?1");
  }
}

// Only the ?0 line and the line without a suffix are sent, the display name is dropped from RCPT,
// and both end as ?1. The ?1 and ?4 lines are neither sent nor changed.
TEST(EngineFinish, OnlyPendingLinesAreDeliveredAndTheOthersKeepTheirState) {
  SmtpSink sink("127.0.0.2", FreePort());
  ASSERT_TRUE(sink.Ok());
  EngineHarness h(BaseProps());
  h.generalRoutes = {Relay("127.0.0.2", sink.Port())};
  h.AddMail("alice@origin.test", {"done@example.test?1", "Bob <bob@example.test>?0", "plain@example.test",
                                   "gone@example.test?4"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].rcptTos, (std::vector<std::string>{"bob@example.test", "plain@example.test"}));
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.sent.size(), 1u);  // every group delivered
  EXPECT_EQ(h.sent[0].to, (std::vector<std::string>{"done@example.test?1", "Bob <bob@example.test>?1",
                                                     "plain@example.test?1", "gone@example.test?4"}));
}

// With one mail, one task and one send thread, mail lines carry two [1] prefixes and thread lines
// three. Every line is logged under the sender "alice".
TEST(EngineFinish, LogLinesCarryMailTaskAndSendThreadNumbers) {
  SmtpSink sink("127.0.0.2", FreePort());
  ASSERT_TRUE(sink.Ok());
  EngineHarness h(BaseProps());
  h.generalRoutes = {Relay("127.0.0.2", sink.Port())};
  auto id = h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  ASSERT_TRUE(h.WaitLog("Mail 1 send OK."));
  auto ok = h.LogsContaining("Mail " + std::to_string(id) + " send OK.");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0], "[1][1]Mail 1 send OK.");
  EXPECT_EQ(h.LogsContaining("[1][1][1]Thread 1 send OK.").size(), 1u);
  EXPECT_EQ(h.LogsContaining("[1][1][1]* Processing Mail...").size(), 1u);
  EXPECT_EQ(h.LogsContaining("[1][1][1]* Send via SMTP Server: [127.0.0.2]").size(), 1u);
  for (const auto& u : h.LogUsers()) EXPECT_EQ(u, "alice");
}

// Three cases end in one failure report whose only error-log line holds logText, and only the
// gathering error may be retried. The vanished case is not reported and only satisfies WaitReports
// through vanishedIds.
TEST(EngineEarlyFailures, EachEndsTheMailWithOneReportOrALogLine) {
  struct Case {
    const char* name;
    std::function<int64_t(EngineHarness&)> add;
    std::string logText;  // expected log line (after the prefix)
    bool reported, canRetry;
  };
  const Case cases[] = {
      {"no recipients", [](EngineHarness& h) { return h.AddMail("a@o.test", {}); }, "TO list is empty.", true, false},
      {"file missing",
       [](EngineHarness& h) { return h.AddMailWithoutFile("a@o.test", {"b@example.test?0"}); },
       "Mail file: ", true, false},
      {"error while gathering",
       [](EngineHarness& h) {
         // Set inside the add step, so it is in place before Start.
         h.userRoutesThrow = true;
         return h.AddMail("a@o.test", {"b@example.test?0"});
       },
       "Error while gathering DNS servers, rules and routes: SMTPs.dat cannot be read", true, true},
      {"vanished record",
       [](EngineHarness& h) {
         auto id = h.AddMail("a@o.test", {"b@example.test?0"});
         h.queue.back().isnag = true;  // the harness answers "not found" for it
         return id;
       },
       "Mail 1 not found.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h(BaseProps());
    auto id = c.add(h);
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    ASSERT_TRUE(h.WaitLog(c.logText));
    std::lock_guard l(h.mu);
    if (c.reported) {
      ASSERT_EQ(h.failed.size(), 1u);
      EXPECT_EQ(h.failed[0].mail.id, id);
      EXPECT_EQ(h.failed[0].mail.stat, msFailed);
      EXPECT_EQ(h.failed[0].mail.canretry, c.canRetry);
      EXPECT_TRUE(h.failed[0].errorList.empty());
      ASSERT_EQ(h.failed[0].errorLog.size(), 1u);
      EXPECT_NE(h.failed[0].errorLog[0].find(c.logText), std::string::npos);
    } else {
      EXPECT_TRUE(h.failed.empty());
      EXPECT_TRUE(h.sent.empty());
    }
    EXPECT_TRUE(h.Engine().MailIDListInSending().empty());
  }
}

// The first log line is checked, because the record stays queued and is asked for again on later
// steps.
TEST(EngineEarlyFailures, VanishedMailIsLoggedUnderAnEmptyUserName) {
  EngineHarness h(BaseProps());
  h.AddMail("a@o.test", {"b@example.test?0"});
  h.queue.back().isnag = true;
  h.Start();
  ASSERT_TRUE(h.WaitLog("not found."));
  auto logs = h.Logs();
  auto users = h.LogUsers();
  ASSERT_GE(logs.size(), 1u);  // the harness keeps offering it on later ticks
  EXPECT_EQ(logs[0], "[1][1]Mail 1 not found.");
  EXPECT_EQ(users[0], "");
}

// Mail 1 has only ?1 lines and is reported sent without a route. Mail 2 fails listing its ?4 and
// ?3 addresses, and the report runs on the loop thread.
TEST(EngineFinish, MailWithNothingPendingIsFinishedAtOnce) {
  EngineHarness h(BaseProps());  // no route at all: nothing may be contacted
  h.AddMail("a@o.test", {"x@example.test?1", "y@example.test?1"});
  h.AddMail("a@o.test", {"x@example.test?1", "y@example.test?4", "z@example.test?3"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(2));
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0].id, 1);
  ASSERT_EQ(h.failed.size(), 1u);
  EXPECT_EQ(h.failed[0].errorList, (std::vector<std::string>{"y@example.test", "z@example.test"}));
  EXPECT_TRUE(h.failed[0].mail.canretry);  // z had no connection: worth another try
  EXPECT_TRUE(h.failed[0].onMainThread);
}

// The sink waits 120 s before greeting and the send timeout is 240 s, so only stopping can end the
// talk. The checks run straight after SetActive(false) returns, so by then the task must be gone
// with nothing reported.
TEST(EngineStop, StoppingDuringDeliveryReportsNothingAndFreesTheMail) {
  SmtpSink sink("127.0.0.2", FreePort(), {"--delay", "120"});
  ASSERT_TRUE(sink.Ok());
  auto props = BaseProps();
  props.SendTimeOut = 240000;
  EngineHarness h(props);
  h.generalRoutes = {Relay("127.0.0.2", sink.Port())};
  h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitLog("Connect to 127.0.0.2"));
  auto before = std::chrono::steady_clock::now();
  h.Engine().SetActive(false);
  // The conversation was interrupted, not waited out (the peer takes two
  // minutes to greet).
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  EXPECT_EQ(h.LogsContaining("]* User stopped.").size(), 1u);
  EXPECT_TRUE(h.LogsContaining("send OK.").empty());
  EXPECT_TRUE(h.LogsContaining("send fail.").empty());
  std::lock_guard l(h.mu);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_TRUE(h.failed.empty());
  EXPECT_TRUE(h.Engine().MailIDListInSending().empty());
  EXPECT_EQ(h.Engine().RunningTaskCount(), 0);
}

// releaseCalled must already be set when DestroyEngine returns.
TEST(EngineStop, DestroyingTheEngineReleasesMemoryLast) {
  EngineHarness h(BaseProps());
  h.Start();
  h.DestroyEngine();
  EXPECT_TRUE(h.releaseCalled);
}

}  // namespace
}  // namespace kovra::testpeers
