/*
 * Checks that a durable write replaces the whole file with the given mode and leaves no
 * temporaries, and that text lists round-trip with empty entries kept.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/durable_file.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

TEST(DurableFile, ReplacesWholeFileWithModeAndLeavesNoTemporaries) {
  char tmpl[] = "/tmp/kovra-durable-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::string path = (dir / "Settings.ini").string();
  ASSERT_TRUE(WriteFileDurably(path, "old contents that are longer", 0600));
  // The shorter second write must leave no tail of the first.
  ASSERT_TRUE(WriteFileDurably(path, "new", 0600));
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, text));
  EXPECT_EQ(text, "new");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Only the target itself remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  EXPECT_FALSE(WriteFileDurably((dir / "missing" / "x").string(), "data"));
  fs::remove_all(dir);
}

TEST(TextLists, RoundTripAndMissingFile) {
  char tmpl[] = "/tmp/kovra-durable-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::string path = (dir / "ip.txt").string();
  // A missing file loads as an empty list.
  EXPECT_TRUE(LoadTextList(path).empty());
  ASSERT_TRUE(SaveTextList(path, {"a", "", "c"}));
  EXPECT_EQ(LoadTextList(path), (std::vector<std::string>{"a", "", "c"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovra
