// Framing, dispatch, login and the refusals that keep the port closed to
// clients that have not logged in.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "control_harness.h"

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;

// Drives the control port through harness connections and checks each reply line. It covers how
// bytes are split into lines and verbs, the LOGIN and CLIENTLOGIN exchanges, and the refusals
// given before and after a password check. It also covers which verbs need which login, the
// slowing of repeated failures from one address, and the service stop and restart. Most tests open
// a new connection per case so that no login state carries over to the next case. The status log
// is read back to check what was and was not recorded. kQuiet stands in a reply list where the
// connection must stay silent.
const std::string kQuiet = "<quiet>";

// The replies are checked in order, one read per entry, so a packet holding two commands lists two
// lines.
struct FramingCase {
  const char* name;
  std::string sent;                   // raw bytes after the admin login
  std::vector<std::string> replies;   // kQuiet: nothing comes back
};

TEST(ControlFraming, LinesVerbsAndParameters) {
  ControlHarness h;
  // All cases share one admin connection, so a missing or extra reply would shift every later
  // comparison. The kQuiet reads also prove that no stray line is pending before the next case.
  // Only the first character of the parameter is looked at. "RQST  H" gives a parameter of " H",
  // whose first character is a blank, so the reply is the empty "250 ". "RQST \rH" likewise starts
  // with a CR.
  const std::vector<FramingCase> cases = {
      {"empty line is ignored", "\r\n", {kQuiet}},
      {"bare LF line is ignored", "\n", {kQuiet}},
      {"unknown verb", "HELO x\r\n", {"500 Syntax Error"}},
      {"a blank line of spaces is a command", "   \r\n", {"500 Syntax Error"}},
      {"verb without its blank", "RQSTS\r\n", {"500 Syntax Error"}},
      {"verb in small letters", "rqst S\r\n", {"250 KovraSMTP1"}},
      {"LF alone ends a line", "RQST H\n", {"250 Courvane Ruzuveraza"}},
      {"only the first letter counts", "RQST Hello\r\n", {"250 Courvane Ruzuveraza"}},
      {"parameter is taken as sent", "RQST  H\r\n", {"250 "}},
      {"letter without meaning", "RQST z\r\n", {"250 "}},
      {"status request without letter", "RQST\r\n", {kQuiet}},
      {"status request with empty parameter", "RQST \r\n", {kQuiet}},
      {"queue commands without number", "RESD\r\nRETY\r\nDELE\r\nDELC\r\nCRID\r\nTOLT\r\n", {kQuiet}},
      {"AUTH without mechanism", "AUTH\r\n", {"500 Error reply."}},
      {"two commands in one packet", "RQST H\r\nRQST S\r\n", {"250 Courvane Ruzuveraza", "250 KovraSMTP1"}},
      {"a CR inside a line stays", "RQST \rH\r\n", {"250 "}},
  };
  auto c = h.Admin();
  for (const FramingCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // SendRaw sends the bytes as the case gives them, so each case chooses its own line endings,
    // including bare LF and a CR inside a line.
    c->SendRaw(tc.sent);
    for (const std::string& expected : tc.replies) {
      if (expected == kQuiet) {
        EXPECT_TRUE(c->Quiet());
      } else {
        EXPECT_EQ(c->Line(), expected);
      }
    }
  }
  // The connection survived every case.
  c->Send("RQST H");
  EXPECT_EQ(c->Line(), "250 Courvane Ruzuveraza");
}

