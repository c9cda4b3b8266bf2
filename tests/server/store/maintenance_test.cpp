// The maintenance passes: retry, expiry, the mail-copy database, runtime
// settings.
#include "common/table.h"
#include "store_fixture.h"

namespace kovra::testing {
namespace {

// Marks the delivery service as running, since the retry pass only runs while it is.
class MaintenanceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    services.running.insert("ServiceKovraDelivery");
  }
  // Mails.dat with the given records, then start.
  void StartWith(const std::vector<TMailList>& mails) {
    TableWriter w(MailTableSchema());
    for (const auto& m : mails) w.AddRow(MailToRow(m));
    ASSERT_TRUE(w.SaveToFile(Paths().mailsDat));
    Start();
  }
  // A failed mail with the given id, retry count and recipient lines; retryable unless told
  // otherwise.
  TMailList Failed(int64_t id, int retry, std::vector<std::string> to, bool canretry = true) {
    TMailList m = NewMail("f" + std::to_string(id), std::move(to), msFailed);
    m.id = id;
    m.retry = retry;
    m.canretry = canretry;
    return m;
  }
  // A sent mail with one delivered recipient and the given date, for the expiry tests.
  TMailList Sent(int64_t id, const std::string& date) {
    TMailList m = NewMail("s" + std::to_string(id), {"bob@example.com?1"}, msSent);
    m.id = id;
    m.date = date;
    return m;
  }
};

// With RetryCount 48 the limit is inclusive: retry 48 is queued, 49 is not; mail 4 gets ?2 and ?3
// reset while ?1 stays, so mails 1 and 4 end queued and three remain failed.
TEST_F(MaintenanceTest, RetryPassResetsRetryableMailWithinItsLimit) {
  ChangeSettings([](ServerSettings& s) {
    s.Retry = true;
    s.RetryCount = 48;
  });
  StartWith({
      Failed(1, 48, {"a@x.com?5"}),                   // at the limit: retried once more
      Failed(2, 49, {"a@x.com?5"}),                   // past it
      Failed(3, 0, {"a@x.com?4", "b@x.com?4"}),       // invalid users only
      Failed(4, 0, {"a@x.com?2", "b@x.com?1", "c@x.com?3"}),
      Failed(5, 0, {"a@x.com?5"}, false),             // not retryable
  });
  int w0 = wakes;
  // One pass walks every mail, so the pass that queued mail 1 has judged them all.
  ASSERT_TRUE(RunUntil([&] { return db->FindMail(1)->stat == msQueued; }));
  Settle();
  struct Case {
    int64_t id;
    int stat;
    std::vector<std::string> to;
  } cases[] = {
      {1, msQueued, {"a@x.com?0"}},
      {2, msFailed, {"a@x.com?5"}},
      {3, msFailed, {"a@x.com?4", "b@x.com?4"}},
      {4, msQueued, {"a@x.com?0", "b@x.com?1", "c@x.com?0"}},
      {5, msFailed, {"a@x.com?5"}},
  };
  for (const auto& c : cases) {
    auto m = db->FindMail(c.id);
    EXPECT_EQ(m->stat, c.stat) << c.id;
    EXPECT_EQ(m->to, c.to) << c.id;
  }
  EXPECT_EQ(db->FindMail(1)->retry, 48);  // the pass does not touch retry
  EXPECT_EQ(db->Counters().QueuedCount, 2);
  EXPECT_EQ(db->Counters().FailedCount, 3);
  EXPECT_GT(wakes, w0);
}

// Retry starts off; switching it on while the service is stopped still gives no pass, and once the
// service runs again a pass happens without another ApplyRuntimeSettings call.
TEST_F(MaintenanceTest, RetryTimerFollowsTheRetrySettingAndTheDeliveryService) {
  StartWith({Failed(1, 0, {"a@x.com?3"})});
  RunFor(60ms);  // Retry off
  EXPECT_EQ(db->FindMail(1)->stat, msFailed);
  ChangeSettings([](ServerSettings& s) { s.Retry = true; });
  services.running.clear();  // Delivery Service stopped: no pass
  db->ApplyRuntimeSettings();
  RunFor(60ms);
  EXPECT_EQ(db->FindMail(1)->stat, msFailed);
  services.running.insert("ServiceKovraDelivery");
  ASSERT_TRUE(RunUntil([&] { return db->FindMail(1)->stat == msQueued; }));
}

// One call reaches the receive hook and the delivery hook once each.
TEST_F(MaintenanceTest, ApplyRuntimeSettingsReachesTheRunningServices) {
  Start();
  int receive = 0, delivery = 0;
  ctx->hooks.SetApplyReceiveSettings([&] { ++receive; });
  ctx->hooks.SetApplyDeliverySettings([&] { ++delivery; });
  db->ApplyRuntimeSettings();
  EXPECT_EQ(receive, 1);
  EXPECT_EQ(delivery, 1);
}

