// MX and address queries sent to one named DNS server at a time (c-ares).
// The system's resolver configuration is never read: the servers are always
// the ones the caller names.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/engine/net_io.h"

namespace kovra::engine {

class DnsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MxRecord {
  int preference = 0;
  std::string host;
};

class DnsResolver {
 public:
  DnsResolver(const CancelSignal* cancel, std::chrono::milliseconds timeout)
      : cancel_(cancel), timeout_(timeout) {}

  // server: an address, optionally ":port" ("[v6]:port" for IPv6).
  // Throws DnsError (the resolver's error text) or StoppedError.
  std::vector<MxRecord> QueryMx(const std::string& server, const std::string& domain);
  // IPv4 addresses of a name, as text.
  std::vector<std::string> QueryA(const std::string& server, const std::string& name);

 private:
  std::vector<unsigned char> Query(const std::string& server, const std::string& name, int type);
  const CancelSignal* cancel_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kovra::engine
