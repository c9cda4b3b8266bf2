// A real Message Service on a loopback port over a real data module in a
// temporary data folder, and a plain TCP client that speaks to it.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/records.h"
#include "common/server_settings.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "server/control/message_service.h"
#include "server/store/database_module.h"
#include "server/store/server_context.h"

namespace kovra::testing {

// The service host as the Message Service sees it: states set by the test.
class FakeServiceControl : public platform::ServiceControl {
 public:
  platform::ServiceState Query(const std::string& name) const override;
  bool Start(const std::string& name, std::string& error) override;
  bool Stop(const std::string& name, std::string& error) override;
  void Set(const std::string& name, platform::ServiceState s);

 private:
  mutable std::mutex mu_;
  std::map<std::string, platform::ServiceState> states_;
};

// A client of the control protocol over a real socket. Every read waits at
// most a few seconds, so a server that stays silent fails the test instead of
// hanging it.
class ControlClient {
 public:
  explicit ControlClient(int port);
  // From the address `source` (any when empty) to `destination`.
  ControlClient(int port, const std::string& source, const std::string& destination = "127.0.0.1");
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& line);  // adds CR LF
  void SendRaw(const std::string& bytes);
  // One reply line without CR LF; "<closed>" when the server closed the
  // connection, "<timeout>" when nothing came.
  std::string Line(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Everything up to the server's close; nothing when it did not close.
  std::optional<std::string> UntilClosed(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Sends a marker command (RQST H) and is true when its answer is the next
  // line: the server said nothing to what came before and kept the connection.
  bool Quiet(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // The whole AUTH exchange; returns the final reply.
  std::string Auth(const std::string& mechanism, const std::string& user, const std::string& password);

 private:
  bool Fill(std::chrono::milliseconds wait);  // false on timeout; sets eof_
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool admin_ = false;  // RQST H is answered only after an administrator login
};

std::string B64(const std::string& text);
int FreeLoopbackPort();

struct HarnessOptions {
  std::string settingsIni;  // extra Settings.ini text
  std::chrono::milliseconds commandDelay{5};
  // Tests that do not test the throttle log in wrongly more often than a
  // person would.
  LoginThrottleConfig throttle{.freeFailures = 1000, .maxFailuresPerSecond = 0};
};

class ControlHarness {
 public:
  explicit ControlHarness(HarnessOptions options = {});
  ~ControlHarness();

  int port() const { return port_; }
  const ServerSettings& settings() const { return *settingsHolder_.Get(); }
  DatabaseModule& db() { return *db_; }
  ServerContext& ctx() { return *ctx_; }
  FakeServiceControl& services() { return services_; }
  std::string DataPath(const std::string& relative) const { return (root_ / relative).string(); }

  // The status sources the service reads; changed by the test at will.
  void SetReceiveStatus(std::optional<ReceiveStatus> s);
  void SetDeliveryStatus(std::optional<DeliveryServiceStatus> s);

  // A client that has read the greeting (and logged in when asked).
  std::unique_ptr<ControlClient> Connect();
  std::unique_ptr<ControlClient> Admin();                      // AUTH LOGIN with kAdminPassword
  std::unique_ptr<ControlClient> User(const std::string& login, const std::string& password);

  // Adds a mail record and waits until the main loop has applied it.
  int64_t AddMail(TMailList mail);
  // Adds an account and waits until it is in UserList.
  void AddUser(const TUsersList& user);
  // Polls `done` until it holds or a few seconds pass.
  static bool WaitFor(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The status log once it holds `needle` (or as it is after a few seconds).
  std::string StatusLogWith(const std::string& needle);
  // Runs `f` on the main loop and waits for it.
  void OnLoop(const std::function<void()>& f);

  void StopService();
  bool StartService();

  static constexpr const char* kAdminPassword = "s3cret Pass";

 private:
  std::filesystem::path root_;
  int port_;
  SettingsHolder settingsHolder_;
  std::unique_ptr<platform::RegistryStore> registry_;
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<ServerContext> ctx_;
  FakeServiceControl services_;
  std::unique_ptr<DatabaseModule> db_;
  std::thread loopThread_;
  std::mutex statusMu_;
  std::optional<ReceiveStatus> receive_;
  std::optional<DeliveryServiceStatus> delivery_;
  std::unique_ptr<platform::Service> service_;
  bool running_ = false;
};

}  // namespace kovra::testing
