// A real kovra-server on a temporary data folder for the main window's tests,
// the monitor's settings pointed at it, prompts that record what the monitor
// says, and a plain control-protocol client to compare the window's rows
// with what the server answers.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

#include "monitor/core/communication.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/service_client.h"
#include "monitor/core/user_prompts.h"
#include "tests/support/free_port.h"

namespace kovra::monitor::testing {

// Provides the fixtures for the main window's tests. RealServer writes a temporary data folder
// with settings and a monitor ini, points environment variables at it, can set the admin password
// through the server binary, and starts and stops kovra-server. ControlClient speaks the control
// protocol one line at a time so that values can be read straight from the server.
// RecordingPrompts stores what would have been shown to the user. The expected order is: construct
// RealServer, set the password, call Start, and let the destructor call Stop. When KOVRA_BUILD_DIR
// is unset, the binary is looked up under the current directory.
inline QString BuildDir() { return qEnvironmentVariable("KOVRA_BUILD_DIR", QStringLiteral(".")); }
inline QString ServerBinary() { return BuildDir() + QStringLiteral("/bin/kovra-server"); }

// Polls `pred` (processing events) until it holds or `ms` pass.
template <typename Pred>
bool WaitUntil(Pred pred, int ms = 15000) {
  // The timer starts before the first check, so a predicate that already holds returns at once
  // without waiting.
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    // qWait keeps processing events, so queued signals and socket reads can change what the
    // predicate sees.
    QTest::qWait(20);
  }
  return true;
}

class RecordingPrompts : public UserPrompts {
 public:
  void ShowWarning(const QString& text) override { warnings << text; }
  void ShowError(const QString& text) override { errors << text; }
  void ShowInformation(const QString& text) override { informations << text; }
  // Counts every request and returns the preset answer, which is an empty optional unless a test
  // sets one.
  std::optional<QString> AskPassword() override {
    ++passwordAsked;
    return password;
  }
  QStringList warnings, errors, informations;
  int passwordAsked = 0;
  std::optional<QString> password;  // what the login dialog would return
};

// A line client of the control protocol, written from the protocol alone.
class ControlClient {
 public:
  explicit ControlClient(int port) {
    sock_.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    sock_.waitForConnected(5000);
    greeting = Line();
  }
  QString Line() {
    while (!sock_.canReadLine())
      if (!sock_.waitForReadyRead(10000)) return QStringLiteral("<none>");
    return QString::fromLatin1(sock_.readLine()).trimmed();
  }
  QString Ask(const QString& line) {
    sock_.write(line.toLatin1() + "\r\n");
    return Line();
  }
  // Runs the AUTH LOGIN exchange with the user name and password sent as base64. Only the last
  // reply is checked, and a 235 code means success.
  bool Login(const QString& password) {
    Ask(QStringLiteral("AUTH LOGIN"));
    Ask(QString::fromLatin1(QByteArray("Mailmaster").toBase64()));
    return Ask(QString::fromLatin1(password.toLatin1().toBase64())).startsWith(QLatin1String("235"));
  }
  // The value of one status letter, as the window shows it.
  QString Value(const QString& letter) {
    // Drops the first four characters of the reply, the code and its separator, so "250 12" yields
    // "12".
    const QString reply = Ask(QStringLiteral("RQST ") + letter);
    return reply.mid(4);
  }
  QString greeting;

 private:
  QTcpSocket sock_;
};

class RealServer {
 public:
  static constexpr const char* kPassword = "Adm1n pass";

  // Writes the server's and the monitor's ini files with two freshly picked ports, then sets the
  // environment variables that lead the server and the code under test to the temporary files.
  RealServer() {
    data = tmp.path() + QStringLiteral("/data");
    QDir().mkpath(data);
    controlPort = kovra::testing::FreeListenPort();
    smtpPort = kovra::testing::FreeListenPort();
    Write(tmp.path() + "/resolv.conf", "nameserver 127.0.0.53\n");
    Write(data + "/Settings.ini", QStringLiteral("[General]\nServerName=Monitor Test Relay\nCheckUpdate=1\n"
                                                 "[SMTP]\nSMTPPort=%1\n[MessageService]\nMessageServicePort=%2\n"
                                                 "[Sender]\nFallbackDnsServers=127.0.0.53\n")
                                      .arg(smtpPort)
                                      .arg(controlPort));
    // The monitor takes its port from its own ini only.
    Write(data + "/KovraCOntrol.ini", QStringLiteral("[MessageService]\nMessageServicePort=%1\n").arg(controlPort));
    // These variables change this whole process and every child started later. They remain set
    // after RealServer is destroyed.
    qputenv("KOVRA_MACHINE_REGISTRY", (tmp.path() + "/machine.ini").toLocal8Bit());
    qputenv("KOVRA_USER_REGISTRY", (tmp.path() + "/user.ini").toLocal8Bit());
    qputenv("KOVRA_RESOLV_CONF", (tmp.path() + "/resolv.conf").toLocal8Bit());
    qputenv("KOVRA_DATA_DIR", data.toLocal8Bit());
  }
  ~RealServer() { Stop(); }

  bool SetPassword(const QString& password = QString::fromLatin1(kPassword)) {
    QProcess p;
    // The password goes in on stdin, and closing the channel sends end of input. The call succeeds
    // only if the process exits with code 0 within 30 s.
    p.start(ServerBinary(), {QStringLiteral("--set-admin-password"), QStringLiteral("--data-dir"), data});
    p.write(password.toLatin1() + "\n");
    p.closeWriteChannel();
    return p.waitForFinished(30000) && p.exitCode() == 0;
  }

  bool Start() {
    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Standard output is thrown away, while error output still reaches the test log.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(ServerBinary(), {QStringLiteral("--data-dir"), data});
    if (!process->waitForStarted(10000)) return false;
    // The server counts as ready only once its control port accepts a connection, not just once
    // the process has started.
    return WaitUntil([this] {
      QTcpSocket s;
      s.connectToHost(QStringLiteral("127.0.0.1"), quint16(controlPort));
      return s.waitForConnected(200);
    });
  }

  void Stop() {
    // Does nothing when no server was started or when it has already exited, so calling it more
    // than once is harmless.
    if (!process || process->state() == QProcess::NotRunning) return;
    ::kill(pid_t(process->processId()), SIGTERM);
    // SIGTERM gives the server a chance to shut down in order. A hard kill follows only after 20
    // s.
    if (!process->waitForFinished(20000)) {
      process->kill();
      process->waitForFinished(5000);
    }
  }

  MonitorEnvironment Environment() const {
    // Starts from the defaults parsed from empty input, then points the executable at the built
    // binary.
    MonitorEnvironment env = ParseMonitorEnvironment({});
    env.serverExecutable = ServerBinary().toStdString();
    return env;
  }

  // Uses the temporary resolv.conf rather than the system's.
  ServiceClient Services(const MonitorSettings& s) const {
    return ServiceClient(s.ProgramFolder(), s.machineRegistryPath, ServerBinary().toStdString(),
                         (tmp.path() + "/resolv.conf").toStdString());
  }

  QString StatusLog() const {
    QFile f(data + "/Mailbox/Status.txt");
    // Returns an empty string while the server has not written a status file.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromLatin1(f.readAll());
  }

  QTemporaryDir tmp;
  QString data;
  int controlPort = 0, smtpPort = 0;
  std::unique_ptr<QProcess> process;

 private:
  static void Write(const QString& path, const QString& text) {
    QFile f(path);
    // Truncates any earlier content; open and write failures are ignored.
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text.toLatin1());
  }
};

}  // namespace kovra::monitor::testing