// Even a client that has not logged in gets its reply only after the configured delay. NOOP is not
// a known verb, so the reply is the syntax error.
TEST(ControlFraming, WaitsBeforeDispatchingACommand) {
  HarnessOptions o;
  o.commandDelay = 100ms;
  ControlHarness h(o);
  auto c = h.Connect();
  auto start = std::chrono::steady_clock::now();
  c->Send("NOOP");
  EXPECT_EQ(c->Line(), "500 Syntax Error");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// The mechanism name is matched without regard to case. Any user name passes with the
// administrator password and comes back in the welcome. The password itself must match exactly, so
// a change of letter case fails.
TEST(ControlLogin, ExchangesAndReplies) {
  ControlHarness h;
  struct Case {
    const char* name;
    std::string mechanism, user, password, reply;
  };
  const std::vector<Case> cases = {
      {"administrator", "LOGIN", "Mailmaster", ControlHarness::kAdminPassword, "235 Welcome Mailmaster"},
      {"mechanism in small letters", "login", "Mailmaster", ControlHarness::kAdminPassword,
       "235 Welcome Mailmaster"},
      {"any user name with the right password", "LOGIN", "Someone", ControlHarness::kAdminPassword,
       "235 Welcome Someone"},
      {"wrong password", "LOGIN", "Mailmaster", "guess", "535 Authentication Failed"},
      {"password differing in case", "LOGIN", "Mailmaster", "S3CRET PASS", "535 Authentication Failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = h.Connect();
    EXPECT_EQ(c->Auth(tc.mechanism, tc.user, tc.password), tc.reply);
  }

  // The prompts are base64 texts.
  auto c = h.Connect();
  c->Send("AUTH LOGIN");
  EXPECT_EQ(c->Line(), "334 VXNlcm5hbWU6");
  c->Send(B64("Mailmaster"));
  EXPECT_EQ(c->Line(), "334 UGFzc3dvcmQ6");
  // The surrounding blank and tab show that the decoded text is not what gets trimmed. The base64
  // line itself is trimmed first, since blanks would break the decoding.
  c->Send("  " + B64(ControlHarness::kAdminPassword) + "\t");  // trimmed before decoding
  EXPECT_EQ(c->Line(), "235 Welcome Mailmaster");
}

// Every refusal here comes before any password is compared. PLAIN gets no prompt at all, and an
// empty line ends the exchange at whichever prompt it answers. A user name that does not decode
// still gets the password prompt, so the exchange runs to its end before it is refused.
TEST(ControlLogin, RefusalsBeforeTheCheck) {
  ControlHarness h;
  {
    SCOPED_TRACE("PLAIN is refused at once, without prompts");
    auto c = h.Connect();
    c->Send("AUTH PLAIN");
    EXPECT_EQ(c->Line(), "535 Authentication Failed");
  }
  {
    SCOPED_TRACE("an empty user name line ends the exchange");
    auto c = h.Connect();
    c->Send("AUTH LOGIN");
    // The prompt is read and dropped so that the next Line call gets the reply to the empty line.
    c->Line();
    c->Send("");
    EXPECT_EQ(c->Line(), "535 Authentication Failed");
  }
  {
    SCOPED_TRACE("an empty password line");
    auto c = h.Connect();
    c->Send("AUTH LOGIN");
    c->Line();
    c->Send(B64("EmptyPasswordUser"));
    c->Line();
    c->Send("");
    EXPECT_EQ(c->Line(), "535 Authentication Failed");
  }
  {
    SCOPED_TRACE("a user name that is not base64 is refused after the password prompt");
    auto c = h.Connect();
    c->Send("AUTH LOGIN");
    c->Line();
    c->Send("***");
    EXPECT_EQ(c->Line(), "334 UGFzc3dvcmQ6");
    c->Send(B64(ControlHarness::kAdminPassword));
    EXPECT_EQ(c->Line(), "535 Authentication Failed");
  }
  // Refusals before the check are not logged as login attempts.
  std::string log = h.StatusLogWith("Command: [AUTH LOGIN]");
  EXPECT_EQ(log.find("EmptyPasswordUser"), std::string::npos);
}

// The outcome decides the login state. A refusal before the check keeps the admin login, and RQST
// H still answers. A refused check drops it, and the next admin verb gets 530. A user logged in by
// CLIENTLOGIN loses its login the same way.
TEST(ControlLogin, StateAfterRefusals) {
  ControlHarness h;
  auto c = h.Admin();
  // PLAIN and empty lines leave the login as it was ...
  c->Send("AUTH PLAIN");
  EXPECT_EQ(c->Line(), "535 Authentication Failed");
  c->Send("AUTH LOGIN");
  c->Line();
  c->Send("");
  EXPECT_EQ(c->Line(), "535 Authentication Failed");
  c->Send("RQST H");
  EXPECT_EQ(c->Line(), "250 Courvane Ruzuveraza");
  // ... a refused password check clears it.
  EXPECT_EQ(c->Auth("LOGIN", "Mailmaster", "wrong"), "535 Authentication Failed");
  c->Send("RQST H");
  EXPECT_EQ(c->Line(), "530 Authentication required");

  // The same for a user: a refused login leaves no name to act on.
  TUsersList bob;
  bob.loginname = "bob";
  bob.password = "bobpw";
  h.AddUser(bob);
  auto u = h.User("bob", "bobpw");
  EXPECT_EQ(u->Auth("CLIENTLOGIN", "bob", "wrong"), "535 Authentication Failed");
  u->Send("GETL");
  EXPECT_EQ(u->Line(), "530 Authentication required");
}

// A successful CLIENTLOGIN answers 235 followed by five digits, one per right. bob holds custrule
// and supervisor and gets 00101, and dave holds all five and gets 11111. Only the first account
// with a matching login name is compared. The name match is case-sensitive, and locked accounts
// are refused.
TEST(ControlLogin, ClientLoginRightsAndAccounts) {
  ControlHarness h;
  {
    SCOPED_TRACE("no accounts at all");
    auto c = h.Connect();
    // No account has been added yet, so even a well-formed request is refused.
    EXPECT_EQ(c->Auth("CLIENTLOGIN", "bob", "pw"), "535 Authentication Failed");
  }
  TUsersList bob;
  bob.loginname = "bob";
  bob.password = "bobpw";
  bob.custrule = true;
  bob.supervisor = true;
  h.AddUser(bob);
  TUsersList twin = bob;  // same login name, other password: never tried
  twin.password = "twinpw";
  twin.custdns = true;
  h.AddUser(twin);
  TUsersList locked;
  locked.loginname = "carol";
  locked.password = "carolpw";
  locked.locked = true;
  h.AddUser(locked);
  TUsersList all;
  all.loginname = "dave";
  all.password = "davepw";
  all.custdns = all.custsmtp = all.custrule = all.hisowncomputer = all.supervisor = true;
  h.AddUser(all);

  struct Case {
    const char* name;
    std::string user, password, reply;
  };
  const std::vector<Case> cases = {
      {"rights of custrule and supervisor", "bob", "bobpw", "235 00101"},
      {"every right", "dave", "davepw", "235 11111"},
      {"second account of the same name is not tried", "bob", "twinpw", "535 Authentication Failed"},
      {"login names compare with case", "Bob", "bobpw", "535 Authentication Failed"},
      {"locked account", "carol", "carolpw", "535 Authentication Failed"},
      {"unknown account", "erin", "pw", "535 Authentication Failed"},
      {"the administrator password is no user password", "bob", ControlHarness::kAdminPassword,
       "535 Authentication Failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = h.Connect();
    EXPECT_EQ(c->Auth("CLIENTLOGIN", tc.user, tc.password), tc.reply);
  }
  // The unknown account's line is written after bob's successful login. Waiting for it therefore
  // means bob's line is already in the log too.
  std::string log = h.StatusLogWith("User [erin] didn't not log in.");
  EXPECT_NE(log.find("]User [bob] logged in."), std::string::npos);
  EXPECT_NE(log.find("User [erin] didn't not log in."), std::string::npos);
}

// The second name holds CR LF followed by text shaped like the start of a log record. The log must
// keep it inside one record, with CR and LF each turned into a blank, which gives the two blanks
// after "x".
TEST(ControlLogin, LogShowsCommandsButNeverCredentials) {
  ControlHarness h;
  {
    auto c = h.Admin();
    EXPECT_EQ(c->Auth("LOGIN", "Mailmaster", "not-the-password"), "535 Authentication Failed");
    // A name cannot forge a log line of its own.
    EXPECT_EQ(c->Auth("LOGIN", "x\r\n2020-01-01 00:00:00forged", "nope"), "535 Authentication Failed");
  }
  std::string log = h.StatusLogWith("forged");
  // A forged record would begin right after an LF, so its absence shows that the line break never
  // reached the log.
  EXPECT_EQ(log.find("\n2020-01-01 00:00:00forged"), std::string::npos);
  EXPECT_NE(log.find("User [x  2020-01-01 00:00:00forged] not accept."), std::string::npos);
  // The log's date, then "-M-[" date "]" "[" peer "]" text.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"((^|\n)[-0-9]+ [:0-9]+-M-\[[-0-9]+ [:0-9]+\]\[127\.0\.0\.1\]Command: \[AUTH LOGIN\]\r\n)")))
      << log;
  // The pattern above fixes the layout of the date, the peer in brackets and the CR LF ending.
  // These plain searches check that the peer sits right before the text for both the command and
  // the accept line.
  EXPECT_NE(log.find("][127.0.0.1]Command: [AUTH LOGIN]"), std::string::npos);
  EXPECT_NE(log.find("][127.0.0.1]User [Mailmaster] accept."), std::string::npos);
  // Neither the clear passwords nor their base64 forms sent on the wire may appear, for the right
  // and the wrong password alike. The base64 user name must not appear either, although the
  // decoded name does appear in the accept line.
  for (const std::string& secret : {std::string(ControlHarness::kAdminPassword),
                                    B64(ControlHarness::kAdminPassword), B64("Mailmaster"),
                                    std::string("not-the-password"), B64("not-the-password")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(ControlAccess, VerbsNeedTheirLogin) {
  ControlHarness h;
  TUsersList bob;
  bob.loginname = "bob";
  bob.password = "bobpw";
  h.AddUser(bob);
  TMailList sent;
  sent.from = "a@example.test";
  sent.to = {"b@example.test?1"};
  sent.stat = msSent;
  int64_t id = h.AddMail(sent);
  const std::string n = std::to_string(id);

  // Several lines carry the number of a real mail or a real path, so an accepted command would
  // change something that the checks below can see.
  const std::vector<std::string> adminLines = {
      "RQST S", "LDST", "RESD " + n, "RETY " + n, "DELE " + n, "CRID " + n, "TOLT BEGIN",
      "CHPW", "ADDU", "EDTU", "DELU", "GCPY", "GMAL /etc/passwd", "DELC " + n};
  const std::vector<std::string> userLines = {"GETM", "GETL", "CLGT DNS", "CLUP DNS", "UGRS"};

  auto anonymous = h.Connect();
  auto user = h.User("bob", "bobpw");
  auto admin = h.Admin();
  // An admin login does not include the user verbs, and a user login does not include the admin
  // verbs. Every line here must get 530 on both connections.
  for (const std::string& line : adminLines) {
    SCOPED_TRACE(line);
    anonymous->Send(line);
    EXPECT_EQ(anonymous->Line(), "530 Authentication required");
    user->Send(line);
    EXPECT_EQ(user->Line(), "530 Authentication required");
  }
  for (const std::string& line : userLines) {
    SCOPED_TRACE(line);
    anonymous->Send(line);
    EXPECT_EQ(anonymous->Line(), "530 Authentication required");
    admin->Send(line);
    EXPECT_EQ(admin->Line(), "530 Authentication required");
  }
  // Nothing happened: the sent mail is still there as it was, no account
  // was added, the password is unchanged. Changes are applied in the order
  // they were asked for, so once a later mail and a later account are in, a
  // refused change that had been taken would be in too.
  TMailList laterMail = sent;
  laterMail.from = "marker@example.test";
  h.AddMail(laterMail);
  TUsersList laterUser;
  laterUser.loginname = "marker";
  h.AddUser(laterUser);
  auto mail = h.db().FindMail(id);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->stat, msSent);
  // bob and the marker make two accounts. An ADDU taken from a refused connection would have made
  // three.
  EXPECT_EQ(h.db().UserListSnapshot().size(), 2u);
  EXPECT_EQ(h.db().LoadAdminPassword(), ControlHarness::kAdminPassword);
  // Every refused connection is still open and usable.
  anonymous->Send("NOOP");
  EXPECT_EQ(anonymous->Line(), "500 Syntax Error");
}

// One failure per address is free. Each later failure waits a penalty that starts at 400ms and is
// capped at 800ms.
TEST(ControlLogin, RepeatedFailuresFromOneAddressAreSlowedDown) {
  HarnessOptions o;
  o.throttle.freeFailures = 1;
  o.throttle.firstPenalty = 400ms;
  o.throttle.maxPenalty = 800ms;
  ControlHarness h(o);
  auto c = h.Connect();
  // Returns the reply together with the time the whole exchange took, so the penalty shows up as
  // extra time.
  auto timed = [&](const std::string& password) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = c->Auth("LOGIN", "Mailmaster", password);
    return std::make_pair(reply, std::chrono::steady_clock::now() - start);
  };
  EXPECT_EQ(timed("a").first, "535 Authentication Failed");  // free
  auto [reply2, took2] = timed("b");
  EXPECT_EQ(reply2, "535 Authentication Failed");
  EXPECT_GE(took2, 400ms);
  // A second connection from the same address waits its turn behind a
  // penalised attempt instead of guessing in parallel, whatever name it
  // sends: the administrator has one password, so one name.
  // The first attempt's password is with the server before the second
  // connection begins its exchange, so the two overlap.
  auto other = h.Connect();
  auto start = std::chrono::steady_clock::now();
  c->Send("AUTH LOGIN");
  EXPECT_EQ(c->Line(), "334 VXNlcm5hbWU6");
  c->Send(B64("Mailmaster"));
  EXPECT_EQ(c->Line(), "334 UGFzc3dvcmQ6");
  c->Send(B64("c"));
  // This exchange runs to its reply before c's reply is read, so c's penalised attempt is already
  // held by the server while this one is made.
  EXPECT_EQ(other->Auth("LOGIN", "another name", "d"), "535 Authentication Failed");
  // The long timeout leaves room for both penalties to pass one after the other.
  EXPECT_EQ(c->Line(30s), "535 Authentication Failed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);  // 800 + 800, one after the other
  // The right password still gets in.
  EXPECT_EQ(timed(ControlHarness::kAdminPassword).first, "235 Welcome Mailmaster");
}

// Stopping closes the open admin connection, which Line reports as "<closed>", and the port then
// refuses new connections. After StartService the port listens again and a new admin login works.
// The log must hold every start and stop line.
TEST(ControlService, StopClosesOpenConnectionsAndRestartListensAgain) {
  ControlHarness h;
  auto c = h.Admin();
  h.StopService();
  EXPECT_EQ(c->Line(), "<closed>");
  EXPECT_FALSE(ControlClient(h.port()).Connected());
  ASSERT_TRUE(h.StartService());
  auto again = h.Admin();
  again->Send("RQST H");
  EXPECT_EQ(again->Line(), "250 Courvane Ruzuveraza");
  std::string log = h.StatusLogWith("Message Service stopped.");
  for (const char* line : {"]Starting Message Service...", "]Starting Message Server engine.",
                           "]Message Service started.", "]Stopping Message Service...",
                           "]Stopping Message Server engine", "]Message Service stopped."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kovra::testing
