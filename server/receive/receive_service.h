// The Receive Service: the SMTP server on which the office's mail programs
// submit mail, and the IP list matching that decides who may connect and from
// where a user may authenticate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/service_names.h"
#include "common/service_status.h"
#include "platform/service.h"
#include "server/store/server_context.h"

namespace kovra {

// The service (TServiceKovraSMTP), registered with the host as "ServiceKovraSMTP".
std::unique_ptr<platform::Service> MakeReceiveService(ServerContext& ctx);

// What the control protocol reports about the Receive Service.
// The state of a service made by MakeReceiveService; empty for any other service.
std::optional<ReceiveStatus> QueryReceiveStatus(const platform::Service& service);

// --- IP pattern lists (ip.txt, a user's iplist.txt) ---------------------------

// A dotted IPv4 address as a number, first octet most significant. Trimmed;
// four decimal parts of 0..255; text after a fourth dot is ignored.
std::optional<uint32_t> ParseIPv4(std::string_view text);
// One pattern line against one address: "*.*.*.*", a range "a-b", a network
// "net:mask", a wildcard "10.*" or a single address (textual).
bool MatchIPPattern(std::string_view address, std::string_view pattern);
// True when any line matches; lines are tried in order.
bool MatchIPList(std::string_view address, const std::vector<std::string>& lines);

// The host's IPv4 addresses, "127.0.0.1" first, without duplicates.
std::vector<std::string> LocalIPv4Addresses();

// Whether a client may connect at all (the allowed-IP list and IfNoAllowIPs).
bool ConnectionAllowed(const std::string& peerIP, const std::vector<std::string>& allowedIPList,
                       int ifNoAllowIPs, const std::vector<std::string>& localAddresses);
// Whether a user bound to their own computers may authenticate from peerIP.
// `iplistPath` is the user's iplist.txt; it is read at every check.
bool UserIPAllowed(const std::string& loginName, const std::string& peerIP,
                   const std::string& iplistPath, const std::vector<std::string>& localAddresses);

}  // namespace kovra
