// The Delivery Service: runs the delivery engine, feeds it mail, routes, DNS
// servers, rules and proxy settings, records its results in the queue and
// the send log, and sends failure notifications.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "common/service_names.h"
#include "platform/service.h"
#include "server/engine/delivery_engine.h"
#include "server/store/server_context.h"

namespace kovra {

// The engine's intervals: the product's defaults, each replaced by an
// environment variable when set to a positive number of milliseconds:
// KOVRA_ENGINE_TICK_MS, KOVRA_ENGINE_HANDOUT_MS, KOVRA_ENGINE_DNS_TIMEOUT_MS,
// KOVRA_ENGINE_SIGNATURE_RETRY_MS, KOVRA_ENGINE_HOSTED_CONNECT_MS.
TDeliveryEngineTimings EngineTimingsFromEnvironment();

struct DeliveryServiceOptions {
  TDeliveryEngineTimings engineTimings = EngineTimingsFromEnvironment();
};

// The service (TServiceKovraDelivery), registered with the host as "ServiceKovraDelivery".
std::unique_ptr<platform::Service> MakeDeliveryService(ServerContext& ctx);
std::unique_ptr<platform::Service> MakeDeliveryService(ServerContext& ctx, DeliveryServiceOptions options);

// What the control protocol reports about the Delivery Service.
struct DeliveryServiceStatus {
  bool running = false;                             // the engine is active
  std::chrono::system_clock::time_point startTime;  // when it was activated
  int inSending = 0;                                // mails that have a task thread
  std::vector<std::string> pausedDestinations;      // deliveries there wait (421 / 4.7.x)
};
// The state of a service made by MakeDeliveryService; empty for any other service.
std::optional<DeliveryServiceStatus> QueryDeliveryStatus(const platform::Service& service);

}  // namespace kovra
