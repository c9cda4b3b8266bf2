// Direct delivery: MX lookups against a real dnsmasq, the host order, the
// fallback to the domain, the refusal to talk to ourselves, group and
// per-address units, and SOCKS proxies (dante).
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/server/engine/engine_harness.h"

namespace kovra::testpeers {
namespace {

// Sets group mode with a 5 s send timeout. DefaultPort is the sink's free port, so every exchanger
// the engine connects to is reached on the port where the test's sinks listen.
TDeliveryEngineProperties Props(int port) {
  TDeliveryEngineProperties p;
  p.UseGroup = true;
  p.SendTimeOut = 5000;
  p.DefaultPort = port;
  return p;
}

// Lists the host after "Connect to " on each connect line, in log order. The 11 is the length of
// "Connect to ".
std::vector<std::string> Tried(const EngineHarness& h) {
  std::vector<std::string> out;
  for (const auto& l : h.LogsContaining("]* Connect to ")) out.push_back(l.substr(l.find("Connect to ") + 11));
  return out;
}

// The MX records are given out of order (20, 10, 30), and only mx30's address has a sink. The
// engine must therefore try all three, lowest preference first, and deliver both recipients in one
// message.
TEST(DirectDelivery, ExchangersAreTriedByAscendingPreference) {
  int port = FreePort();
  SmtpSink sink("127.0.0.23", port);  // only the least preferred one answers
  Dnsmasq dns("127.0.0.53", FreePort(),
              {"--mx-host=example.test,mx20.example.test,20", "--host-record=mx20.example.test,127.0.0.22",
               "--mx-host=example.test,mx10.example.test,10", "--host-record=mx10.example.test,127.0.0.21",
               "--mx-host=example.test,mx30.example.test,30", "--host-record=mx30.example.test,127.0.0.23"});
  ASSERT_TRUE(sink.Ok() && dns.Ok());
  EngineHarness h(Props(port));
  h.generalDns = {dns.Server()};
  h.AddMail("alice@origin.test", {"bob@example.test?0", "carol@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  EXPECT_EQ(Tried(h), (std::vector<std::string>{"mx10.example.test", "mx20.example.test", "mx30.example.test"}));
  // One lookup of the domain serves both recipients and all three exchangers.
  EXPECT_EQ(h.LogsContaining("]* Resolving address: example.test").size(), 1u);
  EXPECT_EQ(h.LogsContaining("]* Via DNS: " + dns.Server() + " >>>").size(), 1u);
  EXPECT_EQ(h.LogsContaining("]* Resolve succeed.").size(), 1u);
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].rcptTos, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
  auto verbs = sink.Commands();
  // No command line seen by the sink contains EHLO.
  EXPECT_TRUE(std::none_of(verbs.begin(), verbs.end(), [](const std::string& l) { return l.find("EHLO") != std::string::npos; }));
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.sent.size(), 1u);
}

// Neither DNS server yields an MX record: the first address has no listener, and the second holds
// only an address record. The engine then connects to plain.test itself.
TEST(DirectDelivery, WithoutMxRecordsTheDomainItselfIsUsedAfterEveryServerFailed) {
  int port = FreePort();
  SmtpSink sink("127.0.0.2", port);
  Dnsmasq dns("127.0.0.53", FreePort(), {"--host-record=plain.test,127.0.0.2"});
  ASSERT_TRUE(sink.Ok() && dns.Ok());
  EngineHarness h(Props(port));
  // The first server does not exist; the second has no MX record for the domain.
  h.generalDns = {"127.0.0.54:" + std::to_string(FreePort()), dns.Server()};
  h.AddMail("alice@origin.test", {"bob@plain.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  // The missing server and the server without an MX record both fail.
  EXPECT_EQ(h.LogsContaining("]* Resolve fail. ").size(), 2u) << ::testing::PrintToString(h.Logs());
  EXPECT_EQ(h.LogsContaining("]* Use address: plain.test").size(), 1u);
  EXPECT_EQ(Tried(h), std::vector<std::string>{"plain.test"});
  EXPECT_EQ(sink.Messages().size(), 1u);
}

// The same dnsmasq is reached first only through the user DNS file, whose leading blank line must
// not stop it being read. It is then reached only through FallbackDnsServers. One sink receives
// both messages.
TEST(DirectDelivery, UserDnsFileAndFallbackServersAreUsed) {
  int port = FreePort();
  SmtpSink sink("127.0.0.2", port);
  Dnsmasq dns("127.0.0.53", FreePort(), {"--mx-host=example.test,mx.example.test,5", "--host-record=mx.example.test,127.0.0.2"});
  ASSERT_TRUE(sink.Ok() && dns.Ok());
  {
    EngineHarness h(Props(port));
    h.userDnsFile = h.dir / "DNS.txt";
    WriteFileText(h.userDnsFile, "\n" + dns.Server() + "\n");
    h.AddMail("alice@origin.test", {"bob@example.test?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    EXPECT_EQ(h.LogsContaining("]* Via DNS: " + dns.Server()).size(), 1u);
  }
  {
    auto props = Props(port);
    props.FallbackDnsServers = {dns.Server()};
    EngineHarness h(props);
    h.AddMail("alice@origin.test", {"bob@example.test?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    EXPECT_EQ(h.LogsContaining("]* Via DNS: " + dns.Server()).size(), 1u);
  }
  EXPECT_EQ(sink.Messages().size(), 2u);
}

TEST(DirectDelivery, AnExchangerThatIsThisComputerIsRefused) {
  int port = FreePort();
  SmtpSink self("127.0.0.1", port);  // would accept, but it is ourselves
  SmtpSink sink("127.0.0.2", port);
  Dnsmasq dns("127.0.0.53", FreePort(),
              {"--mx-host=example.test,self.example.test,10", "--host-record=self.example.test,127.0.0.1",
               "--mx-host=example.test,mx.example.test,20", "--host-record=mx.example.test,127.0.0.2"});
  ASSERT_TRUE(self.Ok() && sink.Ok() && dns.Ok());
  EngineHarness h(Props(port));
  h.generalDns = {dns.Server()};
  h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  EXPECT_EQ(h.LogsContaining("]* Disallow connect to yourself! []").size(), 1u);
  EXPECT_TRUE(self.Messages().empty());
  EXPECT_EQ(sink.Messages().size(), 1u);
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.sent.size(), 1u);
}

TEST(DirectDelivery, NoExchangerReachableLeavesStateThreeAndMayBeRetried) {
  int port = FreePort();
  Dnsmasq dns("127.0.0.53", FreePort(), {"--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2"});
  ASSERT_TRUE(dns.Ok());
  EngineHarness h(Props(port));
  h.generalDns = {dns.Server()};
  h.AddMail("alice@origin.test", {"bob@example.test?0", "carol@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.failed.size(), 1u);
  EXPECT_EQ(h.failed[0].mail.to, (std::vector<std::string>{"bob@example.test?3", "carol@example.test?3"}));
  EXPECT_TRUE(h.failed[0].mail.canretry);
  // The group procedure is run once per address of the group at most.
  EXPECT_EQ(h.LogsContaining("]* Resolving address: example.test").size(), 2u);
}

// The expected log shows the sink rejecting bob with 550 5.1.1, while ann and carol still go in
// one message. The suffixes record the outcome per address: 1 delivered, 4 refused. With only a
// permanent failure, canretry is false.
TEST(DirectDelivery, InGroupModeARefusedRecipientDoesNotStopTheOthers) {
  int port = FreePort();
  SmtpSink sink("127.0.0.2", port, {"--refuse", "bob@example.test"});
  Dnsmasq dns("127.0.0.53", FreePort(), {"--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2"});
  ASSERT_TRUE(sink.Ok() && dns.Ok());
  EngineHarness h(Props(port));
  h.generalDns = {dns.Server()};
  h.AddMail("alice@origin.test", {"ann@example.test?0", "bob@example.test?0", "carol@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].rcptTos, (std::vector<std::string>{"ann@example.test", "carol@example.test"}));
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.failed.size(), 1u);
  EXPECT_EQ(h.failed[0].mail.to,
            (std::vector<std::string>{"ann@example.test?1", "bob@example.test?4", "carol@example.test?1"}));
  // errorList names only the permanently refused address.
  EXPECT_EQ(h.failed[0].errorList, std::vector<std::string>{"bob@example.test"});
  EXPECT_FALSE(h.failed[0].mail.canretry);
  EXPECT_EQ(h.LogsContaining("]* Send Command Fail - 550 5.1.1 No such user").size(), 1u);
}

// The sink drops the connection at the second RCPT. The engine then sends to each address alone,
// giving three one-recipient messages, three "To:" log lines and a single sent report.
TEST(DirectDelivery, AConnectionLostDuringRcptSwitchesToOneAddressAtATime) {
  int port = FreePort();
  SmtpSink sink("127.0.0.2", port, {"--drop-at", "rcpt:2"});
  Dnsmasq dns("127.0.0.53", FreePort(), {"--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2"});
  ASSERT_TRUE(sink.Ok() && dns.Ok());
  EngineHarness h(Props(port));
  h.generalDns = {dns.Server()};
  h.AddMail("alice@origin.test", {"ann@example.test?0", "bob@example.test?0", "carol@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  ASSERT_EQ(sink.Messages().size(), 3u);
  for (const auto& m : sink.Messages()) EXPECT_EQ(m.rcptTos.size(), 1u);
  EXPECT_EQ(h.LogsContaining("]* To: ").size(), 3u);
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.sent.size(), 1u);
}

// Runs per-address mode in one thread. Bob's refusal does not stop ann, and HeloChoice 2 makes the
// engine greet with HeloName. No group log line may appear.
TEST(DirectDelivery, PerAddressModeRefusalAndHeloChoice) {
  int port = FreePort();
  SmtpSink sink("127.0.0.2", port, {"--refuse", "bob@example.test"});
  Dnsmasq dns("127.0.0.53", FreePort(), {"--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2"});
  ASSERT_TRUE(sink.Ok() && dns.Ok());
  auto props = Props(port);
  props.UseGroup = false;
  props.NoGroupChoice = ngcOneThread;
  props.HeloChoice = 2;
  props.HeloName = "relay.origin.test";
  EngineHarness h(props);
  h.generalDns = {dns.Server()};
  h.AddMail("alice@origin.test", {"ann@example.test?0", "bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].helo, "relay.origin.test");
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.failed.size(), 1u);
  EXPECT_EQ(h.failed[0].mail.to, (std::vector<std::string>{"ann@example.test?1", "bob@example.test?4"}));
  EXPECT_TRUE(h.LogsContaining("Delivery Use Group").empty());
}

// A 4xx at RCPT (greylisting) is not a refusal: the address stays retryable,
// in group and in per-address mode; a 4xx to MAIL FROM likewise.
TEST(DirectDelivery, ATemporaryRefusalLeavesTheRecipientToTheRetryPass) {
  // to is the expected address list with state suffixes. delivered is the recipients the sink
  // received across all messages. log is the reply text expected after "Send Command Fail - ".
  struct Case {
    const char* name;
    bool group;
    std::vector<std::string> sinkArgs;
    std::vector<std::string> to;
    std::vector<std::string> delivered;
    std::string log;
  };
  // A temporary refusal leaves the address at state 5, unlike the 4 of a permanent one. When MAIL
  // FROM is deferred, no recipient is sent, so both stay at 5 and nothing is delivered.
  const Case cases[] = {
      {"group, RCPT deferred", true, {"--greylist", "bob@example.test:100"},
       {"ann@example.test?1", "bob@example.test?5"}, {"ann@example.test"}, "450 4.2.0 Greylisted"},
      {"per address, RCPT deferred", false, {"--greylist", "bob@example.test:100"},
       {"ann@example.test?1", "bob@example.test?5"}, {"ann@example.test"}, "450 4.2.0 Greylisted"},
      {"per address, MAIL FROM deferred", false, {"--defer-mail"},
       {"ann@example.test?5", "bob@example.test?5"}, {}, "451 4.3.0 Try again later"},
  };
  // Each case gets its own port, sink, DNS server and harness, so nothing carries over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    SmtpSink sink("127.0.0.2", port, c.sinkArgs);
    Dnsmasq dns("127.0.0.53", FreePort(),
                {"--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2"});
    ASSERT_TRUE(sink.Ok() && dns.Ok());
    auto props = Props(port);
    props.UseGroup = c.group;
    props.NoGroupChoice = ngcOneThread;
    EngineHarness h(props);
    h.generalDns = {dns.Server()};
    h.AddMail("alice@origin.test", {"ann@example.test?0", "bob@example.test?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    std::vector<std::string> delivered;
    for (const auto& m : sink.Messages()) delivered.insert(delivered.end(), m.rcptTos.begin(), m.rcptTos.end());
    EXPECT_EQ(delivered, c.delivered);
    std::lock_guard l(h.mu);
    ASSERT_EQ(h.failed.size(), 1u);
    EXPECT_EQ(h.failed[0].mail.to, c.to);
    EXPECT_TRUE(h.failed[0].mail.canretry);
    // Each case's deferral reply must appear in a failure log line.
    EXPECT_FALSE(h.LogsContaining("]* Send Command Fail - " + c.log).empty());
  }
}

// HeloChoice 1 makes the greeting carry the exchanger's host name from the MX record.
TEST(DirectDelivery, HeloChoiceOneNamesTheExchanger) {
  int port = FreePort();
  SmtpSink sink("127.0.0.2", port);
  Dnsmasq dns("127.0.0.53", FreePort(), {"--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2"});
  ASSERT_TRUE(sink.Ok() && dns.Ok());
  auto props = Props(port);
  props.HeloChoice = 1;
  EngineHarness h(props);
  h.generalDns = {dns.Server()};
  h.AddMail("alice@origin.test", {"ann@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0].helo, "mx.example.test");
}

TEST(DirectDelivery, ThroughSocksProxies) {
  int port = FreePort();
  SmtpSink sink("127.0.0.2", port);
  // Names handed to dante (SOCKS5) are resolved through this server.
  std::string nsAddr = "127.0.53." + std::to_string(2 + getpid() % 250);
  // Port 53 is fixed, so the listening address varies by process id instead. getpid() % 250 + 2
  // lies between 2 and 251; for example, pid 1000 gives 127.0.53.2.
  Dnsmasq dns(nsAddr, 53, {"--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2"});
  // One proxy needs no authentication and is given the DNS address. The other requires user
  // socksuser with password sockspass.
  Dante open(FreePort(), "", nsAddr);
  Dante withUser(FreePort(), "socksuser:sockspass");
  ASSERT_TRUE(sink.Ok() && dns.Ok() && open.Ok() && withUser.Ok());
  struct Case {
    const char* name;
    int version;
    Dante* proxy;
    bool auth;
    std::string password;
    bool delivered;
  };
  // A case with delivered false expects the mail to fail with its address left at state 3.
  const Case cases[] = {
      {"SOCKS4", svSocks4, &open, false, "", true},
      // dante refuses SOCKS4A; its log shows the request came in that form
      // (delivery through a proxy that implements it: socks4a_test.cpp)
      {"SOCKS4A", svSocks4A, &open, false, "", false},
      {"SOCKS5", svSocks5, &open, false, "", true},
      {"SOCKS5 with user", svSocks5, &withUser, true, "sockspass", true},
      {"SOCKS5 wrong password", svSocks5, &withUser, true, "wrong", false},
  };
  size_t expectedMessages = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h(Props(port));
    h.generalDns = {nsAddr};
    h.useProxy = true;
    h.proxy.version = c.version;
    // The proxy host is padded with spaces; the delivered cases pass only if the engine accepts it
    // in that form.
    h.proxy.host = " 127.0.0.1 ";
    h.proxy.port = c.proxy->Port();
    h.proxy.auth = c.auth;
    h.proxy.username = "socksuser";
    h.proxy.password = c.password;
    h.AddMail("alice@origin.test", {"bob@example.test?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    std::lock_guard l(h.mu);
    if (c.delivered) {
      ++expectedMessages;
      EXPECT_EQ(h.sent.size(), 1u) << ::testing::PrintToString(h.Logs());
    } else {
      ASSERT_EQ(h.failed.size(), 1u);
      EXPECT_EQ(h.failed[0].mail.to, std::vector<std::string>{"bob@example.test?3"});
    }
  }
  // Expects one message per delivered case, three of the five.
  EXPECT_EQ(sink.Messages().size(), expectedMessages);
  // dante really carried them, and the SOCKS4A request named the host
  EXPECT_NE(open.Log().find("127.0.0.2." + std::to_string(port)), std::string::npos);
  // SOCKS4A asks for a host by name by sending a 0.0.0.x address with x nonzero, and dante logs
  // that as the target.
  EXPECT_NE(open.Log().find("-> 0.0.0.0.0 0.0.0.1." + std::to_string(port)), std::string::npos) << open.Log();
}

}  // namespace
}  // namespace kovra::testpeers
