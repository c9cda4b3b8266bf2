// Matching client addresses against the allowed-IP list and the users' own
// IP lists. The five pattern forms are tried in a fixed order, so a line is
// read by the first form it fits.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>

#include "common/durable_file.h"
#include "common/routines.h"
#include "server/receive/receive_service.h"

namespace kovra {
namespace {

// Always returns at least one part: "" gives {""} and "a..b" gives {"a", "", "b"}.
std::vector<std::string> SplitAt(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    parts.emplace_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

// One to three digits with a value up to 255; leading zeros are allowed, so "010" is 10 and "256"
// is rejected.
std::optional<uint32_t> ParseOctet(std::string_view part) {
  if (part.empty() || part.size() > 3) return std::nullopt;
  uint32_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool MatchRange(std::string_view address, std::string_view pattern) {
  size_t dash = pattern.find('-');
  auto lo = ParseIPv4(pattern.substr(0, dash));
  auto hi = ParseIPv4(pattern.substr(dash + 1));
  auto ip = ParseIPv4(address);
  return lo && hi && ip && *lo <= *ip && *ip <= *hi;
}

bool MatchNetwork(std::string_view address, std::string_view pattern) {
  size_t colon = pattern.find(':');
  auto net = ParseIPv4(pattern.substr(0, colon));
  auto mask = ParseIPv4(pattern.substr(colon + 1));
  auto ip = ParseIPv4(address);
  return net && mask && ip && (*ip & *mask) == (*net & *mask);
}

// Missing trailing parts count as "*", so "10.1.*" matches 10.1.2.3. Parts are compared as text,
// so "10.01.*" does not match 10.1.2.3.
bool MatchWildcard(std::string_view address, std::string_view pattern) {
  std::vector<std::string> parts = SplitAt(pattern, '.');
  for (auto& p : parts) p = Trim(p);
  while (parts.size() < 4) parts.emplace_back("*");
  std::vector<std::string> octets = SplitAt(address, '.');
  if (octets.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (parts[i] != "*" && parts[i] != octets[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  std::string trimmed = Trim(text);
  std::vector<std::string> parts = SplitAt(trimmed, '.');
  if (parts.size() < 4) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    auto octet = ParseOctet(parts[i]);
    if (!octet) return std::nullopt;
    value = (value << 8) | *octet;
  }
  return value;
}

// A pattern with both '-' and '*' is read as a range; the final exact comparison uses the pattern
// untrimmed.
bool MatchIPPattern(std::string_view address, std::string_view pattern) {
  if (pattern.empty()) return false;
  if (pattern == "*.*.*.*") return true;
  if (pattern.find('-') != std::string_view::npos) return MatchRange(address, pattern);
  if (pattern.find(':') != std::string_view::npos) return MatchNetwork(address, pattern);
  if (pattern.find('*') != std::string_view::npos) return MatchWildcard(address, pattern);
  return pattern == address;
}

bool MatchIPList(std::string_view address, const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return MatchIPPattern(address, line); });
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> list{"127.0.0.1"};
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) == 0) {
    for (ifaddrs* it = head; it; it = it->ifa_next) {
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
      if (!Contains(list, text)) list.emplace_back(text);
    }
    freeifaddrs(head);
  }
  return list;
}

// With a list, loopback and this computer's own addresses pass whatever the list says. Without
// one, only the addresses in `localAddresses` pass unless ifNoAllowIPs is nonzero.
bool ConnectionAllowed(const std::string& peerIP, const std::vector<std::string>& allowedIPList,
                       int ifNoAllowIPs, const std::vector<std::string>& localAddresses) {
  if (!allowedIPList.empty()) {
    if (peerIP == "127.0.0.1" || Contains(localAddresses, peerIP)) return true;
    return MatchIPList(peerIP, allowedIPList);
  }
  // No list: only this computer's own programs, unless the administrator
  // chose to admit everyone.
  if (ifNoAllowIPs == 0) return Contains(localAddresses, peerIP);
  return true;
}

// The list file is read on every call; a blank login, loopback or an own address passes without
// reading it, and an empty list admits every address.
bool UserIPAllowed(const std::string& loginName, const std::string& peerIP,
                   const std::string& iplistPath, const std::vector<std::string>& localAddresses) {
  if (Trim(loginName).empty() || peerIP == "127.0.0.1" || Contains(localAddresses, peerIP)) {
    return true;
  }
  std::vector<std::string> lines = LoadTextList(iplistPath);
  if (lines.empty()) return true;
  return MatchIPList(peerIP, lines);
}

}  // namespace kovra
