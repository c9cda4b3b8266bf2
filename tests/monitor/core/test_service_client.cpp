// The service client against a real kovra-server: query, stop and start
// through the host's control socket (kovra-server --service agrees), how
// "installed" is told, and a start while no host runs launching one.
#include <QtTest>

#include <QTcpSocket>

#include "common/service_names.h"
#include "monitor/core/service_client.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "support/kovra_server.h"

using kovra::monitor::ServiceClient;
using kovra::platform::ServiceState;
using kovra::testing::TestServer;
using kovra::testing::WaitFor;

namespace {

// These are the three services the tests loop over. The first test expects all of them to be
// running on the started test server.
const char* const kAll[] = {kovra::kServiceKovraSMTPName, kovra::kServiceKovraDeliveryName,
                            kovra::kServiceKovraControlMessageName};

}  // namespace

class ServiceClientTest : public QObject {
  Q_OBJECT

  TestServer server_;
  // This is created in initTestCase after the server has started, so it points at that server's
  // data folder, machine registry, executable and resolver file.
  std::unique_ptr<ServiceClient> client_;

  // This asks the server executable's own "--service query" command, so the test can check the
  // client's view against the server's. The output is trimmed to drop its line ending.
  QString CliQuery(const char* name) {
    return server_.RunServerCommand({"--service", "query", name, "--data-dir", server_.DataDir()}).trimmed();
  }

 private slots:
  void initTestCase() {
    QVERIFY2(server_.Start(), qPrintable(server_.Error()));
    client_ = std::make_unique<ServiceClient>(server_.DataDir().toStdString(),
                                              server_.MachineRegistry().toStdString(),
                                              server_.ServerExecutable().toStdString(), server_.ResolvConf().toStdString());
  }
  void cleanupTestCase() {
    // A host launched by a test is ended by stopping its services.
    if (client_ && client_->HostRunning())
      for (const char* name : kAll) client_->Stop(name);
    server_.Stop();
  }

  // The delivery service is stopped and then started again, and both the client and the command
  // line confirm each state. SMTP stays running, which shows that a stop reaches only the named
  // service.
  void queriesStopsAndStartsThroughTheHost() {
    QVERIFY(client_->HostRunning());
    for (const char* name : kAll) {
      auto a = client_->Query(name);
      QVERIFY2(a.ok, a.error.c_str());
      QCOMPARE(a.state, ServiceState::Running);
    }
    auto stopped = client_->Stop(kovra::kServiceKovraDeliveryName);
    QVERIFY2(stopped.ok, stopped.error.c_str());
    QCOMPARE(stopped.state, ServiceState::Stopped);
    QCOMPARE(CliQuery(kovra::kServiceKovraDeliveryName), QString("ServiceKovraDelivery: stopped"));
    QCOMPARE(client_->Query(kovra::kServiceKovraDeliveryName).state, ServiceState::Stopped);
    QCOMPARE(client_->Query(kovra::kServiceKovraSMTPName).state, ServiceState::Running);

    auto started = client_->Start(kovra::kServiceKovraDeliveryName);
    QVERIFY2(started.ok, started.error.c_str());
    QCOMPARE(started.state, ServiceState::Running);
    QCOMPARE(CliQuery(kovra::kServiceKovraDeliveryName), QString("ServiceKovraDelivery: running"));

    // An unknown name must fail with a non-empty error rather than report a state.
    auto unknown = client_->Query("ServiceNoSuch");
    QVERIFY(!unknown.ok);
    QVERIFY(!unknown.error.empty());
  }

  // Test slots run in order of declaration. This one stops the server, and
  // startWithoutAHostLaunchesOne depends on that.
  void installedMeansRecordedOrServed() {
    kovra::platform::RegistryStore machine(server_.MachineRegistry().toStdString());
    for (const char* name : kAll) {
      // Not recorded, but a host serves it on this data folder.
      QVERIFY(!machine.KeyExists(std::string(kovra::kServicesKey) + name));
      QVERIFY2(client_->IsInstalled(name), name);
    }
    QVERIFY(!client_->IsInstalled("ServiceNoSuch"));

    // With no host running and no services recorded, nothing counts as installed. Query still
    // succeeds and reports Stopped, while Stop fails with the message checked below.
    server_.Stop();
    QVERIFY(!client_->HostRunning());
    for (const char* name : kAll) {
      QVERIFY2(!client_->IsInstalled(name), name);
      auto a = client_->Query(name);
      QVERIFY(a.ok);
      QCOMPARE(a.state, ServiceState::Stopped);
    }
    auto stop = client_->Stop(kovra::kServiceKovraSMTPName);
    QVERIFY(!stop.ok);
    QCOMPARE(stop.error, std::string("The service has not been started."));

    int rc = -1;
    // /INSTALL records the services, so IsInstalled becomes true again even though no host is
    // running. The exit code must be 0.
    server_.RunServerCommand({"/INSTALL", "/SILENT", "--data-dir", server_.DataDir()}, &rc);
    QCOMPARE(rc, 0);
    for (const char* name : kAll) QVERIFY2(client_->IsInstalled(name), name);
  }

  void startWithoutAHostLaunchesOne() {
    QVERIFY(!client_->HostRunning());
    auto a = client_->Start(kovra::kServiceKovraControlMessageName);
    QVERIFY2(a.ok, a.error.c_str());
    QCOMPARE(a.state, ServiceState::Running);
    QVERIFY(client_->HostRunning());
    // The launched host runs only the service it was started for, so SMTP stays stopped.
    QCOMPARE(client_->Query(kovra::kServiceKovraSMTPName).state, ServiceState::Stopped);
    // The launched host serves the control protocol on the configured port.
    QTcpSocket s;
    // The test reads one line from the control port and expects the SMTP-style "220 " greeting.
    s.connectToHost("127.0.0.1", static_cast<quint16>(server_.ControlPort()));
    QVERIFY(s.waitForConnected(5000));
    QVERIFY(s.waitForReadyRead(5000));
    QVERIFY(s.readLine().startsWith("220 "));
    s.close();

    // Stopping its only service ends that host (which holds the data
    // folder's lock until its very end).
    QVERIFY(client_->Stop(kovra::kServiceKovraControlMessageName).ok);
    // WaitFor polls each condition. The host first disappears, and then a fresh FolderLock on the
    // data folder must report Locked().
    QVERIFY(WaitFor([&] { return !client_->HostRunning(); }));
    QVERIFY(WaitFor([&] { return kovra::platform::FolderLock(server_.DataDir().toStdString()).Locked(); }));
  }
};

QTEST_GUILESS_MAIN(ServiceClientTest)
#include "test_service_client.moc"
