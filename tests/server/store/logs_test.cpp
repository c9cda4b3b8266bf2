// The three logs: line format, caps, per-user send logs.
#include <filesystem>

#include "store_fixture.h"

namespace kovra::testing {
namespace {

class LogsTest : public StoreTest {
 protected:
  std::vector<std::string> Lines(const std::string& path) { return SplitLines(ReadFile(path)); }
  // Lines are appended at once; a file over its cap is cut back within a
  // second (or at once past a margin), so a cap is waited for.
  std::vector<std::string> CappedLines(const std::string& path, size_t expected) {
    RunUntil([&] { return Lines(path).size() == expected; });
    return Lines(path);
  }
};

TEST_F(LogsTest, LinesAreDatedAndCappedFromTheTop) {
  struct Case {
    const char* name;
    int cap;
    int preexisting;
    int added;
  } cases[] = {
      {"cap 3, four new lines", 3, 0, 4},
      {"cap 3, old file longer than the cap", 3, 10, 1},
      {"under the cap", 100, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ChangeSettings([&](ServerSettings& s) { s.RcvLogCount = c.cap; });
    std::string old;
    for (int i = 0; i < c.preexisting; ++i) old += "old " + std::to_string(i) + "\r\n";
    if (c.preexisting) WriteFileDurably(Paths().receiveLog, old);
    Start();
    for (int i = 0; i < c.added; ++i) db->AddReceiveLog("[][1]- line " + std::to_string(i));
    Settle();
    size_t expected = std::min(c.cap, c.preexisting + c.added);
    auto lines = CappedLines(Paths().receiveLog, expected);
    ASSERT_EQ(lines.size(), expected);
    std::string last = lines.back();
    std::string text = "[][1]- line " + std::to_string(c.added - 1);
    ASSERT_GE(last.size(), text.size());
    EXPECT_EQ(last.substr(last.size() - text.size()), text);
    // The date and time come first, directly followed by the text.
    std::string stamp = last.substr(0, last.size() - text.size());
    EXPECT_EQ(stamp.substr(0, 2), "20");
    EXPECT_NE(stamp.back(), ' ');
  }
}

TEST_F(LogsTest, FileUsesCrLfBetweenLines) {
  Start();
  db->AddStatusLog("-M-[x]one");
  db->AddStatusLog("-M-[x]two");
  Settle();
  std::string text = ReadFile(Paths().statusLog);
  EXPECT_NE(text.find("one\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 5), "two\r\n");
}

TEST_F(LogsTest, StatusLogKeepsFiveHundredLines) {
  Start();
  for (int i = 0; i < 520; ++i) db->AddStatusLog("s" + std::to_string(i));
  Settle();
  auto lines = CappedLines(Paths().statusLog, 500);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_NE(lines.front().find("s20"), std::string::npos);
}

TEST_F(LogsTest, StatusLinesReachTheConsoleOnceEvenWhileTheFileCannotBeWritten) {
  Start();
  std::vector<std::string> console;
  db->SetStatusLogEcho([&console](const std::string& line) {
    if (line.find("-M-[x]") != std::string::npos) console.push_back(line.substr(line.find("-M-[x]")));
  });
  // The status log cannot be written: a folder stands where the file goes.
  std::filesystem::remove(Paths().statusLog);
  std::filesystem::create_directory(Paths().statusLog);
  // The lines wait in the queue meanwhile, so there is nothing to settle.
  db->AddStatusLog("-M-[x]one");
  RunFor(std::chrono::milliseconds(200));
  db->AddStatusLog("-M-[x]two");
  RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(console, (std::vector<std::string>{"-M-[x]one", "-M-[x]two"}));
  std::filesystem::remove(Paths().statusLog);
  db->AddStatusLog("-M-[x]three");
  Settle();
  EXPECT_EQ(console, (std::vector<std::string>{"-M-[x]one", "-M-[x]two", "-M-[x]three"}));
  // The lines that waited reach the file as well.
  std::string text = ReadFile(Paths().statusLog);
  for (const char* t : {"one\r\n", "two\r\n", "three\r\n"}) EXPECT_NE(text.find(t), std::string::npos) << t;
}

TEST_F(LogsTest, SendLogGoesToTheUserAndTheGlobalFile) {
  Start();
  db->AddSendLog("bob", "[7][1]delivered");
  db->AddSendLog("  ", "[8][1]blank login");
  db->AddSendLog("", "[9][1]no login");
  // Names that could leave Users/ only reach the global log.
  for (const char* bad : {"..", "../escape", "a/b", "a\\b"}) db->AddSendLog(bad, "[10][1]bad");
  Settle();
  auto bob = Lines(Paths().UserFolder("bob") + "relay.txt");
  auto global = Lines(Paths().sendLog);
  ASSERT_EQ(bob.size(), 1u);
  ASSERT_EQ(global.size(), 7u);
  EXPECT_EQ(global[0], bob[0]);  // the same dated line in both
  std::vector<std::string> users;
  for (const auto& e : std::filesystem::directory_iterator(Paths().usersFolder))
    users.push_back(e.path().filename().string());
  EXPECT_EQ(users, std::vector<std::string>{"bob"});
  EXPECT_FALSE(std::filesystem::exists(Paths().root + "escape"));
  EXPECT_FALSE(std::filesystem::exists(Paths().usersFolder + "a"));
}

TEST_F(LogsTest, LoweredSendLogCapTrimsAFileAtItsNextWriteOnly) {
  Start();
  for (int i = 0; i < 6; ++i) {
    db->AddSendLog("bob", "b" + std::to_string(i));
  }
  db->AddSendLog("carol", "c0");
  Settle();
  ChangeSettings([](ServerSettings& s) { s.SndLogCount = 3; });
  db->AddSendLog("bob", "b6");
  Settle();
  EXPECT_EQ(CappedLines(Paths().UserFolder("bob") + "relay.txt", 3).size(), 3u);
  EXPECT_EQ(CappedLines(Paths().sendLog, 3).size(), 3u);
  EXPECT_EQ(Lines(Paths().UserFolder("carol") + "relay.txt").size(), 1u);
}

TEST_F(LogsTest, AppendedLogsStayNearTheirCapAndEndAtIt) {
  ChangeSettings([](ServerSettings& s) { s.RcvLogCount = 100; });
  Start();
  // Well past the cap in one go: cut back at once, never left far over it.
  for (int i = 0; i < 400; ++i) db->AddReceiveLog("r" + std::to_string(i));
  Settle();
  EXPECT_LE(Lines(Paths().receiveLog).size(), 100u + 64u);
  auto lines = CappedLines(Paths().receiveLog, 100);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_NE(lines.front().find("r300"), std::string::npos);
  EXPECT_NE(lines.back().find("r399"), std::string::npos);

  // Someone empties the file meanwhile: the next lines follow what is there.
  WriteFileDurably(Paths().receiveLog, "");
  for (int i = 0; i < 5; ++i) db->AddReceiveLog("after" + std::to_string(i));
  Settle();
  RunFor(std::chrono::milliseconds(1200));
  EXPECT_EQ(Lines(Paths().receiveLog).size(), 5u);

  // A stop leaves every file at its cap, whatever its last second held.
  for (int i = 0; i < 120; ++i) db->AddReceiveLog("late" + std::to_string(i));
  Settle();
  db->Shutdown();
  lines = Lines(Paths().receiveLog);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_NE(lines.back().find("late119"), std::string::npos);
}

}  // namespace
}  // namespace kovra::testing
