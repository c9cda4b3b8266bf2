// Confirmed mail survives a crash at any moment: the journal, its replay,
// its rotation after a save, and mail ids that are never reused.
#include <fstream>
#include <thread>

#include "common/table.h"
#include "platform/ini_file.h"
#include "server/store/mail_journal.h"
#include "store_fixture.h"

namespace kovra::testing {
namespace {

class JournalTest : public StoreTest {
 protected:
  std::string JournalFile() { return Paths().mailbox + "Mails.journal"; }
  // Every applied change is in Mails.dat and the journal is empty.
  bool Saved() {
    return db->PendingMailChanges() == 0 && std::filesystem::exists(Paths().mailsDat) &&
           std::filesystem::file_size(JournalFile()) == 0;
  }
  StoreTimings NoSave() {
    StoreTimings t = FastTimings();
    t.saveInterval = std::chrono::hours(1);
    return t;
  }
};

TEST_F(JournalTest, ConfirmedAddsSurviveACrashBeforeAnySave) {
  Start(NoSave());
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(db->QueueMailAdd(NewMail("m" + std::to_string(i))));
  // No loop run: nothing applied, nothing saved.
  Restart(NoSave());
  auto list = db->MailListSnapshot();
  ASSERT_EQ(list.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list[i].id, ids[i]);
    EXPECT_EQ(list[i].subject, "Subject m" + std::to_string(i));
  }
  EXPECT_EQ(db->Counters().QueuedCount, 5);
  EXPECT_FALSE(std::filesystem::exists(Paths().mailsDat));
  // Ids go on after the replayed ones.
  EXPECT_EQ(db->QueueMailAdd(NewMail("next")), ids.back() + 1);
}

TEST_F(JournalTest, ChangesAfterTheLastSaveAreReplayedExactlyOnce) {
  Start();
  int64_t a = db->QueueMailAdd(NewMail("a"));
  int64_t b = db->QueueMailAdd(NewMail("b"));
  int64_t c = db->QueueMailAdd(NewMail("c"));
  ASSERT_TRUE(RunUntil([&] { return Saved(); }));
  // After the save: delete one saved mail, update another, add a new one,
  // then crash before the next save.
  TMailList sent = *db->FindMail(b);
  sent.stat = msSent;
  sent.to = {"bob@example.com?1"};
  db->QueueMailChange(b, sent, opUpdate);
  db->QueueMailChange(a, *db->FindMail(a), opDelete);
  int64_t d = db->QueueMailAdd(NewMail("d"));
  Restart(NoSave());
  auto list = db->MailListSnapshot();
  std::vector<int64_t> ids;
  for (const auto& m : list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{b, c, d}));
  EXPECT_EQ(db->FindMail(b)->stat, msSent);
  EXPECT_EQ(db->FindMail(b)->to, sent.to);
  EXPECT_EQ(db->Counters().SentCount, 1);
  EXPECT_EQ(db->Counters().QueuedCount, 2);
  // A second crash replays the same changes onto the same table: no doubles.
  Restart(NoSave());
  EXPECT_EQ(db->MailCount(), 3u);
  EXPECT_FALSE(db->FindMail(a));
}

TEST_F(JournalTest, SaveEmptiesTheJournalButKeepsChangesNotYetApplied) {
  Start();
  db->QueueMailAdd(NewMail("a"));
  ASSERT_TRUE(RunUntil([&] { return Saved(); }));
  // Queued while the loop is not running: journaled, not applied, and a
  // rotation must not drop it.
  int64_t b = db->QueueMailAdd(NewMail("b"));
  EXPECT_GT(std::filesystem::file_size(JournalFile()), 0u);
  Restart(NoSave());
  EXPECT_TRUE(db->FindMail(b));
  EXPECT_EQ(db->MailCount(), 2u);
}

TEST_F(JournalTest, ATornTailIsIgnoredAndEarlierEntriesKept) {
  Start(NoSave());
  int64_t a = db->QueueMailAdd(NewMail("a"));
  int64_t b = db->QueueMailAdd(NewMail("b"));
  Crash();
  auto size = std::filesystem::file_size(JournalFile());
  {
    // Half of a third entry, as a power cut in the middle of a write leaves.
    store::JournalEntry e{99, opAdd, 50, NewMail("c")};
    std::string enc = store::EncodeJournalEntry(e);
    std::ofstream out(JournalFile(), std::ios::app | std::ios::binary);
    out << enc.substr(0, enc.size() / 2);
  }
  ASSERT_GT(std::filesystem::file_size(JournalFile()), size);
  Start(NoSave());
  EXPECT_TRUE(db->FindMail(a));
  EXPECT_TRUE(db->FindMail(b));
  EXPECT_EQ(db->MailCount(), 2u);
  // The torn bytes are gone, so later entries do not follow them.
  int64_t c = db->QueueMailAdd(NewMail("c2"));
  Restart(NoSave());
  EXPECT_TRUE(db->FindMail(c));
  EXPECT_EQ(db->MailCount(), 3u);
}

