// The main window's rules as plain functions of what it knows, so that they
// can be checked without a screen: which buttons a service's state enables,
// which controls a connection enables, when a start time is fetched, and what
// a start, stop or restart request does in each state.
#pragma once

#include <QString>
#include <array>
#include <optional>

#include "platform/service.h"

namespace kovra::monitor {

enum class MonitoredService { Receive = 0, Delivery = 1, Message = 2 };
inline constexpr std::array<MonitoredService, 3> kMonitoredServices = {
    MonitoredService::Receive, MonitoredService::Delivery, MonitoredService::Message};
const char* ServiceNameOf(MonitoredService s);  // "ServiceKovraSMTP", ...

// A service as the button refresh sees it.
enum class ServiceView { NotInstalled, Stopped, Active /* running or pending */ };

// `installed`: INSTALL recorded the service, or a running host on this data
// folder serves it (the service client answers that). An installed service
// is what its host says, and stopped when no host answers: starting it
// launches one.
ServiceView ServiceViewFrom(bool installed, std::optional<platform::ServiceState> hostAnswer);

struct ServiceButtons {
  bool start = false, restart = false, stop = false;
  bool operator==(const ServiceButtons&) const = default;
};
ServiceButtons ServiceButtonsFor(ServiceView view);

// Connect, Reconnect, Disconnect, and everything that needs a login (mail
// list, logs, properties, account manager, change password).
struct ConnectionControls {
  bool connect = false, reconnect = false, disconnect = false, connectedOnly = false;
  bool operator==(const ConnectionControls&) const = default;
};
ConnectionControls ConnectionControlsFor(bool connected);

// The service refresh's check of the Message Service: once it no longer runs
// while the window is connected, the window is connected only as long as its
// status connection still says so. A host that ended with its last service
// leaves an uninstalled service looking "not installed" rather than stopped,
// and that must drop a dead connection too.
bool ConnectedAfterServiceCheck(bool connected, ServiceView message, bool statusConnectionOpen);

// The start time of a service is fetched once per run: while one is shown
// nothing is asked, "Stopped" clears it, the next "Running" fetches again.
enum class StartTimeStep { Fetch, Keep, Clear };
StartTimeStep StartTimeStepFor(bool startTimeShown, const QString& statusText);
// The same, knowing the status of the previous poll: a service that has
// just come to "Running" (a restart, or a start seen for the first time) has
// a new start time, so it is read again even while the old one is shown.
StartTimeStep StartTimeStepFor(bool startTimeShown, const QString& previousStatus, const QString& statusText);

// An elapsed-time timer keeps running until its status row reads "Stopped".
bool ElapsedTimerContinues(const QString& statusText);

// What one Start, Stop or Restart request does to a service found in `state`.
enum class ServiceRequest { Start, Stop, Restart };
struct ServicePlan {
  bool sendStop = false;     // ask the service to stop
  bool waitStopped = false;  // then poll once a second until it has stopped
  bool start = false;        // then start it
  bool operator==(const ServicePlan&) const = default;
};
ServicePlan PlanServiceRequest(ServiceRequest request, platform::ServiceState state);

}  // namespace kovra::monitor
