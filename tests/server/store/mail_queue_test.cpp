// The mail queue: applying changes, load mapping, the control operations,
// ids, the periodic save.
#include <sys/stat.h>

#include "common/table.h"
#include "platform/ini_file.h"
#include "store_fixture.h"

namespace kovra::testing {
namespace {

// Adds nothing to StoreTest; it groups the queue tests and is the base of MailOperationTest below.
class MailQueueTest : public StoreTest {};

// Keeps list order, so each comparison below checks both which mails are present and their order.
std::vector<int64_t> Ids(const std::vector<TMailList>& list) {
  std::vector<int64_t> ids;
  for (const auto& m : list) ids.push_back(m.id);
  return ids;
}

// Neither the id inside the record (500, 3) nor the number passed with the change (77, 78)
// survives an add: on a fresh start the store hands out 0 and 1 in the order the adds were queued.
TEST_F(MailQueueTest, AddsGetConsecutiveIdsWhateverTheRecordCarried) {
  Start();
  TMailList a = NewMail("a"), b = NewMail("b");
  a.id = 500;
  b.id = 3;
  db->QueueMailChange(77, a, opAdd);
  db->QueueMailChange(78, b, opAdd);
  Settle();
  auto list = db->MailListSnapshot();
  ASSERT_EQ(Ids(list), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(list[0].subject, "Subject a");
  EXPECT_EQ(list[1].subject, "Subject b");
  // wakes is the fixture's count of wake-ups; an applied add must raise it at least once.
  EXPECT_GT(wakes, 0);
  // The next id is on disk for the next start.
  platform::IniFile ini(Paths().settingsIni);
  Settle();
  // Two adds leave NextMailId at 2, yet MaxNo in the settings file reads 3, so the stored value
  // runs one ahead of the next id; a missing key would read as -1.
  EXPECT_EQ(db->NextMailId(), 2);
  EXPECT_EQ(platform::IniFile(Paths().settingsIni).ReadInteger("General", "MaxNo", -1), 3);
}

// Only to, to1, stat, canretry and retry come from the change; subject, error, size and filename
// keep what NewMail("a") stored (size 123, a.eml), even though the change was built from "other".
TEST_F(MailQueueTest, UpdateChangesOnlyRecipientsStateAndRetryFields) {
  Start();
  int64_t id = db->QueueMailAdd(NewMail("a"));
  Settle();
  TMailList change = NewMail("other", {"x@example.com?1", "y@example.com?4"}, msFailed);
  change.to1 = "x@example.com";
  change.canretry = true;
  change.retry = 5;
  change.subject = "changed";
  change.error = "changed";
  change.size = 1;
  // The whole record is passed, so the store itself must pick which fields to take.
  db->QueueMailChange(id, change, opUpdate);
  Settle();
  TMailList m = *db->FindMail(id);
  EXPECT_EQ(m.to, change.to);
  EXPECT_EQ(m.to1, "x@example.com");
  EXPECT_EQ(m.stat, msFailed);
  EXPECT_TRUE(m.canretry);
  EXPECT_EQ(m.retry, 5);
  EXPECT_EQ(m.subject, "Subject a");
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.size, 123);
  EXPECT_EQ(m.filename, Paths().mailsFolder + "a.eml");
}

// All four changes are queued before one Settle, so they are applied in order: the delete removes
// the record, and the later update and the delete of an unknown id are dropped without touching
// keep.
TEST_F(MailQueueTest, DeleteRemovesRecordAndFileAndLaterUpdatesAreDropped) {
  Start();
  TMailList a = NewMail("a");
  int64_t id = db->QueueMailAdd(a);
  int64_t keep = db->QueueMailAdd(NewMail("b"));
  db->QueueMailChange(id, a, opDelete);
  TMailList upd = a;
  upd.stat = msSent;
  db->QueueMailChange(id, upd, opUpdate);     // about a mail gone by now
  db->QueueMailChange(999, upd, opDelete);    // never existed
  Settle();
  EXPECT_FALSE(db->FindMail(id));
  // The message file named by the record goes with it.
  EXPECT_FALSE(std::filesystem::exists(a.filename));
  EXPECT_EQ(Ids(db->MailListSnapshot()), std::vector<int64_t>{keep});
  // A missing message file does not stop a delete.
  TMailList b = *db->FindMail(keep);
  // The file is removed by hand first, to show the delete still drops the record.
  std::filesystem::remove(b.filename);
  db->QueueMailChange(keep, b, opDelete);
  Settle();
  EXPECT_EQ(db->MailCount(), 0u);
}

// Stored states map on load: 1 was being delivered and is queued again,
// anything out of range is failed for good.
TEST_F(MailQueueTest, LoadMapsStatesAndSetsCounters) {
  // Stored 1 loads as 0, and 7 or -1 load as 4; the loaded states 0,0,2,3,4,4,4 give two queued,
  // one sent and four failed, since both 3 and 4 count as failed.
  struct Case {
    int stored, loaded;
  } cases[] = {{0, 0}, {1, 0}, {2, 2}, {3, 3}, {4, 4}, {7, 4}, {-1, 4}};
  TableWriter w(MailTableSchema());
  // Ids run 10 to 16, so the next add must get 17.
  int64_t id = 10;
  for (const auto& c : cases) {
    TMailList m = NewMail("m" + std::to_string(id));
    m.id = id++;
    m.stat = c.stored;
    w.AddRow(MailToRow(m));
  }
  ASSERT_TRUE(w.SaveToFile(Paths().mailsDat));
  Start();
  auto list = db->MailListSnapshot();
  ASSERT_EQ(list.size(), std::size(cases));
  for (size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(list[i].stat, cases[i].loaded) << "stored " << cases[i].stored;
  EXPECT_EQ(db->Counters().QueuedCount, 2);
  EXPECT_EQ(db->Counters().SentCount, 1);
  EXPECT_EQ(db->Counters().FailedCount, 4);
  // Ids continue after the highest stored one even without MaxNo.
  EXPECT_EQ(db->QueueMailAdd(NewMail("n")), 17);
}

// The fields before stat2 describe the one prepared mail; stat2, to2 and retry2 are what it must
// hold afterwards, and the d fields are the expected change in each counter.
struct OpCase {
  const char* name;
  int stat;
  std::vector<std::string> to;
  bool canretry;
  int retry;
  // expected after the operation (stat -1: record gone)
  int stat2;
  std::vector<std::string> to2;
  int retry2;
  int64_t dQueued, dSent, dFailed;
};

class MailOperationTest : public MailQueueTest {
 protected:
  // One mail in the given state, loaded from Mails.dat with matching counters.
  int64_t Prepare(const OpCase& c) {
    // The mail goes in through Mails.dat rather than an add, so the counters come from the load
    // and match its state; the id is always 5.
    TMailList m = NewMail("m", c.to, c.stat);
    m.id = 5;
    m.canretry = c.canretry;
    m.retry = c.retry;
    TableWriter w(MailTableSchema());
    w.AddRow(MailToRow(m));
    w.SaveToFile(Paths().mailsDat);
    Start();
    return 5;
  }
  // Settles first so the operation has been applied, then compares counter differences against the
  // values q, s and f read before it.
  void Check(const OpCase& c, int64_t q, int64_t s, int64_t f) {
    Settle();
    auto m = db->FindMail(5);
    if (c.stat2 < 0) {
      EXPECT_FALSE(m) << c.name;
    } else {
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->stat, c.stat2) << c.name;
      EXPECT_EQ(m->to, c.to2) << c.name;
      EXPECT_EQ(m->retry, c.retry2) << c.name;
      // to1 must follow the first recipient line after every operation, or the empty line when
      // none are left.
      EXPECT_EQ(m->to1, RecipientLineAddress(c.to2.empty() ? "" : c.to2[0])) << c.name;
    }
    EXPECT_EQ(db->Counters().QueuedCount - q, c.dQueued) << c.name;
    EXPECT_EQ(db->Counters().SentCount - s, c.dSent) << c.name;
    EXPECT_EQ(db->Counters().FailedCount - f, c.dFailed) << c.name;
  }
};

// One recipient line per state suffix 1 to 5, plus a line with no suffix that no operation may
// change.
const std::vector<std::string> kMixed = {"a@x.com?1", "b@x.com?2", "c@x.com?3", "d@x.com?4",
                                         "e@x.com?5", "no-state-line"};

// Resend queues a sent or failed mail again with every suffix reset to 0, keeps retry, and moves
// one count into the queued counter; queued and loading-as-queued mail, and mail with no
// recipients, stay as they were.
TEST_F(MailOperationTest, ResendMail) {
  const std::vector<std::string> reset = {"a@x.com?0", "b@x.com?0", "c@x.com?0", "d@x.com?0",
                                          "e@x.com?0", "no-state-line"};
  OpCase cases[] = {
      {"sent", 2, {"a@x.com?1", "d@x.com?4"}, false, 3, 0, {"a@x.com?0", "d@x.com?0"}, 3, 1, -1, 0},
      {"failed", 3, kMixed, true, 2, 0, reset, 2, 1, 0, -1},
      {"failed for good", 4, kMixed, false, 9, 0, reset, 9, 1, 0, -1},
      {"queued", 0, kMixed, false, 0, 0, kMixed, 0, 0, 0, 0},
      {"sending", 1, kMixed, false, 0, 0, kMixed, 0, 0, 0, 0},  // loads as queued
      {"no recipients", 2, {}, false, 0, 2, {}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and folder per case, so one case's Mails.dat and counters never reach the
    // next.
    TearDown();
    SetUp();
    int64_t id = Prepare(c);
    // The counters are atomics, read through load() before the operation.
    auto q = db->Counters().QueuedCount.load(), s = db->Counters().SentCount.load(),
         f = db->Counters().FailedCount.load();
    int w0 = wakes;
    db->ResendMail(id);
    Check(c, q, s, f);
    // Only a mail that actually went back to the queue must wake the sender.
    if (c.dQueued) {
      EXPECT_GT(wakes, w0);
    }
  }
}

// Retry takes a failed, retryable mail back to the queue, lowers retry by one but not below 0, and
// resets suffixes 2, 3 and 5 while 1 and 4 stay; in "mixed" a?1 and d?4 stay, the other three
// become ?0.
TEST_F(MailOperationTest, RetryMail) {
  OpCase cases[] = {
      {"one line in 5", 3, {"a@x.com?1", "b@x.com?5"}, true, 3, 0, {"a@x.com?1", "b@x.com?0"}, 2,
       1, 0, -1},
      {"retry stays at 0", 3, {"b@x.com?2"}, true, 0, 0, {"b@x.com?0"}, 0, 1, 0, -1},
      {"mixed", 3, kMixed, true, 1, 0,
       {"a@x.com?1", "b@x.com?0", "c@x.com?0", "d@x.com?4", "e@x.com?0", "no-state-line"}, 0, 1, 0,
       -1},
      {"only invalid users", 3, {"a@x.com?4", "b@x.com?4"}, true, 3, 3, {"a@x.com?4", "b@x.com?4"},
       3, 0, 0, 0},
      {"cannot retry", 3, {"b@x.com?5"}, false, 3, 3, {"b@x.com?5"}, 3, 0, 0, 0},
      {"failed for good", 4, {"b@x.com?5"}, true, 3, 4, {"b@x.com?5"}, 3, 0, 0, 0},
      {"sent", 2, {"b@x.com?5"}, true, 3, 2, {"b@x.com?5"}, 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Each case again starts from its own empty store.
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    int64_t id = Prepare(c);
    auto q = db->Counters().QueuedCount.load(), s = db->Counters().SentCount.load(),
         f = db->Counters().FailedCount.load();
    db->RetryMail(id);
    Check(c, q, s, f);
  }
}

// Deleting drops sent and failed mail, both final states included, together with its file and one
// count from the matching counter; a queued mail is left alone.
TEST_F(MailOperationTest, DeleteMail) {
  OpCase cases[] = {
      {"sent", 2, {"a@x.com?1"}, false, 0, -1, {}, 0, 0, -1, 0},
      {"failed", 3, {"a@x.com?3"}, true, 0, -1, {}, 0, 0, 0, -1},
      {"failed for good", 4, {"a@x.com?4"}, false, 0, -1, {}, 0, 0, 0, -1},
      {"queued", 0, {"a@x.com?0"}, false, 0, 0, {"a@x.com?0"}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    int64_t id = Prepare(c);
    auto q = db->Counters().QueuedCount.load(), s = db->Counters().SentCount.load(),
         f = db->Counters().FailedCount.load();
    std::string file = db->FindMail(id)->filename;
    db->DeleteMail(id);
    Check(c, q, s, f);
    // The message file survives exactly when the record does.
    EXPECT_EQ(std::filesystem::exists(file), c.stat2 >= 0);
  }
}

// An empty list and the unknown id 404 change nothing; the real replacement swaps the lines but
// leaves state, retry, canretry and the counters.
TEST_F(MailOperationTest, ReplaceRecipients) {
  OpCase c{"failed", 3, {"a@x.com?3"}, true, 4, 3, {"b@y.com?0", "c@y.com?0"}, 4, 0, 0, 0};
  int64_t id = Prepare(c);
  auto q = db->Counters().QueuedCount.load(), s = db->Counters().SentCount.load(),
       f = db->Counters().FailedCount.load();
  db->ReplaceRecipients(id, {});  // nothing to put in
  db->ReplaceRecipients(404, {"z@z.com?0"});
  db->ReplaceRecipients(id, c.to2);
  Check(c, q, s, f);
  EXPECT_TRUE(db->FindMail(id)->canretry);
  // A line without a question mark leaves to1 empty.
  db->ReplaceRecipients(id, {"no question mark"});
  Settle();
  EXPECT_EQ(db->FindMail(id)->to1, "");
}

// The in-memory subject keeps all 100 characters, even after Mails.dat has been written; only a
// restart, which reads the table, shows 80.
TEST_F(MailQueueTest, LongSubjectStaysWholeUntilRestart) {
  Start();
  TMailList m = NewMail("a");
  m.subject = std::string(100, 'S');
  int64_t id = db->QueueMailAdd(m);
  Settle();
  EXPECT_EQ(db->FindMail(id)->subject.size(), 100u);
  // Waits for the first save, to show a save does not cut the copy in memory.
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::exists(Paths().mailsDat); }));
  EXPECT_EQ(db->FindMail(id)->subject.size(), 100u);
  db->Shutdown();
  Restart();
  EXPECT_EQ(db->FindMail(id)->subject, std::string(80, 'S'));
}

// The argument names ids to pass over; the result is the first queued mail in list order that is
// not passed over, a mail in msSending never qualifies, and passing over everything gives no mail.
TEST_F(MailQueueTest, NextQueuedMailSkipsMailInSendingAndFollowsListOrder) {
  Start();
  int64_t a = db->QueueMailAdd(NewMail("a"));
  int64_t b = db->QueueMailAdd(NewMail("b"));
  int64_t c = db->QueueMailAdd(NewMail("c"));
  Settle();
  EXPECT_EQ(db->NextQueuedMail([](int64_t) { return false; })->id, a);
  EXPECT_EQ(db->NextQueuedMail([&](int64_t id) { return id == a; })->id, b);
  TMailList sending = *db->FindMail(b);
  sending.stat = msSending;
  db->QueueMailChange(b, sending, opUpdate);
  Settle();
  EXPECT_EQ(db->NextQueuedMail([&](int64_t id) { return id == a; })->id, c);
  EXPECT_FALSE(db->NextQueuedMail([](int64_t) { return true; }));
  // Back to queued: found again in its old place, before c.
  sending.stat = msQueued;
  db->QueueMailChange(b, sending, opUpdate);
  Settle();
  EXPECT_EQ(db->NextQueuedMail([&](int64_t id) { return id == a; })->id, b);
}

// a is queued twice and gets ids 0 and 3, so both rows match "alice"; "bob" and "Alice" do not,
// and an unknown sender still gives a stream that loads, with no rows.
TEST_F(MailQueueTest, BuildUserMailStreamHoldsOnlyThatSendersMail) {
  Start();
  TMailList a = NewMail("a"), b = NewMail("b"), c = NewMail("c");
  b.sender = "bob";
  c.sender = "Alice";  // the comparison is exact
  db->QueueMailAdd(a);
  db->QueueMailAdd(b);
  db->QueueMailAdd(c);
  db->QueueMailAdd(a);
  Settle();
  Table t(MailTableSchema());
  ASSERT_TRUE(t.LoadFromStream(db->BuildUserMailStream("alice")));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(RowToMail(t.rows[0]).id, 0);
  EXPECT_EQ(RowToMail(t.rows[1]).id, 3);
  ASSERT_TRUE(t.LoadFromStream(db->BuildUserMailStream("nobody")));
  EXPECT_TRUE(t.rows.empty());
}

// Gives 0 when stat fails, so 0 stands for no file.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Mails.dat and its write-ahead log as they stand: inode, times, sizes.
std::vector<long long> FileState(const std::string& path) {
  // Four numbers for the table and four for its -wal file; a missing file adds four zeros, so the
  // vector always has eight entries and a file appearing or vanishing changes it.
  std::vector<long long> v;
  for (const std::string& f : {path, path + "-wal"}) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) st = {};
    v.insert(v.end(), {static_cast<long long>(st.st_ino), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       static_cast<long long>(st.st_size)});
  }
  return v;
}

