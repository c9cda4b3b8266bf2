// Route order: the route rules that move chosen delivery routes to the front.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/records.h"

namespace kovra::engine {

// Applies the rule lines ("option:value:route host") to `routes`: every route
// host a rule names moves to the next front position, in rule order.
void ApplyRouteRules(std::vector<TSMTPList>& routes, const std::vector<std::string>& rules,
                     const std::string& domain, const std::string& from, int64_t mailSize);

// The bare address of a recipient entry: display name, angle brackets and the
// "?state" suffix removed.
std::string BareAddress(const std::string& entry);
// Text after the last "@" (empty when none).
std::string DomainOf(const std::string& address);

}  // namespace kovra::engine
