// What the Delivery Service tells the engine about routes, DNS servers, rules
// and the proxy: the server-wide settings and each user's own files, found
// by the exact login name the mail record holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/server_settings.h"
#include "server/engine/delivery_engine.h"

namespace kovra {
class DatabaseModule;
}

namespace kovra::delivery {

inline constexpr const char* kMailAgent = "Courvane Ruzuveraza 1.0";
inline constexpr const char* kUserDnsFile = "DNS.txt";
inline constexpr const char* kUserRuleFile = "Rule.txt";
inline constexpr const char* kUserRelayFile = "SMTPs.dat";

// "SOCKS5" 3, "SOCKS4" 1, "SOCKS4A" 2 (any case), anything else 0.
int SocksVersionFromSetting(std::string_view text);
TProxyServer ProxyFromSettings(const ServerSettings& s);

// The engine's properties for a start: every delivery setting over `base`
// (NoGroupChoice values other than 0 and 1 keep the base's choice).
TDeliveryEngineProperties EnginePropertiesForStart(const ServerSettings& s, TDeliveryEngineProperties base);
// The subset a settings reload changes while the service runs.
TDeliveryEngineProperties EnginePropertiesForReload(const ServerSettings& s, TDeliveryEngineProperties base);

// Per-user files. Each is empty / none unless a user whose login name equals
// `user` exactly exists and has the matching switch on.
std::string UserDnsFile(const DatabaseModule& db, const ServerSettings& s, const std::string& user);
std::string UserRuleFile(const DatabaseModule& db, const ServerSettings& s, const std::string& user);
// The rows of the user's SMTPs.dat in order (disabled ones included; the
// engine keeps the enabled ones). Throws std::runtime_error when the file
// exists but cannot be read.
std::vector<TSMTPList> UserRoutes(const DatabaseModule& db, const ServerSettings& s, const std::string& user);

// A token endpoint replaced the refresh token of `route` (which still holds
// the old one): the row with the same id, host and old token gets the new one,
// in the user's SMTPs.dat when that file holds it, else in the data folder's.
// Returns the file written; throws std::runtime_error when no row matches or
// the file cannot be written. The caller reloads the server-wide list.
std::string StoreRefreshToken(const DatabaseModule& db, const ServerSettings& s, const std::string& user,
                              const TSMTPList& route, const std::string& newToken);

}  // namespace kovra::delivery
