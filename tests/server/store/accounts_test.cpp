// User accounts, relay accounts and the administrator password.
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "common/table.h"
#include "platform/registry.h"
#include "store_fixture.h"

namespace kovra::testing {
namespace {

class AccountsTest : public StoreTest {};

// The statistics set here (5 mails, the date and the IP) are the values the edit cases expect to
// survive.
TUsersList User(const std::string& login) {
  TUsersList u;
  u.loginname = login;
  u.password = "pw";
  u.description = "desc";
  u.sendmails = 5;
  u.lastmail = "2026-12-01 09:00:00";
  u.lastip = "10.0.0.5";
  return u;
}

// Per the cases, statistics fields are decided one by one: a count of 0 or -1 keeps 5 while 6
// replaces it, and an empty string keeps the old text while a non-empty one replaces it. The
// "negative count" case keeps the count but takes the new IP.
TEST_F(AccountsTest, EditKeepsStatisticsUnlessTheRequestCarriesThem) {
  struct Case {
    const char* name;
    int sendmails;
    std::string lastmail, lastip;
    int expSendmails;
    std::string expLastmail, expLastip;
  } cases[] = {
      {"blank statistics", 0, "", "", 5, "2026-12-01 09:00:00", "10.0.0.5"},
      {"new statistics", 6, "2026-12-13 10:00:00", "10.0.0.9", 6, "2026-12-13 10:00:00",
       "10.0.0.9"},
      {"negative count", -1, "", "10.0.0.7", 5, "2026-12-01 09:00:00", "10.0.0.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp gives each case its own folder and store; the harness still runs
    // TearDown once at the end.
    TearDown();
    SetUp();
    Start();
    // The add and the update are queued back to back without waiting, so the update finding bob
    // relies on changes being applied in queue order.
    db->QueueUserChange("bob", User("bob"), opAdd);
    TUsersList edit = User("bob");
    edit.password = "new";
    edit.keepmailcopy = true;
    edit.locked = true;
    edit.sendmails = c.sendmails;
    edit.lastmail = c.lastmail;
    edit.lastip = c.lastip;
    db->QueueUserChange("bob", edit, opUpdate);
    // Waits on the password because the update always changes it; the other fields are read only
    // once it has landed.
    ASSERT_TRUE(RunUntil([&] {
      auto u = db->FindUser("bob");
      return u && u->password == "new";
    }));
    auto u = *db->FindUser("bob");
    EXPECT_TRUE(u.keepmailcopy);
    EXPECT_TRUE(u.locked);
    EXPECT_EQ(u.sendmails, c.expSendmails);
    EXPECT_EQ(u.lastmail, c.expLastmail);
    EXPECT_EQ(u.lastip, c.expLastip);
  }
}

TEST_F(AccountsTest, MailsSentTogetherAllCountAndKeepAnEditMadeMeanwhile) {
  Start();
  db->QueueUserChange("bob", User("bob"), opAdd);  // 5 sent before
  ASSERT_TRUE(RunUntil([&] { return db->FindUser("bob").has_value(); }));
  // Eight sessions finish mails at once while the administrator changes the
  // password: every mail counts and the new password stays.
  std::vector<std::thread> sessions;
  for (int t = 0; t < 8; ++t) {
    // 8 threads times 50 calls. Each thread writes its own digit into the date and IP, and which
    // thread finishes last is unknown, so only the common prefixes are checked below.
    sessions.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) db->CountUserMail("bob", "2026-12-13 10:00:0" + std::to_string(t), "10.0.0." + std::to_string(t));
    });
  }
  TUsersList edit = User("bob");
  edit.password = "changed";
  edit.sendmails = 0;  // statistics left as they are
  edit.lastmail.clear();
  edit.lastip.clear();
  db->QueueUserChange("bob", edit, opUpdate);
  for (auto& s : sessions) s.join();
  // 5 + 8 * 50 = 405: the queued edit, which carries a count of 0, must not wipe counts made
  // around it.
  ASSERT_TRUE(RunUntil([&] { return db->FindUser("bob")->sendmails == 5 + 8 * 50; }))
      << db->FindUser("bob")->sendmails;
  auto u = *db->FindUser("bob");
  EXPECT_EQ(u.password, "changed");
  EXPECT_EQ(u.lastmail.substr(0, 18), "2026-12-13 10:00:0");
  EXPECT_EQ(u.lastip.substr(0, 7), "10.0.0.");
  // A mail of a login that is gone changes nothing.
  db->CountUserMail("nobody", "2026-12-13 11:00:00", "10.0.0.1");
  Settle();
  EXPECT_FALSE(db->FindUser("nobody").has_value());
}

