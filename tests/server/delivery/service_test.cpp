// The Delivery Service with its real engine and a real data module, driven
// like the host drives it: start and stop on the test's thread, the main loop
// turned by the test, mail delivered over TCP to a sink on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/status_log.h"
#include "common/table.h"
#include "server/delivery/delivery_service.h"
#include "tests/server/delivery/test_sink.h"
#include "tests/server/store/store_fixture.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using testing::TestSink;
using testing::UnusedPort;

class DeliveryServiceTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ChangeSettings([](ServerSettings& s) {
      s.MailMasterAddress = "postmaster@relay.test";
      s.FallbackDnsServers = {"127.0.0.1"};
      s.SendTimeOut = 10000;
    });
  }
  void TearDown() override {
    if (service) service->OnStop();
    service.reset();
    StoreTest::TearDown();
  }

  // The relay account every mail of these tests goes through.
  void RouteTo(int port) {
    TableWriter w(RelayTableSchema());
    w.AddRow(RelayToRow(TSMTPList{1, "127.0.0.2", port, false, "", "", "test", true}));
    ASSERT_TRUE(w.SaveToFile(Paths().smtpsDat));
  }

  // The queue applies its changes at the product's pace (every 10 ms), so a
  // result can come back before the change that marked the mail as sending.
  void StartService() {
    StoreTimings st = testing::FastTimings();
    st.applyTick = 10ms;
    Start(st);
    TDeliveryEngineTimings t;
    t.TickInterval = 50ms;
    t.HandOutInterval = 20ms;
    service = MakeDeliveryService(*ctx, DeliveryServiceOptions{t});
    ASSERT_TRUE(service->OnStart());
    services.running.insert(kServiceKovraDeliveryName);
  }
  void StopService() {
    services.running.erase(kServiceKovraDeliveryName);
    ASSERT_TRUE(service->OnStop());
  }

  int64_t Submit(const std::string& name, std::vector<std::string> to = {"carol@far.test?0"}) {
    size_t before = db->MailCount();
    db->QueueMailChange(0, NewMail(name, std::move(to)), opAdd);
    db->Counters().QueuedCount++;
    EXPECT_TRUE(RunUntil([&] { return db->MailCount() > before; }));
    return db->MailListSnapshot().back().id;
  }
  int Stat(int64_t id) {
    auto m = db->FindMail(id);
    return m ? m->stat : -1;
  }

  std::unique_ptr<platform::Service> service;
};

TEST_F(DeliveryServiceTest, StartAndStopWriteTheirStatusLinesAndInstallTheHooks) {
  StartService();
  ASSERT_TRUE(RunUntil([&] { return ReadFile(Paths().statusLog).find("Delivery service started.") != std::string::npos; }));
  std::string log = ReadFile(Paths().statusLog);
  size_t a = log.find("]Starting Delivery Service..."), b = log.find("]Starting delivery engine."),
         c = log.find("]Delivery engine started."), d = log.find("]Delivery service started.");
  ASSERT_NE(a, std::string::npos);
  EXPECT_TRUE(a < b && b < c && c < d) << log;
  EXPECT_NE(log.find("-S-["), std::string::npos);
  auto st = QueryDeliveryStatus(*service);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->running);

  StopService();
  EXPECT_FALSE(QueryDeliveryStatus(*service)->running);
  // The store's wake-up reaches nothing now, and a second stop is harmless.
  ctx->hooks.WakeDeliveryEngine();
  EXPECT_TRUE(service->OnStop());
  EXPECT_EQ(wakes, 0) << "the fixture's own hook was replaced while the service ran";
}

TEST_F(DeliveryServiceTest, SentMailIsRecordedCountedLoggedAndCopied) {
  TestSink sink("127.0.0.2");
  ASSERT_TRUE(sink.Ok());
  RouteTo(sink.Port());
  ChangeSettings([](ServerSettings& s) { s.KeepMailCopy = true; });
  StartService();
  int64_t id = Submit("sent");
  ASSERT_TRUE(RunUntil([&] { return Stat(id) == msSent; }, 10s));
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(sink.Messages()[0], std::vector<std::string>{"carol@far.test"});
  EXPECT_EQ(db->FindMail(id)->to, std::vector<std::string>{"carol@far.test?1"});
  EXPECT_EQ(db->Counters().SentCount, 1);
  EXPECT_EQ(db->Counters().QueuedCount, 0);
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::exists(Paths().copiesFolder + "sent.eml"); }));
  ASSERT_TRUE(RunUntil([&] {
    return ReadFile(Paths().UserFolder("alice") + "relay.txt").find("Mail " + std::to_string(id) + " send OK.") !=
           std::string::npos;
  }));
  EXPECT_NE(ReadFile(Paths().sendLog).find("[" + std::to_string(id) + "]["), std::string::npos);
}

TEST_F(DeliveryServiceTest, FastFailuresAreSentOnceAndNotifiedOnce) {
  // Nothing listens on the route's port: each attempt fails within a
  // millisecond, long before the queue shows the mail as being sent.
  RouteTo(UnusedPort());
  StartService();
  int64_t id = Submit("refused", {"a@far.test?0", "b@near.test?0"});
  ASSERT_TRUE(RunUntil([&] { return Stat(id) == msFailed; }, 10s));
  // The notify-mail made at the failure fails too; then nothing runs any more,
  // and an attempt still under way would put the mail back in the queue.
  ASSERT_TRUE(RunUntil([&] { return db->Counters().FailedCount == 2; }, 10s));
  StopService();
  Settle();
  TMailList m = *db->FindMail(id);
  EXPECT_EQ(m.stat, msFailed);
  EXPECT_EQ(m.retry, 1) << "taken exactly once";
  EXPECT_EQ(m.to, (std::vector<std::string>{"a@far.test?3", "b@near.test?3"}));
  EXPECT_EQ(db->Counters().FailedCount, 2) << "the mail and its notify-mail, which cannot be sent either";
  size_t nags = 0;
  for (const TMailList& r : db->MailListSnapshot()) nags += r.isnag;
  EXPECT_EQ(nags, 1u);
}

TEST_F(DeliveryServiceTest, StopPutsTheMailInSendingBackAndTheNextStartDeliversIt) {
  TestSink slow("127.0.0.2", 250ms);
  ASSERT_TRUE(slow.Ok());
  RouteTo(slow.Port());
  StartService();
  int64_t id = Submit("slow");
  ASSERT_TRUE(RunUntil([&] { return Stat(id) == msSending; }, 10s));
  // The host stops services from a thread of their own while the main loop
  // may be finishing: the stop must not need the loop.
  auto t0 = std::chrono::steady_clock::now();
  StopService();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // not waiting for a loop that does not run
  ASSERT_TRUE(RunUntil([&] { return Stat(id) == msQueued; }));
  EXPECT_EQ(db->Counters().QueuedCount, 1) << "waiting again, and counted as waiting";
  EXPECT_TRUE(slow.Messages().empty());

  ASSERT_TRUE(service->OnStart());
  services.running.insert(kServiceKovraDeliveryName);
  ASSERT_TRUE(RunUntil([&] { return Stat(id) == msSent; }, 15s));
  EXPECT_EQ(slow.Messages().size(), 1u);
  EXPECT_EQ(db->Counters().QueuedCount, 0);
}

}  // namespace
}  // namespace kovra
