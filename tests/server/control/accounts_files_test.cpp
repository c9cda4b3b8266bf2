// The administrator password, the account commands and a user's own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "common/durable_file.h"
#include "common/table.h"
#include "control_harness.h"

namespace kovra::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

// CHPW asks two prompts, one for the old password and one for the new one. If a prompt differs, a
// marker text is returned instead of a reply, so a failed comparison shows which step went off.
// Callers pass the lines already base64-encoded.
std::string ChangePassword(ControlClient& c, const std::string& oldLine, const std::string& newLine) {
  c.Send("CHPW");
  if (c.Line() != "334 T2xkcGFzc3dvcmQ6") return "<no old password prompt>";
  c.Send(oldLine);
  if (c.Line() != "334 TmV3cGFzc3dvcmQ6") return "<no new password prompt>";
  c.Send(newLine);
  return c.Line();
}

TEST(ControlPassword, ChangeTheAdministratorPassword) {
  ControlHarness h;
  struct Case {
    const char* name;
    std::string oldPassword, newPassword, reply, stored;
  };
  // The cases are chained: each one logs in with the password the case before it left stored.
  const std::vector<Case> cases = {
      {"right old password", ControlHarness::kAdminPassword, "second", "250 OK", "second"},
      {"wrong old password", "nope", "third", "251 Password fail changed", "second"},
      {"a dash stands for any old password", "-", "third", "250 OK", "third"},
      {"a blank new password is not stored", "third", "  ", "251 Password fail changed", "third"},
  };
  std::string current = ControlHarness::kAdminPassword;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = h.Connect();
    ASSERT_EQ(c->Auth("LOGIN", "Mailmaster", current), "235 Welcome Mailmaster");
    EXPECT_EQ(ChangePassword(*c, B64(tc.oldPassword), B64(tc.newPassword)), tc.reply);
    EXPECT_EQ(h.db().LoadAdminPassword(), tc.stored);
    current = tc.stored;
  }
  {
    SCOPED_TRACE("a line that is not base64 ends the connection");
    auto c = h.Connect();
    ASSERT_EQ(c->Auth("LOGIN", "Mailmaster", current), "235 Welcome Mailmaster");
    c->Send("CHPW");
    EXPECT_EQ(c->Line(), "334 T2xkcGFzc3dvcmQ6");
    c->Send("@@@");
    // A line that is not base64 makes the server close the connection instead of replying, and the
    // password stays unchanged.
    EXPECT_EQ(c->Line(), "<closed>");
    EXPECT_EQ(h.db().LoadAdminPassword(), current);
  }
  std::string log = h.StatusLogWith("Admin password not changed.");
  EXPECT_NE(log.find("]Admin password changed."), std::string::npos);
  // Neither new password, plain or base64-encoded, may appear in the status log.
  for (const std::string& secret : {std::string("second"), std::string("third"), B64("second")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(ControlPassword, AStoreThatCannotBeWrittenIsReportedNotTakenForAChange) {
  ControlHarness h;
  auto c = h.Admin();
  // A folder with something in it where the machine store's file belongs: it
  // can be neither read nor replaced.
  fs::path store = h.DataPath("registry.ini");
  fs::remove(store);
  fs::create_directories(store / "in-the-way");
  // "-" is accepted as the old password, so the only cause left for the 251 is the store that
  // cannot be written.
  EXPECT_EQ(ChangePassword(*c, B64("-"), B64("another one")), "251 Password fail changed");
  std::string log = h.StatusLogWith("Can not save the administrator password in " + store.string() + ".");
  EXPECT_NE(log.find("Can not save the administrator password in " + store.string() + "."), std::string::npos);
  EXPECT_NE(log.find("]Admin password not changed."), std::string::npos);
  EXPECT_EQ(log.find("]Admin password changed."), std::string::npos);
}

// The 19 ADDU field lines of an account.
std::vector<std::string> AddFields() {
  // The field order is the one AddEditDelete reads back. Blanks around the login and the picture
  // code are dropped, while the description keeps its leading blanks. NONE gives an empty field,
  // or the server's time for the date. After trimming, only upper-case TRUE is true: "TRUE " at
  // index 8 gives true, "true" at index 9 gives false.
  return {" bob ", "pw1", "  leading blanks kept", "NONE", "Sales", "100",
          "TRUE", "FALSE", "TRUE ", "true", "TRUE", "  pic  ", "TRUE", "NONE",
          "12", "NONE", "10.0.0.9", "FALSE", "2048"};
}

// Sends a prompted account command; returns every reply line.
std::vector<std::string> AccountCommand(ControlClient& c, const std::string& verb,
                                        const std::vector<std::string>& fields) {
  // The server sends a prompt after the verb and after each field, then a final reply. So n fields
  // give n + 2 replies: 21 for ADDU, 18 for EDTU and 5 for LIMT.
  std::vector<std::string> replies;
  c.Send(verb);
  for (const std::string& f : fields) {
    replies.push_back(c.Line());
    c.Send(f);
  }
  replies.push_back(c.Line());
  replies.push_back(c.Line());
  return replies;
}

TEST(ControlAccounts, LimtSetsAnAccountsOwnLimitsAndRefusesWhatItCannotStore) {
  ControlHarness h;
  auto c = h.Admin();
  ASSERT_EQ(AccountCommand(*c, "ADDU", AddFields()).back(), "250 OK");
  // A new account shows up in the store only a little after the reply, so the test polls for it.
  ASSERT_TRUE(ControlHarness::WaitFor([&] { return h.db().FindUser("bob").has_value(); }));
  struct Case {
    std::vector<std::string> fields;
    std::string reply;
  } cases[] = {
      {{"nobody", "5", "5"}, "251 OK"},      // no such account
      {{"bob", "five", "5"}, "251 OK"},      // not a number
      {{"bob", "5", "-2"}, "251 OK"},        // -1 is the lowest: no limit
      {{"", "5", "5"}, "251 OK"},
      {{" bob ", "40", "-1"}, "250 OK"},
  };
  for (const auto& k : cases) {
    auto replies = AccountCommand(*c, "LIMT", k.fields);
    ASSERT_EQ(replies.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(replies[i], "334 OK") << i;
    EXPECT_EQ(replies[4], k.reply) << k.fields[0] << " " << k.fields[1] << " " << k.fields[2];
  }
  ASSERT_TRUE(ControlHarness::WaitFor([&] { return h.db().FindUser("bob")->rcptperhour == 40; }));
  EXPECT_EQ(h.db().FindUser("bob")->rcptperday, -1);
  // LIMT changes only the two limits; the password set by ADDU is untouched.
  EXPECT_EQ(h.db().FindUser("bob")->password, "pw1");
  EXPECT_FALSE(h.db().FindUser("nobody").has_value());
}

TEST(ControlAccounts, AddEditDelete) {
  ControlHarness h;
  auto c = h.Admin();
  auto replies = AccountCommand(*c, "ADDU", AddFields());
  ASSERT_EQ(replies.size(), 21u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(replies[i], "334 OK") << i;
  EXPECT_EQ(replies[20], "250 OK");
  ASSERT_TRUE(ControlHarness::WaitFor([&] { return h.db().FindUser("bob").has_value(); }));
  TUsersList bob = *h.db().FindUser("bob");
  EXPECT_EQ(bob.password, "pw1");
  EXPECT_EQ(bob.description, "  leading blanks kept");
  EXPECT_EQ(bob.fullname, "");
  EXPECT_EQ(bob.department, "Sales");
  EXPECT_EQ(bob.maxsndlog, 100);
  EXPECT_TRUE(bob.custdns);
  EXPECT_FALSE(bob.custsmtp);
  EXPECT_TRUE(bob.custrule);
  EXPECT_FALSE(bob.hisowncomputer);  // only "TRUE" is true
  EXPECT_TRUE(bob.supervisor);
  EXPECT_EQ(bob.piccode, "pic");
  EXPECT_TRUE(bob.addpicinemail);
  // NONE as the date gives the server's own date and time, so only its presence is checked.
  EXPECT_FALSE(bob.adddate.empty());  // NONE: the server's date and time
  EXPECT_EQ(bob.sendmails, 12);
  EXPECT_EQ(bob.lastmail, "");
  EXPECT_EQ(bob.lastip, "10.0.0.9");
  EXPECT_FALSE(bob.locked);
  EXPECT_EQ(bob.maxmailsize, 2048);
  EXPECT_FALSE(bob.keepmailcopy);

  // EDTU: 16 fields; the statistics stay as they were.
  std::vector<std::string> edit = {"bob", "pw2", "NONE", "Bob Builder", "NONE", "5", "FALSE", "TRUE",
                                   "FALSE", "FALSE", "FALSE", "NONE", "FALSE", "2026-01-01", "TRUE", "10"};
  // The EDTU fields are ADDU's without indexes 14 to 16 (sent count, last mail, last address).
  // Here the date field, locked (TRUE) and the maximum size (10) change, and the sent count and
  // last address stay from ADDU.
  replies = AccountCommand(*c, "EDTU", edit);
  ASSERT_EQ(replies.size(), 18u);
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(replies[i], "334 OK") << i;
  EXPECT_EQ(replies[17], "250 OK");
  ASSERT_TRUE(ControlHarness::WaitFor([&] { return h.db().FindUser("bob")->password == "pw2"; }));
  bob = *h.db().FindUser("bob");
  EXPECT_EQ(bob.fullname, "Bob Builder");
  EXPECT_EQ(bob.adddate, "2026-01-01");
  EXPECT_TRUE(bob.locked);
  EXPECT_EQ(bob.maxmailsize, 10);
  EXPECT_EQ(bob.sendmails, 12);
  EXPECT_EQ(bob.lastip, "10.0.0.9");

  c->Send("DELU");
  EXPECT_EQ(c->Line(), "334 OK");
  // DELU trims the blanks around the login as well.
  c->Send("  bob ");
  EXPECT_EQ(c->Line(), "250 OK");
  EXPECT_TRUE(ControlHarness::WaitFor([&] { return !h.db().FindUser("bob"); }));

  std::string log = h.StatusLogWith("User [bob] deleted.");
  EXPECT_NE(log.find("]User [bob] added."), std::string::npos);
  EXPECT_NE(log.find("]User [bob] changed."), std::string::npos);
  // The status log records each account change but never the password.
  EXPECT_EQ(log.find("pw1"), std::string::npos);
}

TEST(ControlAccounts, RefusedAccountLines) {
  ControlHarness h;
  {
    SCOPED_TRACE("a login name that cannot be a folder name");
    auto c = h.Admin();
    auto fields = AddFields();
    // A login with a path part cannot be a folder name, so it is refused with 251.
    fields[0] = "../evil";
    EXPECT_EQ(AccountCommand(*c, "ADDU", fields).back(), "251 OK");
  }
  {
    SCOPED_TRACE("a number field that is not a number");
    auto c = h.Admin();
    auto fields = AddFields();
    fields[0] = "mallory";
    // A non-number at index 5 is not refused at that field. The server reads every field, sends
    // the last prompt, then closes instead of replying.
    fields[5] = "many";
    auto replies = AccountCommand(*c, "ADDU", fields);
    EXPECT_EQ(replies[19], "334 OK");
    EXPECT_EQ(replies[20], "<closed>");
  }
  // Account changes are applied in the order they were asked for: once a later
  // account is in, a refused one that had been taken would be in too.
  TUsersList marker;
  marker.loginname = "marker";
  h.AddUser(marker);
  std::vector<std::string> logins;
  for (const TUsersList& u : h.db().UserListSnapshot()) logins.push_back(u.loginname);
  // Only the marker account is listed, so neither refused ADDU was stored.
  EXPECT_EQ(logins, std::vector<std::string>{"marker"});
}

struct ControlUserClient : ::testing::Test {
  ControlHarness h;
  // Each test starts with one account, bob with password bobpw, and logs in as it.
  void SetUp() override {
    TUsersList bob;
    bob.loginname = "bob";
    bob.password = "bobpw";
    h.AddUser(bob);
  }
  std::string UserFile(const std::string& name) { return h.settings().paths.UserFolder("bob") + name; }
  // A content command: "334 OK", then everything up to the close.
  std::string Fetch(const std::string& line) {
    auto c = h.User("bob", "bobpw");
    c->Send(line);
    EXPECT_EQ(c->Line(), "334 OK") << line;
    // If the server never closes the connection, the result is a marker text in place of the
    // content.
    return c->UntilClosed().value_or("<still open>");
  }
  // CLUP takes one line per reply and stops at END. The reply to END says whether the list was
  // stored.
  std::vector<std::string> Upload(const std::string& word, const std::vector<std::string>& lines) {
    auto c = h.User("bob", "bobpw");
    std::vector<std::string> replies;
    c->Send("CLUP " + word);
    replies.push_back(c->Line());
    for (const std::string& l : lines) {
      c->Send(l);
      replies.push_back(c->Line());
    }
    c->Send("END");
    replies.push_back(c->Line());
    return replies;
  }
};

TEST_F(ControlUserClient, MailsAndSendLog) {
  // With no mails queued, GETM sends nothing at all, not even an empty table.
  EXPECT_EQ(Fetch("GETM"), "") << "an empty queue sends nothing";
  TMailList mine;
  mine.from = "bob@example.test";
  mine.to = {"x@example.test?0"};
  mine.sender = "bob";
  mine.subject = "mine";
  // The second mail differs only in the case of its sender, and GETM returns only the one whose
  // sender matches the account exactly.
  TMailList theirs = mine;
  theirs.sender = "Bob";
  theirs.subject = "theirs";
  h.AddMail(mine);
  h.AddMail(theirs);
  Table mails(MailTableSchema());
  ASSERT_TRUE(mails.LoadFromStream(Fetch("GETM")));
  ASSERT_EQ(mails.rows.size(), 1u);
  EXPECT_EQ(mails.Text(0, "subject"), "mine");

  EXPECT_EQ(Fetch("GETL"), "");
  fs::create_directories(h.settings().paths.UserFolder("bob"));
  std::ofstream(UserFile("relay.txt")) << "2026-12-13 10:00:00line one\r\n";
  // GETL sends the user's relay.txt as it is. The first GETL, before the file existed, was logged
  // as not found.
  EXPECT_EQ(Fetch("GETL"), "2026-12-13 10:00:00line one\r\n");
  std::string log = h.StatusLogWith("Relay.txt got.");
  EXPECT_NE(log.find("]Mail got."), std::string::npos);
  EXPECT_NE(log.find("]User [bob] Relay.txt not found."), std::string::npos);
  EXPECT_NE(log.find("]User [bob] Relay.txt got."), std::string::npos);
}

TEST_F(ControlUserClient, TextListsUpAndDown) {
  struct Case {
    std::string word, file, updatedLog;
  };
  const std::vector<Case> cases = {{"DNS", "DNS.txt", "DNS updated."},
                                   {"RULE", "Rule.txt", "Rules updated."},
                                   {"OWNIPS", "iplist.txt", "IPList updated."}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.word);
    EXPECT_EQ(Fetch("CLGT " + tc.word), "") << "no file yet: no content";
    // Each line is stored without its surrounding blanks and ends in CRLF. The server answers 334
    // Next to each line and 250 OK to END.
    auto replies = Upload(tc.word, {"  first line ", "second"});
    EXPECT_EQ(replies, (std::vector<std::string>{"334 OK", "334 Next", "334 Next", "250 OK"}));
    std::string stored;
    ASSERT_TRUE(ReadWholeFile(UserFile(tc.file), stored));
    EXPECT_EQ(stored, "first line\r\nsecond\r\n");
    EXPECT_EQ(Fetch("CLGT " + tc.word), stored);
    EXPECT_NE(h.StatusLogWith(tc.updatedLog).find("]User [bob] " + tc.updatedLog), std::string::npos);
  }
  // Words are compared with case; an unknown word selects nothing.
  EXPECT_EQ(Upload("dns", {"10.0.0.1"}), (std::vector<std::string>{"334 OK", "334 Next", "215 Fail"}));
  // With no lines, END comes right after the first prompt and is refused.
  EXPECT_EQ(Upload("HOSTS", {}), (std::vector<std::string>{"334 OK", "215 Fail"}));
  EXPECT_EQ(Fetch("CLGT dns"), "");
  // CLGT without a word sends no content.
  EXPECT_EQ(Fetch("CLGT"), "");
  std::string log = h.StatusLogWith("iplist got.");
  EXPECT_NE(log.find("]User [bob] DNS not found."), std::string::npos);
  EXPECT_NE(log.find("]User [bob] Rules got."), std::string::npos);
}

TEST_F(ControlUserClient, RelayAccountsAndRuleHosts) {
  EXPECT_EQ(Fetch("CLGT SMTP"), "");
  EXPECT_EQ(Fetch("UGRS"), "") << "no SMTPs.dat of the user: nothing, even with global relays";
  // The relay lines are colon-separated. As the comparison below shows, '#' fields come back empty
  // and "1" comes back as true.
  auto replies = Upload("SMTP", {"2:relay.example.test:25:1:#:#:bob:1", "3:Internal Delivery Engine:0:0:#:#:bob:0"});
  EXPECT_EQ(replies.back(), "250 OK");
  Table relays(RelayTableSchema());
  ASSERT_TRUE(relays.LoadFromStream(Fetch("CLGT SMTP")));
  ASSERT_EQ(relays.rows.size(), 2u);
  TSMTPList first = RowToRelay(relays.rows[0]);
  EXPECT_EQ(first, (TSMTPList{2, "relay.example.test", 25, true, "", "", "bob", true}));
  // UGRS sends the host names of the user's relays, one per CRLF line, including the relay with
  // port 0.
  EXPECT_EQ(Fetch("UGRS"), "Internal Delivery Engine\r\nrelay.example.test\r\n");

  // A malformed line ends the connection and keeps the old list.
  auto c = h.User("bob", "bobpw");
  c->Send("CLUP SMTP");
  EXPECT_EQ(c->Line(), "334 OK");
  c->Send("2:too:few");
  // A line with too few fields still gets 334 Next; it is only rejected at END.
  EXPECT_EQ(c->Line(), "334 Next");
  c->Send("END");
  EXPECT_EQ(c->Line(), "<closed>");
  Table still(RelayTableSchema());
  // SMTPs.dat still has the two rows stored by the earlier upload.
  ASSERT_TRUE(still.LoadFromFile(UserFile("SMTPs.dat")));
  EXPECT_EQ(still.rows.size(), 2u);
  std::string log = h.StatusLogWith("rules updated.");
  EXPECT_NE(log.find("]User [bob] SMTP list updated."), std::string::npos);
  EXPECT_NE(log.find("]User [bob] SMTP list got."), std::string::npos);
}

TEST_F(ControlUserClient, StoredFieldsRefuseControlBytesAndQuestionMarks) {
  TMailList mail;
  mail.from = "alice@example.test";
  mail.to = {"old@example.test?3"};
  mail.stat = msFailed;
  const std::string id = std::to_string(h.AddMail(mail));
  // toList selects the mail with CRID, opens a TOLT list, adds one good address, then the line
  // under test, then ends the list. It returns all five replies.
  auto toList = [&](const std::string& line) {
    auto c = h.Admin();
    std::vector<std::string> replies;
    for (const std::string& l : {"CRID " + id, "TOLT BEGIN"s, "TOLT new@example.test?0"s, "TOLT " + line,
                                 "TOLT END"s}) {
      c->Send(l);
      replies.push_back(c->Line());
    }
    return replies;
  };
  auto account = [&](const std::string& verb, size_t field, const std::string& value) {
    auto c = h.Admin();
    std::vector<std::string> fields = AddFields();
    // For EDTU, indexes 14 to 16 are removed first, so field numbers follow EDTU's 16-field order:
    // 3 there is the full name.
    if (verb == "EDTU") fields.erase(fields.begin() + 14, fields.begin() + 17);
    fields[0] = "eve";
    fields[field] = value;
    return std::vector<std::string>{AccountCommand(*c, verb, fields).back()};
  };
  // The bad line gets 251, and END then answers 251 too, so the whole list is refused.
  const std::vector<std::string> lineRefused = {"250 OK", "250 OK", "250 OK", "251 OK", "251 OK"};
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> run;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"? inside a TOLT address", [&] { return toList("what?now@example.test?0"); }, lineRefused},
      {"CR inside a TOLT line", [&] { return toList("x@example.test\r?0"); }, lineRefused},
      {"NUL inside a TOLT line", [&] { return toList("x@example.test\0?0"s); }, lineRefused},
      {"CR in an ADDU description", [&] { return account("ADDU", 2, "first\rsecond"); }, {"251 OK"}},
      {"escape in an ADDU login name", [&] { return account("ADDU", 0, "e\x1bve"); }, {"251 OK"}},
      {"NUL in an EDTU full name", [&] { return account("EDTU", 3, "Eve\0Evil"s); }, {"251 OK"}},
      {"NUL in an uploaded DNS line", [&] { return std::vector{Upload("DNS", {"10.0.0.1\0x"s}).back()}; },
       {"215 Fail"}},
      {"CR in an uploaded rule", [&] { return std::vector{Upload("RULE", {"a\rb"}).back()}; }, {"215 Fail"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(tc.run(), tc.replies) << tc.name;

  // Nothing of it was stored. Changes are applied in the order they were asked
  // for, so once a later mail and a later account are in, a refused change that
  // had been taken would be in too.
  TMailList laterMail;
  laterMail.from = "marker@example.test";
  laterMail.to = {"marker@example.test?0"};
  h.AddMail(laterMail);
  TUsersList laterUser;
  laterUser.loginname = "marker";
  h.AddUser(laterUser);
  // The mail keeps its old recipient list, and the only accounts are bob and the marker.
  EXPECT_EQ(h.db().FindMail(std::stoll(id))->to, std::vector<std::string>{"old@example.test?3"});
  EXPECT_EQ(h.db().UserListSnapshot().size(), 2u);
  EXPECT_FALSE(h.db().FindUser("eve"));
  EXPECT_FALSE(fs::exists(UserFile("DNS.txt")));
  EXPECT_FALSE(fs::exists(UserFile("Rule.txt")));
  // The same list without the bad line is taken.
  EXPECT_EQ(toList("kept@example.test?0").back(), "250 OK");
  // The accepted list replaces the old recipients with its two addresses. The change shows up only
  // a little later, so the test polls for it.
  EXPECT_TRUE(ControlHarness::WaitFor([&] { return h.db().FindMail(std::stoll(id))->to.size() == 2; }));
}

}  // namespace
}  // namespace kovra::testing
