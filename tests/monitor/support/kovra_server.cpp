/*
 * Runs a real kovra-server in a temporary folder for the monitor's tests. Start writes the ports
 * into the data folder's ini files and sets the administrator password through the executable on
 * the first call only. It then launches the host and polls the Message Service port until a 220
 * greeting comes. Stop ends the process, and the destructor calls it. ProcessEnvironment points
 * every run of the executable at this folder's machine store, user store, resolv.conf and systemd
 * folder, and Environment hands the monitor the same paths. WaitFor is the polling loop that Start
 * uses and the tests share.
 */
#include "kovra_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QtTest>

#include "tests/support/free_port.h"

namespace kovra::testing {

// qWait lets events run between tries, so Qt sockets and timers keep working while this waits. On
// expiry it checks pred once more, so a condition that became true during the last 20 ms is not
// lost.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred()) {
    if (deadline.hasExpired()) return pred();
    QTest::qWait(20);
  }
  return true;
}

int FreePort() { return FreeListenPort(); }

namespace {

bool WriteText(const QString& path, const QByteArray& text) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // True only when every byte was written; a short write counts as failure.
  return f.write(text) == text.size();
}

// The Message Service answers with its greeting.
bool Greets(int port) {
  // A 1 s connect limit, then up to 2 s for a line. A line that is already buffered is used
  // without waiting.
  QTcpSocket s;
  s.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
  if (!s.waitForConnected(1000)) return false;
  if (!s.canReadLine() && !s.waitForReadyRead(2000)) return false;
  return s.readLine().startsWith("220 ");
}

}  // namespace

TestServer::TestServer(QString adminPassword) : password_(std::move(adminPassword)) {}

TestServer::~TestServer() { Stop(); }

QString TestServer::ServerExecutable() const {
  return qEnvironmentVariable("KOVRA_BUILD_DIR") + "/bin/kovra-server";
}

QProcessEnvironment TestServer::ProcessEnvironment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KOVRA_MACHINE_REGISTRY", MachineRegistry());
  env.insert("KOVRA_USER_REGISTRY", UserRegistry());
  env.insert("KOVRA_RESOLV_CONF", ResolvConf());
  env.insert("KOVRA_SYSTEMD_DIR", dir_.path() + "/systemd");
  // KOVRA_DATA_DIR is removed so a value inherited from the calling shell cannot point the server
  // elsewhere. The data folder is passed with --data-dir instead.
  env.remove("KOVRA_DATA_DIR");
  return env;
}

monitor::MonitorEnvironment TestServer::Environment() const {
  monitor::MonitorEnvironment env;
  env.dataDir = DataDir().toStdString();
  env.machineRegistry = MachineRegistry().toStdString();
  env.userRegistry = UserRegistry().toStdString();
  env.resolvConf = ResolvConf().toStdString();
  env.serverExecutable = ServerExecutable().toStdString();
  return env;
}

QString TestServer::RunServerCommand(const QStringList& args, int* exitCode) const {
  QProcess p;
  p.setProcessEnvironment(ProcessEnvironment());
  p.start(ServerExecutable(), args);
  p.waitForFinished(60000);
  // A crash gives -1, so the caller can tell it apart from a real exit code.
  if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return QString::fromUtf8(p.readAllStandardOutput());
}

bool TestServer::Start() {
  if (!dir_.isValid()) {
    error_ = "no temporary folder";
    return false;
  }
  QDir().mkpath(DataDir());
  // controlPort_ is 0 only before the first Start. A later Start after Stop reuses the ports,
  // files and password, so the same data folder serves again.
  if (controlPort_ == 0) {
    controlPort_ = FreePort();
    smtpPort_ = FreePort();
    WriteText(ResolvConf(), "nameserver 127.0.0.1\n");
    WriteText(DataDir() + "Settings.ini", QStringLiteral("[SMTP]\r\nSMTPPort=%1\r\n[MessageService]\r\n"
                                                         "MessageServicePort=%2\r\n")
                                              .arg(smtpPort_)
                                              .arg(controlPort_)
                                              .toUtf8());
    WriteText(DataDir() + "KovraCOntrol.ini",
              QStringLiteral("[MessageService]\r\nMessageServicePort=%1\r\n").arg(controlPort_).toUtf8());
    QProcess set;
    set.setProcessEnvironment(ProcessEnvironment());
    // The password goes in on standard input, ended by a newline. Closing the write channel marks
    // the end of input.
    set.start(ServerExecutable(), {"--set-admin-password", "--data-dir", DataDir()});
    set.write(password_.toUtf8() + "\n");
    set.closeWriteChannel();
    if (!set.waitForFinished(30000) || set.exitCode() != 0) {
      error_ = "--set-admin-password failed: " + QString::fromUtf8(set.readAllStandardError());
      return false;
    }
  }
  process_ = std::make_unique<QProcess>();
  process_->setProcessEnvironment(ProcessEnvironment());
  // The server's standard error goes straight into the test's output.
  process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_->start(ServerExecutable(), {"--data-dir", DataDir()});
  if (!process_->waitForStarted(10000)) {
    error_ = "kovra-server did not start";
    return false;
  }
  // The predicate also turns true when the server has exited, so a crash ends the wait at once.
  // The second state check then tells the crash apart from a greeting.
  if (!WaitFor([&] { return Greets(controlPort_) || process_->state() == QProcess::NotRunning; }, 30000) ||
      process_->state() == QProcess::NotRunning) {
    error_ = "the Message Service did not answer on port " + QString::number(controlPort_);
    return false;
  }
  return true;
}

void TestServer::Stop() {
  if (!process_) return;
  if (process_->state() != QProcess::NotRunning) {
    process_->terminate();
    if (!process_->waitForFinished(30000)) {
      process_->kill();
      process_->waitForFinished(5000);
    }
  }
  // The process object is dropped even after a kill that did not finish, so Running() is false
  // afterwards.
  process_.reset();
}

bool TestServer::Running() const { return process_ && process_->state() == QProcess::Running; }

int TestServer::CountStatusLines(const QString& text) const {
  QFile f(StatusLogPath());
  // A status log that does not exist yet counts as zero matching lines.
  if (!f.open(QIODevice::ReadOnly)) return 0;
  int n = 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (QString::fromUtf8(line).contains(text)) ++n;
  return n;
}

}  // namespace kovra::testing
