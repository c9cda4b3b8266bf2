/*
 * Reorders delivery routes by rule lines. A line names a preferred relay host for a recipient
 * domain, a sender address or a minimum mail size, and the hosts found are swapped to the front in
 * rule order. BareAddress and DomainOf cut recipient entries down to the parts the rules match.
 */
#include "server/engine/routing.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kovra::engine {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Removes every occurrence of `what` from `s`, ignoring case.
std::string RemoveAllIgnoringCase(const std::string& s, const std::string& what) {
  // An empty `what` returns `s` unchanged, since find would otherwise match at `pos` forever.
  // Positions found in the lowered copy index the original, because lowering keeps the length.
  if (what.empty()) return s;
  std::string ls = Lower(s), lw = Lower(what), out;
  size_t pos = 0;
  for (;;) {
    size_t hit = ls.find(lw, pos);
    if (hit == std::string::npos) break;
    out += s.substr(pos, hit - pos);
    pos = hit + what.size();
  }
  return out + s.substr(pos);
}

constexpr const char* kDestination = "destination mail server:";
constexpr const char* kFromAddress = "from address:";
constexpr const char* kMailSize = "mail size:";

}  // namespace

void ApplyRouteRules(std::vector<TSMTPList>& routes, const std::vector<std::string>& rules,
                     const std::string& domain, const std::string& from, int64_t mailSize) {
  std::vector<std::string> preferred;
  // Each host is kept once, at its first position; later mentions in any letter case are ignored.
  auto prefer = [&](const std::string& host) {
    for (const auto& p : preferred)
      if (SameIgnoringCase(p, host)) return;
    preferred.push_back(host);
  };
  for (const auto& line : rules) {
    // The option words are matched as written: rules are stored lower case.
    std::string dest = kDestination + Lower(domain) + ":";
    // With domain "dom", the line "destination mail server:dom:relay1" leaves "relay1" as the
    // host.
    if (line.find(dest) != std::string::npos) prefer(RemoveAllIgnoringCase(line, dest));
    std::string fromKey = kFromAddress + Lower(from) + ":";
    if (line.find(fromKey) != std::string::npos) prefer(RemoveAllIgnoringCase(line, fromKey));
    if (line.find(kMailSize) != std::string::npos) {
      std::string rest = RemoveAllIgnoringCase(line, kMailSize);
      size_t colon = rest.find(':');
      std::string amount = rest.substr(0, colon);
      std::string host = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
      // The amount needs a number and a two-letter unit. "500KB:relay1" gives 500 and "KB", so the
      // limit is 500000 and "relay1" is preferred for mails of that size or more. Any other unit
      // counts millions.
      if (amount.size() < 3) continue;
      std::string unit = amount.substr(amount.size() - 2);
      std::string number = amount.substr(0, amount.size() - 2);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
      if (ec != std::errc() || end != number.data() + number.size()) continue;
      int64_t limit = n * (unit == "KB" ? 1000 : 1000000);
      if (mailSize >= limit) prefer(host);
    }
  }
  // Example: routes [a, b, c] and preferred [c, a]. First c swaps to position 0, giving [c, b, a];
  // then a goes to position 1, giving [c, a, b]. A preferred host with no route takes no position,
  // and the host match here is exact.
  size_t front = 0;
  for (const auto& host : preferred) {
    if (front >= routes.size()) break;
    for (size_t i = 0; i < routes.size(); ++i) {
      if (routes[i].host == host) {
        std::swap(routes[front], routes[i]);
        ++front;
        break;
      }
    }
  }
}

// "Name <user@host>?sent" gives "user@host". Without "<", the whole text before "?" is trimmed,
// and a missing ">" keeps everything after "<".
std::string BareAddress(const std::string& entry) {
  std::string s = entry.substr(0, entry.find('?'));
  auto lt = s.find('<');
  if (lt != std::string::npos) {
    auto gt = s.find('>', lt);
    s = s.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
  }
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

std::string DomainOf(const std::string& address) {
  auto at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

}  // namespace kovra::engine
