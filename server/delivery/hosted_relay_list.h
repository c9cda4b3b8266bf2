// The hosted relay service's host list: a small text file fetched over HTTP
// from the configured address, kept as amtemp.txt in the data folder.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::delivery {

inline constexpr const char* kHostedRelayListFile = "amtemp.txt";

class HostedRelayList {
 public:
  // GETs `url` (http or https only), saves the body as `savePath` and returns
  // its non-empty lines ("host:port"). Nothing on any error, an empty address
  // included. One fetch at a time; callers on other threads wait.
  std::optional<std::vector<std::string>> Fetch(const std::string& url, const std::string& savePath);

 private:
  std::mutex mu_;
};

}  // namespace kovra::delivery
