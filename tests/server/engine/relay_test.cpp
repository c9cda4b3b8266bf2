// Delivery through relay accounts and the hosted relay service, the route
// order and the route rules, against real SMTP sinks.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/server/engine/engine_harness.h"

namespace kovra::testpeers {
namespace {

// Only host, port and credentials are set; every other field keeps the default of TSMTPList.
TSMTPList Route(const std::string& host, int port, bool auth = false, const std::string& user = "",
                const std::string& pass = "") {
  TSMTPList r;
  r.host = host;
  r.port = port;
  r.auth = auth;
  r.username = user;
  r.password = pass;
  return r;
}

TDeliveryEngineProperties Props() {
  TDeliveryEngineProperties p;
  // With UseGroup the engine sends one message per recipient domain, which is why two domains give
  // two messages below.
  p.UseGroup = true;
  p.SendTimeOut = 5000;
  return p;
}

// The command verbs of the first connection that carried a conversation.
std::vector<std::string> Verbs(const SmtpSink& s) {
  std::vector<std::string> out;
  std::string conn;
  // commands.log lines are "connection command"; "<connected>" lines are skipped so a bare
  // connection is never chosen, conn is fixed at the first connection that sent a command, and
  // each command is cut at its first space, so "MAIL FROM:<a>" gives "MAIL".
  for (const auto& l : s.Commands()) {
    auto sp = l.find(' ');
    std::string cmd = l.substr(sp + 1);
    if (cmd == "<connected>") continue;
    if (conn.empty()) conn = l.substr(0, sp);
    if (l.substr(0, sp) != conn) continue;
    out.push_back(cmd.substr(0, cmd.find(' ')));
  }
  return out;
}

TEST(RelayAccount, WithAuthUsesEhloAndLoginWithoutAuthOnlyHelo) {
  SmtpSink authSink("127.0.0.2", FreePort(), {"--auth", "relayuser:secret"});
  SmtpSink plainSink("127.0.0.3", FreePort());
  ASSERT_TRUE(authSink.Ok() && plainSink.Ok());
  {
    EngineHarness h(Props());
    h.generalRoutes = {Route("127.0.0.2", authSink.Port(), true, "relayuser", "secret")};
    h.AddMail("alice@origin.test", {"bob@example.test?0", "carol@example.net?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    std::lock_guard l(h.mu);
    ASSERT_EQ(h.sent.size(), 1u);
  }
  auto msgs = authSink.Messages();
  // example.test and example.net are two domains, hence two messages through the one route.
  ASSERT_EQ(msgs.size(), 2u);  // one per domain group
  EXPECT_EQ(msgs[0].authLogin, "relayuser");
  EXPECT_EQ(msgs[0].mailFrom, "alice@origin.test");
  auto verbs = Verbs(authSink);
  EXPECT_EQ(std::vector<std::string>(verbs.begin(), verbs.begin() + 6),
            (std::vector<std::string>{"EHLO", "RSET", "AUTH", "MAIL", "RCPT", "DATA"}));
  // Every conversation ends with QUIT (a kept one when the engine stops).
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "QUIT"), std::count(verbs.begin(), verbs.end(), "EHLO"));

  {
    EngineHarness h(Props());
    h.generalRoutes = {Route("127.0.0.3", plainSink.Port())};
    h.AddMail("alice@origin.test", {"bob@example.test?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
  }
  EXPECT_EQ(Verbs(plainSink), (std::vector<std::string>{"HELO", "RSET", "MAIL", "RCPT", "DATA", "QUIT"}));
}

TEST(RelayAccount, EhloRefusedFallsBackToHelo) {
  SmtpSink sink("127.0.0.2", FreePort(), {"--no-ehlo"});
  ASSERT_TRUE(sink.Ok());
  EngineHarness h(Props());
  h.generalRoutes = {Route("127.0.0.2", sink.Port(), true, "u", "p")};
  h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  auto verbs = Verbs(sink);
  ASSERT_GE(verbs.size(), 2u);
  EXPECT_EQ(verbs[0], "EHLO");
  // Even with authentication the engine answers a refused EHLO with HELO on the same conversation.
  EXPECT_EQ(verbs[1], "HELO");
}

// Every failure kind of a relay conversation: recipient states, retry flag, log.
TEST(RelayAccount, FailuresSetStatesRetryFlagAndLogText) {
  struct Case {
    const char* name;
    std::vector<std::string> sinkArgs;  // empty name: no sink listening
    bool listening;
    int state;
    bool canRetry;
    std::string log;
  };
  // Both recipients share a domain and always get the same state, 3 when the connection fails and
  // 5 otherwise, even when only bob is refused; 4xx replies and failures at or after DATA leave
  // canretry true, while a refused connection and 5xx at MAIL or RCPT do not.
  const Case cases[] = {
      {"cannot connect", {}, false, 3, false, "]* Connect fail - Connection refused"},
      {"MAIL FROM refused", {"--refuse-mail"}, true, 5, false, "]* Send Command Fail - 550 5.7.1 Sender refused"},
      {"one RCPT refused", {"--refuse", "bob@example.test"}, true, 5, false, "]* Send Command Fail - 550 5.1.1 No such user"},
      // Temporary refusals (greylisting, a sender domain not resolving yet) leave the mail to the retry pass.
      {"one RCPT deferred", {"--greylist", "bob@example.test:100"}, true, 5, true,
       "]* Send Command Fail - 450 4.2.0 Greylisted, try again later"},
      {"MAIL FROM deferred", {"--defer-mail"}, true, 5, true, "]* Send Command Fail - 451 4.3.0 Try again later"},
      {"DATA refused", {"--refuse-data"}, true, 5, true, "]* Failed - 554 5.3.0 No data accepted"},
      {"body refused", {"--reject-body"}, true, 5, true, "]* Failed - 554 5.6.0 Message refused"},
      {"connection dropped after DATA", {"--drop-at", "body"}, true, 5, true, "]* Failed - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    // The port is taken even with no sink, so "cannot connect" is refused by a free port.
    std::unique_ptr<SmtpSink> sink;
    if (c.listening) {
      sink = std::make_unique<SmtpSink>("127.0.0.2", port, c.sinkArgs);
      ASSERT_TRUE(sink->Ok());
    }
    EngineHarness h(Props());
    h.generalRoutes = {Route("127.0.0.2", port)};
    h.AddMail("alice@origin.test", {"bob@example.test?0", "carol@example.test?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    std::lock_guard l(h.mu);
    ASSERT_EQ(h.failed.size(), 1u);
    const auto& f = h.failed[0];
    EXPECT_EQ(f.mail.stat, msFailed);
    EXPECT_EQ(f.mail.canretry, c.canRetry);
    std::string st = "?" + std::to_string(c.state);
    EXPECT_EQ(f.mail.to, (std::vector<std::string>{"bob@example.test" + st, "carol@example.test" + st}));
    EXPECT_EQ(f.errorList, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
    EXPECT_TRUE(std::any_of(f.errorLog.begin(), f.errorLog.end(),
                            [&](const std::string& s) { return s.find(c.log) != std::string::npos; }))
        << "missing " << c.log;
    EXPECT_TRUE(f.onMainThread);
  }
}

TEST(RelayAccount, AFailedRouteHandsEveryUndeliveredAddressToTheNext) {
  // One refused recipient fails the whole group on the first route, so the second route receives
  // bob and carol together and the first stores nothing.
  SmtpSink first("127.0.0.2", FreePort(), {"--refuse", "bob@example.test"});
  SmtpSink second("127.0.0.3", FreePort());
  ASSERT_TRUE(first.Ok() && second.Ok());
  EngineHarness h(Props());
  h.generalRoutes = {Route("127.0.0.2", first.Port())};
  h.userRoutes = {Route("127.0.0.3", second.Port())};
  // Placed first among the user routes, the disabled row would come up before the second sink if
  // it were tried.
  TSMTPList disabled = Route("127.0.0.9", 1);
  disabled.enabled = false;
  h.userRoutes.insert(h.userRoutes.begin(), disabled);
  h.AddMail("alice@origin.test", {"bob@example.test?0", "carol@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  EXPECT_TRUE(first.Messages().empty());
  ASSERT_EQ(second.Messages().size(), 1u);
  EXPECT_EQ(second.Messages()[0].rcptTos, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_TRUE(h.LogsContaining("127.0.0.9").empty());  // disabled routes are never tried
}

// Routes A, B, C with nothing listening: the log shows the order tried.
TEST(RouteRules, MatchingRulesMoveTheirRoutesToTheFront) {
  struct Case {
    const char* name;
    bool useRule;
    std::vector<std::string> rules;
    size_t mailSize;
    std::vector<std::string> order;
  };
  const std::string A = "127.0.0.11", B = "127.0.0.12", C = "127.0.0.13";
  // Rules read "option:value:host". A matched route swaps with the front one, so C gives C, B, A
  // and B gives B, A, C; "100KB" matches at 100000 bytes but not 99999, so it counts 1000 bytes to
  // a KB and matches at or above the limit; capitalised option words and unparsable sizes match
  // nothing.
  const Case cases[] = {
      {"no rule", true, {}, 0, {A, B, C}},
      {"from address", true, {"from address:alice@origin.test:" + C}, 0, {C, B, A}},
      {"rules off", false, {"from address:alice@origin.test:" + C}, 0, {A, B, C}},
      {"destination", true, {"destination mail server:example.test:" + B}, 0, {B, A, C}},
      {"two rules", true, {"destination mail server:example.test:" + C, "from address:alice@origin.test:" + B}, 0, {C, B, A}},
      {"option words are lower case", true, {"From Address:alice@origin.test:" + C}, 0, {A, B, C}},
      {"size 100KB at 100000 bytes", true, {"mail size:100KB:" + C}, 100000, {C, B, A}},
      {"size 100KB at 99999 bytes", true, {"mail size:100KB:" + C}, 99999, {A, B, C}},
      {"size in MB", true, {"mail size:1MB:" + C}, 100000, {A, B, C}},
      {"unparsable size skipped", true, {"mail size:lotsKB:" + C}, 100000, {A, B, C}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();  // nothing listens there: every route fails fast
    auto props = Props();
    props.UseRule = c.useRule;
    EngineHarness h(props);
    h.generalRoutes = {Route(A, port), Route(B, port), Route(C, port)};
    h.generalRules = c.rules;
    h.AddMail("alice@origin.test", {"bob@example.test?0"});
    // Zero leaves the size the harness gave the mail; the size is changed under h.mu before the
    // engine starts.
    if (c.mailSize) {
      std::lock_guard l(h.mu);
      h.queue.back().size = static_cast<int64_t>(c.mailSize);
    }
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    std::vector<std::string> tried;
    for (const auto& line : h.LogsContaining("Send via SMTP Server: [")) {
      // 9 is the length of "Server: [", so the substring is the host between the brackets.
      auto b = line.find("Server: [") + 9;
      tried.push_back(line.substr(b, line.find(']', b) - b));
    }
    EXPECT_EQ(tried, c.order);
  }
}

// Server rules go first and put B in front (B, A, C); the user file's rule then brings C to second
// place, giving B, C, A.
TEST(RouteRules, UserRuleFileFollowsTheServerRules) {
  const std::string A = "127.0.0.11", B = "127.0.0.12", C = "127.0.0.13";
  int port = FreePort();
  auto props = Props();
  props.UseRule = true;
  EngineHarness h(props);
  h.generalRoutes = {Route(A, port), Route(B, port), Route(C, port)};
  h.generalRules = {"destination mail server:example.test:" + B};
  h.userRuleFile = h.dir / "Rule.txt";
  WriteFileText(h.userRuleFile, "from address:alice@origin.test:" + C + "\r\n");
  h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  auto tried = h.LogsContaining("Send via SMTP Server: [");
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_NE(tried[0].find("[" + B + "]"), std::string::npos);
  EXPECT_NE(tried[1].find("[" + C + "]"), std::string::npos);
  EXPECT_NE(tried[2].find("[" + A + "]"), std::string::npos);
}

TEST(RelayAccount, ARelayNamedByHostIsFoundThroughTheMailsDnsServers) {
  SmtpSink sink("127.0.0.2", FreePort());
  Dnsmasq dns("127.0.0.53", FreePort(), {"--host-record=smtp.relay.test,127.0.0.2"});
  ASSERT_TRUE(sink.Ok() && dns.Ok());
  EngineHarness h(Props());
  h.generalDns = {dns.Server()};
  h.generalRoutes = {Route("smtp.relay.test", sink.Port())};
  h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  EXPECT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(h.LogsContaining("]* Connected [smtp.relay.test].").size(), 1u);
}

TEST(RouteRules, NoRouteMeansDirectDelivery) {
  EngineHarness h(Props());  // no DNS server either: the domain itself is used
  h.props.DefaultPort = FreePort();
  h.AddMail("alice@origin.test", {"bob@127.0.0.2?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  EXPECT_EQ(h.LogsContaining("Send via SMTP Server: [Internal Delivery Engine]").size(), 1u);
  EXPECT_EQ(h.LogsContaining("Use address: 127.0.0.2").size(), 1u);
}

TEST(HostedRelay, TheHostListIsTriedInOrderAndTheWorkingHostRemembered) {
  SmtpSink sink("127.0.0.2", FreePort(), {"--auth", "acct:pw"});
  ASSERT_TRUE(sink.Ok());
  EngineHarness h(Props());
  h.props.TessalineTimeOut = 5000;
  h.generalRoutes = {Route(kHostedRelayService, 0, true, "acct", "pw")};
  h.hostedList = {"", "127.0.0.7:" + std::to_string(FreePort()), "127.0.0.2:" + std::to_string(sink.Port())};
  h.hostedListGot = true;
  h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].authLogin, "acct");
  EXPECT_EQ(Verbs(sink)[0], "EHLO");
  EXPECT_EQ(h.LogsContaining("]* Connect to [127.0.0.7:").size(), 1u);
  EXPECT_EQ(h.LogsContaining("]* Transferring...").size(), 1u);
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.sent.size(), 1u);
  ASSERT_EQ(h.savedHostedHosts.size(), 1u);
  EXPECT_EQ(h.savedHostedHosts[0], std::make_pair(std::string("127.0.0.2"), sink.Port()));
}

TEST(HostedRelay, NoHostAtAllLeavesTheAddressesUnconnectedAndNotRetryable) {
  EngineHarness h(Props());
  // With no host list set, the recipient ends in state 3, the same as a refused connection, and is
  // not retried.
  h.generalRoutes = {Route(kHostedRelayService, 0, true, "acct", "pw")};
  h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.failed.size(), 1u);
  EXPECT_EQ(h.failed[0].mail.to, std::vector<std::string>{"bob@example.test?3"});
  EXPECT_FALSE(h.failed[0].mail.canretry);
}

}  // namespace
}  // namespace kovra::testpeers
