// The subcommands of kovra-ctl. Each returns the program's exit code and
// prints its own results (standard output) and complaints (standard error).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/server_settings.h"

namespace kovra::ctl {

enum ExitCode : int { kDone = 0, kRefused = 1, kUsage = 2, kNoConnection = 3 };

// Where things are: found the same way as kovra-server finds them.
struct CtlEnvironment {
  std::string root;          // data folder, with trailing '/'
  ServerSettings settings;   // Settings.ini as it is now (paths included)
  std::string passwordFile;  // --password-file, else $KOVRA_ADMIN_PASSWORD_FILE
  std::string serverExe;     // kovra-server beside kovra-ctl, for starting a service
  int connectTimeoutMs = 5000;
  int replyTimeoutMs = 30000;
  // Talk to 127.0.0.1:MessageServicePort instead of the Unix socket.
  bool tcp = false;
};

CtlEnvironment MakeEnvironment(const std::string& dataDirOption, const std::string& passwordFileOption,
                               bool tcp = false);

int Status(const CtlEnvironment& env, bool json);
int Queue(const CtlEnvironment& env, const std::string& state, bool json);
int Show(const CtlEnvironment& env, long long id, bool json);

// verb: RESD, RETY or DELE. ids from the command line, or every mail in the
// given states of Mails.dat as last saved.
int MailCommand(const CtlEnvironment& env, const std::string& verb, std::vector<long long> ids,
                bool allFailed, bool allSent);

int UsersList(const CtlEnvironment& env, bool json);

// Account fields given on the command line; unset ones keep the stored value
// (edit) or the default (add). Flags: >0 on, <0 off, 0 unchanged.
struct AccountOptions {
  std::optional<std::string> fullName, description, department, pictureCode;
  std::optional<int> maxLogLines, maxSizeKb;
  int customDns = 0, customSmtp = 0, customRules = 0, ownComputer = 0, supervisor = 0, locked = 0,
      pictureInMail = 0;
  std::string userPasswordFile;  // the account's password; else a prompt
  bool askPassword = false;      // edit: prompt for a new password
  // The account's own sending limits: 0 the server's, -1 none.
  std::optional<int> rcptPerHour, rcptPerDay;
};
int UsersAdd(const CtlEnvironment& env, const std::string& login, const AccountOptions& o);
int UsersEdit(const CtlEnvironment& env, const std::string& login, const AccountOptions& o);
int UsersDelete(const CtlEnvironment& env, const std::string& login);

// Accounts and client addresses near or at their sending limits (all that
// were counted with `all`), from Limits.dat as last saved.
int Limits(const CtlEnvironment& env, bool all, bool json);
// The [Limits] settings; unset ones stay. Written to Settings.ini, then the
// server is told to reload.
struct LimitOptions {
  std::optional<int> accountPerHour, accountPerDay, addressPerHour, addressPerDay, autoLockMinutes;
  int autoLock = 0;  // >0 on, <0 off, 0 unchanged
};
int LimitsSet(const CtlEnvironment& env, const LimitOptions& o);

int ChangePassword(const CtlEnvironment& env, const std::string& newPasswordFile);
int Reload(const CtlEnvironment& env);

// routes.cpp. The relay routes of SMTPs.dat, or of the user's own file.
int RoutesList(const CtlEnvironment& env, const std::string& user, bool json);
// Fetches the route's token when it has one and talks to its relay host up
// to the login and QUIT, printing each step; kRefused when a step failed.
int RoutesTest(const CtlEnvironment& env, int id, const std::string& user);

// verb: start, stop, restart, status; name: a service name or its short
// name (receive, delivery, message); empty for status of all three.
int Service(const CtlEnvironment& env, const std::string& verb, const std::string& name);
// The full service name for a short or full name, any case; empty if none.
std::string ServiceName(const std::string& name);

}  // namespace kovra::ctl