// Ages get five extra minutes so each is just over whole days, away from the boundary; a mail
// older than MailKeepDay is removed, whether its date has no space after the comma, no weekday, a
// comment, a two-digit year or the short form.
TEST_F(MaintenanceTest, ExpiryDeletesSentMailOlderThanTheKeepDays) {
  auto now = std::chrono::system_clock::now();
  auto days = [&](int d) { return now - std::chrono::hours(24 * d) - std::chrono::minutes(5); };
  std::string fourDaysAgo = InternetDateText(days(4));
  std::string noSpace = fourDaysAgo;  // "Sun,13 Dec ..." as some clients write it
  noSpace.erase(4, 1);
  std::string noWeekday = fourDaysAgo.substr(5);
  // Marks the cases where the message file is removed before the start.
  constexpr int kNoFile = -1;
  struct Case {
    int keepDays;
    std::string date;
    bool deleted;
    int fileAgeDays = 0;  // the message file's time: when the relay received the mail
  } cases[] = {
      {3, fourDaysAgo, true},
      {5, fourDaysAgo, false},
      {3, noSpace, true},
      {3, noWeekday, true},
      {3, InternetDateText(days(1)), false, 4},  // a readable date wins over the file's time
      {3, "Tue, 1 Dec 2026 10:00:00 GMT (comment)", true},
      {3, "1 Jan 99 10:00 -0000", true},  // two-digit year, no seconds
      {3, ShortDateText(days(4)), true},             // fallback format
      {3, ShortDateText(days(1)) + " 10:00:00", false},
      // Without a readable date the mail is aged from when the relay received it.
      {3, "", false},
      {3, "the day after tomorrow", false},
      {3, "", true, 4},
      {3, "the day after tomorrow", false, 2},
      {3, "", true, kNoFile},  // nothing to age it by
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date + " keep " + std::to_string(c.keepDays) + " file age " + std::to_string(c.fileAgeDays));
    TearDown();
    SetUp();
    ChangeSettings([&](ServerSettings& s) { s.MailKeepDay = c.keepDays; });
    // A queued mail without a date must survive every case.
    TMailList queued = NewMail("q");
    queued.id = 2;
    queued.date = "";
    TMailList sent = Sent(1, c.date);
    if (c.fileAgeDays == kNoFile) {
      std::filesystem::remove(sent.filename);
    } else {
      // Sets the file's time back the given days plus five minutes.
      std::filesystem::last_write_time(sent.filename, std::filesystem::file_time_type::clock::now() -
                                                          std::chrono::hours(24 * c.fileAgeDays) -
                                                          std::chrono::minutes(5));
    }
    StartWith({sent, queued});
    std::string file = db->FindMail(1)->filename;
    if (c.deleted) {
      // The result is not asserted; the checks below decide.
      RunUntil([&] { return !db->FindMail(1); });
    } else {
      RunFor(60ms);  // several expiry passes
      Settle();
    }
    EXPECT_EQ(!db->FindMail(1), c.deleted);
    // The file is gone when the mail was deleted, or when the case removed it beforehand.
    EXPECT_EQ(!std::filesystem::exists(file), c.deleted || c.fileAgeDays == kNoFile);
    EXPECT_TRUE(db->FindMail(2));  // only sent mail expires
  }
}

// Keep days 0 turns expiry off, even for a date years old.
TEST_F(MaintenanceTest, ExpiryNeverRunsWithKeepDaysZero) {
  ChangeSettings([](ServerSettings& s) { s.MailKeepDay = 0; });
  StartWith({Sent(1, "Tue, 1 Dec 2020 10:00:00 GMT")});
  RunFor(60ms);
  EXPECT_TRUE(db->FindMail(1));
}

// Copies reads Copies.dat again on every call, so a RunUntil loop sees each new save.
class MailCopyTest : public MaintenanceTest {
 protected:
  Table Copies() {
    Table t(MailCopyTableSchema());
    t.LoadFromFile(Paths().copiesDat);
    return t;
  }
};

