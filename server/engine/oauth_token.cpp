/*
 * Gets OAuth 2.0 access tokens with one libcurl POST per fetch and keeps them in a cache shared by
 * threads. TokenRequestFor turns a route row into a request. FetchOAuthToken sends it as a form
 * and maps the HTTP status and JSON body to a reply, or to an OAuthTokenError marked temporary or
 * not. OAuthTokenCache::Get decides for each route key whether a cached token can be handed out or
 * a new one must be fetched; each entry's mutex is held across the fetch, so concurrent callers
 * for one key share a single request.
 */
#include "server/engine/oauth_token.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/relay_auth.h"
#include "common/routines.h"

namespace kovra::engine {
namespace {

// A token answer is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxReplyBytes = 256 * 1024;
// A token is given up this long before the endpoint said it expires, so it
// never runs out between the AUTH and the end of the mail.
constexpr std::chrono::seconds kExpiryMargin{60};
// When the endpoint names no lifetime: the common one of both services.
constexpr std::chrono::seconds kAssumedLifetime{3600};

void InitCurl() {
  static std::once_flag once;
  // curl_global_init must run once before any easy handle; call_once does it for whichever thread
  // gets here first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  // Returning less than offered makes libcurl abort with a write error, reported below as a
  // temporary failure. For example, 250 KiB already collected plus an 8 KiB chunk passes the limit
  // and stops the transfer.
  if (body->size() + n > kMaxReplyBytes) return 0;
  body->append(data, n);
  return n;
}

// Adds the extra bundle to the store libcurl filled with the system's CAs.
CURLcode AddExtraCa(CURL*, void* sslCtx, void* file) {
  auto* path = static_cast<const std::string*>(file);
  // Loading into the context libcurl prepared adds the file's CAs to the system ones; a file that
  // cannot be loaded fails the request.
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslCtx), path->c_str(), nullptr) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

int Progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts the transfer, which surfaces as a temporary "cannot reach" error; the
  // caller then checks the signal itself.
  return static_cast<const CancelSignal*>(cancel)->Triggered() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string Escaped(CURL* c, const std::string& s) {
  char* e = curl_easy_escape(c, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

std::string JsonText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing key and a non-string value both give an empty string, so callers only test for
  // emptiness.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

OAuthTokenReply FetchOAuthToken(const OAuthTokenRequest& r) {
  const std::string where = "token endpoint " + r.tokenUrl;
  if (Trim(r.tokenUrl).empty()) throw OAuthTokenError("No token URL is set for this route.", false);
  InitCurl();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw OAuthTokenError("Cannot start an HTTPS request.", true);
  CURL* c = curl.get();
  // Every value is percent-encoded, so a secret containing & or = cannot split the form. The
  // refresh token is sent only in the refresh_token flow.
  std::string form = "grant_type=" + Escaped(c, r.flow) + "&client_id=" + Escaped(c, r.clientId);
  if (!r.clientSecret.empty()) form += "&client_secret=" + Escaped(c, r.clientSecret);
  if (r.flow == kFlowRefreshToken) form += "&refresh_token=" + Escaped(c, r.refreshToken);
  if (!Trim(r.scope).empty()) form += "&scope=" + Escaped(c, Trim(r.scope));
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Accept: application/json"));
  std::string body;
  char errorText[CURL_ERROR_SIZE] = {0};
  // The secrets go to the configured address alone, over TLS with the
  // certificate checked: no plain http, no redirect elsewhere.
  curl_easy_setopt(c, CURLOPT_URL, r.tokenUrl.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r.extraCaFile.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddExtraCa);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &r.extraCaFile);
  }
  // libcurl keeps a pointer to form rather than a copy, so form must outlive curl_easy_perform; as
  // a local of this function it does.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // No signals are used for libcurl's timeouts, since several send threads run requests at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeoutMs > 0 ? r.timeoutMs : 30000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  if (r.cancel) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, r.cancel);
    // The progress callback, and with it the cancel check, runs only when NOPROGRESS is off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT)
    throw OAuthTokenError("The token URL " + r.tokenUrl + " is not an https:// address.", false);
  if (rc != CURLE_OK)
    throw OAuthTokenError("Cannot reach the " + where + ": " + (errorText[0] ? errorText : curl_easy_strerror(rc)),
                          true);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Parsing without exceptions yields a discarded value on bad JSON, which the is_object tests
  // below reject.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // 5xx, 429 and 408 are temporary. Any other non-200 status, or a 200 without a JSON object, is a
  // refusal; for example, HTTP 400 with invalid_grant and description "expired" reads "...(HTTP
  // 400): invalid_grant - expired."
  if (status >= 500 || status == 429 || status == 408)
    throw OAuthTokenError("The " + where + " answered HTTP " + std::to_string(status) + ".", true);
  if (status != 200 || !j.is_object()) {
    std::string error = j.is_object() ? JsonText(j, "error") : "";
    std::string description = j.is_object() ? JsonText(j, "error_description") : "";
    std::string what = "The " + where + " refused the token request (HTTP " + std::to_string(status) + ")";
    if (!error.empty()) what += ": " + error;
    if (!description.empty()) what += " - " + description;
    if (what.back() != '.') what += '.';
    throw OAuthTokenError(what, false, error, description);
  }
  OAuthTokenReply reply;
  reply.accessToken = JsonText(j, "access_token");
  if (reply.accessToken.empty())
    throw OAuthTokenError("The " + where + " answered without an access token.", false);
  auto exp = j.find("expires_in");
  // expires_in is accepted as a number or as a numeric string; anything else leaves 0, which Get
  // replaces with the assumed hour.
  if (exp != j.end() && exp->is_number()) reply.expiresIn = std::chrono::seconds(exp->get<long long>());
  else if (exp != j.end() && exp->is_string()) reply.expiresIn = std::chrono::seconds(std::atoll(exp->get<std::string>().c_str()));
  reply.refreshToken = JsonText(j, "refresh_token");
  return reply;
}

OAuthTokenRequest TokenRequestFor(const TSMTPList& route, const std::string& extraCaFile, int timeoutMs) {
  OAuthTokenRequest r;
  // An empty flow column means client_credentials. The secret, scope and refresh token are copied
  // untrimmed; FetchOAuthToken trims the scope.
  r.flow = Trim(route.oauthflow).empty() ? std::string(kFlowClientCredentials) : Trim(route.oauthflow);
  r.tokenUrl = Trim(route.tokenurl);
  r.clientId = Trim(route.clientid);
  r.clientSecret = route.clientsecret;
  r.scope = route.scope;
  r.refreshToken = route.refreshtoken;
  r.extraCaFile = extraCaFile;
  r.timeoutMs = timeoutMs;
  return r;
}

std::string XOAuth2InitialResponse(const std::string& user, const std::string& token) {
  // XOAUTH2 separates fields with 0x01 and ends with two of them, so user "a@b" and token "t"
  // encode "user=a@b\x01auth=Bearer t\x01\x01".
  return Base64Encode("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

std::string OAuthTokenCache::KeyOf(const TSMTPList& route) {
  // Who asks whom for what: two rows naming the same mailbox at the same
  // endpoint share their token.
  return Trim(route.tokenurl) + '\n' + Trim(route.clientid) + '\n' + Trim(route.oauthflow) + '\n' +
         Trim(route.scope) + '\n' + route.username;
}

std::shared_ptr<OAuthTokenCache::Entry> OAuthTokenCache::EntryFor(const TSMTPList& route) {
  std::lock_guard l(mapMu_);
  // operator[] creates an empty slot the first time a key is seen. The shared_ptr lets Get keep
  // using the entry after mapMu_ is released, and nothing here removes entries.
  auto& e = entries_[KeyOf(route)];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

OAuthTokenCache::Token OAuthTokenCache::Get(const TSMTPList& route, const std::string& extraCaFile, int timeoutMs,
                                            const RotatedFn& rotated, const std::string& rejected,
                                            const CancelSignal* cancel) {
  std::shared_ptr<Entry> e = EntryFor(route);
  // Held for the rest of Get, across the network fetch, so a second caller for the same key waits
  // and then finds the new token.
  std::lock_guard l(e->mu);
  // The administrator changed the row's credentials: what was got with the
  // old ones is no longer theirs to use.
  // A row read before the endpoint replaced its refresh token still names
  // the old one; the newest stays in use.
  if (route.refreshtoken != e->routeRefresh && !e->replaced.count(route.refreshtoken)) {
    e->routeRefresh = route.refreshtoken;
    // For example, a row changed from R1 to R2 makes R2 current and drops the token. A row still
    // showing R1 after the endpoint rotated it to R2 finds R1 in replaced and changes nothing.
    if (route.refreshtoken != e->currentRefresh) {
      e->currentRefresh = route.refreshtoken;
      e->token.clear();
    }
  }
  if (route.clientsecret != e->secretSeen) {
    e->secretSeen = route.clientsecret;
    e->token.clear();
  }
  const auto now = now_();
  const bool stillGood = !e->token.empty() && now < e->goodUntil;
  // A rejected value that differs from the cached token means another thread already replaced it,
  // so the cached one is handed out.
  if (stillGood && (rejected.empty() || rejected != e->token)) return {e->token, true};
  OAuthTokenRequest req = TokenRequestFor(route, extraCaFile, timeoutMs);
  req.refreshToken = e->currentRefresh;
  req.cancel = cancel;
  // Cleared before the fetch, so a fetch that throws leaves no token and the next caller fetches
  // again.
  e->token.clear();
  ++fetches_;
  OAuthTokenReply reply = fetch_(req);
  // Rotation is tracked only in the refresh_token flow. The old token goes into replaced, so stale
  // rows cannot bring it back. rotated is given the route carrying the old token and runs while
  // the entry lock is held.
  if (!reply.refreshToken.empty() && req.flow == kFlowRefreshToken && reply.refreshToken != e->currentRefresh) {
    TSMTPList was = route;
    was.refreshtoken = e->currentRefresh;
    e->replaced.insert(e->currentRefresh);
    e->currentRefresh = reply.refreshToken;
    if (rotated) rotated(was, reply.refreshToken);
  }
  auto lifetime = reply.expiresIn.count() > 0 ? reply.expiresIn : kAssumedLifetime;
  e->token = reply.accessToken;
  // A token that lives less than the margin is used for this mail only.
  e->goodUntil = now + lifetime - kExpiryMargin;
  return {reply.accessToken, false};
}

}  // namespace kovra::engine
