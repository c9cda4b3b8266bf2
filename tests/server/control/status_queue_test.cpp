// Status letters, the settings reload, the queue commands and the kept copies.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/durable_file.h"
#include "common/table.h"
#include "control_harness.h"
#include "server/control/control_service.h"

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks the RQST status letters with the other services stopped, running and without a status
// source, and the day-number text of start times. Also checks the LDST reload of settings and
// relay accounts, the queue commands, and listing, fetching and deleting kept copies. Ask sends
// one RQST with a letter and returns the single line that answers it, so every letter must get
// exactly one reply line. Queue and copy changes are not assumed to be in when 250 OK arrives, so
// the tests poll the database with WaitFor before checking. Each test sets its counters, mail and
// user records directly in its own harness.
std::string Ask(ControlClient& c, const std::string& letter) {
  c.Send("RQST " + letter);
  return c.Line();
}

// With no status source, the running letters answer Stopped and the time letters answer NONE. A, D
// and M read the sent, failed and queued counters set above (7, 2 and 5).
TEST(ControlStatus, LettersWhileTheOtherServicesAreStopped) {
  ControlHarness h;
  h.db().Counters().SentCount = 7;
  h.db().Counters().FailedCount = 2;
  h.db().Counters().QueuedCount = 5;
  struct Case {
    std::string letter, reply;
  };
  const std::vector<Case> cases = {
      {"!", "250 Stopped"}, {"#", "250 NONE"}, {"@", "250 NONE"},
      {"1", "250 Stopped"}, {"2", "250 NONE"}, {"3", "250 NONE"},
      {"A", "250 7"}, {"B", "250 Not available"}, {"C", "250 Not available"},
      {"D", "250 2"}, {"E", "250 0"}, {"F", "250 "}, {"G", "250 "},
      {"H", "250 Courvane Ruzuveraza"}, {"M", "250 5"}, {"S", "250 KovraSMTP1"},
      {"V", "250 1.0.1.80"}, {"x", "250 "}, {"s", "250 "},
  };
  auto c = h.Admin();
  for (const Case& tc : cases) EXPECT_EQ(Ask(*c, tc.letter), tc.reply) << "RQST " << tc.letter;

  std::string log = h.StatusLogWith("Server Name is: KovraSMTP1");
  EXPECT_NE(log.find("]Rcv server status: Stopped"), std::string::npos);
  EXPECT_NE(log.find("]Snd Server elapsed time: NONE"), std::string::npos);
  EXPECT_NE(log.find("]Mail sent count: 7"), std::string::npos);
  // The thread-count record ends right after the colon, just as the F reply is empty.
  EXPECT_NE(log.find("]Delivery thread count: \r\n"), std::string::npos);
}

TEST(ControlStatus, ALetterWithoutMeaningLogsNothing) {
  ControlHarness h;
  auto c = h.Admin();
  EXPECT_EQ(Ask(*c, "x"), "250 ");
  EXPECT_EQ(Ask(*c, "H"), "250 Courvane Ruzuveraza");
  std::string log = h.StatusLogWith("Server software name: Courvane Ruzuveraza");
  // The search starts at the RQST x command and skips to the next log line. That line must already
  // be the RQST H command, so the meaningless letter wrote no status record.
  std::string afterX = log.substr(log.find("Command: [RQST x]"));
  afterX = afterX.substr(afterX.find('\n') + 1);
  EXPECT_NE(afterX.substr(0, afterX.find('\n')).find("Command: [RQST H]"), std::string::npos) << afterX;
}

