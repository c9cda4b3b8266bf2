// Story: an office sends a morning's mail. Mail for two outside domains goes
// directly to their mail exchangers (found through DNS, reached through the
// office's SOCKS5 proxy); one recipient does not exist; the boss's mail goes
// through the company's relay account; the relay is down for a while, so a
// second relay takes over. At the end every message is where it belongs and
// every mail has the states the queue needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/server/engine/engine_harness.h"

namespace kovra::testpeers {
namespace {

TEST(DeliveryStory, AMorningOfMail) {
  const int mxPort = FreePort();
  SmtpSink northMx("127.0.0.31", mxPort, {"--refuse", "nobody@north.test"});
  SmtpSink southMx("127.0.0.32", mxPort);
  SmtpSink backupRelay("127.0.0.34", FreePort(), {"--auth", "office:relaypw"});
  Dnsmasq dns("127.0.0.53", FreePort(),
              {"--mx-host=north.test,mx.north.test,10", "--host-record=mx.north.test,127.0.0.31",
               "--mx-host=south.test,mail.south.test,5", "--host-record=mail.south.test,127.0.0.32"});
  Dante proxy(FreePort(), "office:proxypw");
  ASSERT_TRUE(northMx.Ok() && southMx.Ok() && backupRelay.Ok() && dns.Ok() && proxy.Ok());

  TDeliveryEngineProperties props;
  props.UseGroup = true;
  props.SendTimeOut = 5000;
  props.DefaultPort = mxPort;
  props.HeloChoice = 2;
  props.HeloName = "relay.office.test";
  props.MailAgent = "Courvane Ruzuveraza 1.0";
  EngineHarness h(props);
  h.maxThreads = 3;
  h.generalDns = {dns.Server()};
  h.useProxy = true;
  h.proxy = {svSocks5, "127.0.0.1", proxy.Port(), true, "office", "proxypw"};
  // The boss's own routes: the company relay (down this morning), then a backup.
  TSMTPList down{0, "127.0.0.33", FreePort(), true, "office", "relaypw", "", true};
  TSMTPList backup{0, "127.0.0.34", backupRelay.Port(), true, "office", "relaypw", "", true};
  h.routesByUser["boss"] = {down, backup};

  auto m1 = h.AddMail("ann@office.test", {"a1@north.test?0", "a2@north.test?0", "s1@south.test?0"}, "", "ann");
  auto m2 = h.AddMail("ann@office.test", {"nobody@north.test?0", "a3@north.test?0"}, "", "ann");
  auto m3 = h.AddMail("ben@office.test", {"s2@south.test?0"}, "", "ben");
  auto m4 = h.AddMail("boss@office.test", {"s3@south.test?0", "a4@north.test?0"}, "", "boss");
  h.Start();
  ASSERT_TRUE(h.WaitReports(4, std::chrono::seconds(60)));

  // What arrived where.
  std::map<std::string, int> arrived;
  for (const auto* sink : {&northMx, &southMx, &backupRelay})
    for (const auto& msg : sink->Messages())
      for (const auto& r : msg.rcptTos) ++arrived[r];
  for (const char* r : {"a1@north.test", "a2@north.test", "a3@north.test", "s1@south.test", "s2@south.test",
                        "s3@south.test", "a4@north.test"})
    EXPECT_EQ(arrived[r], 1) << r;
  EXPECT_EQ(arrived["nobody@north.test"], 0);

  // The exchangers heard our HELO name, and the proxy carried the direct mail.
  for (const auto& msg : northMx.Messages()) EXPECT_EQ(msg.helo, "relay.office.test");
  EXPECT_NE(proxy.Log().find("127.0.0.32." + std::to_string(mxPort)), std::string::npos);
  // The boss's mail went through the backup relay, logged in.
  ASSERT_EQ(backupRelay.Messages().size(), 2u);  // one per domain group
  EXPECT_EQ(backupRelay.Messages()[0].authLogin, "office");
  EXPECT_EQ(h.LogsContaining("]* Connect fail - ").size(), 2u);  // the relay that was down, once per group

  std::lock_guard l(h.mu);
  EXPECT_EQ(h.sent.size(), 3u);
  std::vector<int64_t> sentIds;
  for (const auto& m : h.sent) sentIds.push_back(m.id);
  std::sort(sentIds.begin(), sentIds.end());
  EXPECT_EQ(sentIds, (std::vector<int64_t>{m1, m3, m4}));
  for (const auto& f : h.failed) {
    EXPECT_EQ(f.mail.id, m2);
    EXPECT_EQ(f.mail.to, (std::vector<std::string>{"nobody@north.test?4", "a3@north.test?1"}));
    EXPECT_FALSE(f.mail.canretry);
    EXPECT_EQ(f.errorList, std::vector<std::string>{"nobody@north.test"});
  }
}

}  // namespace
}  // namespace kovra::testpeers
