/*
 * Plain decision functions for the main window: service names, what a service's install and host
 * state look like, the buttons and connection controls each case enables, when a start time is
 * fetched, and what a start, stop or restart request does.
 */
#include "monitor/core/main_window_rules.h"

namespace kovra::monitor {

using platform::ServiceState;

const char* ServiceNameOf(MonitoredService s) {
  switch (s) {
    case MonitoredService::Receive: return "ServiceKovraSMTP";
    case MonitoredService::Delivery: return "ServiceKovraDelivery";
    case MonitoredService::Message: return "ServiceKovraControlMessage";
  }
  return "";
}

// A running or pending host answer counts as active; an installed service whose host does not
// answer counts as stopped.
ServiceView ServiceViewFrom(bool installed, std::optional<ServiceState> hostAnswer) {
  if (!installed) return ServiceView::NotInstalled;
  if (hostAnswer && *hostAnswer != ServiceState::Stopped) return ServiceView::Active;
  return ServiceView::Stopped;
}

ServiceButtons ServiceButtonsFor(ServiceView view) {
  switch (view) {
    case ServiceView::NotInstalled: return {false, false, false};
    case ServiceView::Stopped: return {true, false, false};
    case ServiceView::Active: return {false, true, true};
  }
  return {};
}

// Connect is enabled only while disconnected; the other three controls are enabled only while
// connected.
ConnectionControls ConnectionControlsFor(bool connected) {
  return {!connected, connected, connected, connected};
}

bool ConnectedAfterServiceCheck(bool connected, ServiceView message, bool statusConnectionOpen) {
  // This never turns a disconnected window into a connected one.
  if (connected && message != ServiceView::Active) return statusConnectionOpen;
  return connected;
}

StartTimeStep StartTimeStepFor(bool startTimeShown, const QString& statusText) {
  if (!startTimeShown && statusText == QLatin1String("Running")) return StartTimeStep::Fetch;
  if (statusText == QLatin1String("Stopped")) return StartTimeStep::Clear;
  return StartTimeStep::Keep;
}

StartTimeStep StartTimeStepFor(bool startTimeShown, const QString& previousStatus, const QString& statusText) {
  const QString running = QStringLiteral("Running");
  // A move into "Running" fetches even while an old time is shown; otherwise the two-argument
  // rules decide.
  if (statusText == running && previousStatus != running) return StartTimeStep::Fetch;
  return StartTimeStepFor(startTimeShown, statusText);
}

bool ElapsedTimerContinues(const QString& statusText) { return statusText != QLatin1String("Stopped"); }

// Start acts only from Stopped, and Stop sends only when Running. Restart always starts: in a
// state that is neither stopped nor running it sends nothing but waits for a stop first.
ServicePlan PlanServiceRequest(ServiceRequest request, ServiceState state) {
  const bool stopped = state == ServiceState::Stopped;
  const bool running = state == ServiceState::Running;
  switch (request) {
    case ServiceRequest::Start: return {false, false, stopped};
    case ServiceRequest::Stop: return {running, false, false};
    case ServiceRequest::Restart: return {running, !stopped, true};
  }
  return {};
}

}  // namespace kovra::monitor
