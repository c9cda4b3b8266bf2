/*
 * Picks the name this computer gives in HELO and EHLO: a dotted host name first, else a dotted
 * canonical name from the resolver, else empty, so callers fall back to an address literal.
 * GreetingNameInUse turns the configured choice into the text the status log and monitor show.
 */
#include "common/greeting_name.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/routines.h"

namespace kovra {
namespace {

// A dotted host name (no trailing dot, no empty label, host name characters).
bool IsDottedName(std::string_view n) {
  // The dot check comes first, so front() and back() are never reached on an empty name.
  if (n.find('.') == std::string_view::npos || n.front() == '.' || n.back() == '.') return false;
  if (n.find("..") != std::string_view::npos) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

// Drops one root dot, so "mail.example.com." passes IsDottedName as "mail.example.com".
std::string WithoutRootDot(std::string_view n) {
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return std::string(n);
}

}  // namespace

std::string FqdnFrom(std::string_view hostName, std::string_view canonicalName) {
  std::string host = WithoutRootDot(hostName), canonical = WithoutRootDot(canonicalName);
  // The host name wins: host "mx1" with canonical "mx1.example.com." gives "mx1.example.com",
  // while host "mx1.example.com" is returned as it stands.
  if (IsDottedName(host)) return host;
  if (IsDottedName(canonical)) return canonical;
  return {};
}

std::string GetLocalFqdn() {
  const std::string host = GetLocalComputerName();
  if (host.empty()) return {};
  if (!FqdnFrom(host, {}).empty()) return FqdnFrom(host, {});
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  std::string canonical;
  // Only the first result's canonical name is read; a failed lookup leaves it empty, and the
  // result then rests on the host name alone.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname) canonical = res->ai_canonname;
    ::freeaddrinfo(res);
  }
  return FqdnFrom(host, canonical);
}

std::string AddressLiteral(std::string_view address) {
  std::string a(address);
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') return a;
  if (a.find(':') != std::string::npos) return "[IPv6:" + a + "]";
  return "[" + a + "]";
}

std::string GreetingNameInUse(int heloChoice, std::string_view heloName, std::string_view fqdn) {
  const std::string computer =
      fqdn.empty() ? std::string("the address literal of each connection's local address, such as [192.0.2.10]")
                   : std::string(fqdn);
  switch (heloChoice) {
    case 1: return "the name of the server contacted (mail exchanger or relay host)";
    case 2:
      // A name of only spaces counts as blank; choice 0 and any unknown choice fall to the
      // computer's name below.
      if (!Trim(heloName).empty()) return Trim(heloName);
      return computer;
    default: return computer;
  }
}

}  // namespace kovra
