// What a failure report does to the queue (on a real data module), and the
// per-user files and proxy the service hands the engine.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/table.h"
#include "server/delivery/failure_notice.h"
#include "server/delivery/user_routing.h"
#include "tests/server/store/store_fixture.h"

namespace kovra::delivery {
namespace {

using kovra::testing::StoreTest;
using namespace std::chrono_literals;

// Notices go to the sender (WhenFailed 2) and come from the mail master. The settings are changed
// before Start() so that the store begins with them.
class FailureQueueTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ChangeSettings([](ServerSettings& s) {
      s.ServerName = "Relay7";
      s.MailMasterAddress = "postmaster@relay.test";
      s.WhenFailed = 2;
    });
    Start();
  }

  // A mail queued and applied, as the engine would report it failed.
  TMailList QueuedFailedMail(const std::string& name, int retry = 0) {
    // Bob is in state 4 and carol in state 1. retry is set before queuing, so the stored record
    // carries it.
    TMailList m = NewMail(name, {"bob@far.test?4", "carol@far.test?1"});
    m.retry = retry;
    db->QueueMailChange(0, m, opAdd);
    EXPECT_TRUE(RunUntil([&] { return db->MailCount() > 0 && FindBySubject(m.subject).has_value(); }));
    TMailList applied = *FindBySubject(m.subject);
    // Only the returned copy is marked failed and not retryable, as the engine would report it;
    // the stored record is still as queued.
    applied.stat = msFailed;
    applied.canretry = false;
    return applied;
  }

  // A linear search; each test gives its mails distinct subjects.
  std::optional<TMailList> FindBySubject(const std::string& subject) {
    for (const TMailList& m : db->MailListSnapshot())
      if (m.subject == subject) return m;
    return std::nullopt;
  }
  std::vector<TMailList> Nags() {
    std::vector<TMailList> out;
    for (const TMailList& m : db->MailListSnapshot())
      if (m.isnag) out.push_back(m);
    return out;
  }
};

TEST_F(FailureQueueTest, FirstFailureUpdatesTheMailAndQueuesANotifyMailToTheSender) {
  TMailList failed = QueuedFailedMail("m1");
  int64_t failedBefore = db->Counters().FailedCount, queuedBefore = db->Counters().QueuedCount;
  FailureNotifier notifier(*ctx);
  // The arguments are the failed mail, the failed addresses and the error log lines. The result is
  // true when a notice will be sent.
  EXPECT_TRUE(notifier.MailFailed(failed, {"bob@far.test"}, {"[0][1][1]* 550 No such user"}));
  notifier.Drain();  // the worker counts the notice after queuing it; a busy machine may show the mail first
  ASSERT_TRUE(RunUntil([&] { return Nags().size() == 1; }));

  TMailList after = *db->FindMail(failed.id);
  EXPECT_EQ(after.stat, msFailed);
  // The failure raises retry from 0 to 1 and leaves the recipients and their states untouched.
  EXPECT_EQ(after.retry, 1);
  EXPECT_EQ(after.to, (std::vector<std::string>{"bob@far.test?4", "carol@far.test?1"}));
  EXPECT_EQ(db->Counters().FailedCount, failedBefore + 1);
  // The queued counter rises by one, for the notice.
  EXPECT_EQ(db->Counters().QueuedCount, queuedBefore + 1);

  TMailList nag = Nags().front();
  EXPECT_EQ(nag.from, "postmaster@relay.test");
  // The notice goes to the failed mail's sender in state 0, with to1 holding the bare address.
  EXPECT_EQ(nag.to, std::vector<std::string>{"alice@example.com?0"});
  EXPECT_EQ(nag.to1, "alice@example.com");
  EXPECT_EQ(nag.subject, "Undeliverable Message.[Subject m1]");
  EXPECT_EQ(nag.stat, msQueued);
  EXPECT_EQ(nag.priority, 2);
  EXPECT_EQ(nag.retry, 0);
  EXPECT_EQ(nag.sender, "Mail Server");
  EXPECT_EQ(nag.senderip, "Localhost");
  EXPECT_EQ(nag.error, "");
  EXPECT_FALSE(nag.date.empty());
  // The notice is written as an .eml file in the mails folder, and its recorded size equals the
  // file's length.
  EXPECT_EQ(std::filesystem::path(nag.filename).parent_path().string() + "/", Paths().mailsFolder);
  EXPECT_EQ(std::filesystem::path(nag.filename).extension(), ".eml");
  std::string text = ReadFile(nag.filename);
  EXPECT_EQ(static_cast<int64_t>(text.size()), nag.size);
  EXPECT_NE(text.find("To: alice@example.com\r\n"), std::string::npos);
  EXPECT_NE(text.find("bob@far.test"), std::string::npos);
  EXPECT_NE(text.find("Subject: m1"), std::string::npos) << "the failed mail is quoted";
  EXPECT_NE(text.find("Retry Count: 0"), std::string::npos);
}