// Start times 3.5s and 10.5s in the past give 3 and 10 for letters 3 and #, so the elapsed seconds
// are cut down, not rounded. B joins the bound addresses with ";". C and G give the connection
// count, and E and F give the in-sending count.
TEST(ControlStatus, LettersWhileTheOtherServicesRun) {
  ControlHarness h;
  auto now = std::chrono::system_clock::now();
  ReceiveStatus rs;
  rs.running = true;
  rs.startTime = now - 3500ms;
  rs.bindingIPs = {"127.0.0.1", "10.0.0.5"};
  rs.connections = 2;
  h.SetReceiveStatus(rs);
  DeliveryServiceStatus ds;
  ds.running = true;
  ds.startTime = now - 10500ms;
  ds.inSending = 4;
  h.SetDeliveryStatus(ds);

  auto c = h.Admin();
  EXPECT_EQ(Ask(*c, "1"), "250 Running");
  EXPECT_EQ(Ask(*c, "3"), "250 3");
  EXPECT_EQ(Ask(*c, "B"), "250 127.0.0.1;10.0.0.5");
  EXPECT_EQ(Ask(*c, "C"), "250 2");
  EXPECT_EQ(Ask(*c, "G"), "250 2");
  EXPECT_EQ(Ask(*c, "!"), "250 Running");
  EXPECT_EQ(Ask(*c, "#"), "250 10");
  EXPECT_EQ(Ask(*c, "E"), "250 4");
  EXPECT_EQ(Ask(*c, "F"), "250 4");
  // Start times are day numbers of the local clock.
  std::string two = Ask(*c, "2");
  ASSERT_EQ(two.rfind("250 ", 0), 0u);
  EXPECT_EQ(two.substr(4), control::DayNumberText(rs.startTime));
  EXPECT_EQ(Ask(*c, "@").substr(4), control::DayNumberText(ds.startTime));

  // A stopped engine: the in-sending count stays, the thread count is empty.
  ds.running = false;
  ds.inSending = 0;
  h.SetDeliveryStatus(ds);
  EXPECT_EQ(Ask(*c, "E"), "250 0");
  EXPECT_EQ(Ask(*c, "F"), "250 ");
  EXPECT_EQ(Ask(*c, "#"), "250 NONE");

  // Without a status source the running state comes from the service host.
  h.SetReceiveStatus(std::nullopt);
  h.SetDeliveryStatus(std::nullopt);
  h.services().Set(kServiceKovraSMTPName, platform::ServiceState::Running);
  h.services().Set(kServiceKovraDeliveryName, platform::ServiceState::Running);
  EXPECT_EQ(Ask(*c, "1"), "250 Running");
  EXPECT_EQ(Ask(*c, "!"), "250 Running");
  // Without a status source there is no start time, so @ stays NONE even though the service host
  // reports the service as running.
  EXPECT_EQ(Ask(*c, "@"), "250 NONE");
}

TEST(ControlStatus, DayNumbers) {
  std::tm noon{};
  noon.tm_year = 100;
  noon.tm_mon = 0;
  noon.tm_mday = 1;
  noon.tm_hour = 12;
  // tm_isdst of -1 lets mktime decide on daylight time, so the time is read on the local clock, as
  // DayNumberText expects.
  noon.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&noon));
  EXPECT_EQ(control::DayNumberText(t), "36526.5");
  std::tm midnight = noon;
  midnight.tm_year = -1;  // 30 December 1899 is day 0
  midnight.tm_mon = 11;
  midnight.tm_mday = 30;
  midnight.tm_hour = 0;
  EXPECT_EQ(control::DayNumberText(std::chrono::system_clock::from_time_t(std::mktime(&midnight))), "0");
  // Six hours and a quarter second after noon adds 0.25 of a day plus 0.25/86400 to .5, which
  // gives .75 and a tiny fraction. The text therefore keeps sub-second precision.
  double quarter = std::stod(control::DayNumberText(t + 6h + 250ms));
  EXPECT_NEAR(quarter, 36526.75 + 0.25 / 86400, 1e-9);
}

