// The service host process side: owns the services, runs their start and stop
// handlers on threads of their own, and answers the local control endpoint
// (a Unix-domain socket, mode 0600) with query, start and stop by name.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/service.h"

namespace kovra::platform {

class ServiceHost : public ServiceControl {
 public:
  ServiceHost();
  ~ServiceHost() override;

  // Registration order is start order and reverse stop order.
  void Register(std::unique_ptr<Service> service);

  ServiceState Query(const std::string& name) const override;
  bool Start(const std::string& name, std::string& error) override;
  bool Stop(const std::string& name, std::string& error) override;

  // Starts every service, or the named ones, in order (each on its own
  // thread) and waits for them. A failed start does not count as "all
  // stopped" until the whole start is done. Returns "name: error" lines.
  std::vector<std::string> StartAll(const std::vector<std::string>& only = {});
  // Stops every running service in reverse order and waits for them.
  void StopAll();
  // Called (on some thread) when the last running service has stopped.
  void OnAllStopped(std::function<void()> cb);

  // Serves the control endpoint at `socketPath` until Close().
  bool Listen(const std::string& socketPath, std::string& error);
  void Close();

  std::vector<std::string> Names() const;

 private:
  struct Entry;
  Entry* Find(const std::string& name) const;  // caller holds mu_
  Entry* Lookup(const std::string& name, std::string& error) const;
  void ServeClient(int fd);
  void CheckAllStopped();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::function<void()> allStopped_;
  bool anyStarted_ = false;
  bool allStoppedReported_ = false;
  bool bulkStart_ = false;  // the callback fires once per "all stopped"
  int listenFd_ = -1;
  std::string socketPath_;
  std::thread acceptThread_;
};

// Client side of the control endpoint.
struct ServiceQueryResult {
  bool ok = false;         // the request was done (the host answered OK)
  std::string state;       // "stopped", "start pending", "running", "stop pending"
  std::string error;
};
// Sends "QUERY|START|STOP <name>" and reads the one-line answer.
ServiceQueryResult ServiceCommand(const std::string& socketPath, const std::string& verb,
                                  const std::string& serviceName, int timeoutMs = 15000);
// The request failed because no host process serves the socket: it is
// missing, or left behind by a host that has ended.
bool NoServiceHost(const ServiceQueryResult& r, const std::string& socketPath);

}  // namespace kovra::platform
