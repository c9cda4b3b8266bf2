// The login columns of SMTPs.dat: old files read as before, every column
// round-trips, the method texts, and the durable refresh-token replacement.
#include "common/relay_auth.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>

#include "common/table.h"

namespace kovra {
namespace {

// A per-process folder under the system temp directory keeps parallel runs apart. It is created
// here so callers can write to it at once.
std::string TempPath(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("kovra-relay-auth-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

TEST(RelayAuthMethod, ColumnTextsAndTheirMeaning) {
  struct Case { const char* text; std::optional<RelayAuthMethod> method; };
  // Empty text, any letter case and surrounding spaces are accepted. CRAM-MD5 is not a known
  // method and gives no value.
  for (Case c : {Case{"", RelayAuthMethod::Login}, Case{"LOGIN", RelayAuthMethod::Login},
                 Case{"plain", RelayAuthMethod::Plain}, Case{" XOAUTH2 ", RelayAuthMethod::XOAuth2},
                 Case{"Auto", RelayAuthMethod::Auto}, Case{"CRAM-MD5", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRelayAuthMethod(c.text), c.method);
    if (c.method) {
      // For each known method, the name written back parses to the same method, so saved rows read
      // back unchanged.
      EXPECT_EQ(ParseRelayAuthMethod(RelayAuthMethodName(*c.method)), c.method);
    }
  }
  TSMTPList r;
  r.authmethod = "CRAM-MD5";
  // The fallback comes from AuthMethodOf on the row's column text. ParseRelayAuthMethod still
  // returns no value for the same text.
  EXPECT_EQ(AuthMethodOf(r), RelayAuthMethod::Login) << "an unknown method logs in as rows always did";
  EXPECT_EQ(MaskedSecret(""), "");
  // The mask is the same for a one-letter and a long secret, so it shows no length. It does not
  // contain the secret's letter.
  EXPECT_EQ(MaskedSecret("x"), MaskedSecret("a much longer secret"));
  EXPECT_EQ(MaskedSecret("x").find('x'), std::string::npos);
}

TEST(RelayTable, AnOlderFileReadsAsBeforeAndEveryColumnRoundTrips) {
  // SMTPs.dat as written before the login columns existed.
  std::string old = TempPath("old-SMTPs.dat");
  std::filesystem::remove(old);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
  // The table has only the older columns. Reading it with the current schema must leave the row
  // logging in with LOGIN and with no OAuth source.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE records (id INTEGER, host VARCHAR(80), port INTEGER, auth BOOLEAN, "
                         "username VARCHAR(80), password VARCHAR(80), owner VARCHAR(20), enabled BOOLEAN);"
                         "INSERT INTO records VALUES (1, 'smtp.isp.test', 587, 1, 'office', 'pw', 'Courvane', 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::vector<TSMTPList> rows;
  ASSERT_TRUE(ReadTableFile(old, RelayTableSchema(), [&](const TableRow& r) { rows.push_back(RowToRelay(r)); }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].host, "smtp.isp.test");
  EXPECT_TRUE(rows[0].auth);
  EXPECT_EQ(rows[0].password, "pw");
  EXPECT_EQ(AuthMethodOf(rows[0]), RelayAuthMethod::Login);
  EXPECT_FALSE(HasOAuthSource(rows[0]));

  TSMTPList full = rows[0];
  full.authmethod = "XOAUTH2";
  full.oauthflow = kFlowRefreshToken;
  full.tokenurl = kGooglePreset.tokenUrl;
  full.clientid = "1234.apps.googleusercontent.com";
  full.clientsecret = "GOCSPX-secret";
  full.scope = kGooglePreset.scope;
  // A 1500-character token checks that long values survive the round trip intact.
  full.refreshtoken = std::string(1500, 'r');  // Microsoft's are this long
  Table t(RelayTableSchema());
  t.rows.push_back(RelayToRow(full));
  std::string path = TempPath("SMTPs.dat");
  ASSERT_TRUE(t.SaveToFile(path));
  std::vector<TSMTPList> back;
  ASSERT_TRUE(ReadTableFile(path, RelayTableSchema(), [&](const TableRow& r) { back.push_back(RowToRelay(r)); }));
  ASSERT_EQ(back.size(), 1u);
  // Comparing the whole row checks that each new column came back as written.
  EXPECT_EQ(back[0], full);
  EXPECT_TRUE(HasOAuthSource(back[0]));

  // A new refresh token replaces the old one in its row only, durably and 0600.
  EXPECT_FALSE(ReplaceRefreshToken(path, rows[0], "rt-new")) << "no row holds that token";
  // Only after this replacement does the stored row differ from `full`, and only in its refresh
  // token, as the next read shows.
  EXPECT_TRUE(ReplaceRefreshToken(path, full, "rt-new"));
  back.clear();
  ReadTableFile(path, RelayTableSchema(), [&](const TableRow& r) { back.push_back(RowToRelay(r)); });
  TSMTPList expected = full;
  expected.refreshtoken = "rt-new";
  EXPECT_EQ(back, std::vector<TSMTPList>{expected});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Removes the per-process folder made by TempPath.
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
}  // namespace kovra
