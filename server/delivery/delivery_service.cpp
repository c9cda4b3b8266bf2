#include "server/delivery/delivery_service.h"

#include "common/status_log.h"
#include "server/store/database_module.h"

namespace kovra {
namespace {

class TServiceKovraDelivery : public platform::Service {
 public:
  explicit TServiceKovraDelivery(ServerContext& ctx) : ctx_(ctx) {}
  std::string Name() const override { return kServiceKovraDeliveryName; }
  std::string DisplayName() const override { return kServiceKovraDeliveryDisplayName; }
  bool OnStart() override {
    Log("Starting Delivery Service...");
    Log("Starting delivery engine.");
    Log("Delivery engine started.");
    Log("Delivery service started.");
    return true;
  }
  bool OnStop() override { return true; }

 private:
  void Log(const char* text) { ctx_.db->AddStatusLog(StatusLine(ServiceTag::Delivery, text)); }
  ServerContext& ctx_;
};

}  // namespace

std::unique_ptr<platform::Service> MakeDeliveryService(ServerContext& ctx) {
  return std::make_unique<TServiceKovraDelivery>(ctx);
}

}  // namespace kovra
