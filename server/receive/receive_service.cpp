#include "server/receive/receive_service.h"

#include "common/status_log.h"
#include "server/store/database_module.h"

namespace kovra {
namespace {

class TServiceKovraSMTP : public platform::Service {
 public:
  explicit TServiceKovraSMTP(ServerContext& ctx) : ctx_(ctx) {}
  std::string Name() const override { return kServiceKovraSMTPName; }
  std::string DisplayName() const override { return kServiceKovraSMTPDisplayName; }
  bool OnStart() override {
    ctx_.db->AddStatusLog(StatusLine(ServiceTag::Receive, "Start Receive Server"));
    return true;
  }
  bool OnStop() override { return true; }

 private:
  ServerContext& ctx_;
};

}  // namespace

std::unique_ptr<platform::Service> MakeReceiveService(ServerContext& ctx) {
  return std::make_unique<TServiceKovraSMTP>(ctx);
}

}  // namespace kovra
