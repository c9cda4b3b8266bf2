// kovra-ctl: the relay's administrator on a shell. Reads the queue and the
// accounts from the data folder, acts through the Message Service's socket
// (or its control port when asked) and drives the services through the
// service host's socket.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ctl/commands.h"

using namespace kovra::ctl;

int main(int argc, char** argv) {
  // Ignored so that writing to a socket the server has closed yields an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"kovra-ctl: watch and manage a Kovra relay from a shell.\n"
               "Exit codes: 0 done, 1 refused by the server, 2 usage, 3 cannot connect."};
  app.name("kovra-ctl");
  // Exactly one top-level subcommand must be given; otherwise parse throws and the program exits
  // with kUsage.
  app.require_subcommand(1);
  std::string dataDir, passwordFile;
  bool tcp = false;
  app.add_option("--data-dir", dataDir, "the server's data folder (default: $KOVRA_DATA_DIR, else the program's folder)");
  app.add_option("--password-file", passwordFile,
                 "file whose first line is the administrator password (default: $KOVRA_ADMIN_PASSWORD_FILE, "
                 "else asked on the terminal)");
  app.add_flag("--tcp", tcp,
               "talk to the Message Service at 127.0.0.1:MessageServicePort instead of its socket in the data "
               "folder (whatever listens on that port gets the password)");

  // One variable backs every subcommand's --json flag. This works because only one subcommand is
  // dispatched.
  bool json = false;
  auto* status = app.add_subcommand("status", "the server's identity, services and counters");
  status->add_flag("--json", json, "one JSON object");

  std::string state;
  auto* queue = app.add_subcommand("queue", "the mail queue as last saved, one line per mail");
  // The state filter is checked against the four names while parsing, so Queue never sees any
  // other value.
  queue->add_option("--state", state, "only mails in this state")->check(CLI::IsMember({"queued", "sending", "sent", "failed"}));
  queue->add_flag("--json", json, "one JSON object per line");

  long long showId = 0;
  auto* show = app.add_subcommand("show", "one mail's record and its message headers");
  show->add_option("ID", showId, "mail number")->required();
  show->add_flag("--json", json, "one JSON object");

  // Describes the three mail subcommands, which share an ID list and the bulk flags. The sent
  // field says whether --all-sent is offered; retry leaves it out.
  struct MailVerb {
    const char* name;
    const char* verb;
    const char* help;
    bool sent;
    std::vector<long long> ids;
    bool allFailed = false, allSent = false;
    CLI::App* cmd = nullptr;
  };
  std::vector<MailVerb> mailVerbs = {{"resend", "RESD", "send sent or failed mails again, every recipient", true, {}},
                                     {"retry", "RETY", "retry failed mails' retryable recipients", false, {}},
                                     {"delete", "DELE", "delete sent or failed mails", true, {}}};
  for (auto& mv : mailVerbs) {
    mv.cmd = app.add_subcommand(mv.name, mv.help);
    auto* ids = mv.cmd->add_option("ID", mv.ids, "mail numbers");
    auto* af = mv.cmd->add_flag("--all-failed", mv.allFailed, "every failed mail");
    // Mail numbers exclude the bulk flags while parsing. Giving neither is only caught after
    // parsing, in the dispatch loop below.
    af->excludes(ids);
    if (mv.sent) mv.cmd->add_flag("--all-sent", mv.allSent, "every sent mail")->excludes(ids);
  }

  auto* users = app.add_subcommand("users", "the SMTP accounts");
  users->require_subcommand(1);
  auto* usersList = users->add_subcommand("list", "every account, passwords left out");
  usersList->add_flag("--json", json, "one JSON object per line");
  std::string login;
  AccountOptions acc;
  // Registers the same LOGIN and field options on add and edit, bound to the shared login and acc,
  // so whichever of the two ran leaves its values there.
  auto accountOptions = [&](CLI::App* cmd) {
    cmd->add_option("LOGIN", login, "login name")->required();
    cmd->add_option("--full-name", acc.fullName);
    cmd->add_option("--description", acc.description);
    cmd->add_option("--department", acc.department);
    cmd->add_option("--picture-code", acc.pictureCode);
    cmd->add_option("--max-log", acc.maxLogLines, "lines kept in the user's send log");
    cmd->add_option("--max-size", acc.maxSizeKb, "largest mail, in thousands of bytes");
    // Each on/off pair writes to one int: the plain form gives a positive value and the ! form a
    // negative one, and the int stays 0 when neither is given, which matches the flag encoding of
    // AccountOptions.
    cmd->add_flag("--custom-dns,!--no-custom-dns", acc.customDns, "may use own DNS servers");
    cmd->add_flag("--custom-smtp,!--no-custom-smtp", acc.customSmtp, "may use own relay servers");
    cmd->add_flag("--custom-rules,!--no-custom-rules", acc.customRules, "may use own delivery rules");
    cmd->add_flag("--own-computer,!--no-own-computer", acc.ownComputer, "may send only from own computers");
    cmd->add_flag("--supervisor,!--no-supervisor", acc.supervisor);
    cmd->add_flag("--locked,!--unlocked", acc.locked);
    cmd->add_flag("--picture-in-mail,!--no-picture-in-mail", acc.pictureInMail);
    cmd->add_option("--rcpt-per-hour", acc.rcptPerHour,
                    "the account's own limit of recipients per hour (0: the server's, -1: none)");
    cmd->add_option("--rcpt-per-day", acc.rcptPerDay,
                    "the account's own limit of recipients per day (0: the server's, -1: none)");
    cmd->add_option("--user-password-file", acc.userPasswordFile,
                    "file whose first line is the account's password (else asked on the terminal)");
  };
  auto* usersAdd = users->add_subcommand("add", "add an account");
  accountOptions(usersAdd);
  auto* usersEdit = users->add_subcommand("edit", "change an account's fields (others stay)");
  accountOptions(usersEdit);
  usersEdit->add_flag("--ask-password", acc.askPassword, "ask for a new password on the terminal");
  // Lock and unlock take only LOGIN; the dispatch below turns them into edits.
  auto* usersLock = users->add_subcommand("lock", "lock an account");
  usersLock->add_option("LOGIN", login)->required();
  auto* usersUnlock = users->add_subcommand("unlock", "unlock an account");
  usersUnlock->add_option("LOGIN", login)->required();
  auto* usersDelete = users->add_subcommand("delete", "delete an account");
  usersDelete->add_option("LOGIN", login)->required();

  bool limitsAll = false;
  LimitOptions limitOptions;
  auto* limits = app.add_subcommand("limits", "accounts and client addresses near or at their sending limits");
  limits->add_flag("--all", limitsAll, "every account and address counted in the last day");
  limits->add_flag("--json", json, "one JSON object per line");
  // Because set is nested under limits, *limits is also true when set ran; the dispatch checks
  // limitsSet first for this reason.
  auto* limitsSet = limits->add_subcommand("set", "change the server's sending limits ([Limits]) and reload");
  limitsSet->add_option("--account-per-hour", limitOptions.accountPerHour, "recipients per hour of an account (0: none)");
  limitsSet->add_option("--account-per-day", limitOptions.accountPerDay, "recipients per day of an account (0: none)");
  limitsSet->add_option("--address-per-hour", limitOptions.addressPerHour,
                        "recipients per hour of a client address (0: none)");
  limitsSet->add_option("--address-per-day", limitOptions.addressPerDay,
                        "recipients per day of a client address (0: none)");
  limitsSet->add_flag("--auto-lock,!--no-auto-lock", limitOptions.autoLock,
                      "lock an account refused at its limit for a long time");
  limitsSet->add_option("--auto-lock-minutes", limitOptions.autoLockMinutes,
                        "minutes of refusals in a row before the lock");

  std::string newPasswordFile;
  auto* password = app.add_subcommand("password", "change the administrator password");
  password->add_option("--new-password-file", newPasswordFile,
                       "file whose first line is the new password (else asked on the terminal)");

  auto* reload = app.add_subcommand("reload", "make the running server read its settings again");

  std::string serviceVerb, serviceNameArg;
  auto* service = app.add_subcommand("service", "start, stop, restart or query a service");
  // The action is checked against its four values here, but NAME is passed on unchecked.
  service->add_option("ACTION", serviceVerb)->required()->check(CLI::IsMember({"start", "stop", "restart", "status"}));
  service->add_option("NAME", serviceNameArg,
                      "ServiceKovraSMTP (receive), ServiceKovraDelivery (delivery) or "
                      "ServiceKovraControlMessage (message); status without a name shows all three");

  std::string routesUser;
  int routeId = 0;
  auto* routes = app.add_subcommand("routes", "the relay routes (SMTPs.dat), secrets masked");
  routes->require_subcommand(1);
  auto* routesList = routes->add_subcommand("list", "every route with its login method");
  routesList->add_option("--user", routesUser, "a user's own routes instead of the server's");
  routesList->add_flag("--json", json, "one JSON object per line");
  auto* routesTest = routes->add_subcommand("test", "fetch the route's token, then EHLO, STARTTLS, AUTH and QUIT");
  routesTest->add_option("ID", routeId, "the route's id")->required();
  routesTest->add_option("--user", routesUser, "a user's own routes instead of the server's");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the parse error and returns 0 for a help request, which maps to
    // kDone; every other parse failure becomes kUsage.
    int rc = app.exit(e);
    return rc == 0 ? kDone : kUsage;
  }

  // The environment is built only after parsing succeeds, and it is built once for whichever
  // subcommand is dispatched.
  CtlEnvironment env = MakeEnvironment(dataDir, passwordFile, tcp);
  if (*status) return Status(env, json);
  if (*queue) return Queue(env, state, json);
  if (*show) return Show(env, showId, json);
  // At most one mail subcommand can have run, so the loop returns on the first one it finds and
  // skips the rest.
  for (auto& mv : mailVerbs) {
    if (!*mv.cmd) continue;
    // For retry, allSent always stays false because that subcommand never registers --all-sent.
    if (mv.ids.empty() && !mv.allFailed && !mv.allSent) {
      std::cerr << "kovra-ctl: " << mv.name << " needs mail numbers, --all-failed"
                << (mv.sent ? " or --all-sent" : "") << "\n";
      return kUsage;
    }
    return MailCommand(env, mv.verb, mv.ids, mv.allFailed, mv.allSent);
  }
  if (*usersList) return UsersList(env, json);
  if (*routesList) return RoutesList(env, routesUser, json);
  if (*routesTest) return RoutesTest(env, routeId, routesUser);
  if (*usersAdd) return UsersAdd(env, login, acc);
  if (*usersEdit) return UsersEdit(env, login, acc);
  // Both map to an edit whose AccountOptions leaves every field unset except locked (1 to lock, -1
  // to unlock), so UsersEdit keeps every other stored value.
  if (*usersLock || *usersUnlock) {
    AccountOptions lock;
    lock.locked = *usersLock ? 1 : -1;
    return UsersEdit(env, login, lock);
  }
  if (*usersDelete) return UsersDelete(env, login);
  // This must come before the plain limits check, because *limits is also true when its set
  // subcommand ran.
  if (*limitsSet) return LimitsSet(env, limitOptions);
  if (*limits) return Limits(env, limitsAll, json);
  if (*password) return ChangePassword(env, newPasswordFile);
  if (*reload) return Reload(env);
  if (*service) return Service(env, serviceVerb, serviceNameArg);
  // Reached only when none of the branches above matched the parsed subcommand.
  return kUsage;
}
