// How kovra-ctl shows records and names things, and the account field lines
// every control client sends.
#include <gtest/gtest.h>

#include "common/account_fields.h"
#include "ctl/commands.h"
#include "ctl/views.h"

namespace kovra::ctl {
namespace {

using namespace std::chrono;

// A failed message with four recipients, each written "address?state" except the last, which has
// no marker; the filename points nowhere, so age has to come from the date field.
TMailList Sample() {
  TMailList m;
  m.id = 42;
  m.from = "alice@office.test";
  m.to = {"carol@far.test?1", "bad@far.test?4", "dan@dead.test?3", "odd line"};
  m.stat = msFailedNoRetry;
  m.size = 1234;
  m.date = "Sun, 13 Dec 2026 10:00:00 +0000";
  m.filename = "/nonexistent/kovra/42.eml";
  m.error = "gave up";
  return m;
}

TEST(CtlViews, MailLineHasEveryRecipientWithItsStateAndTheError) {
  TMailList m = Sample();
  // Aged from the Date header when the message file is gone: 3 hours.
  std::tm tm{};
  // 13:00 UTC on the same day as the 10:00 +0000 date header gives 3 hours; tm_year counts from
  // 1900 and tm_mon from 0.
  tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 13, tm.tm_hour = 13;
  auto now = system_clock::from_time_t(timegm(&tm));
  // Suffix ?1 shows as sent, ?4 as invalid-user and ?3 as server-down; a recipient without one
  // shows "(?)" and gets state_code -1 in the JSON.
  EXPECT_EQ(MailLine(m, now),
            "42       failed        1234    3h  <alice@office.test> -> carol@far.test(sent) bad@far.test(invalid-user) "
            "dan@dead.test(server-down) odd line(?)  error: gave up");
  auto j = MailJson(m, now);
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["state_code"], 4);
  EXPECT_EQ(j["age_seconds"], 3 * 3600);
  EXPECT_EQ(j["recipients"][1]["state"], "invalid-user");
  EXPECT_EQ(j["recipients"][3]["state_code"], -1);
  // An unparsable date with no message file leaves the age unknown, which is null in JSON.
  m.date = "no date";
  EXPECT_TRUE(MailJson(m, now)["age_seconds"].is_null());
}

TEST(CtlViews, StateFilterAndNames) {
  struct Case {
    int stat;
    const char* word;
    bool in;
  } cases[] = {{msQueued, "queued", true},   {msSending, "sending", true}, {msSent, "sent", true},
               {msFailed, "failed", true},   {msFailedNoRetry, "failed", true}, {msSent, "failed", false},
               {msFailed, "", true},         {7, "failed", false}};
  // "failed" covers both msFailed and msFailedNoRetry, an empty word matches any state, and stat 7
  // does not count as failed.
  for (const auto& c : cases) {
    TMailList m;
    m.stat = c.stat;
    EXPECT_EQ(MailInState(m, c.word), c.in) << c.stat << " " << c.word;
  }
  // Below a minute shows seconds; 7199 seconds is floored to 119m; 47 hours still shows as hours
  // and 72 as 3d; a negative age shows 0s.
  EXPECT_EQ(AgeText(seconds(59)), "59s");
  EXPECT_EQ(AgeText(seconds(7199)), "119m");
  EXPECT_EQ(AgeText(hours(47)), "47h");
  EXPECT_EQ(AgeText(hours(72)), "3d");
  EXPECT_EQ(AgeText(seconds(-5)), "0s");
}

// Neither the line nor the JSON may contain the password; custrule shows as "rules" next to
// supervisor in the rights list.
TEST(CtlViews, UserLineAndJsonNeverShowThePassword) {
  TUsersList u;
  u.loginname = "bob";
  u.password = "s3cret";
  u.fullname = "Bob Brown";
  u.custrule = u.supervisor = true;
  u.sendmails = 7;
  u.maxmailsize = 2048;
  EXPECT_EQ(UserLine(u), "bob                  active        7     2048K  Bob Brown  rights: rules,supervisor");
  EXPECT_EQ(Dump(UserJson(u)).find("s3cret"), std::string::npos);
  EXPECT_EQ(UserJson(u)["custom_rules"], true);
  // Bytes that are not UTF-8 do not stop the output.
  u.fullname = "B\xe9r\xff";
  EXPECT_NE(Dump(UserJson(u)).find("full_name"), std::string::npos);
}

// Short aliases and full names match ignoring case; an unknown name gives an empty string.
TEST(CtlViews, ServiceNamesShortAndLong) {
  EXPECT_EQ(ServiceName("receive"), "ServiceKovraSMTP");
  EXPECT_EQ(ServiceName("SMTP"), "ServiceKovraSMTP");
  EXPECT_EQ(ServiceName("Delivery"), "ServiceKovraDelivery");
  EXPECT_EQ(ServiceName("message"), "ServiceKovraControlMessage");
  EXPECT_EQ(ServiceName("servicekovracontrolmessage"), "ServiceKovraControlMessage");
  EXPECT_EQ(ServiceName("mail"), "");
}

TEST(AccountFields, AddAndEditLinesInTheProtocolsOrder) {
  TUsersList u;
  u.loginname = "bob";
  u.password = "pw";
  u.description = "  two\r\nlines";
  u.maxsndlog = 100;
  u.custdns = true;
  u.supervisor = true;
  u.sendmails = 57;
  u.locked = true;
  u.maxmailsize = 10240;
  std::vector<std::string> add = {"bob",  "pw",    "  two  lines", "NONE", "NONE", "100",  "TRUE",
                                  "FALSE", "FALSE", "FALSE",       "TRUE", "NONE", "FALSE", "NONE",
                                  "57",   "NONE",  "NONE",         "TRUE", "10240"};
  EXPECT_EQ(AccountFieldLines(u, false), add);
  std::vector<std::string> edit = add;
  edit.erase(edit.begin() + 14, edit.begin() + 17);
  EXPECT_EQ(AccountFieldLines(u, true), edit);
  EXPECT_EQ(AccountFieldLines(u, true).size(), 16u);
}

}  // namespace
}  // namespace kovra::ctl

