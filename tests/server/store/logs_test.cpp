// The three logs: line format, caps, per-user send logs.
#include "store_fixture.h"

namespace kovra::testing {
namespace {

class LogsTest : public StoreTest {
 protected:
  std::vector<std::string> Lines(const std::string& path) { return SplitLines(ReadFile(path)); }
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
    auto lines = Lines(Paths().receiveLog);
    size_t expected = std::min(c.cap, c.preexisting + c.added);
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
  auto lines = Lines(Paths().statusLog);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_NE(lines.front().find("s20"), std::string::npos);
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
  EXPECT_EQ(Lines(Paths().UserFolder("bob") + "relay.txt").size(), 3u);
  EXPECT_EQ(Lines(Paths().UserFolder("carol") + "relay.txt").size(), 1u);
  EXPECT_EQ(Lines(Paths().sendLog).size(), 3u);
}

}  // namespace
}  // namespace kovra::testing
