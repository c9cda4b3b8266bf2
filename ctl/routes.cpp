// kovra-ctl routes: the relay routes of SMTPs.dat (the server's, or a user's
// own), secrets masked, and the route test.
#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/relay_auth.h"
#include "common/routines.h"
#include "common/table.h"
#include "ctl/commands.h"
#include "server/engine/route_probe.h"

namespace kovra::ctl {
namespace {

// Prints the complaint with the program prefix to standard error and returns the exit code, so
// callers can fail in one statement.
int Fail(int code, const std::string& text) {
  std::cerr << "kovra-ctl: " << text << "\n";
  return code;
}

// The file the routes are in; empty (with the complaint printed) when the
// user name cannot name a folder.
std::string RoutesFile(const CtlEnvironment& env, const std::string& user) {
  // An empty user selects the server's own SMTPs.dat. Any other name must pass IsPlainName before
  // it becomes part of a folder path; an empty return tells callers to refuse with kUsage.
  if (user.empty()) return env.settings.paths.smtpsDat;
  if (!IsPlainName(user)) return "";
  return env.settings.paths.UserFolder(user) + "SMTPs.dat";
}

std::vector<TSMTPList> LoadRoutes(const std::string& path) {
  std::vector<TSMTPList> routes;
  // Each table row is converted in file order, so the listing and the id search both see the
  // routes as stored.
  ReadTableFile(path, RelayTableSchema(), [&](const TableRow& r) { routes.push_back(RowToRelay(r)); });
  return routes;
}

// The password, client secret and refresh token go through MaskedSecret; the other fields are
// printed as stored.
nlohmann::json RouteJson(const TSMTPList& r) {
  return {{"id", r.id},
          {"host", r.host},
          {"port", r.port},
          {"enabled", r.enabled},
          {"auth", r.auth},
          {"authmethod", RelayAuthMethodName(AuthMethodOf(r))},
          {"username", r.username},
          {"password", MaskedSecret(r.password)},
          {"oauthflow", r.oauthflow},
          {"tokenurl", r.tokenurl},
          {"clientid", r.clientid},
          {"clientsecret", MaskedSecret(r.clientsecret)},
          {"scope", r.scope},
          {"refreshtoken", MaskedSecret(r.refreshtoken)}};
}

std::string RouteLine(const TSMTPList& r) {
  std::string line = std::to_string(r.id) + "  " + r.host;
  // A port of 0 is left off, so the line shows only the host.
  if (r.port) line += ":" + std::to_string(r.port);
  line += r.enabled ? "" : "  (disabled)";
  if (!r.auth) return line + "  no login";
  line += "  " + std::string(RelayAuthMethodName(AuthMethodOf(r))) + " as " + r.username;
  // Routes with an OAuth token source show their flow and the token URL; an empty oauthflow is
  // shown as kFlowClientCredentials.
  if (HasOAuthSource(r)) line += "  token: " + (r.oauthflow.empty() ? std::string(kFlowClientCredentials) : r.oauthflow) + " at " + r.tokenurl;
  return line;
}

}  // namespace

int RoutesList(const CtlEnvironment& env, const std::string& user, bool json) {
  std::string path = RoutesFile(env, user);
  if (path.empty()) return Fail(kUsage, "not a usable login name: " + user);
  for (const auto& r : LoadRoutes(path))
    std::cout << (json ? RouteJson(r).dump() : RouteLine(r)) << "\n";
  return kDone;
}

int RoutesTest(const CtlEnvironment& env, int id, const std::string& user) {
  std::string path = RoutesFile(env, user);
  if (path.empty()) return Fail(kUsage, "not a usable login name: " + user);
  std::vector<TSMTPList> routes = LoadRoutes(path);
  auto it = std::find_if(routes.begin(), routes.end(), [&](const TSMTPList& r) { return r.id == id; });
  if (it == routes.end()) return Fail(kUsage, "no route " + std::to_string(id) + " in " + path);
  // Copied out of the vector, so the probe and the refresh-token callback both work from the route
  // as loaded.
  const TSMTPList route = *it;
  // These two special host values are not relay hosts that can be connected to, so testing them is
  // refused as a usage error.
  if (route.host == kInternalDeliveryEngine || route.host == kHostedRelayService)
    return Fail(kUsage, "route " + std::to_string(id) + " is not a relay host");
  engine::RouteProbeOptions o;
  o.extraCaFile = env.settings.OAuthCAFile;
  // A SendTimeOut of zero or less falls back to 30000 ms.
  o.timeoutMs = env.settings.SendTimeOut > 0 ? env.settings.SendTimeOut : 30000;
  o.heloName = GetLocalComputerName();
  o.dnsServers = env.settings.DnsServerList;
  // The fallback DNS servers are appended after the configured ones, keeping the configured ones
  // first.
  o.dnsServers.insert(o.dnsServers.end(), env.settings.FallbackDnsServers.begin(), env.settings.FallbackDnsServers.end());
  // Holds 0 when no new token came, 1 when it was saved, and -1 when saving failed or threw. The
  // callback only records this, so the report is printed after the probe's step lines.
  int stored = 0;
  o.onNewRefreshToken = [&](const std::string& fresh) {
    try {
      stored = ReplaceRefreshToken(path, route, fresh) ? 1 : -1;
    } catch (const std::exception& e) {
      stored = -1;
    }
  };
  std::cout << "Testing route " << id << ": " << route.host << ":" << route.port << "\n";
  bool ok = engine::ProbeRoute(route, o, [](const engine::RouteProbeStep& s) {
    std::cout << (s.ok ? "  ok    " : "  FAIL  ") << s.step << " -> " << s.reply << "\n" << std::flush;
  });
  if (stored > 0) std::cout << "The endpoint sent a new refresh token; it was stored in " << path << ".\n";
  if (stored < 0) std::cerr << "kovra-ctl: the endpoint sent a new refresh token that could not be stored in " << path << "\n";
  std::cout << (ok ? "Route test passed." : "Route test failed.") << "\n";
  // The exit code depends only on the probe result; a refresh token that could not be stored is
  // reported but does not change it.
  return ok ? kDone : kRefused;
}

}  // namespace kovra::ctl