namespace kovra::ctl {
namespace {

// 500 of an hourly 500 is at-limit, 4000 of a daily 5000 is near, 399 of 500 is under, and a limit
// of 0 prints "none" and is never near; NearLimit is true for both at-limit and near.
TEST(CtlViews, LimitLinesSayWhoIsAtOrNearALimit) {
  struct Case {
    LimitUsage usage;
    LimitPair limits;
    bool near;
    const char* line;
  } cases[] = {
      {{LimitKind::Account, "bob", 500, 600}, {500, 2000}, true,
       "account  bob                  at-limit  sent to 500 last hour (limit 500), 600 last day (limit 2000)"},
      {{LimitKind::Address, "10.0.0.7", 10, 4000}, {1000, 5000}, true,
       "address  10.0.0.7             near      sent to 10 last hour (limit 1000), 4000 last day (limit 5000)"},
      {{LimitKind::Account, "carol", 399, 399}, {500, 2000}, false,
       "account  carol                under     sent to 399 last hour (limit 500), 399 last day (limit 2000)"},
      {{LimitKind::Account, "dave", 9000, 9000}, {0, 0}, false,
       "account  dave                 under     sent to 9000 last hour (limit none), 9000 last day (limit none)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NearLimit(c.usage, c.limits), c.near) << c.usage.name;
    EXPECT_EQ(LimitLine(c.usage, c.limits), c.line);
    auto j = LimitUsageJson(c.usage, c.limits);
    EXPECT_EQ(j["recipients_last_hour"], c.usage.lastHour);
    EXPECT_EQ(j["limit_per_day"], c.limits.perDay);
  }
}

}  // namespace
}  // namespace kovra::ctl
