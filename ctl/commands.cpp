/*
 * Carries out the kovra-ctl commands and returns an exit code for each. Reading commands such as
 * queue, show, users and limits load the table files straight from the data directory. Changing
 * commands open a Session over the control connection, log in as the administrator and send one
 * control line or a prompted block; any reply code but 250 counts as a refusal. Service commands
 * talk to the service host over its socket and may run kovra-server to start one. MakeEnvironment
 * comes first, because every other function takes its data directory, settings and timeouts from
 * the environment it returns.
 */
#include "ctl/commands.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "common/account_fields.h"
#include "common/base64.h"
#include "common/control_client.h"
#include "common/control_words.h"
#include "common/routines.h"
#include "common/sending_limits.h"
#include "common/service_names.h"
#include "common/settings_keys.h"
#include "common/table.h"
#include "ctl/views.h"
#include "platform/ini_file.h"
#include "platform/service_host.h"
#include "platform/system.h"


namespace kovra::ctl {
namespace {

using Clock = std::chrono::system_clock;

// Prints the text on stderr with the program name in front and returns code, so callers can write
// return Fail(...).
int Fail(int code, const std::string& text) {
  std::cerr << "kovra-ctl: " << text << "\n";
  return code;
}

// A control connection and what went wrong on it last.
struct Session {
  ControlLineClient client;
  std::string error;
  // Each question passes error by reference, so after a failed Ask error holds the cause that Lost
  // prints.
  std::optional<ControlReply> Ask(const std::string& line) { return client.Ask(line, error); }
  std::optional<ControlReply> Prompted(const std::vector<std::string>& lines) {
    return client.Prompted(lines, error);
  }
};

// A password file others may read is refused, as ssh refuses such a key:
// the password in it is no longer the administrator's alone.
std::optional<std::string> FirstLineOf(const std::string& path, std::string& error) {
  struct stat st{};
  // Only the group and other bits (077) are checked; mode 0644, for example, is refused with
  // "(mode 644)" in the message. A missing file passes this check and then fails at the open below
  // with its errno text.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    error = path + " may be read by other users (mode " + mode + "); make it yours alone with: chmod 600 " + path;
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line);
  // Only the first line counts, and a trailing CR from a file with CRLF line ends is dropped so
  // the password does not gain that byte.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads a line from the terminal with echo off; nothing without a terminal.
std::optional<std::string> AskHidden(const std::string& prompt) {
  // Without a terminal on standard input nothing is read, so this function never takes a piped
  // password.
  if (!::isatty(0)) return std::nullopt;
  std::cerr << prompt << std::flush;
  termios old{};
  ::tcgetattr(0, &old);
  termios quiet = old;
  // Only ECHO is cleared. The old settings are restored right after the read, whether or not the
  // read succeeded.
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  ::tcsetattr(0, TCSANOW, &quiet);
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  ::tcsetattr(0, TCSANOW, &old);
  // The newline the user typed was not echoed, so one is printed to keep the next output on its
  // own line.
  std::cerr << "\n";
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A new password: from a file, else typed twice on the terminal.
std::optional<std::string> NewPassword(const std::string& file, const std::string& what, int& code) {
  std::string error;
  // A password file wins over the terminal and is read once, with no confirmation. On any failure,
  // code is set to the Fail result and nullopt is returned.
  if (!file.empty()) {
    auto p = FirstLineOf(file, error);
    if (!p) code = Fail(kUsage, error);
    return p;
  }
  auto first = AskHidden("New password for " + what + ": ");
  if (!first) {
    code = Fail(kUsage, "no password for " + what + ": give a password file or run on a terminal");
    return std::nullopt;
  }
  auto again = AskHidden("Type it again: ");
  // Input that ends at the second prompt counts as a mismatch.
  if (!again || *again != *first) {
    code = Fail(kUsage, "the two passwords differ");
    return std::nullopt;
  }
  return first;
}

std::optional<std::string> AdminPassword(const CtlEnvironment& env, int& code) {
  std::string error;
  // MakeEnvironment has already merged --password-file with KOVRA_ADMIN_PASSWORD_FILE into
  // passwordFile; with neither, the terminal is asked once.
  if (!env.passwordFile.empty()) {
    auto p = FirstLineOf(env.passwordFile, error);
    if (!p) code = Fail(kUsage, error);
    return p;
  }
  auto typed = AskHidden("Administrator password: ");
  if (!typed)
    code = Fail(kUsage,
                "no administrator password: give --password-file FILE or KOVRA_ADMIN_PASSWORD_FILE, or run on a terminal");
  return typed;
}

// Connects to the Message Service and logs in as the administrator.
int OpenSession(const CtlEnvironment& env, Session& c, std::string* password = nullptr) {
  // Returns kDone or the exit code to end with. When password is given it receives the
  // administrator password, so ChangePassword can send it as the old one.
  int code = kDone;
  auto pw = AdminPassword(env, code);
  if (!pw) return code;
  // env.tcp decides whether the client uses the socket or the TCP port, and the error text names
  // the one that was tried.
  ControlEndpoint where{MessageSocketPath(env.root), env.settings.MessageServicePort, env.tcp};
  c.client.SetReadTimeoutMs(env.replyTimeoutMs);
  if (!c.client.Connect(where, env.connectTimeoutMs, c.error))
    return Fail(kNoConnection, "cannot connect to the Message Service at " +
                                   (env.tcp ? "127.0.0.1:" + std::to_string(where.tcpPort) : where.socketPath) +
                                   ": " + c.error);
  auto r = c.client.LoginAdministrator(*pw, c.error);
  if (!r) return Fail(kNoConnection, "the Message Service did not answer the login: " + c.error);
  // Only reply code 235 counts as a successful login.
  if (r->code != 235) return Fail(kRefused, "the server refused the login: " + r->Line());
  if (password) *password = *pw;
  return kDone;
}

int Lost(const Session& c) { return Fail(kNoConnection, "the Message Service went away: " + c.error); }

int Refused(const ControlReply& r) { return Fail(kRefused, "the server refused: " + r.Line()); }

// readable reports whether ReadTableFile succeeded, except that a missing file counts as readable
// with no mails.
std::vector<TMailList> LoadMails(const CtlEnvironment& env, bool& readable) {
  std::vector<TMailList> mails;
  readable = ReadTableFile(env.settings.paths.mailsDat, MailTableSchema(),
                           [&](const TableRow& r) { mails.push_back(RowToMail(r)); });
  if (!std::filesystem::exists(env.settings.paths.mailsDat)) readable = true;  // an empty queue
  return mails;
}

// A file that cannot be read gives an empty list with no error.
std::vector<TUsersList> LoadUsers(const CtlEnvironment& env) {
  std::vector<TUsersList> users;
  ReadTableFile(env.settings.paths.userDat, UserTableSchema(),
                [&](const TableRow& r) { users.push_back(RowToUser(r)); });
  return users;
}

// Asks the service host over its socket and waits up to 2000 ms; any failed query, including one
// with no host at all, reads as stopped.
std::string ServiceState(const CtlEnvironment& env, const std::string& name) {
  auto r = platform::ServiceCommand(env.root + ".kovra-control.sock", "QUERY", name, 2000);
  return r.ok ? r.state : "stopped";
}

// The three services that status and the no-name service command list, in this order.
const char* const kServiceNames[] = {kServiceKovraSMTPName, kServiceKovraDeliveryName,
                                     kServiceKovraControlMessageName};

}  // namespace

// The data directory is the option, else KOVRA_DATA_DIR, else the executable's folder. It is made
// absolute and normalized and always ends in '/', so the paths under it are built by plain
// concatenation: option data/ run from /srv gives /srv/data/. If absolute() fails, the text is
// used as given. Settings are then read from the settings file under that root.
CtlEnvironment MakeEnvironment(const std::string& dataDirOption, const std::string& passwordFileOption, bool tcp) {
  CtlEnvironment env;
  env.tcp = tcp;
  std::string d = dataDirOption;
  if (d.empty()) {
    const char* e = std::getenv("KOVRA_DATA_DIR");
    d = e && *e ? e : platform::ExecutableFolder();
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(d, ec);
  env.root = ec ? d : abs.lexically_normal().string();
  if (env.root.empty() || env.root.back() != '/') env.root += '/';
  env.settings.paths = DataPaths::ForRoot(env.root);
  ReadSettingsIni(env.settings.paths.settingsIni, env.settings);
  env.passwordFile = passwordFileOption;
  // An empty option falls back to the environment variable, and an empty variable counts as unset.
  if (env.passwordFile.empty())
    if (const char* p = std::getenv("KOVRA_ADMIN_PASSWORD_FILE"); p && *p) env.passwordFile = p;
  // kovra-server is looked for next to this program, not in the data directory.
  env.serverExe = platform::ExecutableFolder() + "kovra-server";
  return env;
}

// ---- status -------------------------------------------------------------------

int Status(const CtlEnvironment& env, bool json) {
  // Service states are gathered before the login, so the plain output can still show them when the
  // Message Service cannot be reached.
  std::map<std::string, std::string> services;
  for (const char* n : kServiceNames) services[n] = ServiceState(env, n);

  Session c;
  if (int code = OpenSession(env, c); code != kDone) {
    if (code == kNoConnection && !json)
      for (const char* n : kServiceNames) std::cout << n << ": " << services[n] << "\n";
    return code;
  }
  // Each character is asked for in its own RQST line. A reply not coded 250 ends the command, so
  // no partial status is printed.
  const std::string letters = "SHV13BC!#ADMEFG";
  std::map<char, std::string> v;
  for (char l : letters) {
    auto r = c.Ask(control::CommandLine(control::Verb::RQST, std::string(1, l)));
    if (!r) return Lost(c);
    if (r->code != 250) return Refused(*r);
    v[l] = r->text;
  }
  // Whole decimal text becomes a JSON number; empty text or any trailing character gives null, so
  // "42" gives 42 and "42s" gives null.
  auto number = [](const std::string& s) -> nlohmann::json {
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end) return nullptr;
    return n;
  };
  // Splits on ';' and keeps empty pieces, so "a;;b" gives a, an empty string and b; empty text and
  // the text "Not available" give an empty array.
  auto list = [](const std::string& s) {
    nlohmann::json a = nlohmann::json::array();
    size_t start = 0;
    while (start <= s.size() && s != "Not available" && !s.empty()) {
      size_t semi = s.find(';', start);
      a.push_back(s.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    return a;
  };
  if (json) {
    nlohmann::json letterValues;
    // Every raw reply is also kept under its own letter, including the letters that have no named
    // key.
    for (auto& [l, val] : v) letterValues[std::string(1, l)] = val;
    nlohmann::json j = {
        {"server_name", v['S']},
        {"software", v['H']},
        {"version", v['V']},
        {"services", services},
        {"receive",
         {{"status", v['1']}, {"elapsed_seconds", number(v['3'])}, {"binding_ips", list(v['B'])},
          {"connections", number(v['C'])}}},
        {"delivery",
         {{"status", v['!']}, {"elapsed_seconds", number(v['#'])}, {"in_sending", number(v['E'])},
          {"threads", number(v['F'])}}},
        {"counters", {{"queued", number(v['M'])}, {"sent", number(v['A'])}, {"failed", number(v['D'])}}},
        {"letters", letterValues}};
    std::cout << Dump(j) << "\n";
    return kDone;
  }
  // Formats the seconds as days, hours, minutes and seconds, starting from the largest unit the
  // value reaches: 90061 gives "for 1d 1h 1m 1s" and 59 gives "for 59s". A value that is not a
  // number leaves the status as it is.
  auto since = [&](const std::string& status, const std::string& secs) {
    auto n = number(secs);
    if (!n.is_number()) return status;
    long long t = n.get<long long>();
    std::string text;
    if (t >= 86400) text += std::to_string(t / 86400) + "d ";
    if (t >= 3600) text += std::to_string(t / 3600 % 24) + "h ";
    if (t >= 60) text += std::to_string(t / 60 % 60) + "m ";
    return status + " for " + text + std::to_string(t % 60) + "s";
  };
  std::cout << "Server:    " << v['S'] << " (" << v['H'] << " " << v['V'] << ")\n"
            << "Data:      " << env.root << "\n";
  for (const char* n : kServiceNames) std::cout << "Service:   " << n << ": " << services[n] << "\n";
  std::cout << "Receive:   " << since(v['1'], v['3']) << "; addresses " << v['B'] << "; connections " << v['C']
            << "\n"
            << "Delivery:  " << since(v['!'], v['#']) << "; in sending " << v['E'] << "\n"
            << "Mails:     queued " << v['M'] << ", sent " << v['A'] << ", failed " << v['D'] << "\n";
  return kDone;
}

// ---- queue and show -------------------------------------------------------------

int Queue(const CtlEnvironment& env, const std::string& state, bool json) {
  bool readable = false;
  auto mails = LoadMails(env, readable);
  // A mail table that exists but cannot be read fails the command, while a missing one prints the
  // empty-queue line.
  if (!readable) return Fail(kRefused, "cannot read " + env.settings.paths.mailsDat);
  auto now = Clock::now();
  size_t shown = 0;
  for (const auto& m : mails) {
    if (!MailInState(m, state)) continue;
    ++shown;
    // Each mail becomes one line; in JSON mode that line is one JSON object.
    std::cout << (json ? Dump(MailJson(m, now)) : MailLine(m, now)) << "\n";
  }
  if (!json && shown == 0) std::cout << "Mail queue is empty\n";
  return kDone;
}

// Finds the id in the mail list and shows the message file's header block, meaning the lines up to
// the first empty one, with CRs dropped. An unreadable message file leaves the headers empty; text
// mode reports that, and JSON gives an empty string.
int Show(const CtlEnvironment& env, long long id, bool json) {
  bool readable = false;
  auto mails = LoadMails(env, readable);
  if (!readable) return Fail(kRefused, "cannot read " + env.settings.paths.mailsDat);
  for (const auto& m : mails) {
    if (m.id != id) continue;
    std::string headers;
    if (std::ifstream in(m.filename, std::ios::binary); in) {
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        headers += line + "\n";
      }
    }
    auto j = MailJson(m, Clock::now());
    if (json) {
      j["headers"] = headers;
      std::cout << Dump(j) << "\n";
      return kDone;
    }
    // Text mode prints each JSON key with its value, strings bare and anything else as JSON, then
    // each recipient on its own line.
    for (auto& [key, value] : j.items()) {
      if (key == "recipients") continue;
      std::cout << key << ": " << (value.is_string() ? value.get<std::string>() : Dump(value)) << "\n";
    }
    for (const auto& r : j["recipients"])
      std::cout << "recipient: " << r["address"].get<std::string>() << " (" << r["state"].get<std::string>() << ")\n";
    std::cout << "\n" << (headers.empty() ? "(the message file cannot be read)\n" : headers);
    return kDone;
  }
  return Fail(kRefused, "no mail " + std::to_string(id) + " in " + env.settings.paths.mailsDat +
                            " (the server writes a change there within a second)");
}

int MailCommand(const CtlEnvironment& env, const std::string& verb, std::vector<long long> ids, bool allFailed,
                bool allSent) {
  // With allFailed or allSent, the matching ids from the mail table are added to the ids given.
  // Each id then goes out as one line "VERB id", and the first refusal or lost connection stops
  // the rest, leaving the earlier requests done.
  if (allFailed || allSent) {
    bool readable = false;
    for (const auto& m : LoadMails(env, readable)) {
      // Both failed states count for allFailed.
      bool failed = m.stat == msFailed || m.stat == msFailedNoRetry;
      if ((allFailed && failed) || (allSent && m.stat == msSent)) ids.push_back(m.id);
    }
    if (!readable) return Fail(kRefused, "cannot read " + env.settings.paths.mailsDat);
  }
  if (ids.empty()) {
    std::cout << "No mail to act on.\n";
    return kDone;
  }
  Session c;
  if (int code = OpenSession(env, c); code != kDone) return code;
  // Only RESD and RETY have their own words; any other verb is reported as delete.
  const char* done = verb == "RESD" ? "resend" : verb == "RETY" ? "retry" : "delete";
  for (long long id : ids) {
    auto r = c.Ask(verb + " " + std::to_string(id));
    if (!r) return Lost(c);
    if (r->code != 250) return Refused(*r);
    std::cout << "Mail " << id << ": " << done << " requested (" << r->Line() << ")\n";
  }
  return kDone;
}

// ---- accounts -----------------------------------------------------------------

namespace {

// Returns the first usage entry of that kind and name, or a zero usage when nothing was counted
// for it.
LimitUsage UsageOf(const std::vector<LimitUsage>& all, LimitKind kind, const std::string& name) {
  for (const auto& u : all)
    if (u.kind == kind && u.name == name) return u;
  return {kind, name, 0, 0};
}

}  // namespace

// Each account is shown with its own usage from the limits file and the limits AccountLimits
// derives for it; in JSON the usage fields are merged into the account object.
int UsersList(const CtlEnvironment& env, bool json) {
  const std::vector<LimitUsage> usage = ReadLimitUsage(env.settings.paths.limitsDat);
  for (const auto& u : LoadUsers(env)) {
    const LimitUsage mine = UsageOf(usage, LimitKind::Account, u.loginname);
    const LimitPair limits = AccountLimits(env.settings, u);
    if (json) {
      nlohmann::json j = UserJson(u);
      j.update(LimitUsageJson(mine, limits));
      std::cout << Dump(j) << "\n";
    } else {
      std::cout << UserLine(u) << "  " << LimitUsageText(mine, limits) << "\n";
    }
  }
  return kDone;
}

// Walks the usage entries rather than the accounts. Address entries get the server's address
// limits. Account entries get the server's account limits, unless a stored account with that login
// gives its own through AccountLimits. Without all, entries that NearLimit rejects are skipped.
int Limits(const CtlEnvironment& env, bool all, bool json) {
  const std::vector<TUsersList> users = LoadUsers(env);
  size_t shown = 0;
  for (const auto& usage : ReadLimitUsage(env.settings.paths.limitsDat)) {
    LimitPair limits = AddressLimits(env.settings);
    if (usage.kind == LimitKind::Account) {
      limits = {env.settings.AccountRecipientsPerHour, env.settings.AccountRecipientsPerDay};
      // If a login appears twice, the last matching account wins.
      for (const auto& u : users)
        if (u.loginname == usage.name) limits = AccountLimits(env.settings, u);
    }
    if (!all && !NearLimit(usage, limits)) continue;
    ++shown;
    if (json) {
      nlohmann::json j = {{"kind", LimitKindName(usage.kind)}, {"name", usage.name}};
      j.update(LimitUsageJson(usage, limits));
      std::cout << Dump(j) << "\n";
    } else {
      std::cout << LimitLine(usage, limits) << "\n";
    }
  }
  if (!json && shown == 0) std::cout << (all ? "Nothing counted in the last day\n" : "Nobody is near a sending limit\n");
  return kDone;
}

int LimitsSet(const CtlEnvironment& env, const LimitOptions& o) {
  platform::IniFile ini(env.settings.paths.settingsIni);
  auto put = [&](SettingsKey k, const std::optional<int>& v) {
    if (v) ini.WriteString(k.section, k.name, std::to_string(*v));
  };
  // Every value is checked before anything is written, so a refused option leaves settings.ini
  // untouched.
  for (const auto& v : {o.accountPerHour, o.accountPerDay, o.addressPerHour, o.addressPerDay})
    if (v && *v < 0) return Fail(kUsage, "a limit is a number of recipients, 0 for none");
  if (o.autoLockMinutes && *o.autoLockMinutes < 1) return Fail(kUsage, "--auto-lock-minutes must be 1 or more");
  // Only the options that were given are written; the reload at the end lets a running server take
  // the new values.
  put(keys::AccountRecipientsPerHour, o.accountPerHour);
  put(keys::AccountRecipientsPerDay, o.accountPerDay);
  put(keys::AddressRecipientsPerHour, o.addressPerHour);
  put(keys::AddressRecipientsPerDay, o.addressPerDay);
  put(keys::AutoLockMinutes, o.autoLockMinutes);
  // autoLock has three states: positive writes 1, negative writes 0, and 0 leaves the setting as
  // it is.
  if (o.autoLock != 0) ini.WriteString(keys::AutoLock.section, keys::AutoLock.name, o.autoLock > 0 ? "1" : "0");
  return Reload(env);
}

namespace {

// Only options that were given change the account. Each flag option has three states: positive
// sets the field, negative clears it, and 0 keeps it.
void ApplyOptions(TUsersList& u, const AccountOptions& o) {
  if (o.fullName) u.fullname = *o.fullName;
  if (o.description) u.description = *o.description;
  if (o.department) u.department = *o.department;
  if (o.pictureCode) u.piccode = *o.pictureCode;
  if (o.maxLogLines) u.maxsndlog = *o.maxLogLines;
  if (o.maxSizeKb) u.maxmailsize = *o.maxSizeKb;
  auto flag = [](bool& field, int v) {
    if (v != 0) field = v > 0;
  };
  flag(u.custdns, o.customDns);
  flag(u.custsmtp, o.customSmtp);
  flag(u.custrule, o.customRules);
  flag(u.hisowncomputer, o.ownComputer);
  flag(u.supervisor, o.supervisor);
  flag(u.locked, o.locked);
  flag(u.addpicinemail, o.pictureInMail);
}

// Sends the verb line followed by the field lines as one prompted exchange, and prints doneText
// with the reply when it is coded 250.
int SendAccount(const CtlEnvironment& env, const std::string& verb, const std::vector<std::string>& fields,
                const std::string& doneText) {
  Session c;
  if (int code = OpenSession(env, c); code != kDone) return code;
  std::vector<std::string> lines{verb};
  lines.insert(lines.end(), fields.begin(), fields.end());
  auto r = c.Prompted(lines);
  if (!r) return Lost(c);
  if (r->code != 250) return Fail(kRefused, "the server stored nothing: " + r->Line());
  std::cout << doneText << " (" << r->Line() << ")\n";
  return kDone;
}

// Reads the account from the user table file and returns the first match.
std::optional<TUsersList> StoredUser(const CtlEnvironment& env, const std::string& login, bool ignoreCase = false) {
  for (const auto& u : LoadUsers(env))
    if (ignoreCase ? EqualsIgnoreCase(u.loginname, login) : u.loginname == login) return u;
  return std::nullopt;
}

}  // namespace

// Refuses a login that matches a stored one ignoring case, and the message says so when only the
// case differs. A new account starts with maxsndlog 100 and maxmailsize 10240 before options
// apply. The password is asked for last, so a taken name fails before any prompt.
int UsersAdd(const CtlEnvironment& env, const std::string& login, const AccountOptions& o) {
  if (auto twin = StoredUser(env, login, /*ignoreCase=*/true))
    return Fail(kRefused, "an account named " + twin->loginname + " exists already" +
                              (twin->loginname != login ? " (login names may not differ only in case)" : ""));
  TUsersList u;
  u.loginname = login;
  u.maxsndlog = 100;
  u.maxmailsize = 10240;
  ApplyOptions(u, o);
  int code = kDone;
  auto pw = NewPassword(o.userPasswordFile, login, code);
  if (!pw) return code;
  u.password = *pw;
  return SendAccount(env, control::CommandLine(control::Verb::ADDU), AccountFieldLines(u, false),
                     "Account " + login + " added");
}

// Applies the options to the stored copy and sends EDTU with the whole account. When only sending
// limits were given and nothing else changed, EDTU is skipped and only LIMT is sent. A limit that
// was not given keeps the account's current value: with only rcptPerHour, the stored daily value
// is sent back unchanged.
int UsersEdit(const CtlEnvironment& env, const std::string& login, const AccountOptions& o) {
  auto u = StoredUser(env, login);
  if (!u)
    return Fail(kRefused, "no account named " + login + " in " + env.settings.paths.userDat +
                              " (the server saves it every 10 seconds)");
  const TUsersList before = *u;
  ApplyOptions(*u, o);
  if (!o.userPasswordFile.empty() || o.askPassword) {
    int code = kDone;
    auto pw = NewPassword(o.userPasswordFile, login, code);
    if (!pw) return code;
    u->password = *pw;
  }
  const bool limits = o.rcptPerHour || o.rcptPerDay;
  if (!limits || *u != before)
    if (int code = SendAccount(env, control::CommandLine(control::Verb::EDTU), AccountFieldLines(*u, true), "Account " + login + " changed"); code != kDone)
      return code;
  if (!limits) return kDone;
  for (const auto& v : {o.rcptPerHour, o.rcptPerDay})
    if (v && *v < -1) return Fail(kUsage, "an account's limit is a number of recipients, 0 for the server's, -1 for none");
  return SendAccount(env, control::CommandLine(control::Verb::LIMT),
                     {login, std::to_string(o.rcptPerHour.value_or(u->rcptperhour)),
                      std::to_string(o.rcptPerDay.value_or(u->rcptperday))},
                     "Sending limits of " + login + " changed");
}

int UsersDelete(const CtlEnvironment& env, const std::string& login) {
  // Sent without looking at the user table; the server's reply decides the result.
  return SendAccount(env, control::CommandLine(control::Verb::DELU), {login}, "Account " + login + " deleted");
}

int ChangePassword(const CtlEnvironment& env, const std::string& newPasswordFile) {
  Session c;
  std::string old;
  // Logs in with the current password first and only then asks for the new one; both passwords go
  // base64-encoded in one prompted exchange.
  if (int code = OpenSession(env, c, &old); code != kDone) return code;
  int code = kDone;
  auto pw = NewPassword(newPasswordFile, "the administrator", code);
  if (!pw) return code;
  auto r = c.Prompted({control::CommandLine(control::Verb::CHPW), Base64Encode(old), Base64Encode(*pw)});
  if (!r) return Lost(c);
  if (r->code != 250) return Refused(*r);
  std::cout << "Administrator password changed (" << r->Line() << ")\n";
  return kDone;
}

int Reload(const CtlEnvironment& env) {
  Session c;
  if (int code = OpenSession(env, c); code != kDone) return code;
  // LimitsSet also ends here after writing settings.ini; a refusal or lost connection becomes the
  // exit code.
  auto r = c.Ask(control::CommandLine(control::Verb::LDST));
  if (!r) return Lost(c);
  if (r->code != 250) return Refused(*r);
  std::cout << "Settings reloaded (" << r->Line() << ")\n";
  return kDone;
}

// ---- services -----------------------------------------------------------------

std::string ServiceName(const std::string& name) {
  // Short names are matched in lower case and full names ignoring case; anything else gives an
  // empty string, which Service reports as a usage error. Both "SMTP" and "receive" give the
  // receive service's full name.
  static const std::map<std::string, const char*> shortNames = {
      {"receive", kServiceKovraSMTPName},  {"smtp", kServiceKovraSMTPName},
      {"delivery", kServiceKovraDeliveryName}, {"message", kServiceKovraControlMessageName},
      {"control", kServiceKovraControlMessageName}};
  std::string lower = ToLower(name);
  if (auto it = shortNames.find(lower); it != shortNames.end()) return it->second;
  for (const char* n : kServiceNames)
    if (EqualsIgnoreCase(n, name)) return n;
  return {};
}

namespace {

// kovra-server launches a host for the service and waits until it runs.
int LaunchServer(const CtlEnvironment& env, const std::string& name) {
  std::string error;
  int code = platform::RunProgramQuietly({env.serverExe, "--service", "start", name, "--data-dir", env.root}, error);
  // A negative result means the program could not be run at all, and any nonzero exit counts as a
  // failed start.
  if (code < 0) return Fail(kNoConnection, "cannot run " + error);
  return code == 0 ? kDone : Fail(kRefused, name + ": the start failed");
}

int ServiceVerb(const CtlEnvironment& env, const std::string& verb, const std::string& name) {
  std::string sock = env.root + ".kovra-control.sock";
  // status only queries. start and stop go to the service host; when no host answers, stop reports
  // the service as not started, while start runs kovra-server and then queries to show the
  // resulting state.
  if (verb == "status") {
    std::cout << name << ": " << ServiceState(env, name) << "\n";
    return kDone;
  }
  std::string wire = verb == "start" ? "START" : "STOP";
  auto r = platform::ServiceCommand(sock, wire, name);
  if (platform::NoServiceHost(r, sock)) {
    if (wire == "STOP") return Fail(kRefused, name + ": The service has not been started.");
    if (int code = LaunchServer(env, name); code != kDone) return code;
    r = platform::ServiceCommand(sock, "QUERY", name);
  }
  if (!r.ok) return Fail(kRefused, name + ": " + r.error);
  std::cout << name << ": " << r.state << "\n";
  return kDone;
}

}  // namespace

int Service(const CtlEnvironment& env, const std::string& verb, const std::string& nameGiven) {
  // With no name, only status is allowed, and it covers all three services; the results of those
  // ServiceVerb calls are not checked.
  if (nameGiven.empty()) {
    if (verb != "status") return Fail(kUsage, "service " + verb + " needs a service name");
    for (const char* n : kServiceNames) ServiceVerb(env, "status", n);
    return kDone;
  }
  std::string name = ServiceName(nameGiven);
  if (name.empty())
    return Fail(kUsage, "no service named " + nameGiven +
                            " (ServiceKovraSMTP or receive, ServiceKovraDelivery or delivery, "
                            "ServiceKovraControlMessage or message)");
  // restart stops a service only if it is running; a service in any other state is simply started.
  if (verb == "restart") {
    if (ServiceState(env, name) == "running") {
      if (int code = ServiceVerb(env, "stop", name); code != kDone) return code;
      // The host ends with its last service; a start must not reach it while it goes.
      std::string sock = env.root + ".kovra-control.sock";
      bool anyRunning = false;
      // After the stop, if no service is left, the loop polls every 50 ms for up to 20 s until the
      // host no longer answers. If another service still runs, the host stays and the start goes
      // straight to it.
      for (const char* n : kServiceNames) anyRunning = anyRunning || ServiceState(env, n) != "stopped";
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!anyRunning && std::chrono::steady_clock::now() < deadline &&
             !platform::NoServiceHost(platform::ServiceCommand(sock, "QUERY", name, 1000), sock))
        ::usleep(50 * 1000);
    }
    return ServiceVerb(env, "start", name);
  }
  return ServiceVerb(env, verb, name);
}

}  // namespace kovra::ctl