// Mails.dat only appears once a save runs; after that a quiet period leaves both files untouched,
// a new mail reaches readers through the same inode, and every data file is owner read and write
// only.
TEST_F(MailQueueTest, SavesChangeMailsDatInPlaceAndOnlyWhenSomethingChanged) {
  Start();
  EXPECT_FALSE(std::filesystem::exists(Paths().mailsDat));
  ASSERT_TRUE(RunUntil([&] { return Inode(Paths().mailsDat) != 0; }));
  EXPECT_TRUE(std::filesystem::exists(Paths().userDat));
  ino_t first = Inode(Paths().mailsDat);
  Settle();
  RunFor(50ms);
  // Taken after Settle and a short wait, so the start-up writes are over.
  const auto idle = FileState(Paths().mailsDat);
  RunFor(200ms);  // five save intervals without a change
  EXPECT_EQ(FileState(Paths().mailsDat), idle);
  db->QueueMailAdd(NewMail("a"));
  Table t(MailTableSchema());
  // Readers see the mail without waiting for the periodic save.
  ASSERT_TRUE(RunUntil([&] { return t.LoadFromFile(Paths().mailsDat) && t.rows.size() == 1; }));
  EXPECT_EQ(Inode(Paths().mailsDat), first);  // changed in place, never replaced
  for (const std::string& f : {Paths().userDat, Paths().mailsDat, Paths().mailsDat + "-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    // 0600: read and write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// With saves an hour apart only the 5 ms commit can make the row readable.
TEST_F(MailQueueTest, ReadersSeeAMailLongBeforeThePeriodicSave) {
  StoreTimings t = FastTimings();
  t.saveInterval = std::chrono::hours(1);
  t.commitInterval = 5ms;
  Start(t);
  int64_t id = db->QueueMailAdd(NewMail("a"));
  Table table(MailTableSchema());
  ASSERT_TRUE(RunUntil([&] { return table.LoadFromFile(Paths().mailsDat) && table.rows.size() == 1; }));
  EXPECT_EQ(RowToMail(table.rows[0]).id, id);
  EXPECT_EQ(RowToMail(table.rows[0]).subject, "Subject a");
  // The journal keeps the change until a synced save covers it.
  EXPECT_GT(std::filesystem::file_size(Paths().mailbox + "Mails.journal"), 0u);
  // A crash now: the table and the journal together give the mail once.
  Restart(t);
  // Restarting without Shutdown: the mail must come back exactly once, not twice from table and
  // journal.
  EXPECT_EQ(Ids(db->MailListSnapshot()), std::vector<int64_t>{id});
}

// Sent mail kept for the record lives in Mails.dat alone, and every question
// about it is still answered from there.
TEST_F(MailQueueTest, SentMailLeavesMemoryAndIsStillFoundChangedAndDeleted) {
  Start();
  int64_t a = db->QueueMailAdd(NewMail("a"));
  int64_t b = db->QueueMailAdd(NewMail("b"));
  int64_t c = db->QueueMailAdd(NewMail("c"));
  Settle();
  for (int64_t id : {a, b}) {
    TMailList sent = *db->FindMail(id);
    sent.stat = msSent;
    sent.to = {"bob@example.com?1"};
    db->QueueMailChange(id, sent, opUpdate);
  }
  Settle();
  // Sent mail leaves the live list, yet MailCount, MailListSnapshot, FindMail and the per-user
  // stream still count all three.
  ASSERT_TRUE(RunUntil([&] { return db->LiveMailSnapshot().size() == 1; }));
  EXPECT_EQ(db->LiveMailSnapshot()[0].id, c);
  EXPECT_EQ(db->MailCount(), 3u);
  EXPECT_EQ(Ids(db->MailListSnapshot()), (std::vector<int64_t>{a, b, c}));
  ASSERT_TRUE(db->FindMail(b));
  EXPECT_EQ(db->FindMail(b)->stat, msSent);
  EXPECT_EQ(db->FindMail(b)->to, std::vector<std::string>{"bob@example.com?1"});
  Table stream(MailTableSchema());
  ASSERT_TRUE(stream.LoadFromStream(db->BuildUserMailStream("alice")));
  EXPECT_EQ(stream.rows.size(), 3u);

  // Resend takes it back into memory, queued, in its old place.
  db->ResendMail(b);
  Settle();
  EXPECT_EQ(db->FindMail(b)->stat, msQueued);
  // b is queued again ahead of c, in its old place.
  EXPECT_EQ(db->NextQueuedMail([](int64_t) { return false; })->id, b);
  // Deleting one only in the table removes its row and its file.
  std::string fileA = db->FindMail(a)->filename;
  db->DeleteMail(a);
  Settle();
  EXPECT_FALSE(db->FindMail(a));
  EXPECT_FALSE(std::filesystem::exists(fileA));
  EXPECT_EQ(db->MailCount(), 2u);
  Table t(MailTableSchema());
  ASSERT_TRUE(RunUntil([&] { return t.LoadFromFile(Paths().mailsDat) && t.rows.size() == 2; }));
  // With a gone, b is the first row and is stored as queued.
  EXPECT_EQ(RowToMail(t.rows[0]).id, b);
  EXPECT_EQ(RowToMail(t.rows[0]).stat, msQueued);
  // After a restart the same.
  db->Shutdown();
  Restart();
  EXPECT_EQ(Ids(db->MailListSnapshot()), (std::vector<int64_t>{b, c}));
  // After the restart b and c load as queued and nothing counts as sent.
  EXPECT_EQ(db->Counters().QueuedCount, 2);
  EXPECT_EQ(db->Counters().SentCount, 0);
}

// A save writes what changed: one change on a long record adds a few pages
// to the log, not the table again.
TEST_F(MailQueueTest, ASaveWritesOnlyTheRowsThatChanged) {
  // 20000 sent rows with padded subjects make a table well over 1 MB, checked at the end.
  TableWriter w(MailTableSchema());
  for (int i = 0; i < 20000; ++i) {
    TMailList m;
    m.id = i;
    m.subject = "old mail " + std::to_string(i) + std::string(40, 'x');
    m.to = {"r@far.example?1"};
    m.stat = msSent;
    m.date = "Sun, 13 Dec 2026 10:00:00 +0100";
    m.filename = Paths().mailsFolder + "old" + std::to_string(i) + ".eml";
    ASSERT_TRUE(w.AddRow(MailToRow(m)));
  }
  ASSERT_TRUE(w.SaveToFile(Paths().mailsDat));
  Start();
  EXPECT_EQ(db->MailCount(), 20000u);
  // Sent mail loaded from the table takes no place in memory.
  EXPECT_EQ(db->LiveMailSnapshot().size(), 0u);
  db->Shutdown();
  Restart();  // the table is in its kept form now (log mode, id index)
  Settle();
  const auto table = std::filesystem::file_size(Paths().mailsDat);
  // Size of the -wal file, or 0 when it is missing; the error_code form does not throw.
  const auto log = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(Paths().mailsDat + "-wal", ec);
    return ec ? 0 : n;
  };
  const auto before = log();
  int64_t id = db->QueueMailAdd(NewMail("new"));
  // Ids 0 to 19999 were written in order, so mail 12345 is also row 12345.
  db->ResendMail(12345);
  Table t(MailTableSchema());
  ASSERT_TRUE(RunUntil([&] {
    // Waits until no request is pending and the file shows both the new last row and the resent
    // one.
    return db->PendingRequests() == 0 && t.LoadFromFile(Paths().mailsDat) && t.rows.size() == 20001 &&
           RowToMail(t.rows.back()).id == id && RowToMail(t.rows[12345]).stat == msQueued;
  }));
  EXPECT_GT(table, 1000000u);
  // The log grows by under 200000 bytes against a table over 1000000, so only the changed pages
  // were written.
  EXPECT_LT(log() - before, 200000u) << "table " << table;
}

// An unreadable table gives an empty queue and zero counters, and the old file is kept under a
// name that starts with Mails.dat.unreadable-.
TEST_F(MailQueueTest, UnreadableMailsDatIsKeptAsideNotOverwritten) {
  WriteFileDurably(Paths().mailsDat, "not a table at all");
  Start();
  EXPECT_EQ(db->MailCount(), 0u);
  EXPECT_EQ(db->Counters().QueuedCount, 0);
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(Paths().mailbox))
    kept |= e.path().filename().string().rfind("Mails.dat.unreadable-", 0) == 0;
  EXPECT_TRUE(kept);
}

// Shutdown alone applies the queued user add, the mail add and the status line, and saves them,
// although the loop never ran.
TEST_F(MailQueueTest, ShutdownAppliesEverythingWaitingAndSaves) {
  Start();
  TUsersList u;
  u.loginname = "bob";
  db->QueueUserChange("bob", u, opAdd);
  int64_t id = db->QueueMailAdd(NewMail("a"));
  db->AddStatusLog("-M-[x]stopping");
  db->Shutdown();  // the loop never ran
  Table mails(MailTableSchema()), users(UserTableSchema());
  ASSERT_TRUE(mails.LoadFromFile(Paths().mailsDat));
  ASSERT_TRUE(users.LoadFromFile(Paths().userDat));
  ASSERT_EQ(mails.rows.size(), 1u);
  EXPECT_EQ(RowToMail(mails.rows[0]).id, id);
  ASSERT_EQ(users.rows.size(), 1u);
  EXPECT_NE(ReadFile(Paths().statusLog).find("stopping"), std::string::npos);
  // Nothing is left for the journal to replay.
  EXPECT_EQ(std::filesystem::file_size(Paths().mailbox + "Mails.journal"), 0u);
  Restart();
  // After the restart the mail is counted once.
  EXPECT_EQ(db->MailCount(), 1u);
}

}  // namespace
}  // namespace kovra::testing
