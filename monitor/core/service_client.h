// Query, start and stop the server's services, as the service manager's
// client: through the service host's control socket in the data folder
// (platform's ServiceCommand). Starting a service while no host runs on the
// data folder launches kovra-server for it, as `kovra-server --service start`
// does.
//
// Thread: any. Each call opens its own socket (or process) and holds no
// state, so the main window's background refresh can call it freely.
#pragma once

#include <optional>
#include <string>

#include "platform/service.h"

namespace kovra::monitor {

struct ServiceAnswer {
  bool ok = false;  // the request was done
  platform::ServiceState state = platform::ServiceState::Stopped;
  std::string error;  // what the host (or the launch) said when !ok
};

class ServiceClient {
 public:
  // `dataFolder`: the server's data folder; `machineRegistry`: the machine
  // store INSTALL writes to; `serverExecutable`: kovra-server to launch.
  ServiceClient(std::string dataFolder, std::string machineRegistry, std::string serverExecutable,
                std::string resolvConf = {});

  // A service no host runs is stopped.
  ServiceAnswer Query(const std::string& serviceName) const;
  // Returns once the service runs (or the start failed).
  ServiceAnswer Start(const std::string& serviceName) const;
  // Returns once the service has stopped.
  ServiceAnswer Stop(const std::string& serviceName) const;

  // Recorded by INSTALL in the machine store, or served by a service host
  // running on this data folder.
  bool IsInstalled(const std::string& serviceName) const;
  // A service host answers on this data folder's control socket.
  bool HostRunning() const;

  const std::string& SocketPath() const { return socket_; }

 private:
  std::string dataFolder_;
  std::string machineRegistry_;
  std::string serverExecutable_;
  std::string resolvConf_;
  std::string socket_;
};

}  // namespace kovra::monitor
