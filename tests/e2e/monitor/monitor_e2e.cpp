// The main window on a real X server (Xvfb) against the real kovra-server,
// driven by clicks on its toolbar: connect, the rows equal what RQST
// answers, stopping the Delivery Service from the toolbar (the service
// host's own client sees it stopped and the buttons follow), and stopping
// the Message Service while connected (Connect comes back).
//
// With KOVRA_E2E_POSITIONS set it also writes where the toolbar buttons are
// in the window, for the run of the real kovra-control binary that follows.
#include <QtTest>

#include <QAction>
#include <QLabel>
#include <QProcess>
#include <QToolBar>

#include "dialogs/main_window_harness.h"
#include "monitor/dialogs/main_window.h"

using namespace kovra::monitor;
using namespace kovra::monitor::testing;

class MonitorEndToEnd : public QObject {
  Q_OBJECT

  std::unique_ptr<RealServer> server;
  std::unique_ptr<MonitorSettings> settings;
  std::unique_ptr<RecordingPrompts> prompts;
  std::unique_ptr<TModuleCommunication> comm;
  std::unique_ptr<ServiceClient> services;
  std::unique_ptr<TFormMain> form;

  QAction* Action(const char* name) { return form->findChild<QAction*>(QLatin1String(name)); }
  QWidget* Button(const char* name) { return form->findChild<QToolBar*>()->widgetForAction(Action(name)); }
  void Click(const char* name) {
    QWidget* b = Button(name);
    QVERIFY2(b && b->isEnabled(), name);
    QTest::mouseClick(b, Qt::LeftButton);
  }
  QString Row(const char* name) { return form->findChild<QLabel*>(QLatin1String(name))->text(); }
  // What `kovra-server --service query` says of a service.
  QString HostSays(const QString& service) {
    QProcess p;
    p.start(ServerBinary(), {"--service", "query", service, "--data-dir", server->data});
    p.waitForFinished(20000);
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
  }

 private slots:
  void initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    server = std::make_unique<RealServer>();
    QVERIFY(server->SetPassword());
    QVERIFY(server->Start());
    settings = std::make_unique<MonitorSettings>();
    settings->LoadMonitorSettings(server->Environment());
    prompts = std::make_unique<RecordingPrompts>();
    comm = std::make_unique<TModuleCommunication>(*settings, *prompts);
    services = std::make_unique<ServiceClient>(server->Services(*settings));
    form = std::make_unique<TFormMain>(*settings, *comm, *services, MainWindowSeams{});
    QVERIFY(form->RunCreationSteps());
    form->ToggleShown();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QVERIFY(WaitUntil([&] { return Button("btnSenderServiceStop")->isEnabled(); }));
  }
  void cleanupTestCase() {
    form.reset();
    comm.reset();
    server.reset();
  }

  void connectAndReadTheServer() {
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    Click("btnConnect");
    QVERIFY(form->Connected());
    QVERIFY(!Button("btnConnect")->isEnabled());
    QVERIFY(Button("btnDisconnect")->isEnabled());
    QSignalSpy polled(form.get(), &TFormMain::serverValuesRefreshed);
    QVERIFY(WaitUntil([&] { return polled.count() >= 2; }));

    ControlClient raw(server->controlPort);
    QVERIFY(raw.Login(QString::fromLatin1(RealServer::kPassword)));
    const std::pair<const char*, const char*> rows[] = {
        {"S", "ServerName"}, {"V", "Version"}, {"C", "CurrentUserCount"}, {"B", "BindIPs"},
        {"1", "ReceiveServiceStatus"}, {"!", "DeliveryServiceStatus"}, {"M", "Queued"}, {"A", "EMailSent"},
        {"D", "EMailFail"}, {"E", "EmailInSending"}, {"F", "DeliveryThreads"}, {"G", "ReceiveThreads"},
    };
    for (const auto& [letter, row] : rows) QCOMPARE(Row(row), raw.Value(QLatin1String(letter)));
    QVERIFY(!Row("DeliveryServiceStartTime").isEmpty());
  }

  void stopTheDeliveryServiceFromTheToolbar() {
    Click("btnSenderServiceStop");
    QVERIFY(WaitUntil([&] { return HostSays("ServiceKovraDelivery") == "ServiceKovraDelivery: stopped"; }));
    // The buttons follow on the next refresh, about a second later (the bound
    // leaves room for a loaded machine).
    QVERIFY(WaitUntil([&] { return Button("btnSenderServiceStart")->isEnabled(); }, 5000));
    QVERIFY(!Button("btnSenderServiceStop")->isEnabled());
    QVERIFY(!Button("btnSenderServiceRestart")->isEnabled());
    QVERIFY(WaitUntil([&] { return Row("DeliveryServiceStatus") == "Stopped"; }, 5000));
    QVERIFY(Row("DeliveryServiceStartTime").isEmpty());
    QVERIFY(form->Connected());
  }

  void stopTheMessageServiceWhileConnected() {
    if (qEnvironmentVariableIsSet("KOVRA_E2E_POSITIONS")) WritePositions(qEnvironmentVariable("KOVRA_E2E_POSITIONS"));
    Click("btnMessageServiceStop");
    QVERIFY(WaitUntil([&] { return HostSays("ServiceKovraControlMessage") == "ServiceKovraControlMessage: stopped"; }));
    QVERIFY(WaitUntil([&] { return Button("btnConnect")->isEnabled(); }, 5000));
    QVERIFY(!Button("btnReconnect")->isEnabled());
    QVERIFY(!Button("btnDisconnect")->isEnabled());
    QVERIFY(!form->Connected());
    QVERIFY(WaitUntil([&] { return Button("btnMessageServiceStart")->isEnabled(); }, 5000));
    QVERIFY(prompts->warnings.isEmpty());
  }

 private:
  // "name x y" lines: the centre of each toolbar button in window coordinates.
  void WritePositions(const QString& path) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (QAction* a : form->findChild<QToolBar*>()->actions()) {
      if (a->objectName().isEmpty()) continue;
      QWidget* b = form->findChild<QToolBar*>()->widgetForAction(a);
      const QPoint c = b->mapTo(form.get(), b->rect().center());
      f.write(QStringLiteral("%1 %2 %3\n").arg(a->objectName()).arg(c.x()).arg(c.y()).toLatin1());
    }
  }
};

QTEST_MAIN(MonitorEndToEnd)
#include "monitor_e2e.moc"