TEST_F(AccountsTest, OwnLimitsAndTheAutoLockChangeOnlyTheirFieldsAndSurviveAnEdit) {
  Start();
  db->QueueUserChange("bob", User("bob"), opAdd);
  // Sets 20 for rcptperhour and -1 for rcptperday, as the checks below read them.
  db->SetUserLimits("bob", 20, -1);
  ASSERT_TRUE(RunUntil([&] {
    auto u = db->FindUser("bob");
    return u && u->rcptperhour == 20;
  }));
  EXPECT_EQ(db->FindUser("bob")->rcptperday, -1);
  EXPECT_EQ(db->FindUser("bob")->password, "pw");

  // An edit as the control protocol carries it has no limits: they stay.
  TUsersList edit = User("bob");
  edit.password = "new";
  db->QueueUserChange("bob", edit, opUpdate);
  // The password is read as soon as locked turns true, so the test relies on the earlier update
  // having been applied by then.
  db->LockUser("bob");
  ASSERT_TRUE(RunUntil([&] { return db->FindUser("bob")->locked; }));
  auto u = *db->FindUser("bob");
  EXPECT_EQ(u.password, "new");
  EXPECT_EQ(u.rcptperhour, 20);
  EXPECT_EQ(u.rcptperday, -1);

  // Saved and loaded again with the rest of the account.
  db->Shutdown();
  // The limits and the lock are checked after a reload, so they come from the saved files.
  Restart();
  ASSERT_TRUE(db->FindUser("bob").has_value());
  EXPECT_EQ(db->FindUser("bob")->rcptperhour, 20);
  EXPECT_TRUE(db->FindUser("bob")->locked);
  // Neither request makes an account that is not there.
  db->LockUser("nobody");
  db->SetUserLimits("nobody", 1, 1);
  Settle();
  EXPECT_FALSE(db->FindUser("nobody").has_value());
}

TEST_F(AccountsTest, EditAndDeleteFindTheLoginNameExactly) {
  Start();
  db->QueueUserChange("bob", User("bob"), opAdd);
  db->QueueUserChange("carol", User("carol"), opAdd);
  // Three misses: "BOB" and "Carol" differ from the stored names only in case, and "nobody" does
  // not exist. Both accounts stay unchanged.
  TUsersList e = User("BOB");
  e.description = "wrong case";
  db->QueueUserChange("BOB", e, opUpdate);
  db->QueueUserChange("nobody", User("nobody"), opDelete);
  db->QueueUserChange("Carol", User("Carol"), opDelete);
  Settle();
  auto users = db->UserListSnapshot();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].description, "desc");
  // The second argument lets "Bob" match "bob"; without it the lookup is exact.
  EXPECT_TRUE(db->FindUser("Bob", true));
  EXPECT_FALSE(db->FindUser("Bob"));
  db->QueueUserChange("carol", User("carol"), opDelete);
  Settle();
  EXPECT_EQ(db->UserListSnapshot().size(), 1u);
  // Saved and loaded again.
  db->Shutdown();
  Restart();
  ASSERT_EQ(db->UserListSnapshot().size(), 1u);
  // Comparing the whole record shows that every field survives the save and the load.
  EXPECT_EQ(db->UserListSnapshot()[0], User("bob"));
}

TEST_F(AccountsTest, RelayAccountsDefaultToTheInternalEngine) {
  TSMTPList def{1, "Internal Delivery Engine", 0, false, "", "", "", true};
  // Missing file.
  Start();
  // With no SMTPs.dat, the list is the single default row.
  EXPECT_EQ(db->RelayAccounts(), std::vector<TSMTPList>{def});
  // Empty table.
  ASSERT_TRUE(Table(RelayTableSchema()).SaveToFile(Paths().smtpsDat));
  db->LoadRelayAccounts();
  EXPECT_EQ(db->RelayAccounts(), std::vector<TSMTPList>{def});
  // A real list replaces the default, in order.
  Table t(RelayTableSchema());
  TSMTPList a{4, "relay.example.com", 587, true, "u", "p", "Courvane", false};
  TSMTPList b{2, "Tessaline Service", 0, false, "", "", "Courvane", true};
  // Ids 4 then 2: the stored order is kept, not sorted by id.
  t.rows = {RelayToRow(a), RelayToRow(b)};
  ASSERT_TRUE(t.SaveToFile(Paths().smtpsDat));
  db->LoadRelayAccounts();
  EXPECT_EQ(db->RelayAccounts(), (std::vector<TSMTPList>{a, b}));
}