// The delete is queued before the copy, yet the copy still gets the message text in the copies
// folder.
TEST_F(MailCopyTest, CopyIsMadeBeforeTheSentMailAndItsFileGo) {
  Start();
  int64_t id = db->QueueMailAdd(NewMail("a"));
  Settle();
  TMailList m = *db->FindMail(id);
  m.stat = msSent;
  // What the Delivery Service does with MailKeepDay 0 and KeepMailCopy on.
  db->QueueMailChange(id, m, opDelete);
  db->QueueMailCopy(id, m, opAdd);
  ASSERT_TRUE(RunUntil([&] { return Copies().rows.size() == 1; }));
  Settle();
  EXPECT_FALSE(db->FindMail(id));
  EXPECT_FALSE(std::filesystem::exists(m.filename));
  TMailList copy = RowToMail(Copies().rows[0]);
  EXPECT_EQ(copy.id, id);
  EXPECT_EQ(copy.stat, msSent);
  EXPECT_EQ(copy.filename, Paths().copiesFolder + "a.eml");
  EXPECT_EQ(ReadFile(copy.filename), "Subject: a\r\n\r\nbody\r\n");
}

// A second copy of id 1 replaces its row, so three rows remain; DeleteMailCopy removes one row and
// its file, ignores an unknown id, and with -1 empties the table and folder but keeps Copies.dat.
TEST_F(MailCopyTest, SecondCopyReplacesTheRowAndDeletesRemoveRowsAndFiles) {
  Start();
  TMailList a = NewMail("a"), b = NewMail("b"), c = NewMail("c");
  a.id = 1;
  b.id = 2;
  c.id = 3;
  db->QueueMailCopy(1, a, opAdd);
  db->QueueMailCopy(2, b, opAdd);
  db->QueueMailCopy(3, c, opAdd);
  a.subject = "sent again";
  db->QueueMailCopy(1, a, opAdd);
  ASSERT_TRUE(RunUntil([&] { return Copies().rows.size() == 3; }));
  Settle();
  Table t = Copies();
  EXPECT_EQ(RowToMail(t.rows[0]).subject, "sent again");
  // The stream the control protocol sends is the same table.
  Table streamed(MailCopyTableSchema());
  ASSERT_TRUE(streamed.LoadFromStream(db->BuildMailCopyStream()));
  EXPECT_EQ(streamed.rows, t.rows);

  db->DeleteMailCopy(2);
  db->DeleteMailCopy(404);
  ASSERT_TRUE(RunUntil([&] { return Copies().rows.size() == 2; }));
  EXPECT_FALSE(std::filesystem::exists(Paths().copiesFolder + "b.eml"));
  EXPECT_TRUE(std::filesystem::exists(Paths().copiesFolder + "a.eml"));
  db->DeleteMailCopy(-1);
  ASSERT_TRUE(RunUntil([&] { return Copies().rows.empty(); }));
  EXPECT_TRUE(std::filesystem::exists(Paths().copiesDat));
  EXPECT_TRUE(std::filesystem::is_empty(Paths().copiesFolder));
}

// While a folder blocks Copies.dat, the copies wait and one status line reports it; once the
// folder goes, both rows are saved in order and recovery is reported.
TEST_F(MailCopyTest, ACopyTableThatCannotBeSavedIsReportedAndSavedLater) {
  Start();
  // A folder with something in it where Copies.dat belongs: no table can replace it.
  std::filesystem::create_directories(Paths().copiesDat + "/in-the-way");
  TMailList a = NewMail("a");
  db->QueueMailCopy(1, a, opAdd);
  const std::string refused = "The disk refuses writes (Copies.dat): the mail copies wait in memory until it "
                              "takes them again.";
  ASSERT_TRUE(RunUntil([&] { return ReadFile(Paths().statusLog).find(refused) != std::string::npos; }));
  TMailList b = NewMail("b");
  db->QueueMailCopy(2, b, opAdd);
  std::filesystem::remove_all(Paths().copiesDat);
  ASSERT_TRUE(RunUntil([&] { return Copies().rows.size() == 2; }));
  ASSERT_TRUE(RunUntil(
      [&] { return ReadFile(Paths().statusLog).find("The disk accepts writes again.") != std::string::npos; }));
  std::string log = ReadFile(Paths().statusLog);
  // find equals rfind only when the text occurs once.
  EXPECT_EQ(log.find(refused), log.rfind(refused));  // once, however many ticks failed
  EXPECT_EQ(RowToMail(Copies().rows[0]).id, 1);
  EXPECT_EQ(RowToMail(Copies().rows[1]).id, 2);
  EXPECT_TRUE(std::filesystem::exists(Paths().copiesFolder + "a.eml"));
}

// Without Copies.dat the stream still carries the 16-column schema and loads with no rows.
TEST_F(MailCopyTest, CopyStreamOfAMissingDatabaseHasColumnsAndNoRows) {
  Start();
  std::string stream = db->BuildMailCopyStream();
  auto schema = ReadStreamSchema(stream);
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->fields.size(), 16u);
  Table t(MailCopyTableSchema());
  EXPECT_TRUE(t.LoadFromStream(stream));
  EXPECT_TRUE(t.rows.empty());
}

}  // namespace
}  // namespace kovra::testing
