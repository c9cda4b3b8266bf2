// The main window's rules as tables: service buttons, connection controls,
// the start-time fetch and what a start, stop or restart does.
#include <QtTest>

#include "monitor/core/main_window_rules.h"

using namespace kovra::monitor;
using kovra::platform::ServiceState;

// These enums are registered so they can serve as QTest data columns.
Q_DECLARE_METATYPE(ServiceView)
Q_DECLARE_METATYPE(ServiceState)
Q_DECLARE_METATYPE(StartTimeStep)
Q_DECLARE_METATYPE(ServiceRequest)

class MainWindowRulesTest : public QObject {
  Q_OBJECT
 private slots:
  // A host of -1 stands for an empty optional answer. Not installed overrides any answer, an
  // installed service with no answer shows Stopped, and both pending states count as Active.
  void serviceView_data() {
    QTest::addColumn<bool>("installed");
    QTest::addColumn<int>("host");  // -1: no host answered
    QTest::addColumn<ServiceView>("view");
    QTest::newRow("not installed, no host") << false << -1 << ServiceView::NotInstalled;
    QTest::newRow("not installed whatever a query says") << false << int(ServiceState::Stopped) << ServiceView::NotInstalled;
    QTest::newRow("installed, no host answers") << true << -1 << ServiceView::Stopped;
    QTest::newRow("installed and running") << true << int(ServiceState::Running) << ServiceView::Active;
    QTest::newRow("installed and stopped") << true << int(ServiceState::Stopped) << ServiceView::Stopped;
    QTest::newRow("stop pending") << true << int(ServiceState::StopPending) << ServiceView::Active;
    QTest::newRow("start pending") << true << int(ServiceState::StartPending) << ServiceView::Active;
  }
  void serviceView() {
    QFETCH(bool, installed);
    QFETCH(int, host);
    QFETCH(ServiceView, view);
    std::optional<ServiceState> answer;
    // The int column is cast back to ServiceState only when a host answered.
    if (host >= 0) answer = static_cast<ServiceState>(host);
    QCOMPARE(ServiceViewFrom(installed, answer), view);
  }

  // Start is enabled only for Stopped; restart and stop are enabled only for Active; NotInstalled
  // enables none of the three.
  void serviceButtons_data() {
    QTest::addColumn<ServiceView>("view");
    QTest::addColumn<bool>("start");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("stop");
    QTest::newRow("not installed") << ServiceView::NotInstalled << false << false << false;
    QTest::newRow("stopped") << ServiceView::Stopped << true << false << false;
    QTest::newRow("running or pending") << ServiceView::Active << false << true << true;
  }
  void serviceButtons() {
    QFETCH(ServiceView, view);
    QFETCH(bool, start);
    QFETCH(bool, restart);
    QFETCH(bool, stop);
    QCOMPARE(ServiceButtonsFor(view), (ServiceButtons{start, restart, stop}));
  }

  // The four flags flip as a group: disconnected enables only the first, and connected enables the
  // other three.
  void connectionControls() {
    QCOMPARE(ConnectionControlsFor(false), (ConnectionControls{true, false, false, false}));
    QCOMPARE(ConnectionControlsFor(true), (ConnectionControls{false, true, true, true}));
  }

