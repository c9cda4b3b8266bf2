// A real kovra-server for the monitor's tests: a temporary data folder with
// its own machine store, user store and resolv.conf, free ports, the
// administrator password set, started and stopped by PID.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "monitor/core/monitor_settings.h"

namespace kovra::testing {

// Polls `pred` (processing events between tries) until it is true or
// `timeoutMs` has passed; returns its last value.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 15000);

// A free TCP port below the outgoing range (tests/support/free_port.h).
int FreePort();

class TestServer {
 public:
  explicit TestServer(QString adminPassword = QStringLiteral("Secret pass 1"));
  ~TestServer();  // stops the server

  // Writes Settings.ini (control and SMTP ports) and KovraCOntrol.ini, sets
  // the administrator password and starts the host with all three services.
  // False (with Error()) when the Message Service does not answer in time.
  bool Start();
  // SIGTERM to the host, then SIGKILL if it does not end.
  void Stop();
  bool Running() const;

  // The monitor's view of this server: what LoadMonitorSettings is given.
  monitor::MonitorEnvironment Environment() const;
  // Runs `kovra-server` with the arguments and this server's environment;
  // its standard output.
  QString RunServerCommand(const QStringList& args, int* exitCode = nullptr) const;

  QString DataDir() const { return dir_.path() + "/data/"; }
  QString MachineRegistry() const { return dir_.path() + "/machine-registry.ini"; }
  QString UserRegistry() const { return dir_.path() + "/user-registry.ini"; }
  QString ResolvConf() const { return dir_.path() + "/resolv.conf"; }
  QString ServerExecutable() const;
  QString StatusLogPath() const { return DataDir() + "Mailbox/Status.txt"; }
  int ControlPort() const { return controlPort_; }
  const QString& AdminPassword() const { return password_; }
  const QString& Error() const { return error_; }

  // Lines of the status log holding `text` (the log is written a little
  // after the event, so callers wait for the count they expect).
  int CountStatusLines(const QString& text) const;

 private:
  QProcessEnvironment ProcessEnvironment() const;
  QTemporaryDir dir_;
  QString password_;
  int controlPort_ = 0;
  int smtpPort_ = 0;
  std::unique_ptr<QProcess> process_;
  QString error_;
};

}  // namespace kovra::testing
