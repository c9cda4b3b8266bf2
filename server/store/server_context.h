// The process-wide objects of the server, gathered in one place and handed to
// every service. The host owns the context and everything in it.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "common/login_throttle.h"
#include "common/sending_limits.h"
#include "common/server_settings.h"
#include "platform/service.h"
#include "server/metrics/server_metrics.h"

namespace asio { class io_context; }

namespace kovra {

class DatabaseModule;
namespace platform { class RegistryStore; }

// Hooks the running services install so the data module can reach them
// without knowing them. Each is empty while its service is stopped.
class ServiceHooks {
 public:
  using Fn = std::function<void()>;
  void SetWakeDeliveryEngine(Fn f) { std::lock_guard l(mu_); wake_ = std::move(f); }
  void SetApplyReceiveSettings(Fn f) { std::lock_guard l(mu_); receive_ = std::move(f); }
  void SetApplyDeliverySettings(Fn f) { std::lock_guard l(mu_); delivery_ = std::move(f); }
  // WakeDeliveryEngine: does nothing while the Delivery Service is stopped.
  void WakeDeliveryEngine() const { Call(wake_); }
  void ApplyReceiveSettings() const { Call(receive_); }
  void ApplyDeliverySettings() const { Call(delivery_); }

 private:
  void Call(const Fn& f) const {
    Fn copy;
    { std::lock_guard l(mu_); copy = f; }
    if (copy) copy();
  }
  mutable std::mutex mu_;
  Fn wake_, receive_, delivery_;
};

struct ServerContext {
  SettingsHolder& settings;
  platform::RegistryStore& registry;
  asio::io_context& mainLoop;          // the main thread's event loop
  DatabaseModule* db = nullptr;        // set once the data module exists
  platform::ServiceControl* services = nullptr;  // set once the host exists
  ServiceHooks hooks;
  // Shared by every port that checks a password.
  LoginThrottle loginThrottle;
  // Counters for the metrics endpoint; the services add to them.
  ServerMetrics metrics{};
  // Recipients counted against the sending limits (opened by the host).
  SendingLimits sendingLimits;
  // Queues a mail from the server to its administrator (subject, body); set
  // by the host before the services start, empty where nobody set it.
  std::function<void(const std::string&, const std::string&)> sendAlarm;
};

}  // namespace kovra
