#pragma once

#include <memory>

#include "platform/service.h"
#include "server/store/server_context.h"

namespace kovra {

inline constexpr const char* kServiceKovraControlMessageName = "ServiceKovraControlMessage";
inline constexpr const char* kServiceKovraControlMessageDisplayName = "Courvane Ruzuveraza Message Service";

// The service (TServiceKovraControlMessage), registered with the host as "ServiceKovraControlMessage".
std::unique_ptr<platform::Service> MakeMessageService(ServerContext& ctx);

}  // namespace kovra