TEST_F(AccountsTest, RelayUploadLinesBecomeTheUsersTable) {
  Start();
  // Eight colon-separated fields per line, shown by the expectations: "#" gives an empty field,
  // spaces around fields are trimmed, a blank line is skipped, and 0/1 in the fourth and eighth
  // fields become false/true.
  db->SaveUserRelayList("bob",
                        "2:relay.example.com:25:1:#:#:bob:1\r\n"
                        "\r\n"
                        " 3 : smtp.example.org : 587 : 0 : user : secret : bob : 0 \r\n");
  std::string path = Paths().UserFolder("bob") + "SMTPs.dat";
  Table t(RelayTableSchema());
  ASSERT_TRUE(t.LoadFromFile(path));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(RowToRelay(t.rows[0]),
            (TSMTPList{2, "relay.example.com", 25, true, "", "", "bob", true}));
  EXPECT_EQ(RowToRelay(t.rows[1]),
            (TSMTPList{3, "smtp.example.org", 587, false, "user", "secret", "bob", false}));
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Only the owner may read or write the file, since it can hold relay passwords.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The download stream is that table.
  auto stream = db->BuildUserRelayStream("bob");
  ASSERT_TRUE(stream);
  Table s(RelayTableSchema());
  ASSERT_TRUE(s.LoadFromStream(*stream));
  // The stream round-trips to exactly the rows on disk. A user with no file (carol) gets no
  // stream.
  EXPECT_EQ(s.rows, t.rows);
  EXPECT_FALSE(db->BuildUserRelayStream("carol"));
}

TEST_F(AccountsTest, RelayUploadKeepsTheLoginColumnsOfTheSameRoute) {
  Start();
  std::string path = Paths().UserFolder("bob") + "SMTPs.dat";
  db->SaveUserRelayList("bob", "1:smtp.gmail.com:587:1:bob@office.test:#:bob:1\r\n2:other.example:25:0:#:#:bob:1");
  Table t(RelayTableSchema());
  ASSERT_TRUE(t.LoadFromFile(path));
  // These fields are written straight into the table because an upload line has no place for them.
  TSMTPList oauth = RowToRelay(t.rows[0]);
  oauth.authmethod = "XOAUTH2";
  oauth.oauthflow = "refresh_token";
  oauth.tokenurl = "https://oauth2.googleapis.com/token";
  oauth.clientid = "id";
  oauth.clientsecret = "cs";
  oauth.scope = "https://mail.google.com/";
  oauth.refreshtoken = "rt";
  t.rows[0] = RelayToRow(oauth);
  t.rows[1] = RelayToRow(TSMTPList{2, "other.example", 25, true, "u", "p", "bob", true, "PLAIN"});
  ASSERT_TRUE(t.SaveToFile(path));
  // The same route (id and host) keeps them; a changed host is another route.
  db->SaveUserRelayList("bob", "1:smtp.gmail.com:465:1:bob@office.test:#:bob:0\r\n2:moved.example:25:1:u:p:bob:1");
  Table after(RelayTableSchema());
  ASSERT_TRUE(after.LoadFromFile(path));
  ASSERT_EQ(after.rows.size(), 2u);
  TSMTPList kept = oauth;
  kept.port = 465;
  kept.enabled = false;
  EXPECT_EQ(RowToRelay(after.rows[0]), kept);
  EXPECT_EQ(RowToRelay(after.rows[1]), (TSMTPList{2, "moved.example", 25, true, "u", "p", "bob", true}));
}

