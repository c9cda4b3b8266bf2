// Sending limits at RCPT over a real socket: the 450 reply, the log and
// status lines and the alarm once per account, the metric, per-account
// limits, the auto-lock and the limits switched off.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receive_fixture.h"

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;

std::string Base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Alarm {
  std::string subject, body;
};

class LimitsTest : public ReceiveFixture {
 protected:
  void StartWith(const std::function<void(ServerSettings&)>& adjust) {
    Start([&](ServerSettings& s) {
      s.SMTPAuth = auth_;
      adjust(s);
    });
    ctx_->sendAlarm = [this](const std::string& subject, const std::string& body) {
      std::lock_guard l(alarmsMu_);
      alarms_.push_back({subject, body});
    };
  }
  std::vector<Alarm> Alarms() {
    std::lock_guard l(alarmsMu_);
    return alarms_;
  }
  std::unique_ptr<SmtpTestClient> Ready(const std::string& user = "", const std::string& password = "pw") {
    auto c = Connected();
    c->Command("EHLO pc");
    if (!user.empty()) {
      c->Command("AUTH LOGIN");
      c->Command(Base64(user));
      EXPECT_EQ(c->Command(Base64(password)), "235 welcome " + user);
    }
    EXPECT_EQ(c->Command("MAIL FROM:<alice@office.example>"), "250 Ok");
    return c;
  }
  // The replies to RCPT for n recipients r0@far.example ...
  std::vector<std::string> Rcpts(SmtpTestClient& c, int n, const std::string& prefix = "r") {
    std::vector<std::string> replies;
    for (int i = 0; i < n; ++i) replies.push_back(c.Command("RCPT TO:<" + prefix + std::to_string(i) + "@far.example>"));
    return replies;
  }
  TUsersList Account(const std::string& login, int perHour = 0) {
    TUsersList u;
    u.loginname = login;
    u.password = "pw";
    u.maxmailsize = 100000;
    u.rcptperhour = perHour;
    return u;
  }

  bool auth_ = false;
  std::mutex alarmsMu_;
  std::vector<Alarm> alarms_;
};

TEST_F(LimitsTest, AnAddressAtItsLimitIsRefusedAtRcptAndTheAdministratorHearsOnce) {
  StartWith([](ServerSettings& s) {
    s.AddressRecipientsPerHour = 3;
    s.AddressRecipientsPerDay = 100;
  });
  const std::string refusal = "450 4.7.1 Sending limit reached for 127.0.0.1, try again later";
  auto c = Ready();
  EXPECT_EQ(Rcpts(*c, 5), (std::vector<std::string>{"250 Ok", "250 Ok", "250 Ok", refusal, refusal}));
  // The recipients taken still go out; the refused ones wait in the client.
  EXPECT_EQ(c->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  c->Send("Subject: hi\r\n\r\nhello\r\n.\r\n");
  EXPECT_EQ(c->Reply(), "250 Ok");
  EXPECT_EQ(c->Command("QUIT"), "221 Bye");
  ASSERT_EQ(WaitForMails(1).size(), 1u);
  EXPECT_EQ(db_->MailListSnapshot()[0].to.size(), 3u);
  // A second session and many more refusals: still one alarm, one log line each.
  auto d = Ready();
  for (const auto& r : Rcpts(*d, 20, "s")) EXPECT_EQ(r, refusal);
  EXPECT_EQ(d->Command("QUIT"), "221 Bye");

  EXPECT_EQ(ctx_->metrics.limitRefusals[1].load(), 22u);
  EXPECT_EQ(ctx_->metrics.limitRefusals[0].load(), 0u);
  auto alarms = Alarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].subject, "Sending limit reached for 127.0.0.1");
  EXPECT_NE(alarms[0].body.find("client address 127.0.0.1"), std::string::npos) << alarms[0].body;
  EXPECT_NE(alarms[0].body.find("3 recipients in the last hour (limit 3)"), std::string::npos) << alarms[0].body;
  EXPECT_NE(alarms[0].body.find("  r3@far.example\r\n"), std::string::npos) << alarms[0].body;
  const std::string line = "Sending limit reached for client address 127.0.0.1: 3 recipients in the last hour (limit 3).";
  ASSERT_TRUE(LogHas(dir_ + "Mailbox/Status.txt", line));
  // The second session's close comes after all of its refusals in the receive log.
  ASSERT_TRUE(LogHas(dir_ + "Mailbox/Receive.txt", "Connection is closed."));
  for (int i = 0; i < 300 && Count(ReadFileText(dir_ + "Mailbox/Receive.txt"), "Connection is closed.") < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Count(ReadFileText(dir_ + "Mailbox/Receive.txt"), line), 1u);
  EXPECT_EQ(Count(ReadFileText(dir_ + "Mailbox/Status.txt"), line), 1u);
}

