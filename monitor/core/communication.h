// The communication module: the monitor's two connections to the Message
// Service on this machine, the login, the remembered administrator password
// and the command routines of the main window.
//
// Both sockets live on worker threads of their own (one for the status
// connection, one for the command connection); each worker runs its requests
// one at a time in the order they were made, so the value poll and the GUI
// never interleave their lines on the status connection. A call made on the
// GUI thread that needs an answer waits in a local event loop that keeps
// painting and moving windows but holds back keyboard and mouse input until
// the answer is there.
//
// Threads, per call:
//   GUI thread only: Login, Logout, OpenStatusConnection, OpenCommandConnection,
//     CloseCommandConnection, the command routines, RememberedPassword and
//     SetRememberedPassword (they read MonitorSettings and show prompts).
//   Any thread: StatusRequest (waits; on the GUI thread in a local event loop),
//     StatusRequestAsync, PollAsync, IsStatusConnected.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "common/account_fields.h"
#include "common/records.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/user_prompts.h"

namespace kovra::monitor {

inline constexpr const char* kAdminUserName = kovra::kAdministratorLoginName;
inline constexpr const char* kTextCannotConnect =
    "Can not connect to the Message Server, please check if you have started the Message Service.";
inline constexpr const char* kTextReconnect =
    "There are something wrong in connection. Please re-connect to server.";
inline constexpr const char* kTextConnectFirst = "Please connect to server first.";

// One reply of the Message Service, or why there is none.
struct ControlReply {
  bool ok = false;  // a reply was read; false: the connection failed or ended
  int code = 0;     // its three-digit code
  QString text;     // its first text line, e.g. "OK"
  QString error;    // what went wrong when !ok
};

// StatusRequest found the status connection closed or lost.
class ControlConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TModuleCommunication : public QObject {
  Q_OBJECT

 public:
  // `settings` gives the port and the connect time limit at each connect;
  // both must outlive the module. Create it on the GUI thread.
  TModuleCommunication(const MonitorSettings& settings, UserPrompts& prompts, QObject* parent = nullptr);
  ~TModuleCommunication() override;

  // ---- Connections (GUI thread) ----
  // Asks for the password unless one is remembered, opens the status
  // connection and logs in on it; remembers the password on success.
  bool Login();
  // Closes the status connection and forgets the password. Anything still
  // waiting on the status connection ends with a failed reply.
  void Logout();
  // (Re)connects the status connection and reads the 220 greeting; warns
  // and returns false when that fails.
  bool OpenStatusConnection();
  // (Re)connects the command connection and logs in with the remembered
  // password.
  bool OpenCommandConnection();
  void CloseCommandConnection();

  QString RememberedPassword() const;
  // The first-use wizard sets the password it has just stored.
  void SetRememberedPassword(const QString& password);

  // ---- The status connection (any thread) ----
  // Sends one line and returns the first text line of the reply. Throws
  // ControlConnectionError when the connection is closed or fails.
  QString StatusRequest(const QString& command);
  // The same without waiting: `done` runs on the module's (GUI) thread, and
  // not at all when `context` is gone by then.
  void StatusRequestAsync(const QString& command, QObject* context, std::function<void(ControlReply)> done);
  // Sends the lines one after another; GUI requests made meanwhile are
  // served between two lines. `done` gets one reply per line, ending early
  // at the first failure (whose reply has ok false).
  void PollAsync(const QStringList& commands, QObject* context, std::function<void(QList<ControlReply>)> done);
  bool IsStatusConnected() const;

  // ---- Command routines of the main window (GUI thread) ----
  // `connected` is the main window's connected flag: while it is false they
  // send nothing. The out text is the first text line of the last reply, or
  // "Please connect to server first.".
  bool RequestResend(bool connected, long long mailId, QString& outText);
  bool RequestRetry(bool connected, long long mailId, QString& outText);
  bool RequestDelete(bool connected, long long mailId, QString& outText);
  // An old password that is blank after trimming is sent as "-". On success
  // the new password becomes the remembered one.
  bool ChangeAdminPassword(bool connected, const QString& oldPassword, const QString& newPassword,
                           QString& outText);
  void AddAccount(bool connected, const TUsersList& account);
  void EditAccount(bool connected, const TUsersList& account);
  void DeleteAccount(bool connected, const TUsersList& account);
  // LIMT: the login name and the account's own limits per hour and per day.
  void SetAccountLimits(bool connected, const TUsersList& account);

  // The lines AddAccount and EditAccount send after the verb.
  static QStringList AccountFieldLines(const TUsersList& account, bool forEdit);

 private:
  struct Impl;
  bool RunMailCommand(bool connected, const QString& line, QString& outText);
  void RunAccountCommand(bool connected, const QStringList& lines);
  std::unique_ptr<Impl> d_;
};

}  // namespace kovra::monitor
