// Opportunistic STARTTLS in the delivery conversation, against aiosmtpd sinks
// that offer it (one whose handshake always fails), dnsmasq and dante.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/tls/tls.h"
#include "tests/server/engine/engine_harness.h"

namespace kovra::testpeers {
namespace {

// The engine settings these tests share. DefaultPort is where direct delivery connects, here the
// sink's port, and UseTLS is the switch under test.
TDeliveryEngineProperties Props(bool useTls, int port = 25) {
  TDeliveryEngineProperties p;
  p.UseGroup = true;
  p.SendTimeOut = 5000;
  p.DefaultPort = port;
  p.UseTLS = useTls;
  return p;
}

// A relay route whose credentials match the relayuser:secret the authenticating sinks accept. auth
// decides whether the route uses them.
TSMTPList Route(const std::string& host, int port, bool auth = false) {
  TSMTPList r;
  r.host = host;
  r.port = port;
  r.auth = auth;
  r.username = "relayuser";
  r.password = "secret";
  return r;
}

// The sink's certificate, made once for all the tests here.
struct Certificate {
  TempDir dir;
  std::string cert, key;
  Certificate() {
    std::string error;
    // A failure to make the certificate is recorded as a test failure, but construction still
    // completes with whatever paths were set.
    EXPECT_TRUE(tls::MakeTestCertificate(dir.Path(), "sink.test", cert, key, error)) << error;
  }
  // Appends the certificate and key flags after any extra sink flags the caller passes in.
  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    more.insert(more.end(), {"--tls-cert", cert, "--tls-key", key});
    return more;
  }
};
// Because c is a function-local static, the certificate is made on first use and its directory
// lasts until the process ends.
const Certificate& Cert() {
  static Certificate c;
  return c;
}

// Each conversation's verbs, in order, one string per connection.
std::vector<std::string> Conversations(const SmtpSink& s) {
  std::vector<std::string> out;
  std::vector<std::string> ids;
  for (const auto& l : s.Commands()) {
    auto sp = l.find(' ');
    // Each command line is a connection id, a space, and the command. For example, "c1 EHLO host"
    // and then "c1 STARTTLS" become the conversation "EHLO STARTTLS".
    std::string id = l.substr(0, sp), cmd = l.substr(sp + 1);
    auto it = std::find(ids.begin(), ids.end(), id);
    // Conversations are ordered by when their connection id first appears.
    if (it == ids.end()) {
      ids.push_back(id);
      out.emplace_back();
      it = ids.end() - 1;
    }
    if (cmd == "<connected>") continue;
    std::string& conv = out[static_cast<size_t>(it - ids.begin())];
    conv += (conv.empty() ? "" : " ") + cmd.substr(0, cmd.find(' '));
  }
  // The harness's readiness probe says nothing.
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return out;
}

TEST(TlsDelivery, RelayAndDirectDeliveryUseStartTlsWhenOfferedAndNotWhenTurnedOff) {
  int port = FreePort();
  SmtpSink sink("127.0.0.2", port, Cert().Args());
  Dnsmasq dns("127.0.0.53", FreePort(),
              {"--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2"});
  ASSERT_TRUE(sink.Ok() && dns.Ok());
  struct Case {
    const char* name;
    bool useTls;
    bool relay;
    std::string conversation;
  };
  // With TLS, the client says EHLO again after STARTTLS. With TLS turned off, it greets with HELO.
  const Case cases[] = {
      {"relay", true, true, "EHLO STARTTLS EHLO RSET MAIL RCPT DATA"},
      {"direct", true, false, "EHLO STARTTLS EHLO RSET MAIL RCPT DATA"},
      // Turned off, the conversation is the one of a relay without TLS.
      {"relay, UseTLS 0", false, true, "HELO RSET MAIL RCPT DATA"},
      {"direct, UseTLS 0", false, false, "HELO RSET MAIL RCPT DATA"},
  };
  // The sink is shared by all the cases, so n counts its messages across them.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h(Props(c.useTls, port));
    if (c.relay) h.generalRoutes = {Route("127.0.0.2", port)};
    h.generalDns = {dns.Server()};
    h.AddMail("alice@origin.test", {"bob@example.test?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    ASSERT_TRUE(sink.WaitMessages(++n));
    EXPECT_EQ(sink.Messages().back().tls, c.useTls ? "TLSv1.3" : "");
    EXPECT_EQ(Conversations(sink).back(), c.conversation);
    EXPECT_EQ(h.LogsContaining("]TLS started: TLSv1.3 with cipher TLS_").size(), c.useTls ? 1u : 0u)
        << ::testing::PrintToString(h.Logs());
    std::lock_guard l(h.mu);
    EXPECT_EQ(h.sent.size(), 1u);
  }
}

TEST(TlsDelivery, FailedHandshakeIsTriedOnceMoreInPlainText) {
  int port = FreePort();
  // --tls-broken makes the sink offer STARTTLS, but the handshake always fails.
  SmtpSink sink("127.0.0.2", port, Cert().Args({"--tls-broken"}));
  Dnsmasq dns("127.0.0.53", FreePort(),
              {"--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2"});
  ASSERT_TRUE(sink.Ok() && dns.Ok());
  EngineHarness h(Props(true, port));
  h.generalDns = {dns.Server()};
  // One mail to two recipients at one domain must arrive as one message with both RCPT commands.
  h.AddMail("alice@origin.test", {"bob@example.test?0", "carol@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  ASSERT_TRUE(sink.WaitMessages(1));
  EXPECT_EQ(sink.Messages()[0].tls, "");
  EXPECT_EQ(sink.Messages()[0].rcptTos, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
  // The second connection is today's plain conversation.
  EXPECT_EQ(Conversations(sink), (std::vector<std::string>{"EHLO STARTTLS", "HELO RSET MAIL RCPT RCPT DATA"}));
  auto failed = h.LogsContaining("]TLS handshake failed - ");
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(h.Logs());
  EXPECT_NE(failed[0].find("; trying again without TLS."), std::string::npos);
  std::lock_guard l(h.mu);
  EXPECT_EQ(h.sent.size(), 1u);
}

TEST(TlsDelivery, RelayPasswordGoesOnlyInsideTls) {
  int goodPort = FreePort(), brokenPort = FreePort();
  SmtpSink good("127.0.0.2", goodPort, Cert().Args({"--auth", "relayuser:secret"}));
  SmtpSink broken("127.0.0.3", brokenPort, Cert().Args({"--auth", "relayuser:secret", "--tls-broken"}));
  ASSERT_TRUE(good.Ok() && broken.Ok());
  {
    // Props(true) keeps port 25, but the relay route supplies its own port.
    EngineHarness h(Props(true));
    h.generalRoutes = {Route("127.0.0.2", goodPort, true)};
    h.AddMail("alice@origin.test", {"bob@example.test?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    ASSERT_TRUE(good.WaitMessages(1));
    EXPECT_EQ(good.Messages()[0].tls, "TLSv1.3");
    EXPECT_EQ(good.Messages()[0].authLogin, "relayuser");
    // AUTH comes only after the second EHLO, which takes place inside TLS.
    EXPECT_EQ(Conversations(good), (std::vector<std::string>{"EHLO STARTTLS EHLO RSET AUTH MAIL RCPT DATA"}));
  }
  {
    // The relay host offered encryption and it failed: no plain-text retry
    // with the password; the route fails like one that cannot be reached.
    EngineHarness h(Props(true));
    h.generalRoutes = {Route("127.0.0.3", brokenPort, true)};
    h.AddMail("alice@origin.test", {"bob@example.test?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    EXPECT_EQ(Conversations(broken), (std::vector<std::string>{"EHLO STARTTLS"}));
    EXPECT_EQ(h.LogsContaining("]TLS handshake failed - ").size(), 1u);
    // The failed handshake is also logged as a connect failure.
    EXPECT_EQ(h.LogsContaining("]* Connect fail - ").size(), 1u) << ::testing::PrintToString(h.Logs());
    std::lock_guard l(h.mu);
    EXPECT_EQ(h.sent.size(), 0u);
    ASSERT_EQ(h.failed.size(), 1u);
  }
}

TEST(TlsDelivery, StartTlsThroughSocksProxy) {
  int port = FreePort();
  SmtpSink sink("127.0.0.2", port, Cert().Args());
  Dnsmasq dns("127.0.0.53", FreePort(),
              {"--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2"});
  Dante proxy(FreePort());
  ASSERT_TRUE(sink.Ok() && dns.Ok() && proxy.Ok());
  EngineHarness h(Props(true, port));
  h.generalDns = {dns.Server()};
  h.useProxy = true;
  // The SOCKS5 proxy only carries the connection, so STARTTLS still reaches TLSv1.3 with the sink.
  h.proxy.version = svSocks5;
  h.proxy.host = "127.0.0.1";
  h.proxy.port = proxy.Port();
  h.AddMail("alice@origin.test", {"bob@example.test?0"});
  h.Start();
  ASSERT_TRUE(h.WaitReports(1));
  ASSERT_TRUE(sink.WaitMessages(1));
  EXPECT_EQ(sink.Messages()[0].tls, "TLSv1.3");
  std::lock_guard l(h.mu);
  EXPECT_EQ(h.sent.size(), 1u);
}

}  // namespace
}  // namespace kovra::testpeers
