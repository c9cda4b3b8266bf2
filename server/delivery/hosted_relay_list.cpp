/*
 * Fetches the hosted relay host list with libcurl, one fetch at a time under the object's mutex.
 * The request is limited in protocol, redirects, time and size. The body is written durably to
 * savePath, then read back from that file, and its trimmed, non-empty lines are returned.
 */
#include "server/delivery/hosted_relay_list.h"

#include <curl/curl.h>

#include <memory>

#include "common/durable_file.h"
#include "common/routines.h"

namespace kovra::delivery {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTotalTimeoutSeconds = 30;
// Collect returns 0 once the body would pass this size. libcurl treats a short write as an error,
// so the perform fails and Fetch returns nothing.
constexpr size_t kMaxListBytes = 1 << 20;  // a host list is a few lines

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() + n > kMaxListBytes) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::optional<std::vector<std::string>> HostedRelayList::Fetch(const std::string& url,
                                                               const std::string& savePath) {
  if (Trim(url).empty()) return std::nullopt;
  InitCurl();
  std::lock_guard l(mu_);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Both the first request and every followed redirect are held to http and https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // An HTTP status of 400 or above fails the perform, so an error page is never saved as the list.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  if (!WriteFileDurably(savePath, body)) return std::nullopt;
  std::string saved;
  // The lines come from the file as read back, so they match what later reads of savePath see.
  if (!ReadWholeFile(savePath, saved)) return std::nullopt;
  std::vector<std::string> hosts;
  for (const std::string& line : SplitLines(saved)) {
    std::string t = Trim(line);
    if (!t.empty()) hosts.push_back(t);
  }
  return hosts;
}

}  // namespace kovra::delivery
