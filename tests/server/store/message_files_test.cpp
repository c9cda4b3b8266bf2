// The message folder at start: files a crash left without a record go, files
// a record names or that are younger than the start stay; files queued by an
// older build are brought to today's form once.
#include <filesystem>

#include "store_fixture.h"

namespace kovra::testing {
namespace {

namespace fs = std::filesystem;

class MessageFilesTest : public StoreTest {
 protected:
  // A file in Mails/ with its modification time `age` from now.
  std::string FileAged(const std::string& name, fs::file_time_type::duration age,
                       const std::string& text = "Subject: x\r\n\r\nbody\r\n") {
    std::string path = Paths().mailsFolder + name;
    WriteFileDurably(path, text);
    fs::last_write_time(path, fs::file_time_type::clock::now() + age);
    return path;
  }
  bool StatusLogHas(const std::string& text) {
    return RunUntil([&] { return ReadFile(Paths().statusLog).find(text) != std::string::npos; });
  }
};

TEST_F(MessageFilesTest, FilesNoRecordNamesAreRemovedAtStartIfOlderThanIt) {
  Start();
  TMailList queued = NewMail("40000001");
  db->QueueMailAdd(queued);  // journaled, never saved: it must come back from the replay
  TMailList sent = NewMail("40000002", {"bob@example.com?1"}, msSent);
  db->QueueMailAdd(sent);
  Crash();
  const auto old = -std::chrono::hours(1);
  fs::last_write_time(queued.filename, fs::file_time_type::clock::now() + old);
  fs::last_write_time(sent.filename, fs::file_time_type::clock::now() + old);
  struct Case {
    std::string path;
    bool stays;
  } cases[] = {
      {queued.filename, true},                          // named by a replayed record
      {sent.filename, true},                            // sent mails keep their file until expiry
      {FileAged("12345.eml", old), false},              // the crash's leftover
      {FileAged("12346.eml.tmp.77.0", old), false},     // a durable write's temporary
      {FileAged("12347.spill", old), false},
      {FileAged("12349.eml", old, ""), false},          // made ahead for a mail that never came
      {FileAged("12348.eml", std::chrono::minutes(1)), true},  // younger than the start
      {FileAged("notes.txt", old), true},               // not a name the server gives
  };
  Start();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path;
  EXPECT_EQ(db->MailCount(), 2u);
  EXPECT_TRUE(StatusLogHas("Removed 3 message files that no mail names"));
}

TEST_F(MessageFilesTest, NothingIsRemovedWhenMailsDatCannotBeRead) {
  std::string file = FileAged("12345.eml", -std::chrono::hours(1));
  WriteFileDurably(Paths().mailsDat, "not a table at all");
  Start();
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(MessageFilesTest, FilesOfAnOlderBuildAreConvertedOnce) {
  // The older build stored a lone dot (sent as "..") as "..", and sent that
  // line unstuffed; other lines starting with a dot were stored unstuffed.
  const std::string oldForm = "Subject: dots\r\n\r\n..\r\n...\r\n.x\r\na..\r\n..";
  const std::string converted = "Subject: dots\r\n\r\n.\r\n...\r\n.x\r\na..\r\n.";
  Start();
  TMailList m = NewMail("40000003");
  WriteFileDurably(m.filename, oldForm);
  db->QueueMailAdd(m);
  Settle();
  db->Shutdown();
  Crash();
  // A data folder of the older build has no form marker.
  const std::string marker = Paths().mailbox + "MessageForm.txt";
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  const auto received = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(m.filename, received);
  Start();
  EXPECT_EQ(ReadFile(m.filename), converted);
  EXPECT_EQ(fs::last_write_time(m.filename), received);  // expiry ages a mail by it
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(StatusLogHas("Converted 1 queued message files"));

  // Files written since are in today's form already and stay as they are.
  TMailList fresh = NewMail("40000004");
  WriteFileDurably(fresh.filename, oldForm);
  db->QueueMailAdd(fresh);
  Settle();
  Restart();
  EXPECT_EQ(ReadFile(fresh.filename), oldForm);
}

}  // namespace
}  // namespace kovra::testing