// Settings.ini and SMTPs.dat are written before LDST. The server name given by RQST S stays the
// same until LDST answers 250 OK and is the new one afterwards.
TEST(ControlSettings, ReloadTakesUpChangedSettingsAndRelayAccounts) {
  ControlHarness h;
  {
    std::ofstream ini(h.DataPath("Settings.ini"), std::ios::app);
    ini << "[General]\nServerName=Relay Two\n[Security]\nMaxFailedLoginsPerSecond=17\n";
  }
  Table relays(RelayTableSchema());
  relays.rows.push_back(RelayToRow(TSMTPList{1, "smarthost.example.test", 2525, true, "u", "p", "Courvane", true}));
  ASSERT_TRUE(relays.SaveToFile(h.DataPath("SMTPs.dat")));

  auto c = h.Admin();
  EXPECT_EQ(Ask(*c, "S"), "250 KovraSMTP1");
  c->Send("LDST");
  EXPECT_EQ(c->Line(), "250 OK");
  EXPECT_EQ(Ask(*c, "S"), "250 Relay Two");
  // The ceiling on refused logins changes; the per-address penalties stay.
  const LoginThrottleConfig throttle = h.ctx().loginThrottle.Config();
  EXPECT_EQ(throttle.maxFailuresPerSecond, 17);
  EXPECT_EQ(throttle.freeFailures, 1000);  // as the harness set it
  auto accounts = h.db().RelayAccounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].host, "smarthost.example.test");
  EXPECT_NE(h.StatusLogWith("]Settings loaded.").find("]Settings loaded."), std::string::npos);
}

// A message file in the mail folder and its record.
TMailList Mail(ControlHarness& h, const std::string& name, int stat, std::vector<std::string> to) {
  TMailList m;
  m.from = "alice@example.test";
  m.to = std::move(to);
  // to1 holds the address part of the first recipient entry. Each entry is an address followed by
  // "?" and a number.
  m.to1 = RecipientLineAddress(m.to.front());
  m.subject = name;
  m.stat = stat;
  m.filename = h.settings().paths.mailsFolder + name + ".eml";
  m.canretry = true;
  m.retry = 3;
  m.sender = "alice";
  // A small message is written to the mail folder so that commands acting on the file have one to
  // act on.
  std::ofstream(m.filename) << "Subject: " << name << "\r\n\r\nbody\r\n";
  return m;
}

// RESD sets every recipient suffix to 0, and RETY resets all but those ending in 4. RETY also
// lowers the retry count by one, and DELE removes both the record and the file. The queued mail
// and numbers that match no mail still get 250 OK, and the queued mail is left as it was.
TEST(ControlQueue, ResendRetryDeleteChangeTheQueue) {
  ControlHarness h;
  int64_t sent = h.AddMail(Mail(h, "sent", msSent, {"a@x.test?1", "b@x.test?4"}));
  int64_t failed = h.AddMail(Mail(h, "failed", msFailed, {"c@x.test?5", "d@x.test?4", "e@x.test?2"}));
  TMailList dead = Mail(h, "dead", msFailedNoRetry, {"f@x.test?4"});
  int64_t gone = h.AddMail(dead);
  int64_t queued = h.AddMail(Mail(h, "queued", msQueued, {"g@x.test?0"}));
  auto& counters = h.db().Counters();
  counters.SentCount = 1;
  counters.FailedCount = 2;
  counters.QueuedCount = 1;

  auto c = h.Admin();
  const std::vector<std::string> commands = {
      "RESD " + std::to_string(sent),   "RETY " + std::to_string(failed), "DELE " + std::to_string(gone),
      "RESD " + std::to_string(queued), "DELE " + std::to_string(queued), "RETY 99999", "DELE -1"};
  for (const std::string& line : commands) {
    c->Send(line);
    EXPECT_EQ(c->Line(), "250 OK") << line;
  }
  ASSERT_TRUE(ControlHarness::WaitFor([&] { return !h.db().FindMail(gone); }));
  ASSERT_TRUE(ControlHarness::WaitFor([&] { return h.db().FindMail(failed)->stat == msQueued; }));
  ASSERT_TRUE(ControlHarness::WaitFor([&] { return h.db().FindMail(sent)->stat == msQueued; }));

  auto resent = *h.db().FindMail(sent);
  EXPECT_EQ(resent.to, (std::vector<std::string>{"a@x.test?0", "b@x.test?0"}));
  auto retried = *h.db().FindMail(failed);
  EXPECT_EQ(retried.to, (std::vector<std::string>{"c@x.test?0", "d@x.test?4", "e@x.test?0"}));
  EXPECT_EQ(retried.retry, 2);
  EXPECT_FALSE(fs::exists(dead.filename));
  auto untouched = *h.db().FindMail(queued);
  EXPECT_EQ(untouched.stat, msQueued);
  EXPECT_EQ(untouched.to, (std::vector<std::string>{"g@x.test?0"}));
  // Resend and retry each add one to the queued count, giving 1 + 2 = 3. The resend takes the sent
  // count from 1 to 0. The retry and the delete each take one from the failed count, giving 2 to
  // 0.
  EXPECT_EQ(counters.QueuedCount, 3);
  EXPECT_EQ(counters.SentCount, 0);
  EXPECT_EQ(counters.FailedCount, 0);

  // Even a number that matches no mail gets its log record, as the 99999 retry line shows.
  std::string log = h.StatusLogWith("Mail [-1] deleted.");
  EXPECT_NE(log.find("Mail [" + std::to_string(sent) + "] resend."), std::string::npos);
  EXPECT_NE(log.find("Mail [" + std::to_string(failed) + "] retry."), std::string::npos);
  EXPECT_NE(log.find("Mail [99999] retry."), std::string::npos);
}

