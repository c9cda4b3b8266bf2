// IP pattern lists: the five pattern forms, the connection check and the
// user IP check (which reads the user's iplist.txt at every check).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/receive/receive_service.h"

namespace kovra {
namespace {

struct PatternCase {
  const char* pattern;
  const char* address;
  bool matches;
};

TEST(IPPattern, EachFormMatchesAsWritten) {
  const PatternCase cases[] = {
      // everything
      {"*.*.*.*", "8.8.4.4", true},
      {"*.*.*.*", "127.0.0.1", true},
      // wildcard, padded to four parts, textual per octet
      {"10.*", "10.0.0.1", true},
      {"10.*", "10.255.255.255", true},
      {"10.*", "110.0.0.1", false},
      {"192.168.*.*", "192.168.7.9", true},
      {"192.168.*.*", "192.169.7.9", false},
      {"192.*.1.*", "192.5.1.200", true},
      {"192.*.1.*", "192.5.2.200", false},
      {"192.168. * .5", "192.168.3.5", true},
      // range, inclusive, numeric, spaces ignored
      {"10.0.0.5-10.0.0.9", "10.0.0.5", true},
      {"10.0.0.5-10.0.0.9", "10.0.0.9", true},
      {"10.0.0.5-10.0.0.9", "10.0.0.10", false},
      {"10.0.0.5 - 10.0.0.9", "10.0.0.7", true},
      {"10.0.0.9-10.0.0.5", "10.0.0.7", false},
      {"10.0.0.250-10.0.1.3", "10.0.1.1", true},
      {"a-b", "10.0.0.1", false},
      {"10.0.0.1-300.0.0.1", "10.0.0.2", false},
      {"10.0.0.*-10.0.0.9", "10.0.0.7", false},  // a range with a star side is no range
      // network and mask
      {"192.168.1.0:255.255.255.0", "192.168.1.200", true},
      {"192.168.1.0:255.255.255.0", "192.168.2.1", false},
      {"192.168.1.0 : 255.255.255.0", "192.168.1.3", true},
      {"1.2.3.4:0.0.0.0", "200.100.50.25", true},
      {"10.128.0.0:255.192.0.0", "10.191.255.255", true},
      {"10.128.0.0:255.192.0.0", "10.192.0.0", false},
      {"x:255.0.0.0", "10.0.0.1", false},
      // single address: exact text
      {"192.168.1.10", "192.168.1.10", true},
      {"192.168.001.010", "192.168.1.10", false},
      {"192.168.1.10 ", "192.168.1.10", false},
      {"192.168.1.1", "192.168.1.10", false},
      {"", "192.168.1.10", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchIPPattern(c.address, c.pattern), c.matches)
        << "pattern '" << c.pattern << "' address " << c.address;
  }
}

TEST(IPPattern, ParseIPv4) {
  EXPECT_EQ(ParseIPv4("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(ParseIPv4(" 255.255.255.255 "), 0xffffffffu);
  EXPECT_EQ(ParseIPv4("1.2.3.4.junk"), 0x01020304u);  // text after a fourth dot is ignored
  EXPECT_FALSE(ParseIPv4("1.2.3"));
  EXPECT_FALSE(ParseIPv4("1.2.3.256"));
  EXPECT_FALSE(ParseIPv4("1.2.-3.4"));
  EXPECT_FALSE(ParseIPv4("1.2..4"));
}

TEST(IPPattern, ListStopsAtFirstMatchAndEmptyListMatchesNothing) {
  EXPECT_TRUE(MatchIPList("10.1.2.3", {"", "a-b", "192.168.*", "10.*"}));
  EXPECT_TRUE(MatchIPList("99.1.2.3", {"10.*", "*.*.*.*"}));
  EXPECT_FALSE(MatchIPList("99.1.2.3", {"10.*", "", "99.1.2.4"}));
  EXPECT_FALSE(MatchIPList("99.1.2.3", {}));
}

TEST(ConnectionCheck, AllowedListAndIfNoAllowIPs) {
  const std::vector<std::string> local = {"127.0.0.1", "192.168.5.5"};
  struct Case {
    std::vector<std::string> list;
    int ifNoAllowIPs;
    const char* peer;
    bool allowed;
  } cases[] = {
      // empty list: only this computer, unless everyone is admitted
      {{}, 0, "127.0.0.1", true},
      {{}, 0, "192.168.5.5", true},
      {{}, 0, "192.168.5.6", false},
      {{}, 1, "192.168.5.6", true},
      {{}, 2, "8.8.8.8", true},
      // a list: local addresses always, others by pattern; IfNoAllowIPs no longer matters
      {{"10.*"}, 0, "10.9.9.9", true},
      {{"10.*"}, 1, "11.9.9.9", false},
      {{"10.*"}, 0, "127.0.0.1", true},
      {{"10.*"}, 0, "192.168.5.5", true},
      {{"a-b"}, 0, "10.0.0.1", false},
      {{"a-b"}, 0, "192.168.5.5", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionAllowed(c.peer, c.list, c.ifNoAllowIPs, local), c.allowed)
        << c.peer << " ifNoAllowIPs=" << c.ifNoAllowIPs;
  }
  // 127.0.0.1 is admitted by a non-empty list even if the local list lacks it.
  EXPECT_TRUE(ConnectionAllowed("127.0.0.1", {"10.*"}, 0, {}));
}

TEST(UserIPCheck, ReadsTheUsersListAtEveryCheck) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kovra-iplist-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "iplist.txt").string();
  const std::vector<std::string> local = {"127.0.0.1", "192.168.5.5"};

  // No file: anywhere.
  EXPECT_TRUE(UserIPAllowed("bob", "10.1.1.1", path, local));
  std::ofstream(path) << "10.1.1.0:255.255.255.0\r\n172.16.*\r\n";
  EXPECT_TRUE(UserIPAllowed("bob", "10.1.1.77", path, local));
  EXPECT_TRUE(UserIPAllowed("bob", "172.16.3.4", path, local));
  EXPECT_FALSE(UserIPAllowed("bob", "10.1.2.77", path, local));
  // Own addresses and a blank login are always allowed.
  EXPECT_TRUE(UserIPAllowed("bob", "127.0.0.1", path, local));
  EXPECT_TRUE(UserIPAllowed("bob", "192.168.5.5", path, local));
  EXPECT_TRUE(UserIPAllowed("  ", "10.1.2.77", path, local));
  // A changed file takes effect at the next check.
  std::ofstream(path, std::ios::trunc) << "10.1.2.77\n";
  EXPECT_TRUE(UserIPAllowed("bob", "10.1.2.77", path, local));
  EXPECT_FALSE(UserIPAllowed("bob", "10.1.1.77", path, local));
  // An empty file: anywhere.
  std::ofstream(path, std::ios::trunc).flush();
  EXPECT_TRUE(UserIPAllowed("bob", "10.1.1.77", path, local));
  fs::remove_all(dir);
}

TEST(LocalAddresses, LoopbackFirstWithoutDuplicates) {
  auto list = LocalIPv4Addresses();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), "127.0.0.1");
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size(); ++j) EXPECT_NE(list[i], list[j]);
  }
}

}  // namespace
}  // namespace kovra