TEST_F(FailureQueueTest, AdminNoticeGoesToTheMailMasterLikeANotifyMail) {
  // A usable mail-master address wins. Only a blank one falls back to NotifyAddress. An address
  // without '@', or one containing '?', gives no address.
  struct Case {
    std::string mailMaster, notify, expected;
  } cases[] = {{"postmaster@relay.test", "FORM", "postmaster@relay.test"},
               {"  ", "admin@office.test", "admin@office.test"},
               {"postmaster", "FORM", ""},
               {"odd?0@relay.test", "", ""}};
  for (const auto& c : cases) {
    ServerSettings s;
    s.MailMasterAddress = c.mailMaster;
    s.NotifyAddress = c.notify;
    EXPECT_EQ(AdminAddress(s), c.expected) << c.mailMaster << " / " << c.notify;
  }

  const int64_t queuedBefore = db->Counters().QueuedCount;
  // The subject and body are taken as given; true means the notice was written and queued.
  ASSERT_TRUE(QueueAdminNotice(*ctx, "Sending limit reached for bob", "Line one\r\nLine two\r\n"));
  ASSERT_TRUE(RunUntil([&] { return Nags().size() == 1; }));
  TMailList nag = Nags().front();
  EXPECT_EQ(nag.from, "postmaster@relay.test");
  EXPECT_EQ(nag.to, std::vector<std::string>{"postmaster@relay.test?0"});
  EXPECT_EQ(nag.subject, "Sending limit reached for bob");
  EXPECT_EQ(nag.stat, msQueued);
  EXPECT_EQ(db->Counters().QueuedCount, queuedBefore + 1);
  const std::string text = ReadFile(nag.filename);
  EXPECT_EQ(static_cast<int64_t>(text.size()), nag.size);
  EXPECT_NE(text.find("Subject: Sending limit reached for bob\r\n"), std::string::npos);
  EXPECT_NE(text.find("Line two"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(nag.filename.c_str(), &st), 0);
  // The notice file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without an address to send to, nothing is written or queued.
  ChangeSettings([](ServerSettings& s) { s.MailMasterAddress = "nobody"; });
  EXPECT_FALSE(QueueAdminNotice(*ctx, "x", "y"));
  Settle();
  // Settle lets any stray change apply before the count is checked.
  EXPECT_EQ(Nags().size(), 1u);
}

TEST_F(FailureQueueTest, NotifyMailFailureAndSettingsWithoutNotice) {
  TMailList failed = QueuedFailedMail("m1");
  FailureNotifier notifier(*ctx);
  // A notify-mail that fails gets no notice of its own.
  failed.isnag = true;
  EXPECT_FALSE(notifier.MailFailed(failed, {"bob@far.test"}, {}));
  ChangeSettings([](ServerSettings& s) {
    // WhenFailed 1 names no one to tell, so no notice is sent, and DeleteMailAfterNotify has
    // nothing to follow.
    s.WhenFailed = 1;
    s.DeleteMailAfterNotify = true;
  });
  failed.isnag = false;
  EXPECT_FALSE(notifier.MailFailed(failed, {"bob@far.test"}, {}));
  notifier.Drain();  // a notice, had one been asked for, is written and queued
  Settle();
  // Each of the two MailFailed calls counts one failure, even without a notice.
  ASSERT_TRUE(RunUntil([&] { return db->Counters().FailedCount == 2 && db->PendingMailChanges() == 0; }));
  EXPECT_TRUE(Nags().empty());
  // Both failures were recorded; with WhenFailed 1 the mail stays queued.
  ASSERT_TRUE(db->FindMail(failed.id).has_value());
  EXPECT_EQ(db->FindMail(failed.id)->stat, msFailed);
  EXPECT_EQ(db->Counters().FailedCount, 2);
}

TEST_F(FailureQueueTest, NotifyAddressAfterRetryTemplateAndDeleteAfterNotify) {
  // With RetryCount 2, a mail whose retry field is 2 is on its third failure, past the limit. It
  // gets the after-retry text, sent to NotifyAddress, and is then deleted together with its file.
  ChangeSettings([](ServerSettings& s) {
    s.WhenFailed = 3;
    s.NotifyAddress = "admin@office.test";
    s.DeleteMailAfterNotify = true;
    s.Retry = true;
    s.RetryCount = 2;
    s.NagMessageSubjectAR = "Gave up.";
    s.IncludeSubject = false;
  });
  TMailList failed = QueuedFailedMail("m2", /*retry=*/2);
  std::string file = failed.filename;
  FailureNotifier notifier(*ctx);
  EXPECT_TRUE(notifier.MailFailed(failed, {"bob@far.test"}, {}));
  ASSERT_TRUE(RunUntil([&] { return Nags().size() == 1 && !db->FindMail(failed.id); }));
  EXPECT_FALSE(std::filesystem::exists(file));
  TMailList nag = Nags().front();
  EXPECT_EQ(nag.to, std::vector<std::string>{"admin@office.test?0"});
  EXPECT_EQ(nag.subject, "Gave up.");
  std::string text = ReadFile(nag.filename);
  // "2 times" comes from RetryCount, and "Retry Count: 2" from the mail's retry field.
  EXPECT_NE(text.find("I have tried for 2 times"), std::string::npos) << text;
  EXPECT_NE(text.find("Retry Count: 2"), std::string::npos);
  EXPECT_NE(text.find("To: admin@office.test"), std::string::npos);
}

TEST_F(FailureQueueTest, MiddleFailureWithRetryOnIsOnlyRecorded) {
  // With RetryCount 3, a mail whose retry field is 1 is on its second failure, which notifies no
  // one. Without a notice, DeleteMailAfterNotify deletes nothing.
  ChangeSettings([](ServerSettings& s) {
    s.Retry = true;
    s.RetryCount = 3;
    s.DeleteMailAfterNotify = true;
  });
  TMailList failed = QueuedFailedMail("m3", /*retry=*/1);
  FailureNotifier notifier(*ctx);
  EXPECT_FALSE(notifier.MailFailed(failed, {"bob@far.test"}, {}));
  notifier.Drain();  // a notice, had one been asked for, is written and queued
  Settle();
  ASSERT_TRUE(RunUntil([&] {
    auto m = db->FindMail(failed.id);
    return db->PendingMailChanges() == 0 && m && m->retry == 2;
  }));
  EXPECT_TRUE(Nags().empty());
  ASSERT_TRUE(db->FindMail(failed.id).has_value()) << "no notice, so no deletion";
  EXPECT_EQ(db->FindMail(failed.id)->retry, 2);
}

TEST_F(FailureQueueTest, AMailWithoutReturnPathGetsNoNotice) {
  TMailList failed = QueuedFailedMail("m4");
  // A mail with an empty sender gets no notice when WhenFailed is 2.
  failed.from = "";
  FailureNotifier notifier(*ctx);
  EXPECT_FALSE(notifier.MailFailed(failed, {"bob@far.test"}, {}));
  notifier.Drain();  // a notice, had one been asked for, is written and queued
  Settle();
  ASSERT_TRUE(RunUntil([&] { return db->PendingMailChanges() == 0 && db->FindMail(failed.id)->stat == msFailed; }));
  EXPECT_TRUE(Nags().empty());
  EXPECT_EQ(db->FindMail(failed.id)->stat, msFailed);
}

TEST_F(FailureQueueTest, VanishedMessageFileGivesAnEmptyQuote) {
  TMailList failed = QueuedFailedMail("m5");
  // When the message file is gone, the notice is still sent, with the quote heading but no quoted
  // text.
  std::filesystem::remove(failed.filename);
  FailureNotifier notifier(*ctx);
  EXPECT_TRUE(notifier.MailFailed(failed, {"bob@far.test"}, {}));
  ASSERT_TRUE(RunUntil([&] { return Nags().size() == 1; }));
  std::string text = ReadFile(Nags().front().filename);
  EXPECT_NE(text.find("--- Below this line is a copy of the message."), std::string::npos);
  EXPECT_EQ(text.find("Subject: m5"), std::string::npos);
}

class UserRoutingTest : public StoreTest {
 protected:
  // Bob has all three per-user switches on and carol none. Only the user folders are created; no
  // DNS.txt or Rule.txt is written.
  void SetUp() override {
    StoreTest::SetUp();
    Start();
    TUsersList bob;
    bob.loginname = "Bob";
    bob.custdns = bob.custrule = bob.custsmtp = true;
    db->QueueUserChange("Bob", bob, opAdd);
    TUsersList plain;
    plain.loginname = "carol";
    db->QueueUserChange("carol", plain, opAdd);
    EXPECT_TRUE(RunUntil([&] { return db->FindUser("carol").has_value(); }));
    std::filesystem::create_directories(Paths().UserFolder("Bob"));
    std::filesystem::create_directories(Paths().UserFolder("carol"));
  }
  // Returns the settings snapshot current at the time of the call.
  std::shared_ptr<const ServerSettings> S() { return settings.Get(); }
};

TEST_F(UserRoutingTest, PerUserFilesOnlyForTheExactLoginWithTheSwitchOn) {
  // The paths are returned whether or not the files exist.
  EXPECT_EQ(UserDnsFile(*db, *S(), "Bob"), Paths().UserFolder("Bob") + "DNS.txt");
  EXPECT_EQ(UserRuleFile(*db, *S(), "Bob"), Paths().UserFolder("Bob") + "Rule.txt");
  // The login must match exactly, including case and spacing. A user without the switches, or an
  // unknown name, gets no file and no routes.
  for (std::string other : {"bob", "BOB", "Bob ", "", "carol", "nobody", "../Bob"}) {
    EXPECT_EQ(UserDnsFile(*db, *S(), other), "") << other;
    EXPECT_EQ(UserRuleFile(*db, *S(), other), "") << other;
    EXPECT_TRUE(UserRoutes(*db, *S(), other).empty()) << other;
  }
}

TEST_F(UserRoutingTest, UserRoutesComeFromTheUsersRelayTableWhenItExists) {
  // custsmtp on, but without an SMTPs.dat the user has no routes.
  EXPECT_TRUE(UserRoutes(*db, *S(), "Bob").empty()) << "custsmtp without SMTPs.dat";
  TableWriter w(RelayTableSchema());
  TSMTPList a{1, "relay.one.test", 2525, true, "u", "p", "Bob", true};
  TSMTPList b{2, kInternalDeliveryEngine, 0, false, "", "", "Bob", false};
  w.AddRow(RelayToRow(a));
  w.AddRow(RelayToRow(b));
  ASSERT_TRUE(w.SaveToFile(Paths().UserFolder("Bob") + "SMTPs.dat"));
  // The rows come back as written and in file order.
  EXPECT_EQ(UserRoutes(*db, *S(), "Bob"), (std::vector<TSMTPList>{a, b}));
  EXPECT_TRUE(UserRoutes(*db, *S(), "bob").empty());

  std::ofstream(Paths().UserFolder("Bob") + "SMTPs.dat", std::ios::trunc) << "not a table";
  // A file that is not a table throws rather than giving an empty list.
  EXPECT_THROW(UserRoutes(*db, *S(), "Bob"), std::runtime_error);
}

TEST(ProxySettings, SocksVersionNamesInAnyCase) {
  // Version names are matched without regard to case. A space inside the name, an empty name or an
  // unknown name gives svNone.
  const std::pair<const char*, int> cases[] = {{"Socks5", svSocks5}, {"SOCKS4", svSocks4}, {"socks4a", svSocks4A},
                                               {"Socks4A", svSocks4A}, {"socks 5", svNone}, {"", svNone},
                                               {"HTTP", svNone}};
  for (const auto& [text, version] : cases) EXPECT_EQ(SocksVersionFromSetting(text), version) << text;
  ServerSettings s;
  s.SocksVersion = "socks4";
  s.Proxyhost = "127.0.0.9";
  s.ProxyPort = 1080;
  s.ProxyAuth = true;
  s.ProxyUsername = "u";
  s.ProxyPassword = "p";
  TProxyServer p = ProxyFromSettings(s);
  EXPECT_EQ(p.version, svSocks4);
  EXPECT_EQ(p.host, "127.0.0.9");
  EXPECT_EQ(p.port, 1080);
  EXPECT_TRUE(p.auth);
  EXPECT_EQ(p.username, "u");
  EXPECT_EQ(p.password, "p");
}

TEST(EngineProperties, StartSetsEverythingAndReloadOnlyTheRuntimeSettings) {
  ServerSettings s;
  s.SenderPort = 2526;
  s.HeloChoice = 2;
  s.HeloName = "relay.office.test";
  s.SendTimeOut = 1234;
  s.UseGroup = false;
  s.UseRule = true;
  // NoGroupChoice 1 maps to ngcDifferentThread.
  s.NoGroupChoice = 1;
  s.FallbackDnsServers = {"127.0.0.53"};
  s.paths = DataPaths::ForRoot("/data/");
  TDeliveryEngineProperties p = EnginePropertiesForStart(s, {});
  EXPECT_EQ(p.DefaultPort, 2526);
  EXPECT_EQ(p.HeloChoice, 2);
  EXPECT_EQ(p.HeloName, "relay.office.test");
  EXPECT_EQ(p.SendTimeOut, 1234);
  EXPECT_FALSE(p.UseGroup);
  EXPECT_TRUE(p.UseRule);
  EXPECT_EQ(p.NoGroupChoice, ngcDifferentThread);
  EXPECT_EQ(p.MailAgent, "Courvane Ruzuveraza 1.0");
  // The signature folder is the data root plus "Signature/".
  EXPECT_EQ(p.SignatureFolder, "/data/Signature/");
  EXPECT_EQ(p.FallbackDnsServers, std::vector<std::string>{"127.0.0.53"});
  EXPECT_EQ(p.TessalineIP, "");
  EXPECT_EQ(p.TessalinePort, 0);
  // A value other than 0 or 1 keeps the choice held in the properties passed in.
  s.NoGroupChoice = 7;  // neither 0 nor 1: the choice stays
  EXPECT_EQ(EnginePropertiesForStart(s, p).NoGroupChoice, ngcDifferentThread);

  ServerSettings changed = s;
  changed.SenderPort = 25;
  changed.UseGroup = true;
  changed.NoGroupChoice = 0;
  changed.HeloName = "other";
  // A reload takes the changed port, group use and HELO name, but keeps NoGroupChoice and the mail
  // agent from the running properties.
  TDeliveryEngineProperties r = EnginePropertiesForReload(changed, p);
  EXPECT_EQ(r.DefaultPort, 25);
  EXPECT_TRUE(r.UseGroup);
  EXPECT_EQ(r.HeloName, "other");
  EXPECT_EQ(r.NoGroupChoice, ngcDifferentThread) << "NoGroupChoice waits for the next start";
  EXPECT_EQ(r.MailAgent, "Courvane Ruzuveraza 1.0");
}

}  // namespace
}  // namespace kovra::delivery
