// The service host: our stand-in for the service control manager. Each
// service is an object with a name, a display name and start/stop handlers
// that run on a thread of the service's own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovra::platform {

enum class ServiceState { Stopped, StartPending, Running, StopPending };
const char* ServiceStateText(ServiceState s);  // "stopped", "running", ...

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string Name() const = 0;
  virtual std::string DisplayName() const = 0;
  // OnStart returns the `Started` flag; false reports a failed start.
  virtual bool OnStart() = 0;
  // OnStop returns the `Stopped` flag.
  virtual bool OnStop() = 0;
};

// What other modules may ask of the host: query, start, stop by name.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual ServiceState Query(const std::string& name) const = 0;
  // Both return false with `error` filled when the request cannot be done.
  virtual bool Start(const std::string& name, std::string& error) = 0;
  virtual bool Stop(const std::string& name, std::string& error) = 0;
  bool IsRunning(const std::string& name) const { return Query(name) == ServiceState::Running; }
};

}  // namespace kovra::platform
