// TFormMain and the service host: the once-a-second refresh of the service
// buttons, and start, stop and restart requests. Every call to the host runs
// on a worker thread; what it learns comes back to the GUI thread.
#include <QAction>
#include <QApplication>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <thread>

#include "monitor/core/communication.h"
#include "monitor/core/service_client.h"
#include "monitor/dialogs/main_window.h"
#include "monitor/dialogs/message_boxes.h"

namespace kovra::monitor {

using platform::ServiceState;

namespace {
// How long a restart waits for its service to stop before giving up.
constexpr auto kRestartStopLimit = std::chrono::seconds(60);
}  // namespace

// The worker fills one entry per service, in enum order, and the snapshot is copied into the
// queued call, so the GUI thread never reads memory the worker still writes.
struct TFormMain::ServiceSnapshot {
  struct One {
    bool installed = false;
    ServiceAnswer answer;
  };
  std::array<One, 3> services;
};

// Arms the pause only while no refresh is in flight and none is already counting down, so at most
// one tick is ever pending. Restarting an active timer would push its tick back.
void TFormMain::ScheduleServiceRefresh() {
  if (!closing_ && loopsStarted_ && !serviceRefreshBusy_ && !serviceTimer_->isActive()) serviceTimer_->start();
}

void TFormMain::RefreshServiceButtons() {
  // serviceRefreshBusy_ allows one worker query at a time; only the queued result clears it, on
  // the GUI thread.
  if (closing_ || serviceRefreshBusy_) return;
  serviceRefreshBusy_ = true;
  // The queued result checks self, so an answer that arrives after the window is gone is dropped.
  QPointer<TFormMain> self(this);
  ServiceClient* client = &services_;
  workers_.start([self, client] {
    ServiceSnapshot snap;
    for (MonitoredService s : kMonitoredServices) {
      ServiceSnapshot::One& one = snap.services[static_cast<int>(s)];
      one.answer = client->Query(ServiceNameOf(s));
      one.installed = client->IsInstalled(ServiceNameOf(s));
    }
    QMetaObject::invokeMethod(
        self.data(),
        [self, snap] {
          if (!self) return;
          // Cleared before ScheduleServiceRefresh, which refuses to arm the timer while the flag
          // is set.
          self->serviceRefreshBusy_ = false;
          self->ApplyServiceSnapshot(snap);
          self->ScheduleServiceRefresh();
        },
        Qt::QueuedConnection);
  });
}

void TFormMain::ApplyServiceSnapshot(const ServiceSnapshot& snap) {
  QString unreachable;
  for (MonitoredService s : kMonitoredServices) {
    const ServiceSnapshot::One& one = snap.services[static_cast<int>(s)];
    // When several services fail, the warning shows the error of the last one in enum order.
    if (!one.answer.ok) unreachable = QString::fromStdString(one.answer.error);
    std::optional<ServiceState> hostAnswer;
    if (one.answer.ok) hostAnswer = one.answer.state;
    const ServiceView view = ServiceViewFrom(one.installed, hostAnswer);
    const ServiceButtons b = ServiceButtonsFor(view);
    ServiceActions& a = serviceActions_[static_cast<int>(s)];
    a.start->setEnabled(b.start);
    a.restart->setEnabled(b.restart);
    a.stop->setEnabled(b.stop);
    for (QAction* item : a.startItems) item->setEnabled(b.start);
    for (QAction* item : a.stopItems) item->setEnabled(b.stop);
    for (QAction* item : a.restartItems) item->setEnabled(b.restart);

    // Only the message service's row can change connected_; the connect, reconnect and disconnect
    // controls are touched only when connected_ actually flips.
    if (s == MonitoredService::Message) {
      const bool before = connected_;
      connected_ = ConnectedAfterServiceCheck(connected_, view, comm_.IsStatusConnected());
      if (before != connected_) {
        const ConnectionControls c = ConnectionControlsFor(connected_);
        for (QAction* act : {btnConnect_, miConnect_}) act->setEnabled(c.connect);
        for (QAction* act : {btnReconnect_, btnDisconnect_, miReconnect_, miDisconnect_})
          act->setEnabled(c.reconnect);
      }
    }
  }
  emit serviceButtonsRefreshed();
  // Said once, not every second, until the host answers again.
  if (unreachable.isEmpty()) {
    // The warning is armed again only after a refresh in which every service answered.
    hostWarningShown_ = false;
  } else if (!hostWarningShown_) {
    hostWarningShown_ = true;
    ShowWarning(QStringLiteral("The monitor cannot reach the service host at %1 (%2). It must run as the "
                               "same user as the server.")
                    .arg(QString::fromStdString(services_.SocketPath()), unreachable),
                this);
  }
}

void TFormMain::StartServiceByName(MonitoredService s) { RunServiceRequest(s, ServiceRequest::Start); }

void TFormMain::StopServiceByName(MonitoredService s) {
  // The monitor's own connection is closed before the stop request is queued.
  if (s == MonitoredService::Message && connected_) DisconnectFromServer();
  RunServiceRequest(s, ServiceRequest::Stop);
}

void TFormMain::RestartServiceByName(MonitoredService s) { RunServiceRequest(s, ServiceRequest::Restart); }

// Each request pushes one wait cursor, and its completion pops one, so requests that overlap still
// balance.
void TFormMain::RunServiceRequest(MonitoredService s, ServiceRequest request) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QPointer<TFormMain> self(this);
  ServiceClient* client = &services_;
  const std::string name = ServiceNameOf(s);
  workers_.start([self, client, name, request] {
    // The plan is made from the state read on the worker; when that query fails, nothing is sent.
    const ServiceAnswer now = client->Query(name);
    if (now.ok) {
      const ServicePlan plan = PlanServiceRequest(request, now.state);
      if (plan.sendStop) client->Stop(name);
      if (plan.waitStopped) {
        // Polls once a second until the service reports Stopped, a query fails, or 60 seconds
        // pass. A service that stops after about 3.5 seconds is seen on the fifth query. The start
        // is sent even when the limit ran out.
        const auto limit = std::chrono::steady_clock::now() + kRestartStopLimit;
        for (;;) {
          const ServiceAnswer a = client->Query(name);
          if (!a.ok || a.state == ServiceState::Stopped) break;
          if (std::chrono::steady_clock::now() >= limit) break;
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      }
      if (plan.start) client->Start(name);
    }
    // A failed request says nothing: the buttons show the real state.
    QMetaObject::invokeMethod(
        qApp,
        [self, name] {
          QApplication::restoreOverrideCursor();
          if (!self) return;
          // Index 0 is receive and 1 is delivery; the message service has no start-time row to
          // mark.
          if (name == ServiceNameOf(MonitoredService::Receive)) self->startTimeStale_[0] = true;
          if (name == ServiceNameOf(MonitoredService::Delivery)) self->startTimeStale_[1] = true;
          emit self->serviceRequestDone(QString::fromStdString(name));
          // Cancels the pending pause and refreshes at once, so the buttons show the new state;
          // while a refresh is in flight, its own result schedules the next one.
          if (!self->serviceRefreshBusy_) {
            self->serviceTimer_->stop();
            self->RefreshServiceButtons();
          }
        },
        Qt::QueuedConnection);
  });
}

}  // namespace kovra::monitor