TEST_F(AccountsTest, BadRelayUploadLinesAreRefusedAndTheOldFileStays) {
  Start();
  db->SaveUserRelayList("bob", "1:relay.example.com:25:0:#:#:bob:1");
  std::string path = Paths().UserFolder("bob") + "SMTPs.dat";
  std::string before = ReadFile(path);
  const char* bad[] = {
      "1:relay.example.com:25:0:#:#:bob",         // seven fields
      "1:relay.example.com:25:0::#:bob:1",         // an empty field shifts the rest
      "x:relay.example.com:25:0:#:#:bob:1",        // id not a number
      "1:relay.example.com:smtp:0:#:#:bob:1",      // port not a number
      "1:ok.example.com:25:0:#:#:bob:1\n2:bad",    // one bad line spoils the upload
  };
  // Each bad upload must throw and leave the file byte for byte as it was. The last case shows a
  // good first line is not saved when a later line is bad.
  for (const char* lines : bad) {
    EXPECT_THROW(db->SaveUserRelayList("bob", lines), RelayListError) << lines;
    EXPECT_EQ(ReadFile(path), before) << lines;
  }
  // Login names that would leave Users/ get no file at all.
  for (const char* login : {"..", ".", "a/b", "../bob", ""}) {
    EXPECT_THROW(db->SaveUserRelayList(login, "1:h:25:0:#:#:o:1"), RelayListError) << login;
    EXPECT_FALSE(db->BuildUserRelayStream(login)) << login;
  }
  EXPECT_FALSE(std::filesystem::exists(Paths().root + "SMTPs.dat"));
}

TEST_F(AccountsTest, RelayHostListJoinsServerAndUserHostsWithoutDuplicates) {
  Table t(RelayTableSchema());
  t.rows = {RelayToRow({1, "Internal Delivery Engine", 0, false, "", "", "", true}),
            RelayToRow({2, "relay.example.com", 25, false, "", "", "", true})};
  ASSERT_TRUE(t.SaveToFile(Paths().smtpsDat));
  Start();
  // With no file of his own, bob gets no list at all, not the server's list alone.
  EXPECT_FALSE(db->BuildRelayHostList("bob"));  // no SMTPs.dat of his own
  db->SaveUserRelayList("bob",
                        "1:RELAY.example.com:25:0:#:#:bob:1\n2:mine.example.net:25:0:#:#:bob:1");
  auto hosts = db->BuildRelayHostList("bob");
  ASSERT_TRUE(hosts);
  // Server hosts come first. The user's "RELAY.example.com" is dropped as a duplicate that differs
  // only in case, and the server's spelling is kept.
  EXPECT_EQ(*hosts, (std::vector<std::string>{"Internal Delivery Engine", "relay.example.com",
                                              "mine.example.net"}));
}

TEST_F(AccountsTest, AdminPasswordIsStoredEncipheredAndReadBack) {
  Start();
  // Values enciphered independently with RC4 keyed by SHA-1 of the default
  // pass phrase, then base64: the monitor's wizard writes the same.
  struct Case {
    const char* password;
    const char* stored;
  } cases[] = {{"secret", "JibmIfup"}, {"Adm1n!pass", "FCvvJvD8F1Yh4E=="}, {"x", "LQ=="}};
  for (const auto& c : cases) {
    db->SaveAdminPassword(c.password);
    EXPECT_EQ(registry->ReadString(platform::kProductKey, "AdminPassword").value_or(""), c.stored);
    EXPECT_EQ(db->LoadAdminPassword(), c.password);
    // Saving again gives the same stored text, so the stored value depends only on the password
    // and the pass phrase.
    db->SaveAdminPassword(c.password);
    EXPECT_EQ(registry->ReadString(platform::kProductKey, "AdminPassword").value_or(""), c.stored);
  }
  // Edge cases: an empty text round-trips to empty, and input that is not base64 decodes to empty
  // rather than throwing.
  EXPECT_EQ(DecryptText(EncryptText("", "p"), "p"), "");
  EXPECT_EQ(DecryptText("not base64!", "p"), "");
  // Another pass phrase setting gives another stored value.
  ChangeSettings([](ServerSettings& s) { s.AdminPassPhrase = "site-own-phrase"; });
  db->SaveAdminPassword("secret");
  // The load still returns "secret", so it deciphers with the current pass phrase.
  EXPECT_NE(registry->ReadString(platform::kProductKey, "AdminPassword").value_or(""), "JibmIfup");
  EXPECT_EQ(db->LoadAdminPassword(), "secret");
  struct stat st {};
  ::stat(registry->Path().c_str(), &st);
  // The registry file holding the enciphered password is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountsTest, MissingAdminPasswordIsEmpty) {
  Start();
  // With no AdminPassword value stored, the load returns an empty string.
  EXPECT_EQ(db->LoadAdminPassword(), "");
}

}  // namespace
}  // namespace kovra::testing
