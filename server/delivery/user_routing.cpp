/*
 * Maps the server settings onto the engine's proxy and delivery properties, and finds each user's
 * own DNS, rule and relay files. Every per-user lookup goes through FolderOfUserWith. It yields a
 * folder only for a plain name whose login matches a database user exactly and whose chosen switch
 * is on. Refresh tokens are rewritten in the user's relay file first, then in the data folder's.
 */
#include "server/delivery/user_routing.h"

#include <filesystem>
#include <stdexcept>

#include "common/relay_auth.h"
#include "common/routines.h"
#include "common/table.h"
#include "server/store/database_module.h"

namespace kovra::delivery {
namespace {

// The user's folder when the sender names a user with the given switch on.
std::string FolderOfUserWith(const DatabaseModule& db, const ServerSettings& s, const std::string& user,
                             bool TUsersList::*flag) {
  // The name becomes a path component, so only plain names get files.
  if (user.empty() || !IsPlainName(user)) return "";
  auto found = db.FindUser(user, /*ignoreCase=*/false);
  // The member pointer picks which switch must be on: custdns, custrule or custsmtp. Comparing
  // loginname repeats the exact-case requirement.
  if (!found || found->loginname != user || !(*found.*flag)) return "";
  return s.paths.UserFolder(user);
}

}  // namespace

// The text is upper-cased first, so "socks4a" gives svSocks4A; empty or unknown text such as
// "HTTP" gives svNone.
int SocksVersionFromSetting(std::string_view text) {
  std::string v = ToUpper(text);
  if (v == "SOCKS5") return svSocks5;
  if (v == "SOCKS4") return svSocks4;
  if (v == "SOCKS4A") return svSocks4A;
  return svNone;
}

TProxyServer ProxyFromSettings(const ServerSettings& s) {
  TProxyServer p;
  p.version = SocksVersionFromSetting(s.SocksVersion);
  p.host = s.Proxyhost;
  p.port = s.ProxyPort;
  p.auth = s.ProxyAuth;
  p.username = s.ProxyUsername;
  p.password = s.ProxyPassword;
  return p;
}

// p is taken by value and only these fields are overwritten, so other base fields, such as
// NoGroupChoice or MailAgent, survive a reload.
TDeliveryEngineProperties EnginePropertiesForReload(const ServerSettings& s, TDeliveryEngineProperties p) {
  p.DefaultPort = s.SenderPort;
  p.HeloChoice = s.HeloChoice;
  p.HeloName = s.HeloName;
  p.SendTimeOut = s.SendTimeOut;
  p.UseTLS = s.UseTLS;
  p.OAuthCAFile = s.OAuthCAFile;
  p.UseGroup = s.UseGroup;
  p.UseRule = s.UseRule;
  p.MaxConnectionsPerDomain = s.MaxConnectionsPerDomain;
  p.MailsPerConnection = s.MailsPerConnection;
  p.DomainPauseSeconds = s.DomainPauseSeconds;
  return p;
}

TDeliveryEngineProperties EnginePropertiesForStart(const ServerSettings& s, TDeliveryEngineProperties p) {
  p = EnginePropertiesForReload(s, std::move(p));
  p.MailAgent = kMailAgent;
  // Any other NoGroupChoice value, for example 2, leaves the base's choice as it was.
  if (s.NoGroupChoice == 0) p.NoGroupChoice = ngcOneThread;
  if (s.NoGroupChoice == 1) p.NoGroupChoice = ngcDifferentThread;
  p.SignatureFolder = s.paths.signatureFolder;
  p.FallbackDnsServers = s.FallbackDnsServers;
  return p;
}

std::string UserDnsFile(const DatabaseModule& db, const ServerSettings& s, const std::string& user) {
  std::string folder = FolderOfUserWith(db, s, user, &TUsersList::custdns);
  return folder.empty() ? "" : folder + kUserDnsFile;
}

std::string UserRuleFile(const DatabaseModule& db, const ServerSettings& s, const std::string& user) {
  std::string folder = FolderOfUserWith(db, s, user, &TUsersList::custrule);
  return folder.empty() ? "" : folder + kUserRuleFile;
}

std::string StoreRefreshToken(const DatabaseModule& db, const ServerSettings& s, const std::string& user,
                              const TSMTPList& route, const std::string& newToken) {
  std::string folder = FolderOfUserWith(db, s, user, &TUsersList::custsmtp);
  std::error_code ec;
  // The error_code overload makes a filesystem error count as "absent" instead of throwing. When
  // the user's file exists but holds no matching row, the data folder's file is tried next.
  if (!folder.empty() && std::filesystem::exists(folder + kUserRelayFile, ec) &&
      ReplaceRefreshToken(folder + kUserRelayFile, route, newToken))
    return folder + kUserRelayFile;
  if (ReplaceRefreshToken(s.paths.smtpsDat, route, newToken)) return s.paths.smtpsDat;
  throw std::runtime_error("No relay route [" + route.host + "] with that refresh token is stored any more.");
}

std::vector<TSMTPList> UserRoutes(const DatabaseModule& db, const ServerSettings& s, const std::string& user) {
  std::string folder = FolderOfUserWith(db, s, user, &TUsersList::custsmtp);
  if (folder.empty()) return {};
  std::string path = folder + kUserRelayFile;
  std::error_code ec;
  // A missing file means the user has no routes, not an error; only an existing file that cannot
  // be read throws.
  if (!std::filesystem::exists(path, ec)) return {};
  std::vector<TSMTPList> routes;
  // Rows are appended in file order, disabled ones included.
  if (!ReadTableFile(path, RelayTableSchema(), [&](const TableRow& r) { routes.push_back(RowToRelay(r)); }))
    throw std::runtime_error("Relay account list " + path + " cannot be read.");
  return routes;
}

}  // namespace kovra::delivery