TEST(ControlQueue, BadMailNumbersEndTheConnectionWithoutReply) {
  ControlHarness h;
  // Numbers that do not parse, and the long DELC number, close the connection with no reply. DELC
  // with no number at all gets neither a reply nor a close.
  for (std::string line : {"DELE abc", "RESD 12x", "RETY 1.5", "DELC", "DELC 99999999999"}) {
    auto c = h.Admin();
    c->Send(line);
    if (line == "DELC") {
      EXPECT_TRUE(c->Quiet()) << line;  // no number: no reply, still open
    } else {
      EXPECT_EQ(c->Line(), "<closed>") << line;
    }
  }
}

// CRID selects a mail and TOLT BEGIN starts an empty list on that connection. Each TOLT line adds
// its parameter as sent, minus the single blank after the verb, so a second blank stays and a
// parameter of blanks only is not added. TOLT END writes the list to the selected mail.
TEST(ControlQueue, RecipientListsAreReplacedPerConnection) {
  ControlHarness h;
  int64_t id = h.AddMail(Mail(h, "readdress", msFailed, {"old@x.test?3"}));
  int64_t other = h.AddMail(Mail(h, "other", msSent, {"keep@x.test?1"}));
  auto c = h.Admin();
  auto second = h.Admin();
  const std::vector<std::string> lines = {"CRID " + std::to_string(id), "TOLT BEGIN", "TOLT new1@x.test?0",
                                          "TOLT    ", "TOLT  spaced@x.test?0", "TOLT new2@x.test?0"};
  for (const std::string& line : lines) {
    c->Send(line);
    EXPECT_EQ(c->Line(), "250 OK") << line;
  }
  // Another connection's END without CRID touches nothing and does not
  // disturb the first connection's list.
  second->Send("TOLT END");
  EXPECT_EQ(second->Line(), "250 OK");
  c->Send("TOLT END");
  EXPECT_EQ(c->Line(), "250 OK");
  ASSERT_TRUE(ControlHarness::WaitFor([&] { return h.db().FindMail(id)->to.size() == 3; }));
  auto mail = *h.db().FindMail(id);
  EXPECT_EQ(mail.to, (std::vector<std::string>{"new1@x.test?0", " spaced@x.test?0", "new2@x.test?0"}));
  // to1 follows the first new entry without its suffix, while the status stays failed.
  EXPECT_EQ(mail.to1, "new1@x.test");
  EXPECT_EQ(mail.stat, msFailed);

  // END resets the selection: a second END changes nothing; an empty list
  // changes nothing either.
  for (const std::string& line : {std::string("TOLT END"), "CRID " + std::to_string(other), std::string("TOLT BEGIN"),
                                  std::string("TOLT END")}) {
    c->Send(line);
    EXPECT_EQ(c->Line(), "250 OK") << line;
  }
  // The wait is for the record naming the other mail, and that mail's recipients must still be the
  // old ones.
  h.StatusLogWith("Mail [" + std::to_string(other) + "] changed.");
  EXPECT_EQ(h.db().FindMail(other)->to, (std::vector<std::string>{"keep@x.test?1"}));

  // CRID answers before it reads its number.
  c->Send("CRID abc");
  EXPECT_EQ(c->Line(), "250 OK");
  EXPECT_EQ(c->Line(), "<closed>");
}

