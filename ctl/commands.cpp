#include "ctl/commands.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <termios.h>
#include <unistd.h>

#include "common/account_fields.h"
#include "common/routines.h"
#include "common/service_names.h"
#include "common/table.h"
#include "ctl/control_client.h"
#include "ctl/views.h"
#include "platform/service_host.h"
#include "platform/system.h"


namespace kovra::ctl {
namespace {

using Clock = std::chrono::system_clock;

int Fail(int code, const std::string& text) {
  std::cerr << "kovra-ctl: " << text << "\n";
  return code;
}

std::optional<std::string> FirstLineOf(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads a line from the terminal with echo off; nothing without a terminal.
std::optional<std::string> AskHidden(const std::string& prompt) {
  if (!::isatty(0)) return std::nullopt;
  std::cerr << prompt << std::flush;
  termios old{};
  ::tcgetattr(0, &old);
  termios quiet = old;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  ::tcsetattr(0, TCSANOW, &quiet);
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  ::tcsetattr(0, TCSANOW, &old);
  std::cerr << "\n";
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A new password: from a file, else typed twice on the terminal.
std::optional<std::string> NewPassword(const std::string& file, const std::string& what, int& code) {
  std::string error;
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
  if (!again || *again != *first) {
    code = Fail(kUsage, "the two passwords differ");
    return std::nullopt;
  }
  return first;
}

std::optional<std::string> AdminPassword(const CtlEnvironment& env, int& code) {
  std::string error;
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
int OpenSession(const CtlEnvironment& env, ControlClient& c, std::string* password = nullptr) {
  int code = kDone;
  auto pw = AdminPassword(env, code);
  if (!pw) return code;
  int port = env.settings.MessageServicePort;
  if (!c.Connect(port, env.connectTimeoutMs))
    return Fail(kNoConnection, "cannot connect to the Message Service at 127.0.0.1:" + std::to_string(port) + ": " +
                                   c.Error());
  auto r = c.LoginAdministrator(*pw);
  if (!r) return Fail(kNoConnection, "the Message Service did not answer the login: " + c.Error());
  if (r->code != 235) return Fail(kRefused, "the server refused the login: " + r->Line());
  if (password) *password = *pw;
  return kDone;
}

int Lost(const ControlClient& c) { return Fail(kNoConnection, "the Message Service went away: " + c.Error()); }

int Refused(const Reply& r) { return Fail(kRefused, "the server refused: " + r.Line()); }

std::vector<TMailList> LoadMails(const CtlEnvironment& env, bool& readable) {
  std::vector<TMailList> mails;
  readable = ReadTableFile(env.settings.paths.mailsDat, MailTableSchema(),
                           [&](const TableRow& r) { mails.push_back(RowToMail(r)); });
  if (!std::filesystem::exists(env.settings.paths.mailsDat)) readable = true;  // an empty queue
  return mails;
}

std::vector<TUsersList> LoadUsers(const CtlEnvironment& env) {
  std::vector<TUsersList> users;
  ReadTableFile(env.settings.paths.userDat, UserTableSchema(),
                [&](const TableRow& r) { users.push_back(RowToUser(r)); });
  return users;
}

std::string ServiceState(const CtlEnvironment& env, const std::string& name) {
  auto r = platform::ServiceCommand(env.root + ".kovra-control.sock", "QUERY", name, 2000);
  return r.ok ? r.state : "stopped";
}

const char* const kServiceNames[] = {kServiceKovraSMTPName, kServiceKovraDeliveryName,
                                     kServiceKovraControlMessageName};

}  // namespace

CtlEnvironment MakeEnvironment(const std::string& dataDirOption, const std::string& passwordFileOption) {
  CtlEnvironment env;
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
  if (env.passwordFile.empty())
    if (const char* p = std::getenv("KOVRA_ADMIN_PASSWORD_FILE"); p && *p) env.passwordFile = p;
  env.serverExe = platform::ExecutableFolder() + "kovra-server";
  return env;
}

// ---- status -------------------------------------------------------------------

int Status(const CtlEnvironment& env, bool json) {
  std::map<std::string, std::string> services;
  for (const char* n : kServiceNames) services[n] = ServiceState(env, n);

  ControlClient c;
  if (int code = OpenSession(env, c); code != kDone) {
    if (code == kNoConnection && !json)
      for (const char* n : kServiceNames) std::cout << n << ": " << services[n] << "\n";
    return code;
  }
  const std::string letters = "SHV13BC!#ADMEFG";
  std::map<char, std::string> v;
  for (char l : letters) {
    auto r = c.Ask(std::string("RQST ") + l);
    if (!r) return Lost(c);
    if (r->code != 250) return Refused(*r);
    v[l] = r->text;
  }
  auto number = [](const std::string& s) -> nlohmann::json {
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end) return nullptr;
    return n;
  };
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
  if (!readable) return Fail(kRefused, "cannot read " + env.settings.paths.mailsDat);
  auto now = Clock::now();
  size_t shown = 0;
  for (const auto& m : mails) {
    if (!MailInState(m, state)) continue;
    ++shown;
    std::cout << (json ? Dump(MailJson(m, now)) : MailLine(m, now)) << "\n";
  }
  if (!json && shown == 0) std::cout << "Mail queue is empty\n";
  return kDone;
}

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
  if (allFailed || allSent) {
    bool readable = false;
    for (const auto& m : LoadMails(env, readable)) {
      bool failed = m.stat == msFailed || m.stat == msFailedNoRetry;
      if ((allFailed && failed) || (allSent && m.stat == msSent)) ids.push_back(m.id);
    }
    if (!readable) return Fail(kRefused, "cannot read " + env.settings.paths.mailsDat);
  }
  if (ids.empty()) {
    std::cout << "No mail to act on.\n";
    return kDone;
  }
  ControlClient c;
  if (int code = OpenSession(env, c); code != kDone) return code;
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

int UsersList(const CtlEnvironment& env, bool json) {
  for (const auto& u : LoadUsers(env)) std::cout << (json ? Dump(UserJson(u)) : UserLine(u)) << "\n";
  return kDone;
}

namespace {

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

int SendAccount(const CtlEnvironment& env, const std::string& verb, const std::vector<std::string>& fields,
                const std::string& doneText) {
  ControlClient c;
  if (int code = OpenSession(env, c); code != kDone) return code;
  std::vector<std::string> lines{verb};
  lines.insert(lines.end(), fields.begin(), fields.end());
  auto r = c.Prompted(lines);
  if (!r) return Lost(c);
  if (r->code != 250) return Fail(kRefused, "the server stored nothing: " + r->Line());
  std::cout << doneText << " (" << r->Line() << ")\n";
  return kDone;
}

std::optional<TUsersList> StoredUser(const CtlEnvironment& env, const std::string& login) {
  for (const auto& u : LoadUsers(env))
    if (u.loginname == login) return u;
  return std::nullopt;
}

}  // namespace

int UsersAdd(const CtlEnvironment& env, const std::string& login, const AccountOptions& o) {
  if (StoredUser(env, login)) return Fail(kRefused, "an account named " + login + " exists already");
  TUsersList u;
  u.loginname = login;
  u.maxsndlog = 100;
  u.maxmailsize = 10240;
  ApplyOptions(u, o);
  int code = kDone;
  auto pw = NewPassword(o.userPasswordFile, login, code);
  if (!pw) return code;
  u.password = *pw;
  return SendAccount(env, "ADDU", AccountFieldLines(u, false), "Account " + login + " added");
}

int UsersEdit(const CtlEnvironment& env, const std::string& login, const AccountOptions& o) {
  auto u = StoredUser(env, login);
  if (!u)
    return Fail(kRefused, "no account named " + login + " in " + env.settings.paths.userDat +
                              " (the server saves it every 10 seconds)");
  ApplyOptions(*u, o);
  if (!o.userPasswordFile.empty() || o.askPassword) {
    int code = kDone;
    auto pw = NewPassword(o.userPasswordFile, login, code);
    if (!pw) return code;
    u->password = *pw;
  }
  return SendAccount(env, "EDTU", AccountFieldLines(*u, true), "Account " + login + " changed");
}

int UsersDelete(const CtlEnvironment& env, const std::string& login) {
  return SendAccount(env, "DELU", {login}, "Account " + login + " deleted");
}

int ChangePassword(const CtlEnvironment& env, const std::string& newPasswordFile) {
  ControlClient c;
  std::string old;
  if (int code = OpenSession(env, c, &old); code != kDone) return code;
  int code = kDone;
  auto pw = NewPassword(newPasswordFile, "the administrator", code);
  if (!pw) return code;
  auto r = c.Prompted({"CHPW", Base64(old), Base64(*pw)});
  if (!r) return Lost(c);
  if (r->code != 250) return Refused(*r);
  std::cout << "Administrator password changed (" << r->Line() << ")\n";
  return kDone;
}

int Reload(const CtlEnvironment& env) {
  ControlClient c;
  if (int code = OpenSession(env, c); code != kDone) return code;
  auto r = c.Ask("LDST");
  if (!r) return Lost(c);
  if (r->code != 250) return Refused(*r);
  std::cout << "Settings reloaded (" << r->Line() << ")\n";
  return kDone;
}

// ---- services -----------------------------------------------------------------

std::string ServiceName(const std::string& name) {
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
  if (code < 0) return Fail(kNoConnection, "cannot run " + error);
  return code == 0 ? kDone : Fail(kRefused, name + ": the start failed");
}

int ServiceVerb(const CtlEnvironment& env, const std::string& verb, const std::string& name) {
  std::string sock = env.root + ".kovra-control.sock";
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
  if (verb == "restart") {
    if (ServiceState(env, name) == "running") {
      if (int code = ServiceVerb(env, "stop", name); code != kDone) return code;
      // The host ends with its last service; a start must not reach it while it goes.
      std::string sock = env.root + ".kovra-control.sock";
      bool anyRunning = false;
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
