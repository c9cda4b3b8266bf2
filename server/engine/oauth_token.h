// OAuth 2.0 access tokens for XOAUTH2 relay routes: fetched from the route's
// token endpoint over HTTPS (libcurl, certificates checked), kept per route in
// memory until a minute before they expire, and shared by every send thread.
// Secrets (client secret, refresh token, access token) never appear in an
// error text.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "common/records.h"
#include "server/engine/net_io.h"

namespace kovra::engine {

// The token could not be had. Temporary(): the endpoint was unreachable, timed
// out or answered 5xx/429, so the mail should wait and be tried again.
// Otherwise the endpoint refused the grant (invalid_client, invalid_grant
// ...): error() and description() quote its answer.
class OAuthTokenError : public std::runtime_error {
 public:
  OAuthTokenError(const std::string& what, bool temporary, std::string error = {}, std::string description = {})
      : std::runtime_error(what), temporary_(temporary), error_(std::move(error)),
        description_(std::move(description)) {}
  bool Temporary() const { return temporary_; }
  const std::string& Error() const { return error_; }
  const std::string& Description() const { return description_; }

 private:
  bool temporary_;
  std::string error_, description_;
};

struct OAuthTokenRequest {
  std::string flow;  // "client_credentials" or "refresh_token"
  std::string tokenUrl, clientId, clientSecret, scope, refreshToken;
  std::string extraCaFile;  // trusted besides the system's bundle; may be empty
  int timeoutMs = 30000;
  const CancelSignal* cancel = nullptr;  // ends the request early when triggered
};

struct OAuthTokenReply {
  std::string accessToken;
  std::chrono::seconds expiresIn{0};  // 0 when the endpoint did not say
  std::string refreshToken;           // a replacement, when the endpoint sent one
};

// One POST to the token endpoint. Throws OAuthTokenError.
OAuthTokenReply FetchOAuthToken(const OAuthTokenRequest& request);

// The request a route's columns describe.
OAuthTokenRequest TokenRequestFor(const TSMTPList& route, const std::string& extraCaFile, int timeoutMs);

// base64("user=" user "\x01auth=Bearer " token "\x01\x01").
std::string XOAuth2InitialResponse(const std::string& user, const std::string& token);

class OAuthTokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Fetcher = std::function<OAuthTokenReply(const OAuthTokenRequest&)>;
  // Told when the endpoint handed out a new refresh token for `route` (the
  // route as it was, old token included), so it can be stored durably.
  using RotatedFn = std::function<void(const TSMTPList& route, const std::string& newRefreshToken)>;

  explicit OAuthTokenCache(Fetcher fetch = FetchOAuthToken, std::function<Clock::time_point()> now = Clock::now)
      : fetch_(std::move(fetch)), now_(std::move(now)) {}

  struct Token {
    std::string value;
    bool fromCache = false;  // handed out before: the server may have revoked it
  };
  // A token for the route: the cached one while it is valid, else a fresh
  // one. With `rejected` set (the relay host refused that token), a new one
  // is fetched unless another thread already replaced it. One fetch at a
  // time per route; other threads wait for its result. Throws OAuthTokenError.
  Token Get(const TSMTPList& route, const std::string& extraCaFile, int timeoutMs, const RotatedFn& rotated,
            const std::string& rejected = {}, const CancelSignal* cancel = nullptr);

  // Endpoint requests made so far (for the benchmark and the tests).
  long Fetches() const { return fetches_.load(); }

 private:
  struct Entry {
    std::mutex mu;  // held during a fetch: the single flight
    std::string token;
    Clock::time_point goodUntil{};
    std::string routeRefresh;    // the refresh token the route row carried
    std::string currentRefresh;  // the newest one the endpoint gave
    std::string secretSeen;      // the client secret the token was got with
    std::set<std::string> replaced;  // refresh tokens the endpoint replaced
  };
  static std::string KeyOf(const TSMTPList& route);
  std::shared_ptr<Entry> EntryFor(const TSMTPList& route);

  Fetcher fetch_;
  std::function<Clock::time_point()> now_;
  std::mutex mapMu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::atomic<long> fetches_{0};
};

}  // namespace kovra::engine