// GCPY answers 334 OK, then streams the copies table and closes the connection. Even with no
// copies file the stream carries the table's columns.
TEST(ControlCopies, ListFetchAndDeleteKeptCopies) {
  ControlHarness h;
  {
    auto c = h.Admin();
    c->Send("GCPY");
    EXPECT_EQ(c->Line(), "334 OK");
    auto table = c->UntilClosed();
    ASSERT_TRUE(table);
    auto schema = ReadStreamSchema(*table);
    ASSERT_TRUE(schema) << "no copies file still gives a table with its columns";
    EXPECT_GE(schema->IndexOf("filename"), 0);
    Table t(MailCopyTableSchema());
    EXPECT_TRUE(t.LoadFromStream(*table));
    EXPECT_TRUE(t.rows.empty());
  }
  TMailList mail = Mail(h, "with blanks", msSent, {"a@x.test?1"});
  // A copy of the mail's file is queued under number 41, which DELC uses at the end of the test.
  // Its file name keeps the blank.
  h.db().QueueMailCopy(41, mail, opAdd);
  std::string copyPath = h.settings().paths.copiesFolder + "with blanks.eml";
  ASSERT_TRUE(ControlHarness::WaitFor([&] {
    Table t(MailCopyTableSchema());
    return t.LoadFromStream(h.db().BuildMailCopyStream()) && t.rows.size() == 1;
  }));
  std::string original;
  ReadWholeFile(mail.filename, original);

  auto c = h.Admin();
  c->Send("GCPY");
  EXPECT_EQ(c->Line(), "334 OK");
  Table copies(MailCopyTableSchema());
  ASSERT_TRUE(copies.LoadFromStream(c->UntilClosed().value_or("")));
  ASSERT_EQ(copies.rows.size(), 1u);
  std::string listed = copies.Text(0, "filename");

  std::string wire = listed;
  // Every blank in the listed name is sent as %20, so the name reaches GMAL as a single parameter.
  // The fetch answers 334 OK, streams the file unchanged and closes.
  for (size_t at = wire.find(' '); at != std::string::npos; at = wire.find(' ', at)) wire.replace(at, 1, "%20");
  auto fetch = h.Admin();
  fetch->Send("GMAL " + wire);
  EXPECT_EQ(fetch->Line(), "334 OK");
  EXPECT_EQ(fetch->UntilClosed(), original);
  EXPECT_NE(h.StatusLogWith("] got.").find("Mail [" + listed + "] got."), std::string::npos);

  // Only files inside the copies folder can be fetched.
  fs::create_symlink("/etc/hostname", h.settings().paths.copiesFolder + "link.eml");
  // Each of these is refused. They are a path outside the folder, the mail's own file, a path
  // climbing out through "..", a link in the folder pointing outside, a missing file and the
  // folder itself. Each gets 554 and no data.
  for (const std::string& path : {std::string("/etc/passwd"), mail.filename,
                                  h.settings().paths.copiesFolder + "../Mails/with%20blanks.eml",
                                  h.settings().paths.copiesFolder + "link.eml",
                                  h.settings().paths.copiesFolder + "missing.eml",
                                  h.settings().paths.copiesFolder}) {
    auto refused = h.Admin();
    refused->Send("GMAL " + path);
    EXPECT_EQ(refused->Line(), "554 File not found.") << path;
    EXPECT_EQ(refused->UntilClosed(), "") << path;
  }
  EXPECT_NE(h.StatusLogWith("] not got.").find("Mail [/etc/passwd] not got."), std::string::npos);

  c = h.Admin();
  // DELC with the copy's number removes its file from the copies folder, once the queued change is
  // applied.
  c->Send("DELC 41");
  EXPECT_EQ(c->Line(), "250 OK");
  EXPECT_TRUE(ControlHarness::WaitFor([&] { return !fs::exists(copyPath); }));
}

}  // namespace
}  // namespace kovra::testing
