/*
 * Tests IniFile, which reads and writes ini files with profile rules, and RegistryStore, a key
 * store kept in one file. TempFile makes a unique folder under /tmp for each test and removes it,
 * with everything in it, when the test ends. The cases cover names matched without case, defaults
 * for malformed, empty or missing values, writes that keep every other line and comment, a write
 * merged with another writer's change, and the store file's permissions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ini_file.h"
#include "platform/registry.h"

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

struct TempFile {
  std::string dir, path;
  explicit TempFile(const std::string& name, const std::string& text = "") {
    char tmpl[] = "/tmp/kovra-ini-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/" + name;
    // The file is written only when text is non-empty, so a TempFile made without text leaves no
    // file behind, as the registry test needs. Binary mode keeps each CRLF exactly as given.
    if (!text.empty()) std::ofstream(path, std::ios::binary) << text;
  }
  ~TempFile() { fs::remove_all(dir); }
  std::string Read() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(IniFile, ReadsWithProfileSemantics) {
  TempFile f("Settings.ini",
             "; comment\r\n[General]\r\nServerName = My Relay\r\nMaxNo=41\r\n\r\n[SMTP]\r\nSMTPPort=x25\r\n"
             "SMTPAuth=2\r\nQuoted=\"  spaced  \"\r\nEmpty=\r\n");
  IniFile ini(f.path);
  struct Case {
    const char* section;
    const char* key;
    long long def;
    long long expected;
  } ints[] = {
      {"general", "maxno", 0, 41},        // names are case-insensitive
      {"GENERAL", "MAXNO", 0, 41},
      {"SMTP", "SMTPPort", 25, 25},       // malformed integer: default
      {"SMTP", "Empty", 7, 7},            // empty value: default
      {"SMTP", "Missing", 9, 9},
      {"Nosection", "MaxNo", 3, 3},
      {"SMTP", "SMTPAuth", 0, 2},
  };
  for (const auto& c : ints) EXPECT_EQ(ini.ReadInteger(c.section, c.key, c.def), c.expected) << c.key;
  EXPECT_TRUE(ini.ReadBool("smtp", "smtpauth", false));  // any non-zero integer is true
  EXPECT_EQ(ini.ReadString("General", "ServerName", ""), "My Relay");
  // The surrounding quotes are stripped and the blanks inside them are kept.
  EXPECT_EQ(ini.ReadString("SMTP", "Quoted", ""), "  spaced  ");
  EXPECT_EQ(ini.ReadString("SMTP", "Missing", "dflt"), "dflt");
}

TEST(IniFile, WritingOneKeyKeepsEveryOtherLine) {
  const std::string original =
      "; keep me\r\n[General]\r\nServerName=A\r\nmaxno=5\r\n\r\n[SMTP]\r\nSMTPPort=25\r\n";
  TempFile f("Settings.ini", original);
  IniFile ini(f.path);
  ASSERT_TRUE(ini.WriteInteger("GENERAL", "MaxNo", 6));
  // The existing "maxno" line is changed in place and keeps its lower-case spelling, although the
  // write named "GENERAL" and "MaxNo".
  EXPECT_EQ(f.Read(), "; keep me\r\n[General]\r\nServerName=A\r\nmaxno=6\r\n\r\n[SMTP]\r\nSMTPPort=25\r\n");
  // TimeOut is a new key in an existing section, and Sender is a section the file did not have.
  ASSERT_TRUE(ini.WriteString("SMTP", "TimeOut", "100"));
  ASSERT_TRUE(ini.WriteBool("Sender", "Retry", true));
  IniFile again(f.path);
  EXPECT_EQ(again.ReadInteger("General", "MaxNo", 0), 6);
  EXPECT_EQ(again.ReadInteger("SMTP", "TimeOut", 0), 100);
  EXPECT_EQ(again.ReadInteger("SMTP", "SMTPPort", 0), 25);
  EXPECT_TRUE(again.ReadBool("Sender", "Retry", false));
  EXPECT_EQ(again.ReadString("General", "ServerName", ""), "A");
  EXPECT_NE(f.Read().find("; keep me"), std::string::npos);
}

TEST(IniFile, SeveralKeysInOneWriteKeepOtherWritersChanges) {
  TempFile f("Settings.ini", "[General]\r\nServerName=A\r\n\r\n[SMTP]\r\nSMTPPort=25\r\n");
  IniFile mine(f.path);
  // Another writer changes the file after `mine` has read it.
  IniFile other(f.path);
  ASSERT_TRUE(other.WriteString("Security", "AdminPassPhrase", "p"));
  // The expected text shows the write merges into the file as it is now, so the other writer's
  // [Security] section survives. "smtp" matches [SMTP]. A new key goes at the end of its section,
  // before the blank line. A new section is appended at the end. For Threads, given twice, the
  // last value (10) wins.
  ASSERT_TRUE(mine.WriteValues({{"smtp", "SMTPPort", "2525"},
                                {"General", "CheckUpdate", "0"},
                                {"Sender", "Threads", "9"},
                                {"Sender", "Threads", "10"}}));
  EXPECT_EQ(f.Read(),
            "[General]\r\nServerName=A\r\nCheckUpdate=0\r\n\r\n[SMTP]\r\nSMTPPort=2525\r\n\r\n"
            "[Security]\r\nAdminPassPhrase=p\r\n\r\n[Sender]\r\nThreads=10\r\n");
  EXPECT_EQ(mine.ReadInteger("Sender", "Threads", 0), 10);
}

TEST(RegistryStore, ValuesKeysAndPrivateFile) {
  TempFile f("registry.ini");
  {
    RegistryStore reg(f.path);
    // A store whose file does not exist yet reads as empty: no value at all, not an empty string.
    EXPECT_FALSE(reg.ReadString(kProductKey, "Rootpath").has_value());
    ASSERT_TRUE(reg.WriteString(kProductKey, "Rootpath", "/srv/kovra/"));
    ASSERT_TRUE(reg.WriteString("SYSTEM\\Other", "X", "1"));
  }
  RegistryStore reg(f.path);
  // The key path and the value name are looked up in a different case from the one used to write
  // them, and still match.
  EXPECT_EQ(reg.ReadString("software\\tarnwell\\courvane ruzuveraza", "rootpath").value_or(""), "/srv/kovra/");
  EXPECT_TRUE(reg.KeyExists("SYSTEM\\Other"));
  ASSERT_TRUE(reg.DeleteKey("SYSTEM\\Other"));
  EXPECT_FALSE(reg.KeyExists("SYSTEM\\Other"));
  // Deleting one key leaves the other keys in place.
  EXPECT_TRUE(reg.KeyExists(kProductKey));
  // The store file is readable and writable by its owner only, mode 0600.
  EXPECT_EQ(fs::status(f.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace kovra::platform
