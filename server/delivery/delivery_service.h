#pragma once

#include <memory>

#include "platform/service.h"
#include "server/store/server_context.h"

namespace kovra {

inline constexpr const char* kServiceKovraDeliveryName = "ServiceKovraDelivery";
inline constexpr const char* kServiceKovraDeliveryDisplayName = "Courvane Ruzuveraza Delivery Service";

// The service (TServiceKovraDelivery), registered with the host as "ServiceKovraDelivery".
std::unique_ptr<platform::Service> MakeDeliveryService(ServerContext& ctx);

}  // namespace kovra