  // A connection is dropped only when the message service is not Active and the socket is closed;
  // an open socket keeps it. The check never turns a disconnected state into a connected one.
  void messageServiceCheck_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<ServiceView>("message");
    QTest::addColumn<bool>("socketOpen");
    QTest::addColumn<bool>("after");
    QTest::newRow("stopped, connection gone") << true << ServiceView::Stopped << false << false;
    QTest::newRow("stopped, connection still open") << true << ServiceView::Stopped << true << true;
    QTest::newRow("running keeps the login") << true << ServiceView::Active << false << true;
    QTest::newRow("host gone (not installed): connection gone") << true << ServiceView::NotInstalled << false << false;
    QTest::newRow("host gone, connection still open") << true << ServiceView::NotInstalled << true << true;
    QTest::newRow("not connected stays so") << false << ServiceView::Stopped << true << false;
  }
  void messageServiceCheck() {
    QFETCH(bool, connected);
    QFETCH(ServiceView, message);
    QFETCH(bool, socketOpen);
    QFETCH(bool, after);
    QCOMPARE(ConnectedAfterServiceCheck(connected, message, socketOpen), after);
  }

  // With two arguments, "Running" fetches only when no time is shown, "Stopped" always clears, and
  // any other text, including empty, keeps what is there.
  void startTime_data() {
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("status");
    QTest::addColumn<StartTimeStep>("step");
    QTest::newRow("first Running fetches") << false << "Running" << StartTimeStep::Fetch;
    QTest::newRow("shown: never asked again") << true << "Running" << StartTimeStep::Keep;
    QTest::newRow("Stopped clears a shown time") << true << "Stopped" << StartTimeStep::Clear;
    QTest::newRow("Stopped with nothing shown") << false << "Stopped" << StartTimeStep::Clear;
    QTest::newRow("other text leaves it") << false << "Not available" << StartTimeStep::Keep;
    QTest::newRow("empty status leaves it") << true << "" << StartTimeStep::Keep;
  }
  void startTime() {
    QFETCH(bool, shown);
    QFETCH(QString, status);
    QFETCH(StartTimeStep, step);
    QCOMPARE(StartTimeStepFor(shown, status), step);
  }

  // Knowing the previous poll's status: a service that has just come to
  // "Running" has a new start time, shown or not.
  void startTimeAfterAChange_data() {
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("previous");
    QTest::addColumn<QString>("status");
    QTest::addColumn<StartTimeStep>("step");
    // With the previous status known, "Running" fetches whenever the previous status differs,
    // including an empty one, even if a time is already shown. Running to Running fetches only
    // when nothing is shown.
    QTest::newRow("restarted: the old time is read again") << true << "Stopped" << "Running" << StartTimeStep::Fetch;
    QTest::newRow("via start pending") << true << "Start Pending" << "Running" << StartTimeStep::Fetch;
    QTest::newRow("first poll after a restart asked here") << true << "" << "Running" << StartTimeStep::Fetch;
    QTest::newRow("still running: kept") << true << "Running" << "Running" << StartTimeStep::Keep;
    QTest::newRow("still running, none shown: fetched") << false << "Running" << "Running" << StartTimeStep::Fetch;
    QTest::newRow("stopping clears") << true << "Running" << "Stopped" << StartTimeStep::Clear;
    QTest::newRow("other text leaves it") << true << "Running" << "Not available" << StartTimeStep::Keep;
  }
  void startTimeAfterAChange() {
    QFETCH(bool, shown);
    QFETCH(QString, previous);
    QFETCH(QString, status);
    QFETCH(StartTimeStep, step);
    QCOMPARE(StartTimeStepFor(shown, previous, status), step);
  }

  // Only "Stopped" halts the timer; empty or any other text lets it run on.
  void elapsedTimer() {
    QVERIFY(ElapsedTimerContinues("Running"));
    QVERIFY(ElapsedTimerContinues(""));
    QVERIFY(!ElapsedTimerContinues("Stopped"));
  }

  // The plan's flags are sendStop, wait and start. Start acts only on a stopped service, and Stop
  // sends only to a running one, not to StartPending. Restart of a running service stops, waits
  // and starts; restart of a stopped one only starts; during StopPending it waits and starts
  // without a second stop.
  void serviceRequests_data() {
    QTest::addColumn<ServiceRequest>("request");
    QTest::addColumn<ServiceState>("state");
    QTest::addColumn<bool>("sendStop");
    QTest::addColumn<bool>("wait");
    QTest::addColumn<bool>("start");
    QTest::newRow("start a stopped one") << ServiceRequest::Start << ServiceState::Stopped << false << false << true;
    QTest::newRow("start a running one") << ServiceRequest::Start << ServiceState::Running << false << false << false;
    QTest::newRow("stop a running one") << ServiceRequest::Stop << ServiceState::Running << true << false << false;
    QTest::newRow("stop a stopped one") << ServiceRequest::Stop << ServiceState::Stopped << false << false << false;
    QTest::newRow("stop while starting") << ServiceRequest::Stop << ServiceState::StartPending << false << false << false;
    QTest::newRow("restart a running one") << ServiceRequest::Restart << ServiceState::Running << true << true << true;
    QTest::newRow("restart a stopped one just starts it")
        << ServiceRequest::Restart << ServiceState::Stopped << false << false << true;
    QTest::newRow("restart while stopping waits")
        << ServiceRequest::Restart << ServiceState::StopPending << false << true << true;
  }
  void serviceRequests() {
    QFETCH(ServiceRequest, request);
    QFETCH(ServiceState, state);
    QFETCH(bool, sendStop);
    QFETCH(bool, wait);
    QFETCH(bool, start);
    QCOMPARE(PlanServiceRequest(request, state), (ServicePlan{sendStop, wait, start}));
  }

  // Each monitored service maps to a fixed name, compared as text.
  void serviceNames() {
    QCOMPARE(QString(ServiceNameOf(MonitoredService::Receive)), QString("ServiceKovraSMTP"));
    QCOMPARE(QString(ServiceNameOf(MonitoredService::Delivery)), QString("ServiceKovraDelivery"));
    QCOMPARE(QString(ServiceNameOf(MonitoredService::Message)), QString("ServiceKovraControlMessage"));
  }
};

// QTEST_GUILESS_MAIN builds main around a QCoreApplication and runs every private slot, each data
// slot feeding its test once per row.
QTEST_GUILESS_MAIN(MainWindowRulesTest)
#include "test_main_window_rules.moc"
