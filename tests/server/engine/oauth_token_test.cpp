// The token source of XOAUTH2 routes: the cache and its single flight with a
// counted fetcher, and the HTTPS fetch against the local token endpoint
// (tests/peers/token_endpoint.py) with a test certificate.
#include "server/engine/oauth_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/relay_auth.h"
#include "tests/server/engine/peers.h"

namespace kovra::engine {
namespace {

using namespace std::chrono_literals;
using testpeers::FreePort;
using testpeers::PeerProcess;
using testpeers::ReadFileText;
using testpeers::SourceDir;
using testpeers::TempDir;

// Route builds an XOAUTH2 row, and the cache tests change single fields of it (id, host, username,
// client secret, refresh token) to see which of them make the cache share a token or fetch a new
// one.
TSMTPList Route(const std::string& flow = kFlowClientCredentials) {
  TSMTPList r;
  r.id = 1;
  r.host = "127.0.0.1";
  r.auth = true;
  r.authmethod = "XOAUTH2";
  r.username = "relay@office.test";
  r.oauthflow = flow;
  r.tokenurl = "https://127.0.0.1:1/token";
  r.clientid = "app";
  r.clientsecret = "secret";
  r.scope = "scope";
  // Only the refresh-token flow gets a starting refresh token, "rt-0"; the client-credentials row
  // leaves it empty.
  r.refreshtoken = flow == kFlowRefreshToken ? "rt-0" : "";
  return r;
}

// A fetcher that counts, hands out "t1", "t2" ... and can rotate refresh tokens.
struct CountingFetcher {
  // calls is atomic because the single-flight test calls the fetcher from eight threads; the value
  // returned by the increment numbers each fetch, so tokens come out as "t1", "t2" in fetch order.
  std::atomic<int> calls{0};
  std::chrono::seconds expiresIn{3600};
  bool rotate = false;
  std::vector<std::string> refreshSeen;
  std::mutex mu;
  // The delay is slept before counting, which keeps a fetch open long enough for concurrent Gets
  // to pile up behind it (300 ms in OneFetchAtATimePerRoute).
  std::chrono::milliseconds delay{0};
  OAuthTokenReply operator()(const OAuthTokenRequest& q) {
    std::this_thread::sleep_for(delay);
    int n = ++calls;
    // mu guards refreshSeen, since a vector cannot take concurrent push_back calls.
    std::lock_guard l(mu);
    refreshSeen.push_back(q.refreshToken);
    OAuthTokenReply r;
    r.accessToken = "t" + std::to_string(n);
    r.expiresIn = expiresIn;
    // With rotate set, the reply's refresh token carries the same number as its access token, so
    // the first fetch returns "t1" with "rt-1".
    if (rotate) r.refreshToken = "rt-" + std::to_string(n);
    return r;
  }
};

// The cache gets the counting fetcher and a clock that returns now; now moves only when a test
// adds to it, so expiry follows the test's arithmetic, not wall time.
struct CacheFixture {
  CountingFetcher f;
  OAuthTokenCache::Clock::time_point now = OAuthTokenCache::Clock::now();
  // f and now are declared before cache, so both exist before the cache is built around lambdas
  // that reach them through this.
  OAuthTokenCache cache{[this](const OAuthTokenRequest& q) { return f(q); }, [this] { return now; }};
  // Returns only the token text, dropping fromCache; rejected defaults to empty, meaning no token
  // was refused.
  std::string Get(const TSMTPList& r, const std::string& rejected = {}) {
    return cache.Get(r, "", 1000, {}, rejected).value;
  }
};

// The cases show a token kept while less than its lifetime minus 60 s has passed: with 3600 s,
// 3539 s later is served from cache and 3540 s later fetches "t2"; with 90 s the edge is 30 s; a
// 30 s token is under a minute and is fetched again even 0 s later.
TEST(OAuthTokenCache, KeepsATokenUntilAMinuteBeforeItExpires) {
  // (lifetime, time passed, fetches after the second Get)
  struct Case { int lifetime; int passed; int fetches; };
  for (Case c : {Case{3600, 0, 1}, Case{3600, 3539, 1}, Case{3600, 3540, 2}, Case{90, 29, 1}, Case{90, 30, 2},
                 Case{30, 0, 2}}) {
    SCOPED_TRACE(std::to_string(c.lifetime) + " s, " + std::to_string(c.passed) + " s later");
    // A fresh fixture per case so calls and the clock start over.
    CacheFixture x;
    x.f.expiresIn = std::chrono::seconds(c.lifetime);
    TSMTPList r = Route();
    EXPECT_EQ(x.Get(r), "t1");
    x.now += std::chrono::seconds(c.passed);
    EXPECT_EQ(x.Get(r), "t" + std::to_string(c.fetches));
    EXPECT_EQ(x.f.calls, c.fetches);
  }
}

TEST(OAuthTokenCache, ARejectedTokenIsReplacedOnceAndRoutesShareByMailbox) {
  CacheFixture x;
  TSMTPList r = Route();
  OAuthTokenCache::Token first = x.cache.Get(r, "", 1000, {});
  EXPECT_FALSE(first.fromCache);
  EXPECT_TRUE(x.cache.Get(r, "", 1000, {}).fromCache);
  // Handing back the cached "t1" as rejected forces one new fetch, which yields "t2".
  EXPECT_EQ(x.Get(r, "t1"), "t2");
  // A second thread that saw "t1" refused too gets "t2" without a fetch.
  EXPECT_EQ(x.Get(r, "t1"), "t2");
  EXPECT_EQ(x.f.calls, 2);
  // Another row for the same mailbox at the same endpoint shares the token;
  // another mailbox does not.
  TSMTPList twin = r;
  twin.id = 7;
  twin.host = "other.relay.test";
  // twin differs only in id and host, yet gets "t2" with no fetch, so host and row id play no part
  // in the sharing.
  EXPECT_EQ(x.Get(twin), "t2");
  TSMTPList other = r;
  other.username = "sales@office.test";
  // A different username gets its own fetch, "t3".
  EXPECT_EQ(x.Get(other), "t3");
  // A changed client secret drops the token got with the old one.
  r.clientsecret = "new secret";
  EXPECT_EQ(x.Get(r), "t4");
}

TEST(OAuthTokenCache, OneFetchAtATimePerRoute) {
  CacheFixture x;
  x.f.delay = 300ms;
  TSMTPList r = Route();
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = x.Get(r); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(x.f.calls, 1);
  for (const auto& g : got) EXPECT_EQ(g, "t1");
}

// A 30 s lifetime makes every Get fetch, so each of the four calls shows which refresh token the
// cache sends and what it hands to the callback.
TEST(OAuthTokenCache, ANewRefreshTokenIsUsedAndHandedOverOnce) {
  CacheFixture x;
  x.f.rotate = true;
  x.f.expiresIn = 30s;  // never kept: every Get fetches
  TSMTPList r = Route(kFlowRefreshToken);
  std::vector<std::pair<std::string, std::string>> rotated;
  auto note = [&](const TSMTPList& was, const std::string& fresh) { rotated.emplace_back(was.refreshtoken, fresh); };
  x.cache.Get(r, "", 1000, note);
  // Although r still holds "rt-0", the fetcher sees "rt-1", the token the previous reply rotated
  // in.
  x.cache.Get(r, "", 1000, note);  // the row read before still says rt-0
  TSMTPList saved = r;
  saved.refreshtoken = "rt-2";    // as stored after the second rotation
  x.cache.Get(saved, "", 1000, note);
  saved.refreshtoken = "rt-typed-again";  // the administrator entered a new one
  // A row value that differs from what the cache last handed over is taken as newly entered and
  // sent as is.
  x.cache.Get(saved, "", 1000, note);
  // Sent in order: the row's "rt-0", the rotated "rt-1", the stored "rt-2", then the newly typed
  // value.
  EXPECT_EQ(x.f.refreshSeen, (std::vector<std::string>{"rt-0", "rt-1", "rt-2", "rt-typed-again"}));
  ASSERT_EQ(rotated.size(), 4u);
  EXPECT_EQ(rotated[0], (std::pair<std::string, std::string>{"rt-0", "rt-1"}));
  // was.refreshtoken is the token actually sent, "rt-1", not the "rt-0" of the row passed in.
  EXPECT_EQ(rotated[1], (std::pair<std::string, std::string>{"rt-1", "rt-2"}));
}

TEST(XOAuth2, InitialResponseIsTheBase64OfUserAndBearer) {
  // base64("user=someone@example.com\x01auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01")
  EXPECT_EQ(XOAuth2InitialResponse("someone@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
            "dXNlcj1zb21lb25lQGV4YW1wbGUuY29tAWF1dGg9QmVhcmVyIHlhMjkudkY5ZGZ0NHFtVGMyTnZiM1JsY2tCaGRIUmhkbWx6ZEdFdVkyOXRDZwEB");
}

// ---- the HTTPS fetch ------------------------------------------------------------

class TokenEndpointFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir_ / "k.pem" + " -out " +
                      dir_ / "c.pem" + " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    port_ = FreePort();
  }
  // The endpoint is told client "app:s3cr3t-value", the same id and secret Request sends; Start
  // waits for "READY" in ep.log.
  bool StartEndpoint(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tests/peers/token_endpoint.py", "--port",
                                     std::to_string(port_), "--cert", dir_ / "c.pem", "--key", dir_ / "k.pem",
                                     "--dir", dir_ / "ep", "--client", "app:s3cr3t-value"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return endpoint_.Start(argv, dir_ / "ep.log", "READY");
  }
  // refreshToken is filled even for client credentials, so the secret check below also covers a
  // value the grant does not use.
  OAuthTokenRequest Request(const std::string& flow = kFlowClientCredentials) {
    OAuthTokenRequest q;
    q.flow = flow;
    q.tokenUrl = "https://127.0.0.1:" + std::to_string(port_) + "/token";
    q.clientId = "app";
    q.clientSecret = "s3cr3t-value";
    q.scope = "https://outlook.office365.com/.default";
    q.refreshToken = "rt-start";
    q.extraCaFile = dir_ / "c.pem";
    q.timeoutMs = 20000;
    return q;
  }
  // dir_ is declared before endpoint_, so endpoint_ is destroyed, stopping the endpoint, before
  // the folder with its certificate and logs is removed.
  TempDir dir_;
  int port_ = 0;
  PeerProcess endpoint_;
};

TEST_F(TokenEndpointFetch, BothGrantsGetATokenWithItsLifetime) {
  // Client credentials gets an "at-" token with the configured 1234 s and no refresh token; the
  // refresh grant returns the rotated token that the endpoint also wrote to ep/refresh.txt.
  ASSERT_TRUE(StartEndpoint({"--refresh", "rt-start", "--rotate", "--expires-in", "1234"}));
  OAuthTokenReply cc = FetchOAuthToken(Request());
  EXPECT_EQ(cc.accessToken.substr(0, 3), "at-");
  EXPECT_EQ(cc.expiresIn, 1234s);
  EXPECT_TRUE(cc.refreshToken.empty());
  OAuthTokenReply rt = FetchOAuthToken(Request(kFlowRefreshToken));
  EXPECT_NE(rt.accessToken, cc.accessToken);
  EXPECT_EQ(rt.refreshToken, ReadFileText(dir_ / "ep/refresh.txt"));
  // requests.log holds one "grant client status" line per request, in order.
  EXPECT_EQ(ReadFileText(dir_ / "ep/requests.log"), "client_credentials app 200\nrefresh_token app 200\n");
}

// Temporary tells whether waiting may help: a bad secret, a revoked grant and plain http are
// final, while 503, no listener and an untrusted certificate are temporary; Error and Description
// carry the OAuth error fields the endpoint sent.
TEST_F(TokenEndpointFetch, FailuresSayWhetherToWaitAndNeverQuoteASecret) {
  struct Case {
    const char* name;
    std::vector<std::string> endpointArgs;  // empty: nothing listens
    std::function<void(OAuthTokenRequest&)> change;
    bool temporary;
    std::string error, description;
  };
  std::vector<Case> cases = {
      {"wrong secret", {"--expires-in", "60"}, [](OAuthTokenRequest& q) { q.clientSecret = "wrong-s3cr3t"; },
       false, "invalid_client", "AADSTS7000215: Invalid client secret provided."},
      {"revoked refresh token", {"--refresh", "rt-other"}, [](OAuthTokenRequest& q) { q.flow = kFlowRefreshToken; },
       false, "invalid_grant", "Token has been expired or revoked."},
      {"endpoint answers 503", {"--fail-status", "503"}, [](OAuthTokenRequest&) {}, true, "", ""},
      {"nothing listens", {}, [](OAuthTokenRequest&) {}, true, "", ""},
      {"certificate not trusted", {"--expires-in", "60"}, [](OAuthTokenRequest& q) { q.extraCaFile.clear(); },
       true, "", ""},
      {"plain http", {}, [](OAuthTokenRequest& q) { q.tokenUrl = "http://127.0.0.1:1/token"; }, false, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stop is called before every case so the previous endpoint is gone; for "nothing listens" and
    // "plain http" none is started.
    endpoint_.Stop();
    if (!c.endpointArgs.empty()) {
      ASSERT_TRUE(StartEndpoint(c.endpointArgs));
    }
    OAuthTokenRequest q = Request();
    c.change(q);
    try {
      FetchOAuthToken(q);
      ADD_FAILURE() << "no error";
    } catch (const OAuthTokenError& e) {
      EXPECT_EQ(e.Temporary(), c.temporary) << e.what();
      EXPECT_EQ(e.Error(), c.error);
      EXPECT_EQ(e.Description(), c.description);
      if (!c.error.empty()) {
        // When the endpoint sent an OAuth error, what() must quote it as "error - description".
        EXPECT_NE(std::string(e.what()).find(c.error + " - " + c.description), std::string::npos);
      }
      // "s3cr3t" is a substring of both the real and the wrong secret, so one search covers
      // either.
      for (const char* secret : {"s3cr3t", "rt-start", "rt-other"})
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kovra::engine