TEST_F(LimitsTest, AccountsCountApartWithTheirOwnLimitsAndTheLimitsOff) {
  auth_ = true;
  StartWith([](ServerSettings& s) {
    s.AccountRecipientsPerHour = 4;
    s.AccountRecipientsPerDay = 0;
    s.AddressRecipientsPerHour = 1;  // authenticated sessions count against the account only
  });
  AddUser(Account("bob", 2));
  AddUser(Account("carol"));
  AddUser(Account("dave", -1));
  struct Case {
    const char* login;
    int tries, allowed;
  } cases[] = {{"bob", 4, 2}, {"carol", 6, 4}, {"dave", 30, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    auto s = Ready(c.login);
    int allowed = 0;
    for (const auto& r : Rcpts(*s, c.tries)) {
      if (r == "250 Ok") {
        ++allowed;
      } else {
        EXPECT_EQ(r, "450 4.7.1 Sending limit reached for " + std::string(c.login) + ", try again later");
      }
    }
    EXPECT_EQ(allowed, c.allowed);
  }
  EXPECT_EQ(ctx_->metrics.limitRefusals[0].load(), 4u);
  EXPECT_EQ(Alarms().size(), 2u);
  // dave has no limit: he is not counted at all.
  auto usage = ctx_->sendingLimits.Usage();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].name, "bob");
  EXPECT_EQ(usage[0].lastHour, 2);
  EXPECT_EQ(usage[1].name, "carol");
}

TEST_F(LimitsTest, AllLimitsOffCountsNothing) {
  StartWith([](ServerSettings& s) {
    s.AddressRecipientsPerHour = 0;
    s.AddressRecipientsPerDay = 0;
  });
  auto c = Ready();
  for (const auto& r : Rcpts(*c, 50)) EXPECT_EQ(r, "250 Ok");
  EXPECT_TRUE(ctx_->sendingLimits.Usage().empty());
  EXPECT_TRUE(Alarms().empty());
}

TEST_F(LimitsTest, AnAccountRefusedForHalfAnHourIsLockedAndStartsAfreshWhenUnlocked) {
  auth_ = true;
  StartWith([](ServerSettings& s) {
    s.AccountRecipientsPerHour = 1;
    s.AutoLockMinutes = 30;
  });
  AddUser(Account("bob"));
  // bob has been refused every five minutes for the last 35 minutes.
  const auto now = std::chrono::system_clock::now();
  ctx_->sendingLimits.Check(LimitKind::Account, "bob", {1, 0}, "first@far.example", 0min, now - 40min);
  for (auto t = 35min; t > 0min; t -= 5min)
    ASSERT_FALSE(ctx_->sendingLimits.Check(LimitKind::Account, "bob", {1, 0}, "x@far.example", 0min, now - t).allowed);

  auto c = Ready("bob");
  EXPECT_EQ(Rcpts(*c, 1)[0], "450 4.7.1 Sending limit reached for bob, try again later");
  for (int i = 0; i < 300 && !db_->FindUser("bob")->locked; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(db_->FindUser("bob")->locked);
  ASSERT_TRUE(LogHas(dir_ + "Mailbox/Status.txt",
                     "Account bob locked: refused at its sending limit for more than 30 minutes in a row."));
  auto alarms = Alarms();
  ASSERT_FALSE(alarms.empty());
  EXPECT_EQ(alarms.back().subject, "Account bob locked: sending limit");
  EXPECT_NE(alarms.back().body.find("kovra-ctl users unlock bob"), std::string::npos);

  // Locked, bob cannot log in; unlocked, he can, and is refused without a new lock.
  auto d = Connected();
  d->Command("EHLO pc");
  d->Command("AUTH LOGIN");
  d->Command(Base64("bob"));
  EXPECT_EQ(d->Command(Base64("pw")), "535 Account Locked");
  TUsersList unlocked = *db_->FindUser("bob");
  unlocked.locked = false;
  db_->QueueUserChange("bob", unlocked, opUpdate);
  for (int i = 0; i < 300 && db_->FindUser("bob")->locked; ++i) std::this_thread::sleep_for(10ms);
  const size_t before = Alarms().size();
  auto e = Ready("bob");
  EXPECT_EQ(Rcpts(*e, 1)[0], "450 4.7.1 Sending limit reached for bob, try again later");
  // A lock is queued before the reply; an account added after it is applied after it.
  AddUser(Account("marker"));
  EXPECT_FALSE(db_->FindUser("bob")->locked);
  EXPECT_EQ(Alarms().size(), before);
}

TEST_F(LimitsTest, AutoLockOffNeverLocks) {
  auth_ = true;
  StartWith([](ServerSettings& s) {
    s.AccountRecipientsPerHour = 0;
    s.AccountRecipientsPerDay = 1;
    s.AutoLock = false;
  });
  AddUser(Account("bob"));
  // Refused every five minutes for 85 minutes: long enough for a lock, were it on.
  const auto now = std::chrono::system_clock::now();
  ctx_->sendingLimits.Check(LimitKind::Account, "bob", {0, 1}, "first@far.example", 0min, now - 90min);
  for (auto t = 85min; t > 0min; t -= 5min)
    ASSERT_FALSE(ctx_->sendingLimits.Check(LimitKind::Account, "bob", {0, 1}, "x@far.example", 0min, now - t).allowed);
  auto c = Ready("bob");
  EXPECT_EQ(Rcpts(*c, 1)[0], "450 4.7.1 Sending limit reached for bob, try again later");
  EXPECT_EQ(ctx_->metrics.limitRefusals[0].load(), 1u);
  // A lock is queued before the reply; an account added after it is applied after it.
  AddUser(Account("marker"));
  EXPECT_FALSE(db_->FindUser("bob")->locked);
  for (const Alarm& a : Alarms()) EXPECT_EQ(a.subject.find("locked"), std::string::npos) << a.subject;
}

}  // namespace
}  // namespace kovra::testing
