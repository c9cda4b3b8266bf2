// Direct delivery through a real SOCKS4A proxy: OpenSSH's dynamic forwarding,
// whose sshd resolves the names it is handed from a hosts file that only it
// sees. A mail arriving at the sink through a name that our own DNS does not
// know, or knows with another address, shows the engine handed the proxy the
// exchanger's name and the proxy's resolution was used.
#include <gtest/gtest.h>

#include "tests/server/engine/engine_harness.h"

namespace kovra::testpeers {
namespace {

TEST(DirectDeliverySocks4A, TheProxyResolvesTheExchangersName) {
  int port = FreePort();
  SmtpSink sink("127.0.0.2", port);
  // Our DNS: one.test's exchanger has no address here; two.test's and
  // three.test's have addresses; only three.test's is the sink's.
  Dnsmasq dns("127.0.0.53", FreePort(),
              {"--mx-host=one.test,mx.one.test,10", "--mx-host=two.test,mx.two.test,10",
               "--host-record=mx.two.test,127.0.0.9", "--mx-host=three.test,mx.three.test,10",
               "--host-record=mx.three.test,127.0.0.2"});
  // The proxy's names: the sink for one.test and two.test, nothing for three.test.
  SshSocks proxy("127.0.0.1", FreePort(), {{"mx.one.test", "127.0.0.2"}, {"mx.two.test", "127.0.0.2"}});
  ASSERT_TRUE(sink.Ok() && dns.Ok() && proxy.Ok()) << proxy.ServerLog();
  struct Case {
    const char* name;
    int version;
    std::string domain;
    std::string target;  // what the proxy was asked to reach
    bool delivered;
  };
  const Case cases[] = {
      {"name our DNS cannot resolve", svSocks4A, "one.test", "mx.one.test", true},
      {"name our DNS resolves elsewhere", svSocks4A, "two.test", "mx.two.test", true},
      // SOCKS4 hands over our own address for the same name: nothing listens there
      {"SOCKS4 for contrast", svSocks4, "two.test", "127.0.0.9", false},
      // the sink is reachable by our address, but the proxy cannot resolve the name
      {"name the proxy cannot resolve", svSocks4A, "three.test", "mx.three.test", false},
  };
  size_t expectedMessages = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDeliveryEngineProperties props;
    props.UseGroup = true;
    props.SendTimeOut = 5000;
    props.DefaultPort = port;
    EngineHarness h(props);
    h.generalDns = {dns.Server()};
    h.useProxy = true;
    h.proxy.version = c.version;
    h.proxy.host = proxy.Address();
    h.proxy.port = proxy.Port();
    h.AddMail("alice@origin.test", {"bob@" + c.domain + "?0"});
    h.Start();
    ASSERT_TRUE(h.WaitReports(1));
    EXPECT_NE(proxy.ServerLog().find("target " + c.target + " port " + std::to_string(port)), std::string::npos)
        << proxy.ServerLog();
    std::lock_guard l(h.mu);
    if (c.delivered) {
      ++expectedMessages;
      EXPECT_EQ(h.sent.size(), 1u) << ::testing::PrintToString(h.Logs());
      ASSERT_TRUE(sink.WaitMessages(expectedMessages));
      EXPECT_EQ(sink.Messages().back().rcptTos, std::vector<std::string>{"bob@" + c.domain});
    } else {
      ASSERT_EQ(h.failed.size(), 1u) << ::testing::PrintToString(h.Logs());
      EXPECT_EQ(h.failed[0].mail.to, std::vector<std::string>{"bob@" + c.domain + "?3"});
      EXPECT_TRUE(h.failed[0].mail.canretry);
    }
  }
  EXPECT_EQ(sink.Messages().size(), expectedMessages);
}

}  // namespace
}  // namespace kovra::testpeers
