// The main window against a real kovra-server: connecting with the
// remembered password, the rows against what RQST answers, the start time
// fetched once per run of a service, the buttons following the services, and
// losing the connection when the Message Service stops.
#include <QtTest>

#include <QAction>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QRegularExpression>

#include "monitor/core/format_elapsed.h"
#include "monitor/dialogs/main_window.h"
#include "dialogs/main_window_harness.h"

using namespace kovra::monitor;
using namespace kovra::monitor::testing;

// Test fixture: init gives each test a fresh server, settings, prompts, communication module,
// service client and main window, and cleanup tears the window and its connection down before the
// server goes.
class MainWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<RealServer> server;
  std::unique_ptr<MonitorSettings> settings;
  std::unique_ptr<RecordingPrompts> prompts;
  std::unique_ptr<TModuleCommunication> comm;
  std::unique_ptr<ServiceClient> services;
  // The window holds references to settings, comm and services, and comm holds references to
  // settings and prompts, so these objects must outlive the form; cleanup resets form before comm
  // and comm before server for that reason.
  std::unique_ptr<TFormMain> form;

  // Reads the text of the QLabel with the given object name; every row check in the tests goes
  // through this lookup.
  QString Row(const char* name) { return form->findChild<QLabel*>(QLatin1String(name))->text(); }
  // Asks the QAction with the given object name whether it is enabled, so one check covers every
  // button or menu item that shares the action.
  bool Enabled(const char* name) { return form->findChild<QAction*>(QLatin1String(name))->isEnabled(); }

  // Waits for `n` whole value polls that ran while connected.
  bool Polls(int n) {
    // The counter starts at zero here, so only polls finishing after this call count: Polls(2)
    // after a connect waits for two fresh signals, giving up after 20000 ms.
    int seen = 0;
    auto c = connect(form.get(), &TFormMain::serverValuesRefreshed, this, [&] { ++seen; });
    const bool ok = WaitUntil([&] { return seen >= n; }, 20000);
    // The lambda captures the local counter by reference, so the connection must be dropped before
    // returning or a later signal would write to a dead variable.
    disconnect(c);
    return ok;
  }
  // Same pattern as Polls, counting refreshes of the service buttons instead of value polls.
  bool ServiceRefreshes(int n) {
    int seen = 0;
    auto c = connect(form.get(), &TFormMain::serviceButtonsRefreshed, this, [&] { ++seen; });
    const bool ok = WaitUntil([&] { return seen >= n; }, 20000);
    disconnect(c);
    return ok;
  }
  // Counts the entries for this label in the server's status log, which shows how many times the
  // server answered a given request.
  int StatusLogCount(const QString& label) { return int(server->StatusLog().count(label)); }

 private slots:
  // Order matters: the password is set before the server starts, settings are read from that
  // server's environment, and the window is built only after comm and services exist.
  void init() {
    server = std::make_unique<RealServer>();
    QVERIFY(server->SetPassword());
    QVERIFY(server->Start());
    settings = std::make_unique<MonitorSettings>();
    settings->LoadMonitorSettings(server->Environment());
    settings->values.CheckUpdate = true;  // no version-file address: no network, no wait
    prompts = std::make_unique<RecordingPrompts>();
    comm = std::make_unique<TModuleCommunication>(*settings, *prompts);
    // The service client is built from the running server and the loaded settings, so stop and
    // start requests reach this test's services.
    services = std::make_unique<ServiceClient>(server->Services(*settings));
    form = std::make_unique<TFormMain>(*settings, *comm, *services, MainWindowSeams{});
    QVERIFY(form->RunCreationSteps());
    // Waiting for one service refresh means button states already match the services when a test
    // begins, which buttonsFollowTheServices relies on without connecting.
    QVERIFY(ServiceRefreshes(1));
  }
  // Settings, prompts and services are not reset here; the next init replaces them.
  void cleanup() {
    form.reset();
    comm.reset();
    server.reset();
  }

  // A remembered password means connecting never opens the prompt, hence passwordAsked stays at 0.
  void connectsWithTheRememberedPassword() {
    QVERIFY(!form->Connected());
    QVERIFY(Enabled("btnConnect"));
    QVERIFY(!Enabled("btnDisconnect"));
    QVERIFY(!Enabled("btnMailList"));
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    form->ConnectToServer();
    QVERIFY(form->Connected());
    QCOMPARE(prompts->passwordAsked, 0);
    QVERIFY(prompts->errors.isEmpty());
    for (const char* name : {"btnReconnect", "btnDisconnect", "btnMailList", "btnShowLogs", "Options", "AccountManager"})
      QVERIFY2(Enabled(name), name);
    QVERIFY(!Enabled("btnConnect"));
    QCOMPARE(Row("ServerName"), QString("Monitor Test Relay"));
    QCOMPARE(QString::fromStdString(settings->serverName), QString("Monitor Test Relay"));
    QCOMPARE(QString::fromStdString(settings->serverSoftwareName), QString("Courvane Ruzuveraza"));

    // A second login on the control port reads each value letter directly, and every row must show
    // exactly what that letter answers.
    QVERIFY(Polls(2));
    ControlClient raw(server->controlPort);
    QVERIFY(raw.Login(QString::fromLatin1(RealServer::kPassword)));
    const std::pair<const char*, const char*> rows[] = {
        {"V", "Version"},         {"C", "CurrentUserCount"},     {"B", "BindIPs"},
        {"1", "ReceiveServiceStatus"}, {"!", "DeliveryServiceStatus"}, {"M", "Queued"},
        {"A", "EMailSent"},       {"D", "EMailFail"},            {"E", "EmailInSending"},
        {"F", "DeliveryThreads"}, {"G", "ReceiveThreads"},
    };
    for (const auto& [letter, row] : rows) QCOMPARE(Row(row), raw.Value(QLatin1String(letter)));
    QCOMPARE(Row("ReceiveServiceStatus"), QString("Running"));
    QCOMPARE(QString::fromStdString(settings->bindingIPs), Row("BindIPs"));

    // The start-time letters answer a day number; DayNumberToDateTime turns it into a date-time,
    // which is empty on a bad value and fails the check, and the row must show it in the system
    // locale's short format.
    for (const auto& [letter, row] : {std::pair{"2", "ReceiveServiceStartTime"}, std::pair{"@", "DeliveryServiceStartTime"}}) {
      const auto start = DayNumberToDateTime(raw.Value(QLatin1String(letter)));
      QVERIFY(start);
      QCOMPARE(Row(row), QLocale::system().toString(*start, QLocale::ShortFormat));
    }
    // One or more digits then three two-digit groups, for example 0:00:00:05; the receive row is
    // waited for because it may still be blank right after the first polls.
    const QRegularExpression elapsed(QStringLiteral("^\\d+:\\d\\d:\\d\\d:\\d\\d$"));
    QVERIFY(WaitUntil([&] { return elapsed.match(Row("ReceiveServiceElapsedTime")).hasMatch(); }));
    QVERIFY(elapsed.match(Row("DeliveryServiceElapsedTime")).hasMatch());

    // Disconnecting clears the rows and turns the connected-only actions off again.
    form->DisconnectFromServer();
    QVERIFY(!form->Connected());
    QVERIFY(Enabled("btnConnect"));
    QVERIFY(!Enabled("btnReconnect"));
    QVERIFY(!Enabled("btnShowLogs"));
    for (const char* row : {"ServerName", "Queued", "ReceiveServiceStartTime", "ReceiveServiceElapsedTime"})
      QVERIFY2(Row(row).isEmpty(), row);
  }

  void filesWrittenBeforeConnectingAreReloadedAtConnect() {
    // What the first-use wizard does: rewrite Settings.ini while no connection
    // exists. The first connect has the server take it; later ones do not.
    settings->serverName = "Renamed Relay";
    settings->SaveServerSettings();
    // The pending flag is what makes the next connect tell the server to reload; it must be
    // cleared afterwards so a later connect does not reload again.
    settings->serverReloadPending = true;
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    form->ConnectToServer();
    QVERIFY2(form->Connected(), qPrintable(prompts->errors.join('|') + prompts->warnings.join('|')));
    QCOMPARE(Row("ServerName"), QString("Renamed Relay"));
    QCOMPARE(QString::fromStdString(settings->serverName), QString("Renamed Relay"));
    QVERIFY(!settings->serverReloadPending);
    const QString reloaded = QStringLiteral("Settings loaded.");
    QVERIFY(WaitUntil([&] { return StatusLogCount(reloaded) == 1; }, 10000));
    form->DisconnectFromServer();
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    form->ConnectToServer();
    QVERIFY(form->Connected());
    QVERIFY(Polls(2));  // time for a second reload to reach the log, were there one
    QCOMPARE(StatusLogCount(reloaded), 1);
  }

  // With no remembered password the prompt is asked once and returns a wrong password, so the
  // connect fails with a single error and nothing is filled in.
  void wrongPasswordStaysDisconnected() {
    prompts->password = QStringLiteral("not the password");
    form->ConnectToServer();
    QVERIFY(!form->Connected());
    QCOMPARE(prompts->passwordAsked, 1);
    QCOMPARE(prompts->errors, QStringList{"Authentication Failed"});
    QVERIFY(Enabled("btnConnect"));
    QVERIFY(Row("ServerName").isEmpty());
  }

  // Four polls each ask for the status, yet the start time is asked only once while the service
  // keeps running.
  void startTimeIsFetchedOncePerRun() {
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    form->ConnectToServer();
    QVERIFY(Polls(4));
    const QString askedStart = QStringLiteral("Rcv server start time: ");
    const QString askedStatus = QStringLiteral("Rcv server status: ");
    // The status log is written a moment after the requests.
    QVERIFY(WaitUntil([&] { return StatusLogCount(askedStatus) >= 4; }));
    QCOMPARE(StatusLogCount(askedStart), 1);
    const QString firstStart = Row("ReceiveServiceStartTime");
    QVERIFY(!firstStart.isEmpty());

    // A stop clears the start time; the next run of the service fetches it again.
    QVERIFY(services->Stop("ServiceKovraSMTP").ok);
    QVERIFY(WaitUntil([&] { return Row("ReceiveServiceStatus") == "Stopped"; }));
    QVERIFY(Row("ReceiveServiceStartTime").isEmpty());
    QVERIFY(WaitUntil([&] { return Row("ReceiveServiceElapsedTime").isEmpty(); }, 5000));
    QVERIFY(services->Start("ServiceKovraSMTP").ok);
    QVERIFY(WaitUntil([&] { return !Row("ReceiveServiceStartTime").isEmpty(); }));
    // The baseline is taken after the new run is seen, so the three later status requests all
    // belong to that run and still only one more start-time request may appear.
    const int statusesThen = StatusLogCount(askedStatus);
    QVERIFY(Polls(3));
    QVERIFY(WaitUntil([&] { return StatusLogCount(askedStatus) >= statusesThen + 3; }));
    QCOMPARE(StatusLogCount(askedStart), 2);
  }

  // A restart asked from the monitor may finish between two polls (the
  // status reads "Running" both times): the start time is read again anyway,
  // so the elapsed time counts from the new start.
  void aRestartReadsTheNewStartTime() {
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    form->ConnectToServer();
    QVERIFY(Polls(2));
    const QString askedStart = QStringLiteral("Rcv server start time: ");
    QVERIFY(WaitUntil([&] { return StatusLogCount(askedStart) == 1; }));
    // Let the elapsed time grow past what a fresh start shows.
    QVERIFY(WaitUntil([&] { return Row("ReceiveServiceElapsedTime") >= QStringLiteral("0:00:00:04"); }, 30000));
    // The spy is set up before the request so the done signal cannot be missed.
    QSignalSpy done(form.get(), &TFormMain::serviceRequestDone);
    form->RestartServiceByName(MonitoredService::Receive);
    // A restart waits for a stop and then a start, so it gets a long allowance.
    QVERIFY(WaitUntil([&] { return done.count() == 1; }, 90000));
    QVERIFY(WaitUntil([&] { return StatusLogCount(askedStart) == 2; }, 30000));
    // An elapsed time below four seconds can only come from the new start time, since the old one
    // was already past it.
    QVERIFY(WaitUntil(
        [&] {
          const QString elapsed = Row("ReceiveServiceElapsedTime");
          return !elapsed.isEmpty() && elapsed < QStringLiteral("0:00:00:04");
        },
        30000));
    QCOMPARE(Row("ReceiveServiceStatus"), QStringLiteral("Running"));
  }

  // No connection is needed: the buttons follow the services from the refresh that init waited
  // for.
  void buttonsFollowTheServices() {
    // Everything runs: Start is off, Restart and Stop are on, in the menus too.
    QVERIFY(!Enabled("btnSenderServiceStart"));
    QVERIFY(Enabled("btnSenderServiceStop"));
    QVERIFY(Enabled("btnSenderServiceRestart"));

    QSignalSpy done(form.get(), &TFormMain::serviceRequestDone);
    // Triggering the action takes the same path as a click on the button or menu item.
    form->findChild<QAction*>("btnSenderServiceStop")->trigger();
    QVERIFY(WaitUntil([&] { return done.count() == 1; }));
    // The service state is checked through the service client itself, not only through the
    // buttons.
    QCOMPARE(services->Query("ServiceKovraDelivery").state, kovra::platform::ServiceState::Stopped);
    QVERIFY(WaitUntil([&] { return Enabled("btnSenderServiceStart") && !Enabled("btnSenderServiceStop"); }, 5000));
    QVERIFY(!Enabled("btnSenderServiceRestart"));
    QVERIFY(Enabled("btnReceiverServiceStop"));  // the others are untouched

    // Restart of a stopped service just starts it.
    form->RestartServiceByName(MonitoredService::Delivery);
    QVERIFY(WaitUntil([&] { return done.count() == 2; }));
    QCOMPARE(services->Query("ServiceKovraDelivery").state, kovra::platform::ServiceState::Running);
    QVERIFY(WaitUntil([&] { return !Enabled("btnSenderServiceStart") && Enabled("btnSenderServiceStop"); }, 5000));
  }

  // The Message Service is stopped outside the window; within five seconds the window must notice,
  // drop the connection and offer to start that service.
  void messageServiceStoppedElsewhereDropsTheConnection() {
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    form->ConnectToServer();
    QVERIFY(form->Connected());
    QVERIFY(services->Stop("ServiceKovraControlMessage").ok);
    QVERIFY(WaitUntil([&] { return Enabled("btnConnect"); }, 5000));
    QVERIFY(!form->Connected());
    QVERIFY(!Enabled("btnReconnect"));
    QVERIFY(!Enabled("btnDisconnect"));
    QVERIFY(Enabled("btnMessageServiceStart"));
  }

  // Stopping the Message Service from the window disconnects at once, inside the trigger call,
  // before the stop request completes.
  void stopMessageServiceDisconnectsFirst() {
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    form->ConnectToServer();
    QVERIFY(Polls(1));
    QSignalSpy done(form.get(), &TFormMain::serviceRequestDone);
    form->findChild<QAction*>("btnMessageServiceStop")->trigger();
    // The window lets go of the server before the service goes.
    QVERIFY(!form->Connected());
    QVERIFY(Row("ServerName").isEmpty());
    // The remembered password is cleared too, so a later connect would ask again.
    QVERIFY(comm->RememberedPassword().isEmpty());
    QVERIFY(WaitUntil([&] { return done.count() == 1; }));
    QVERIFY(prompts->warnings.isEmpty());
    QVERIFY(WaitUntil([&] { return Enabled("btnMessageServiceStart") && Enabled("btnConnect"); }, 5000));
  }

  // The first connect gets the password from the prompt; Reconnect reuses it, so the prompt count
  // stays at 1.
  void reconnectUsesTheRememberedPassword() {
    prompts->password = QString::fromLatin1(RealServer::kPassword);
    form->ConnectToServer();
    QVERIFY(form->Connected());
    QCOMPARE(prompts->passwordAsked, 1);
    form->findChild<QAction*>("btnReconnect")->trigger();
    QVERIFY(form->Connected());
    QCOMPARE(prompts->passwordAsked, 1);
    QVERIFY(Polls(1));
    QCOMPARE(Row("ServerName"), QString("Monitor Test Relay"));
  }

  void serverGoneAltogether() {
    // Not recorded by INSTALL: once the host process is gone, the services
    // are not installed, their buttons grey, and the dead login is dropped.
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    form->ConnectToServer();
    QVERIFY(form->Connected());
    server->Stop();
    QVERIFY(WaitUntil([&] { return Enabled("btnConnect"); }, 5000));
    QVERIFY(!form->Connected());
    // Two refreshes ensure the button states come from a refresh made after the server went away,
    // not one already in progress.
    QVERIFY(ServiceRefreshes(2));
    for (const char* name : {"btnReceiverServiceStart", "btnSenderServiceStop", "btnMessageServiceStart",
                             "btnMessageServiceRestart"})
      QVERIFY2(!Enabled(name), name);
  }

  // The tray menu's default item toggles between Restore and Hide, and its text always names the
  // next action.
  void showAndHide() {
    QVERIFY(!form->Shown());
    QAction* item = form->TrayPopup()->findChild<QAction*>("TrayRestore");
    QVERIFY(item);
    QCOMPARE(form->TrayPopup()->defaultAction(), item);
    QCOMPARE(item->text(), QString("Restore"));
    item->trigger();
    QVERIFY(form->Shown());
    QVERIFY(form->isVisible());
    QCOMPARE(item->text(), QString("Hide"));
    item->trigger();
    QVERIFY(!form->isVisible());
    QCOMPARE(item->text(), QString("Restore"));
  }

  // Without a connection the command routines fail and explain why in the output string.
  void commandRoutinesNeedTheConnection() {
    QString out;
    QVERIFY(!form->RequestResend(1, out));
    QCOMPARE(out, QString("Please connect to server first."));
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    form->ConnectToServer();
    out.clear();
    // Mail 999 does not exist; the server still confirms the queued request.
    QVERIFY(form->RequestDelete(999, out));
    QCOMPARE(out, QString("OK"));
  }
};

// QTEST_MAIN supplies main, and the moc include is needed because the Q_OBJECT class lives in this
// source file.
QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
