/*
 * Tests a relay route without sending mail. When the route logs in with an OAuth token, the token
 * is fetched first. An SmtpClient then connects, greets, starts TLS, logs in with the chosen
 * mechanism and quits. Each server reply reaches `out` through the client's reply trace, and any
 * other failure becomes a final "error" step.
 */
#include "server/engine/route_probe.h"

#include <chrono>

#include "common/relay_auth.h"
#include "server/engine/dns_resolver.h"
#include "server/engine/oauth_token.h"

namespace kovra::engine {
namespace {

// A token is wanted only for an authenticating route whose method is XOAUTH2, or Auto with an
// OAuth source set.
bool WantsToken(const TSMTPList& route) {
  RelayAuthMethod m = AuthMethodOf(route);
  return route.auth && (m == RelayAuthMethod::XOAuth2 || (m == RelayAuthMethod::Auto && HasOAuthSource(route)));
}

// When the reply starts with a digit, this is its first three characters as a number, else 0:
// "250-ok" gives 250, and an empty reply gives 0, which counts as a failed step.
int CodeOf(const std::string& reply) {
  return reply.size() >= 3 && std::isdigit(static_cast<unsigned char>(reply[0])) ? std::atoi(reply.substr(0, 3).c_str()) : 0;
}

}  // namespace

bool ProbeRoute(const TSMTPList& route, const RouteProbeOptions& o,
                const std::function<void(const RouteProbeStep&)>& out) {
  std::string token;
  if (WantsToken(route)) {
    try {
      OAuthTokenRequest q = TokenRequestFor(route, o.extraCaFile, o.timeoutMs);
      q.cancel = o.cancel;
      OAuthTokenReply r = FetchOAuthToken(q);
      token = r.accessToken;
      std::string text = "Token received from " + route.tokenurl;
      if (r.expiresIn.count() > 0) text += ", valid for " + std::to_string(r.expiresIn.count()) + " s";
      out({"token", text + ".", true});
      if (!r.refreshToken.empty() && r.refreshToken != route.refreshtoken && o.onNewRefreshToken)
        o.onNewRefreshToken(r.refreshToken);
    } catch (const OAuthTokenError& e) {
      // Only a route fixed on XOAUTH2 stops here. An Auto route goes on with an empty token, so
      // PLAIN or LOGIN is chosen below.
      if (AuthMethodOf(route) == RelayAuthMethod::XOAuth2) {
        out({"token", e.what(), false});
        return false;
      }
      out({"token", std::string(e.what()) + " The test goes on with the other mechanisms.", false});
    }
  }
  CancelSignal own;
  const CancelSignal& cancel = o.cancel ? *o.cancel : own;
  auto resolve = [&](const std::string& host) -> std::vector<std::string> {
    SocketAddress lit;
    if (ParseIpLiteral(host, 0, lit)) return {AddressText(lit)};
    if (host == "localhost") return {"127.0.0.1"};
    DnsResolver dns(&cancel, std::chrono::milliseconds(10000));
    // Servers are asked in order, and a DNS error or an empty answer moves on to the next. Only
    // when all of them fail is the host reported as not found.
    for (const auto& s : o.dnsServers) {
      try {
        auto a = dns.QueryA(s, host);
        if (!a.empty()) return a;
      } catch (const DnsError&) {
      }
    }
    throw NetError("Host not found: " + host);
  };
  SmtpClient c(&cancel, resolve, nullptr);
  bool ok = true;
  c.SetReplyTrace([&](const std::string& command, const std::string& reply) {
    int code = CodeOf(reply);
    bool good = code >= 200 && code < 400;
    if (!good) ok = false;
    out({command, reply, good});
  });
  SmtpClientOptions so;
  so.host = route.host;
  so.port = route.port;
  so.connectTimeoutMs = so.readTimeoutMs = o.timeoutMs;
  so.useEhlo = true;
  so.heloName = o.heloName.empty() ? "Localhost" : o.heloName;
  so.useTls = true;
  // With a secret to send, a failed TLS handshake or a refused STARTTLS ends the test instead of
  // going on in plain text.
  so.secretFollows = route.auth;
  try {
    c.Connect(so);
    if (route.auth) {
      RelayAuthMethod m = AuthMethodOf(route);
      if (m == RelayAuthMethod::Auto) {
        // Auto takes XOAUTH2 when a token came and the server offers it, then PLAIN, and otherwise
        // LOGIN even when it is not offered.
        if (!token.empty() && c.OffersAuth("XOAUTH2")) m = RelayAuthMethod::XOAuth2;
        else if (c.OffersAuth("PLAIN")) m = RelayAuthMethod::Plain;
        else m = RelayAuthMethod::Login;
      }
      if (m == RelayAuthMethod::XOAuth2) c.AuthXOAuth2(route.username, token);
      else if (m == RelayAuthMethod::Plain) c.AuthPlain(route.username, route.password);
      else c.AuthLogin(route.username, route.password);
    }
    c.Quit();
  } catch (const SmtpReplyError&) {
    // The refusal was shown with its command already.
    c.Drop();
    return false;
  } catch (const std::exception& e) {
    c.Drop();
    out({"error", e.what(), false});
    return false;
  }
  return ok;
}

}  // namespace kovra::engine