TEST_F(JournalTest, MailIdsAreNeverReusedAfterACrash) {
  ChangeSettings([](ServerSettings& s) { s.MailKeepDay = 0; });
  Start();
  int64_t a = db->QueueMailAdd(NewMail("a"));
  Settle();
  db->QueueMailChange(a, *db->FindMail(a), opDelete);  // sent and gone at once
  Settle();
  // Saved without it, and the journal emptied: no trace of the id is left.
  ASSERT_TRUE(RunUntil([&] { return Saved(); }));
  int64_t drawn = db->NextMailId();  // a number handed out and never queued
  Restart(NoSave());
  int64_t next = db->QueueMailAdd(NewMail("b"));
  EXPECT_GT(next, a);
  EXPECT_GT(next, drawn);
  // Even when Settings.ini lost MaxNo (an editor rewrote the file) and the
  // queue is empty, the saved table remembers where ids stand.
  Settle();
  db->QueueMailChange(next, *db->FindMail(next), opDelete);
  Settle();
  db->Shutdown();
  Crash();
  platform::IniFile(Paths().settingsIni).DeleteKey("General", "MaxNo");
  Start(NoSave());
  EXPECT_EQ(db->MailCount(), 0u);
  EXPECT_GT(db->QueueMailAdd(NewMail("c")), next);
}

TEST_F(JournalTest, ManyProducersAllGetDistinctDurableIds) {
  Start(NoSave());
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<TMailList> mails;
  for (int t = 0; t < kThreads; ++t) mails.push_back(NewMail("t" + std::to_string(t)));
  std::atomic<bool> stop{false};
  // A reader on another thread walks the queue the whole time.
  std::thread reader([&] {
    while (!stop) {
      db->NextQueuedMail([](int64_t) { return false; });
      db->FindMail(3);
      db->MailListSnapshot();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(db->QueueMailAdd(mails[t]));
    });
  // The main loop applies while they produce.
  for (int i = 0; i < 50; ++i) RunFor(2ms);
  for (auto& p : producers) p.join();
  Settle();
  stop = true;
  reader.join();
  std::set<int64_t> all;
  for (const auto& v : got) {
    for (size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
  // List order is id order: ids are given in queue order.
  auto list = db->MailListSnapshot();
  ASSERT_EQ(list.size(), all.size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, static_cast<int64_t>(i));
  Restart(NoSave());
  EXPECT_EQ(db->MailCount(), all.size());
}

}  // namespace
}  // namespace kovra::testing

namespace kovra::testing {
namespace {

// A disk that refuses the journal: the add is refused to its caller (who
// must then not confirm it) and does not come back once the disk recovers.
TEST_F(JournalTest, AnAddThatCannotBeMadeDurableIsRefusedAndWithdrawn) {
  std::filesystem::create_directories(JournalFile());  // the journal cannot be opened
  StoreTimings t = NoSave();
  t.durableWait = 5s;  // the refusal waits it out; the add after the recovery needs a sync within it
  Start(t);
  TMailList refused = NewMail("refused");
  EXPECT_THROW(db->QueueMailAdd(refused), MailStoreError);
  RunFor(20ms);
  EXPECT_EQ(db->MailCount(), 0u);
  // The disk recovers: what waited is written, and the refused mail is
  // dropped again without touching its file (the caller owns it now).
  std::filesystem::remove(JournalFile());
  int64_t ok = db->QueueMailAdd(NewMail("accepted"));
  Settle();
  EXPECT_EQ(db->MailCount(), 1u);
  EXPECT_TRUE(db->FindMail(ok));
  EXPECT_TRUE(std::filesystem::exists(refused.filename));
  Restart(NoSave());
  EXPECT_EQ(db->MailCount(), 1u);
  EXPECT_TRUE(db->FindMail(ok));
}

}  // namespace
}  // namespace kovra::testing
