// The message file written as the text arrives: its exact contents (the
// server's lines first, even after a header section too long to hold), and
// nothing left on disk for a message that is not committed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <sstream>

#include "server/receive/incoming_mail.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

class MessageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("kovra-msgfile-" + std::to_string(::getpid()))).string() + "/";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<MessageFile> Make() {
    return std::make_unique<MessageFile>(
        dir_, [](bool idSeen, bool) { return std::string(idSeen ? "Received: x\r\n" : "Received: x\r\nMessage-ID: <n@s>\r\n"); },
        [this] { return static_cast<uint32_t>(rng_()); });
  }
  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::mt19937 rng_{7};
};

TEST_F(MessageFileTest, ServerLinesComeFirstWhateverTheHeaderLength) {
  struct Case {
    size_t headerLines;  // of 100 bytes each; 2,000 is far beyond the write buffer
    bool idSeen;
  } cases[] = {{1, false}, {1, true}, {2000, false}, {2000, true}};
  for (const auto& c : cases) {
    std::string header;
    for (size_t i = 0; i < c.headerLines; ++i) header += "X-Line: " + std::string(90, 'h') + "\r\n";
    header += "\r\n";
    std::string body;
    for (int i = 0; i < 5000; ++i) body += std::to_string(i) + " " + std::string(60, 'b') + "\r\n";

    auto file = Make();
    // Written in pieces as a connection would: line by line.
    for (size_t pos = 0; pos < header.size(); pos += 100) file->Write(std::string_view(header).substr(pos, 100));
    file->HeaderEnd(c.idSeen, true);
    for (size_t pos = 0; pos < body.size(); pos += 67) file->Write(std::string_view(body).substr(pos, 67));
    std::string path = file->Commit();
    ASSERT_FALSE(path.empty());
    file.reset();  // a committed file stays

    const std::string prefix = c.idSeen ? "Received: x\r\n" : "Received: x\r\nMessage-ID: <n@s>\r\n";
    EXPECT_TRUE(Read(path) == prefix + header + body) << c.headerLines << " header lines";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Entries(), 1u);  // the message file only, no spill file
    fs::remove(path);
  }
}

TEST_F(MessageFileTest, NothingStaysUnlessCommitted) {
  const std::string big(300 * 1024, 'z');
  // Given up: before the header ended (spilled or not), or in the body.
  for (int stage = 0; stage < 3; ++stage) {
    auto file = Make();
    file->Write("Subject: s\r\n");
    if (stage == 1) file->Write(big);
    if (stage == 2) {
      file->Write("\r\n");
      file->HeaderEnd(false, true);
      file->Write(big);
      EXPECT_EQ(Entries(), 1u);  // the text is on disk while it arrives
    }
    file.reset();
    EXPECT_EQ(Entries(), 0u) << "stage " << stage;
  }
  // Committing before the header ended is refused and leaves nothing.
  auto file = Make();
  file->Write("Subject: s\r\n");
  EXPECT_EQ(file->Commit(), "");
  file.reset();
  EXPECT_EQ(Entries(), 0u);
}


// Files made ahead: taken ones become the mail's file; the stock refills
// behind the takers; what is left in stock goes with the stock.
class PreparedFilesTest : public MessageFileTest {
 protected:
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  // The maker works in the background: waits until the folder holds between
  // `low` and `high` files.
  bool WaitForEntries(size_t low, size_t high = 0) {
    for (int i = 0; i < 500; ++i) {
      size_t n = Entries();
      if (n >= low && n <= std::max(low, high)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(PreparedFilesTest, StockIsPrivateEmptyAndRefilledAndRemovedAtTheEnd) {
  auto stock = std::make_shared<PreparedFiles>(dir_, 4);
  ASSERT_TRUE(WaitForEntries(4));
  for (const auto& name : Names()) {
    EXPECT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".eml") << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  // Three mails take three files; the stock makes up for them.
  std::vector<std::string> committed;
  for (int i = 0; i < 3; ++i) {
    MessageFile file(
        dir_, [](bool, bool) { return std::string("Received: x\r\n"); }, [this] { return static_cast<uint32_t>(rng_()); },
        stock);
    file.Write("Subject: s\r\n\r\nbody\r\n");
    file.HeaderEnd(true, true);
    committed.push_back(file.Commit());
    ASSERT_FALSE(committed.back().empty());
    EXPECT_TRUE(file.NameSynced());
    EXPECT_EQ(Read(committed.back()), "Received: x\r\nSubject: s\r\n\r\nbody\r\n");
  }
  EXPECT_EQ(std::set<std::string>(committed.begin(), committed.end()).size(), 3u);
  // Refilled once half the stock was gone: more than half in stock again.
  ASSERT_TRUE(WaitForEntries(3 + 3, 3 + 4));
  // A mail given up returns nothing to the stock and leaves no file.
  {
    MessageFile file(
        dir_, [](bool, bool) { return std::string("Received: x\r\n"); }, [this] { return static_cast<uint32_t>(rng_()); },
        stock);
    file.Write("Subject: s\r\n\r\n");
    file.HeaderEnd(true, true);
  }
  ASSERT_TRUE(WaitForEntries(3 + 2, 3 + 4));
  stock.reset();
  std::vector<std::string> left = Names();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected;
  for (const auto& p : committed) expected.push_back(fs::path(p).filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);  // the mails' files only
}

TEST_F(PreparedFilesTest, WithoutAStockOrAFolderTheMailMakesItsOwnFileOrFails) {
  // An empty stock (a folder that cannot hold files) hands out nothing and
  // the mail makes its own file, whose folder the queue must sync.
  const std::string missing = dir_ + "gone/";
  auto stock = std::make_shared<PreparedFiles>(missing, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stock->Take().has_value());
  MessageFile file(
      dir_, [](bool, bool) { return std::string("Received: x\r\n"); }, [this] { return static_cast<uint32_t>(rng_()); },
      stock);
  file.Write("Subject: s\r\n\r\n");
  file.HeaderEnd(true, true);
  ASSERT_FALSE(file.Commit().empty());
  EXPECT_FALSE(file.NameSynced());
  // Once the folder exists, the stock fills within its retry pause.
  fs::create_directories(missing);
  bool filled = false;
  for (int i = 0; i < 300 && !filled; ++i) {
    filled = std::distance(fs::directory_iterator(missing), fs::directory_iterator()) == 4;
    if (!filled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(filled);
}

}  // namespace
}  // namespace kovra
