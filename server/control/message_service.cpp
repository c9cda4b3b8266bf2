#include "server/control/message_service.h"

#include "common/status_log.h"
#include "server/store/database_module.h"

namespace kovra {
namespace {

class TServiceKovraControlMessage : public platform::Service {
 public:
  explicit TServiceKovraControlMessage(ServerContext& ctx) : ctx_(ctx) {}
  std::string Name() const override { return kServiceKovraControlMessageName; }
  std::string DisplayName() const override { return kServiceKovraControlMessageDisplayName; }
  bool OnStart() override {
    Log("Starting Message Service...");
    Log("Starting Message Server engine.");
    Log("Message Service started.");
    return true;
  }
  bool OnStop() override {
    Log("Stopping Message Service...");
    Log("Stopping Message Server engine");
    Log("Message Service stopped.");
    return true;
  }

 private:
  void Log(const char* text) { ctx_.db->AddStatusLog(StatusLine(ServiceTag::Message, text)); }
  ServerContext& ctx_;
};

}  // namespace

std::unique_ptr<platform::Service> MakeMessageService(ServerContext& ctx) {
  return std::make_unique<TServiceKovraControlMessage>(ctx);
}

}  // namespace kovra
