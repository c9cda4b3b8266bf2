// Relay accounts and the hosted relay service.
#include <cstdlib>

#include "common/relay_auth.h"
#include "server/engine/group_delivery.h"

namespace kovra::engine {

void GroupDelivery::DeliverRelay(const TSMTPList& route) {
  lastTransferred_ = false;
  const std::string key = RelayKey(route.host, route.port);
  // While Paused reports this host and port, every address is marked pending with kNoConnection
  // and no connection is tried.
  if (Paused(key)) {
    MarkPending(All(), kNoConnection);
    return;
  }
  std::unique_ptr<SmtpClient> c = NewClient();
  // A kept conversation is already logged in as this route's user, the same way.
  const bool reused =
      TakeSlot(c, key, route.auth ? route.username + '\n' + route.authmethod + '\n' + route.tokenurl : std::string());
  // A taken-over conversation skips connect, RSET and AUTH; SendEnvelope is told so through
  // reused.
  if (reused) {
    Log("Send Command...");
    if (SendEnvelope(*c, route, "Send Command Fail - ", true, key)) DataStep(c, All(), false);
    return;
  }
  SmtpClientOptions o;
  o.host = route.host;
  o.port = route.port;
  o.connectTimeoutMs = o.readTimeoutMs = p_.SendTimeOut;
  o.useEhlo = route.auth;
  o.heloName = HeloFor(route.host);
  o.mailAgent = p_.MailAgent;
  o.useTls = p_.UseTLS;
  o.secretFollows = route.auth;
  Log("Connect to " + route.host);
  try {
    c->Connect(o);
  } catch (const StoppedError&) {
    throw;
  } catch (const std::runtime_error& e) {
    slot_.Free();
    Log(std::string("Connect fail - ") + e.what());
    NotePause(e, key);
    MarkPending(All(), kNoConnection);
    return;
  }
  Log("Connected [" + route.host + "].");
  Log("Send Command...");
  if (SendEnvelope(*c, route, "Send Command Fail - ", false, key)) DataStep(c, All(), false);
}

void GroupDelivery::DeliverHosted(const TSMTPList& route) {
  lastTransferred_ = false;
  // Addresses whose DNS lookup failed keep that state; all others are reset to pending for this
  // attempt.
  for (auto& a : addrs_)
    if (a.state != rsDnsFailed) a.state = kPending;
  Log("Delivery Use Group and Group By Mail Server");
  slot_.Free();
  slotKey_.clear();
  std::unique_ptr<SmtpClient> c = NewClient();
  SmtpClientOptions o;
  o.host = p_.TessalineIP;
  o.port = p_.TessalinePort;
  o.connectTimeoutMs = o.readTimeoutMs = p_.TessalineTimeOut;
  o.useEhlo = true;
  o.heloName = LocalName();
  o.mailAgent = "Tessaline Service";
  o.useTls = p_.UseTLS;
  o.secretFollows = route.auth;
  bool connected = false;
  // The configured host is tried first when one is set. Otherwise, or on failure, the host:port
  // lines from the host-set event are tried in order.
  if (!TrimText(o.host).empty()) connected = TryConnect(*c, o);
  if (!connected) {
    std::vector<std::string> list;
    bool got = false;
    try {
      if (job_.events->OnGetTessalineSet) job_.events->OnGetTessalineSet(list, got);
    } catch (...) {
      // An event that throws counts as giving no list.
      got = false;
    }
    for (const auto& raw : got ? list : std::vector<std::string>{}) {
      std::string line = TrimText(raw);
      auto colon = line.rfind(':');
      if (line.empty() || colon == std::string::npos) continue;
      std::string host = line.substr(0, colon);
      // The port follows the last colon, so "h:2525" gives host "h" and port 2525.
      int port = std::atoi(line.c_str() + colon + 1);
      Log("Connect to [" + host + ":" + std::to_string(port) + "]");
      o.host = host;
      o.port = port;
      o.connectTimeoutMs = static_cast<int>(job_.timings.HostedListConnectTimeout.count());
      if (TryConnect(*c, o)) {
        connected = true;
        try {
          if (job_.events->OnSaveTessalineHost) job_.events->OnSaveTessalineHost(host, port);
        } catch (...) {
        }
        break;
      }
    }
  }
  if (!connected) {
    MarkPending(All(), kNoConnection);
    return;
  }
  // No pause key is passed, so failures on this path never pause a relay host.
  if (SendEnvelope(*c, route, "", false, "")) DataStep(c, All(), true);
}

bool GroupDelivery::SendEnvelope(SmtpClient& c, const TSMTPList& route, const std::string& failPrefix,
                                 bool reused, const std::string& key) {
  try {
    if (!reused) c.Rset();  // a kept conversation had its RSET already
    if (route.auth && !reused) Authenticate(c, route);
    c.MailFrom(job_.from);
    for (auto& a : addrs_)
      if (IsRetryCandidate(a.state)) c.RcptTo(a.address);
    return true;
  } catch (const StoppedError&) {
    throw;
  } catch (const std::runtime_error& e) {
    // Any envelope failure hangs up, records a temporary failure and leaves all addresses pending.
    // Returning false makes the caller skip DATA.
    Hangup(c, e);
    Log(failPrefix + e.what());
    if (!key.empty()) NotePause(e, key);
    TemporaryFailure(e);
    MarkPending(All(), kFailedAfterConnect);
    return false;
  }
}

void GroupDelivery::Authenticate(SmtpClient& c, const TSMTPList& route) {
  RelayAuthMethod m = AuthMethodOf(route);
  // Auto picks XOAUTH2 when the route has a token source and the server offers it, then PLAIN, and
  // otherwise LOGIN even if LOGIN is not offered.
  if (m == RelayAuthMethod::Auto) {
    if (HasOAuthSource(route) && c.OffersAuth("XOAUTH2")) m = RelayAuthMethod::XOAuth2;
    else if (c.OffersAuth("PLAIN")) m = RelayAuthMethod::Plain;
    else m = RelayAuthMethod::Login;
  }
  if (m == RelayAuthMethod::XOAuth2) AuthWithToken(c, route);
  else if (m == RelayAuthMethod::Plain) c.AuthPlain(route.username, route.password);
  else c.AuthLogin(route.username, route.password);
}

void GroupDelivery::AuthWithToken(SmtpClient& c, const TSMTPList& route) {
  if (!job_.tokens) throw OAuthTokenError("This route needs an OAuth token and none can be fetched here.", false);
  // The token request's timeout follows the send timeout, falling back to 30 seconds when that is
  // not positive.
  const int timeout = p_.SendTimeOut > 0 ? p_.SendTimeOut : 30000;
  auto rotated = [&](const TSMTPList& was, const std::string& fresh) {
    try {
      if (job_.events->OnSaveRefreshToken) job_.events->OnSaveRefreshToken(job_.sender, was, fresh);
      Log("The token endpoint issued a new refresh token; it was stored.");
    } catch (const std::exception& e) {
      Log(std::string("The new refresh token could not be stored: ") + e.what());
    }
  };
  auto fetch = [&](const std::string& rejected) {
    try {
      return job_.tokens->Get(route, p_.OAuthCAFile, timeout, rotated, rejected, &cancel_);
    } catch (const OAuthTokenError& e) {
      // A cancelled request comes out of libcurl as a token error, so it is turned into
      // StoppedError to stop the job instead of retrying.
      if (cancel_.Triggered()) throw StoppedError();
      // A refused grant needs the administrator: it goes to the status log too.
      if (!e.Temporary() && job_.events->OnStatusLog) {
        try {
          job_.events->OnStatusLog("Relay route [" + route.host + "]: " + e.what());
        } catch (...) {
        }
      }
      throw;
    }
  };
  OAuthTokenCache::Token token = fetch({});
  try {
    c.AuthXOAuth2(route.username, token.value);
  } catch (const SmtpReplyError& e) {
    // Only a cached token refused with 535 or 454 is retried, once. It is passed as rejected, so
    // the cache fetches a replacement unless another thread already did. A fresh token that is
    // refused propagates.
    if (!token.fromCache || (e.Code() != 535 && e.Code() != 454)) throw;
    Log("The relay host refused the cached token (" + std::to_string(e.Code()) + "); fetching a new one.");
    token = fetch(token.value);
    c.AuthXOAuth2(route.username, token.value);
  }
}

bool GroupDelivery::TryConnect(SmtpClient& c, const SmtpClientOptions& o) {
  try {
    c.Connect(o);
    return true;
  } catch (const StoppedError&) {
    throw;
  } catch (const std::runtime_error&) {
    // Every failure except a stop becomes false, so the caller can try the next host.
    return false;
  }
}

}  // namespace kovra::engine
