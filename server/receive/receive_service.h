#pragma once

#include <memory>

#include "platform/service.h"
#include "server/store/server_context.h"

namespace kovra {

inline constexpr const char* kServiceKovraSMTPName = "ServiceKovraSMTP";
inline constexpr const char* kServiceKovraSMTPDisplayName = "Courvane Ruzuveraza Receive Service";

// The service (TServiceKovraSMTP), registered with the host as "ServiceKovraSMTP".
std::unique_ptr<platform::Service> MakeReceiveService(ServerContext& ctx);

}  // namespace kovra
