// The shared table format: round trips, widths, defaults for missing columns,
// unreadable input.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include "common/durable_file.h"
#include "common/table.h"
#include "store_fixture.h"

namespace kovra {
namespace {

// Each test gets its own temporary folder. It ends in '/', so dir + "Mails.dat" names a file
// inside it, and TearDown removes it with its contents.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// Every field holds a value that a round trip would visibly change if it were lost: two
// recipients, a subject with a multi-byte UTF-8 character, and booleans set to true.
TMailList SampleMail() {
  TMailList m;
  m.id = 42;
  m.from = "alice@example.com";
  m.to = {"bob@example.com?0", "carol@example.org?3"};
  m.to1 = "bob@example.com";
  m.subject = "Caf\xC3\xA9 au lait";
  m.date = "Sun, 13 Dec 2026 10:00:00 +0100";
  m.stat = msFailed;
  m.filename = "/data/Mailbox/Mails/123.eml";
  m.size = 98765;
  m.error = "";
  m.retry = 7;
  m.canretry = true;
  m.priority = 2;
  m.sender = "Mail Server";
  m.senderip = "Localhost";
  m.isnag = true;
  return m;
}

TEST_F(TableTest, MailRowsSurviveFileAndStreamInOrder) {
  TMailList a = SampleMail();
  TMailList b = SampleMail();
  b.id = 7;  // rows keep list order, not id order
  // An empty recipient list must also survive the round trip.
  b.to = {};
  b.canretry = false;
  TableWriter w(MailTableSchema());
  ASSERT_TRUE(w.AddRow(MailToRow(a)));
  ASSERT_TRUE(w.AddRow(MailToRow(b)));
  ASSERT_TRUE(w.SaveToFile(dir + "Mails.dat"));
  // Even a table with no rows gives a non-empty image, and that image loads as zero rows.
  std::string stream = TableWriter(MailTableSchema()).ToStream();
  ASSERT_FALSE(stream.empty());

  // The same saved bytes are read both through LoadFromFile and through LoadFromStream, so both
  // loaders must give the same rows.
  for (bool fromFile : {true, false}) {
    Table t(MailTableSchema());
    std::string image;
    ReadWholeFile(dir + "Mails.dat", image);
    ASSERT_TRUE(fromFile ? t.LoadFromFile(dir + "Mails.dat") : t.LoadFromStream(image));
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(RowToMail(t.rows[0]), a);
    EXPECT_EQ(RowToMail(t.rows[1]), b);
  }
  Table empty(MailTableSchema());
  EXPECT_TRUE(empty.LoadFromStream(stream));
  EXPECT_TRUE(empty.rows.empty());
}

TEST_F(TableTest, TextIsCutToColumnWidthOnSave) {
  struct Case {
    std::string in;
    int width;
    std::string out;
  } cases[] = {
      {std::string(100, 'x'), 80, std::string(80, 'x')},
      {"short", 80, "short"},
      // Multi-byte characters count as one and are never split.
      {std::string(79, 'a') + "\xC3\xA9\xC3\xA9", 80, std::string(79, 'a') + "\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2, "\xE2\x82\xAC\xE2\x82\xAC"},
      // Stray bytes (undecoded charsets) count one each.
      {"\xE9\xE9\xE9\xE9", 3, "\xE9\xE9\xE9"},
      {std::string(300, 'm'), 0, std::string(300, 'm')},
  };
  // CutToWidth counts characters, not bytes. Width 80 over 79 'a' plus two 2-byte characters keeps
  // 80 characters (81 bytes). Width 0 cuts nothing, so all 300 characters stay.
  for (const auto& c : cases) EXPECT_EQ(CutToWidth(c.in, c.width), c.out) << c.in;

  TMailList m = SampleMail();
  m.subject = std::string(100, 's');
  // A 22-character address comes back as its first 15 characters, which is the width this column
  // enforces.
  m.senderip = "1234:5678:9abc:def0::1";
  m.to = {std::string(500, 'r') + "@example.com?0"};  // memo: never cut
  Table t(MailTableSchema());
  t.rows.push_back(MailToRow(m));
  Table back(MailTableSchema());
  // The row pushed into t holds the full text; the cut only shows after the ToStream and
  // LoadFromStream round trip.
  ASSERT_TRUE(back.LoadFromStream(t.ToStream()));
  TMailList r = RowToMail(back.rows.at(0));
  EXPECT_EQ(r.subject, std::string(80, 's'));
  EXPECT_EQ(r.senderip, "1234:5678:9abc:");
  EXPECT_EQ(r.to, m.to);
}

// Older tables lack some columns; each gets its stated default.
TEST_F(TableTest, MissingColumnsLoadAsTheirDefaults) {
  struct Case {
    const TableSchema* full;
    std::vector<std::string> dropped;
    std::string field;
    TableValue expected;
  } cases[] = {
      {&MailTableSchema(), {"sender", "senderip"}, "sender", std::string()},
      {&MailTableSchema(), {"sender", "senderip"}, "senderip", std::string()},
      {&UserTableSchema(), {"supervisor", "keepmailcopy"}, "supervisor", int64_t{0}},
      {&UserTableSchema(), {"supervisor", "keepmailcopy"}, "keepmailcopy", int64_t{0}},
      {&RelayTableSchema(), {"enabled"}, "enabled", int64_t{1}},
      // User.dat from before the sending limits: the server's limits apply.
      {&UserTableSchema(), {"rcptperhour", "rcptperday"}, "rcptperhour", int64_t{0}},
      {&UserTableSchema(), {"rcptperhour", "rcptperday"}, "rcptperday", int64_t{0}},
  };
  for (const auto& c : cases) {
    // The older schema is the full schema in the same order, with the dropped fields left out.
    TableSchema old;
    for (const auto& f : c.full->fields) {
      bool drop = false;
      for (const auto& d : c.dropped) drop |= d == f.name;
      if (!drop) old.fields.push_back(f);
    }
    // A row whose every present value is "set", so a default is visible.
    TableRow row;
    // Text and memo fields are written as "v" and all other fields as 1, so an empty or zero
    // default in a dropped column differs from anything that was written.
    for (const auto& f : old.fields)
      row.push_back(f.type == FieldType::Text || f.type == FieldType::Memo ? TableValue("v")
                                                                          : TableValue(int64_t{1}));
    TableWriter w(old);
    ASSERT_TRUE(w.AddRow(row));
    ASSERT_TRUE(w.SaveToFile(dir + "old.dat"));
    Table t(*c.full);
    ASSERT_TRUE(t.LoadFromFile(dir + "old.dat"));
    ASSERT_EQ(t.rows.size(), 1u);
    int i = c.full->IndexOf(c.field);
    EXPECT_EQ(t.rows[0][i], c.expected) << c.field;
    // The first field still loads its written value: "v" if it is Text, otherwise 1, which Text
    // reads back as "1".
    EXPECT_EQ(t.Text(0, c.full->fields[0].name), c.full->fields[0].type == FieldType::Text ? "v" : "1");
  }
}

TEST_F(TableTest, MissingOrUnreadableDataGivesAnEmptyTable) {
  // Covers a folder named like a table, 5000 bytes of garbage, an empty file, a foreign SQLite
  // file, a truncated table, and a name that does not exist.
  std::filesystem::create_directories(dir + "folder.dat");
  WriteFileDurably(dir + "garbage.dat", std::string(5000, 'g'));
  WriteFileDurably(dir + "empty.dat", "");
  // A real SQLite file that is not one of our tables.
  {
    sqlite3* db = nullptr;
    sqlite3_open((dir + "other.dat").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // A table file cut short, as a crash of a careless writer would leave it.
  {
    TableWriter w(MailTableSchema());
    for (int i = 0; i < 200; ++i) w.AddRow(MailToRow(SampleMail()));
    std::string image = w.ToStream();
    // Keeps only the first half of a 200-row image.
    WriteFileDurably(dir + "cut.dat", image.substr(0, image.size() / 2));
  }
  for (const char* name : {"missing.dat", "folder.dat", "garbage.dat", "empty.dat", "other.dat",
                           "cut.dat"}) {
    Table t(MailTableSchema());
    // The pre-filled row shows that a failed load clears rows that were already there.
    t.rows.push_back(MailToRow(SampleMail()));
    EXPECT_FALSE(t.LoadFromFile(dir + name)) << name;
    EXPECT_TRUE(t.rows.empty()) << name;
  }
  Table t(MailTableSchema());
  EXPECT_FALSE(t.LoadFromStream(""));
  // The bare SQLite header text on its own is not a loadable image.
  EXPECT_FALSE(t.LoadFromStream("SQLite format 3"));
}

TEST_F(TableTest, FileIsAnOrdinarySqliteDatabaseWithItsDefinitions) {
  Table t(MailTableSchema());
  t.rows.push_back(MailToRow(SampleMail()));
  ASSERT_TRUE(t.SaveToFile(dir + "Mails.dat"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir + "Mails.dat").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // "from" and "to" are quoted because both are SQL keywords.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT \"from\", \"to\", stat FROM records", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "alice@example.com");
  // Recipients are stored joined by CRLF in one column.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
               "bob@example.com?0\r\ncarol@example.org?3");
  // msFailed is stored as the integer 3.
  EXPECT_EQ(sqlite3_column_int(st, 2), 3);
  sqlite3_finalize(st);
  sqlite3_close(db);

  std::string image;
  ReadWholeFile(dir + "Mails.dat", image);
  // ReadStreamSchema reads the field definitions back from the file's bytes, independent of
  // MailTableSchema().
  auto schema = ReadStreamSchema(image);
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->fields.size(), 16u);
  EXPECT_EQ(schema->fields[0].type, FieldType::AutoInc);
  EXPECT_EQ(schema->fields[2].type, FieldType::Memo);
  EXPECT_EQ(schema->fields[4].name, "subject");
  EXPECT_EQ(schema->fields[4].width, 80);
  EXPECT_EQ(schema->fields[11].type, FieldType::Boolean);
}

TEST_F(TableTest, UniqueIndexRefusesASecondRowWithTheSameId) {
  // The unique index on id makes a second AddRow with the same id return false without adding it.
  // After the id changes to 43 the row is accepted, leaving exactly 2 rows.
  TableWriter w(MailCopyTableSchema());
  TMailList m = SampleMail();
  EXPECT_TRUE(w.AddRow(MailToRow(m)));
  EXPECT_FALSE(w.AddRow(MailToRow(m)));
  m.id = 43;
  EXPECT_TRUE(w.AddRow(MailToRow(m)));
  Table t(MailCopyTableSchema());
  ASSERT_TRUE(t.LoadFromStream(w.ToStream()));
  EXPECT_EQ(t.rows.size(), 2u);
}

TEST_F(TableTest, UsersAndRelayAccountsRoundTrip) {
  TUsersList u;
  u.loginname = "bob";
  u.password = "pw";
  u.description = "d";
  u.fullname = "Bob B";
  u.department = "Sales";
  u.maxsndlog = 9;
  u.custdns = u.custrule = u.supervisor = u.locked = true;
  u.piccode = "p";
  u.adddate = "2026-12-13";
  u.sendmails = 12;
  u.lastmail = "2026-12-13 10:00:00";
  u.lastip = "10.0.0.1";
  u.maxmailsize = 2048;
  TSMTPList s{3, "relay.example.com", 587, true, "user", "secret", "Courvane", false};
  Table tu(UserTableSchema());
  tu.rows.push_back(UserToRow(u));
  Table ts(RelayTableSchema());
  ts.rows.push_back(RelayToRow(s));
  Table bu(UserTableSchema()), bs(RelayTableSchema());
  ASSERT_TRUE(bu.LoadFromStream(tu.ToStream()));
  ASSERT_TRUE(bs.LoadFromStream(ts.ToStream()));
  // Relies on the equality operators of TUsersList and TSMTPList to compare every field at once.
  EXPECT_EQ(RowToUser(bu.rows.at(0)), u);
  EXPECT_EQ(RowToRelay(bs.rows.at(0)), s);
}

}  // namespace
}  // namespace kovra
