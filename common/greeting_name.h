// The name this computer gives in HELO and EHLO. RFC 5321 wants the client's
// fully qualified domain name, or an address literal when it has none; strict
// receivers refuse a short computer name.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// The computer's fully qualified name as `hostname -f` finds it: the host
// name when it is dotted, else its canonical name through /etc/hosts or DNS
// when that is dotted; empty when no dotted name is found.
std::string GetLocalFqdn();
// The choice GetLocalFqdn makes, given the host name and its canonical name.
std::string FqdnFrom(std::string_view hostName, std::string_view canonicalName);
// The address literal of an IPv4 or IPv6 address: "[192.0.2.10]",
// "[IPv6:2001:db8::1]".
std::string AddressLiteral(std::string_view address);
// What a delivery says in HELO/EHLO, for the status log and the monitor:
// HeloChoice 0 the computer's name (`fqdn`, or the address literal of each
// connection's local address when empty), 1 the exchanger contacted, 2
// `heloName` (the computer's name when blank).
std::string GreetingNameInUse(int heloChoice, std::string_view heloName, std::string_view fqdn);

}  // namespace kovra
