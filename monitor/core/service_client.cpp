/*
 * Sends QUERY, START and STOP for a named service over the data folder's control socket and turns
 * each reply into a ServiceAnswer. When no host listens on the socket, Query reports the service
 * stopped and Stop reports an error. In that case Start instead launches the server executable
 * with --service start and then queries again for the resulting state. IsInstalled checks the
 * machine registry store first and falls back to asking a running host.
 */
#include "monitor/core/service_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/service_names.h"
#include "platform/registry.h"
#include "platform/service_host.h"
#include "platform/system.h"


namespace kovra::monitor {
namespace {

platform::ServiceState ParseState(const std::string& text) {
  using platform::ServiceState;
  for (ServiceState s : {ServiceState::Stopped, ServiceState::StartPending, ServiceState::Running,
                         ServiceState::StopPending})
    if (text == platform::ServiceStateText(s)) return s;
  // Any state text that does not match, empty included, reads as Stopped.
  return ServiceState::Stopped;
}

ServiceAnswer FromResult(const platform::ServiceQueryResult& r) {
  ServiceAnswer a;
  a.ok = r.ok;
  a.error = r.error;
  // The state is parsed only on success. A failed answer keeps the default Stopped alongside the
  // host's error.
  if (r.ok) a.state = ParseState(r.state);
  return a;
}

}  // namespace

ServiceClient::ServiceClient(std::string dataFolder, std::string machineRegistry, std::string serverExecutable,
                             std::string resolvConf)
    : dataFolder_(std::move(dataFolder)),
      machineRegistry_(std::move(machineRegistry)),
      serverExecutable_(std::move(serverExecutable)),
      resolvConf_(std::move(resolvConf)) {
  // Guarantees a trailing slash so the socket name can be appended. An empty folder becomes "/".
  if (dataFolder_.empty() || dataFolder_.back() != '/') dataFolder_ += '/';
  socket_ = dataFolder_ + ".kovra-control.sock";
}

ServiceAnswer ServiceClient::Query(const std::string& serviceName) const {
  auto r = platform::ServiceCommand(socket_, "QUERY", serviceName);
  if (platform::NoServiceHost(r, socket_)) {
    ServiceAnswer a;
    a.ok = true;  // no host runs on this folder: the service is stopped
    return a;
  }
  return FromResult(r);
}

ServiceAnswer ServiceClient::Start(const std::string& serviceName) const {
  auto r = platform::ServiceCommand(socket_, "START", serviceName);
  if (!platform::NoServiceHost(r, socket_)) return FromResult(r);
  // No host yet: kovra-server launches one for the service and waits for it.
  std::vector<std::string> args = {serverExecutable_, "--service", "start", serviceName, "--data-dir", dataFolder_};
  // The registry and resolver options are passed only when they are configured.
  if (!machineRegistry_.empty()) args.insert(args.end(), {"--registry", machineRegistry_});
  if (!resolvConf_.empty()) args.insert(args.end(), {"--resolv-conf", resolvConf_});
  ServiceAnswer a;
  // A nonzero exit fails the start. If the launcher gave its own error text, that text is kept.
  if (platform::RunProgramQuietly(args, a.error) != 0) {
    if (a.error.empty()) a.error = "The service host could not be started.";
    return a;
  }
  // The ok flag and state in the answer come from a fresh QUERY, not from the launch.
  return Query(serviceName);
}

ServiceAnswer ServiceClient::Stop(const std::string& serviceName) const {
  auto r = platform::ServiceCommand(socket_, "STOP", serviceName);
  if (platform::NoServiceHost(r, socket_)) {
    ServiceAnswer a;
    a.error = "The service has not been started.";
    return a;
  }
  return FromResult(r);
}

bool ServiceClient::HostRunning() const {
  // Queries the control message service with a 2000 ms limit. Only whether the host answered
  // counts, not the state it reports.
  return platform::ServiceCommand(socket_, "QUERY", kServiceKovraControlMessageName, 2000).ok;
}

bool ServiceClient::IsInstalled(const std::string& serviceName) const {
  // Without an explicit machine store path, the platform's default path for the data folder is
  // used.
  platform::RegistryStore machine(machineRegistry_.empty() ? platform::RegistryStore::DefaultMachinePath(dataFolder_)
                                                           : machineRegistry_);
  if (machine.KeyExists(std::string(kServicesKey) + serviceName)) return true;
  return platform::ServiceCommand(socket_, "QUERY", serviceName, 2000).ok;
}

}  // namespace kovra::monitor
