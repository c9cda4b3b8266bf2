// The Message Service: the control server through which the monitor reads
// the server's state and manages the queue, the accounts and the settings,
// and through which a user's own client fetches and uploads that user's lists.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/service_names.h"
#include "common/service_status.h"
#include "platform/service.h"
#include "server/store/server_context.h"

namespace kovra {

// Read on every status request, on the connection's thread. While a source
// is not set (or gives nothing), the running state comes from the service
// host and the times, addresses and counts are reported as unknown. The host
// sets them to QueryReceiveStatus and QueryDeliveryStatus of its services.
struct ServiceStatusSources {
  std::function<std::optional<ReceiveStatus>()> receive;
  std::function<std::optional<DeliveryServiceStatus>()> delivery;
};

struct MessageServiceOptions {
  ServiceStatusSources status;
  // The wait between reading a command line and dispatching it.
  std::chrono::milliseconds commandDelay{100};
};

// The service (TServiceKovraControlMessage), registered with the host as
// "ServiceKovraControlMessage". It listens on MessageServicePort while it runs.
std::unique_ptr<platform::Service> MakeMessageService(ServerContext& ctx,
                                                      MessageServiceOptions options = {});

}  // namespace kovra
