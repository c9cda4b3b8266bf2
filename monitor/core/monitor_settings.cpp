/*
 * Builds the monitor's view of the server's configuration. ParseMonitorEnvironment resolves the
 * data folder, the registry stores and resolv.conf from environment variables and then from
 * command-line options. LoadMonitorSettings uses that result to derive the data-folder paths,
 * create the folders, load the text lists and mirror Settings.ini into values. ReadSettingsIni
 * resets values before reading and merges the detected and additional DNS servers once both DNS
 * flags are known. SaveServerSettings writes the values and three list files back in one fixed
 * order, throwing SettingsWriteError at the first file that fails, and needs the paths that
 * LoadMonitorSettings fills.
 */
#include "monitor/core/monitor_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/durable_file.h"
#include "common/routines.h"
#include "common/settings_keys.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace kovra::monitor {
namespace {

// An unset variable and one set to the empty string both give `def`, so KOVRA_DATA_DIR="" falls
// back exactly like an absent variable.
std::string EnvOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

// Appends one '/' unless one is already there: "/srv/kovra" becomes "/srv/kovra/", and an empty
// string becomes "/". Callers join file names directly onto the result.
std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// Absolute and normalised, but never lower-cased: Linux names are case-sensitive.
std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ec;
  // When absolute() fails, the folder is kept as given (still slash-terminated); otherwise
  // "data/../x" under /home/u becomes "/home/u/x/".
  auto abs = std::filesystem::absolute(folder, ec);
  return WithSlash(ec ? folder : abs.lexically_normal().string());
}

}  // namespace

// Environment variables are read first and options then override them, so "--data-dir /srv/k" wins
// over $KOVRA_DATA_DIR; the user store has no option. Example: {"--data-dir", "/srv/k", "-v"}
// gives dataDir "/srv/k" and rest {"-v"}.
MonitorEnvironment ParseMonitorEnvironment(const std::vector<std::string>& args, std::vector<std::string>* rest) {
  MonitorEnvironment env;
  env.dataDir = EnvOr("KOVRA_DATA_DIR", "");
  env.machineRegistry = EnvOr("KOVRA_MACHINE_REGISTRY", "");
  env.userRegistry = EnvOr("KOVRA_USER_REGISTRY", "");
  env.resolvConf = EnvOr("KOVRA_RESOLV_CONF", env.resolvConf);
  env.serverExecutable = platform::ExecutableFolder() + "kovra-server";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* field = a == "--data-dir"      ? &env.dataDir
                         : a == "--registry"    ? &env.machineRegistry
                         : a == "--resolv-conf" ? &env.resolvConf
                                                : nullptr;
    if (!field) {
      if (rest) rest->push_back(a);
      continue;
    }
    // A known option in last place has no value: "--registry" as the final argument sets error to
    // "--registry needs a value", and the field keeps its earlier value.
    if (i + 1 >= args.size()) {
      env.error = a + " needs a value";
      break;
    }
    *field = args[++i];
  }
  return env;
}

void EnsureFolder(const std::string& path, const FolderErrorReporter& report) {
  // Each missing level is made 0700: the data folder holds secrets.
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  std::filesystem::path built;
  // Walks the normalised path one component at a time and calls mkdir on each growing prefix, so
  // "/srv/k/Mail" tries "/srv", "/srv/k", then "/srv/k/Mail". Root and empty components (a
  // trailing slash yields one) are only appended. Levels that already exist report EEXIST and keep
  // their mode.
  for (const auto& part : p) {
    built /= part;
    if (part.empty() || part == "/") continue;
    // Any other mkdir error stops the walk; whether the call succeeds is decided only by the
    // is_directory check below, not by mkdir's results.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  std::string message = "Error creating folder " + path;
  if (report) {
    report(message);
  } else {
    std::fprintf(stderr, "%s: %s\n", kApplicationTitle, message.c_str());
  }
  // _exit ends the process without stdio flushing, destructors or atexit handlers, so every open
  // output stream is flushed here first to get the message out.
  std::fflush(nullptr);
  ::_exit(1);
}

// The list is cleared even when the file yields nothing; each reported server is trimmed and blank
// entries are dropped.
void DetectDNSServers(std::vector<std::string>& list, const std::string& resolvConf) {
  list.clear();
  for (const auto& s : platform::ReadSystemDnsServers(resolvConf)) {
    std::string t = Trim(s);
    if (!t.empty()) list.push_back(t);
  }
}

std::vector<std::string> MergeDnsServers(const std::vector<std::string>& detected,
                                         const std::vector<std::string>& additional, bool useCustomDns,
                                         bool ispDnsFirst) {
  // The server merges its own list by the same rules.
  return BuildDnsServerList(detected, additional, useCustomDns, ispDnsFirst);
}

void MonitorSettings::LoadMonitorSettings(const MonitorEnvironment& env, const FolderErrorReporter& report) {
  // Stored first because ReadSettingsIni reads env_.resolvConf for DNS detection.
  env_ = env;
  // 1. Program folder, title, help, version.
  std::string root = AbsoluteFolder(env.dataDir.empty() ? platform::ExecutableFolder() : env.dataDir);
  applicationTitle = kApplicationTitle;
  helpFile = platform::ExecutableFolder() + "kovra.qhc";
  versionText = GetFileVersionText(1);

  // 2. The system's temporary folder.
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // Left empty when the system reports no temporary directory.
  tempFolder = ec ? std::string() : WithSlash(tmp.string());

  // 3. Firstuse from the user store; missing or unreadable is false.
  userRegistryPath = env.userRegistry.empty() ? platform::RegistryStore::DefaultUserPath() : env.userRegistry;
  {
    platform::RegistryStore user(userRegistryPath);
    auto v = user.ReadString(kMonitorUserKey, "Firstuse");
    firstUse = false;
    if (v) {
      char* end = nullptr;
      // "1" gives true; "0", "", "abc" and "1x" give false, because end stays at the start or
      // stops before the terminator. strtol skips leading spaces, so " 1" gives true, and any
      // nonzero number such as "-2" counts as true.
      long n = std::strtol(v->c_str(), &end, 10);
      firstUse = end != v->c_str() && *end == '\0' && n != 0;
    }
  }

  // 4. Paths in the server's layout; the folders are made as their paths come.
  paths = DataPaths::ForRoot(root);
  // The folders are created before any file in them is read. A failure ends the process inside
  // EnsureFolder, so the lines below run only when all five exist.
  EnsureFolder(paths.mailbox, report);
  EnsureFolder(paths.signatureFolder, report);
  EnsureFolder(paths.mailsFolder, report);
  EnsureFolder(paths.tempFolder, report);
  EnsureFolder(paths.usersFolder, report);
  textSignature = paths.signatureFolder + "TextSign.txt";
  htmlSignature = paths.signatureFolder + "HTMLSign.txt";
  monitorIni = paths.root + kMonitorIniName;
  controlSocket = paths.root + ".kovra-control.sock";
  // Set after paths because the default machine store is located from paths.root.
  machineRegistryPath =
      env.machineRegistry.empty() ? platform::RegistryStore::DefaultMachinePath(paths.root) : env.machineRegistry;

  // 5. Text lists; a missing file leaves its list empty.
  ruleList = LoadTextList(paths.rulesTxt);
  allowedIPList = LoadTextList(paths.ipTxt);
  customDnsList = LoadTextList(paths.dnsTxt);
  // Emptied here and refilled by ReadSettingsIni, which detects and merges DNS servers after
  // reading the DNS flags.
  detectedDnsList.clear();

  // 6-8. Settings.ini, with the DNS merge in the middle.
  ReadSettingsIni();

  // 9. The monitor's own ini overrides the control port when it names one.
  // Without that key the port stays as Settings.ini says: falling back to 8090
  // would lose a port changed in Server Properties at the monitor's next start
  // (it could no longer connect) and write 8090 back at the next save.
  platform::IniFile monitor(monitorIni);
  if (monitor.HasKey(keys::MessageServicePort.section, keys::MessageServicePort.name))
    values.MessageServicePort = static_cast<int>(monitor.ReadInteger(
        keys::MessageServicePort.section, keys::MessageServicePort.name, values.MessageServicePort));
  // Missing [Update] keys leave both URLs empty.
  versionFileUrl = monitor.ReadString("Update", "VersionFileUrl", "");
  downloadPageUrl = monitor.ReadString("Update", "DownloadPageUrl", "");
}

void MonitorSettings::ReadSettingsIni() {
  platform::IniFile ini(paths.settingsIni);
  MirroredSettings& v = values;
  // Reset to defaults so a key absent from the file takes the MirroredSettings default, not a
  // value left over from an earlier load.
  v = MirroredSettings{};
  // Each helper passes the field's current (default) value as the fallback for its read; integers
  // are narrowed to int by static_cast.
  auto str = [&](SettingsKey k, std::string& field) { field = ini.ReadString(k.section, k.name, field); };
  auto num = [&](SettingsKey k, int& field) {
    field = static_cast<int>(ini.ReadInteger(k.section, k.name, field));
  };
  auto flag = [&](SettingsKey k, bool& field) { field = ini.ReadBool(k.section, k.name, field); };

  str(keys::Language, v.Language);
  flag(keys::CheckUpdate, v.CheckUpdate);
  num(keys::SMTPPort, v.SMTPPort);
  num(keys::MaxConnections, v.MaxConnections);
  num(keys::TimeOut, v.TimeOut);
  flag(keys::SMTPAuth, v.SMTPAuth);
  num(keys::IfNoAllowIPs, v.IfNoAllowIPs);
  num(keys::RcvLogCount, v.RcvLogCount);
  num(keys::Threads, v.Threads);
  num(keys::SendTimeOut, v.SendTimeOut);
  num(keys::SenderPort, v.SenderPort);
  num(keys::MailKeepDay, v.MailKeepDay);
  flag(keys::UseGroup, v.UseGroup);
  num(keys::NoGroupChoice, v.NoGroupChoice);
  num(keys::HeloChoice, v.HeloChoice);
  // The HELO name's default is the computer's name, which MirroredSettings cannot hold as a
  // constant.
  v.HeloName = ini.ReadString(keys::HeloName.section, keys::HeloName.name, GetLocalComputerName());
  num(keys::SndLogCount, v.SndLogCount);
  flag(keys::KeepMailCopy, v.KeepMailCopy);
  flag(keys::ISPDNSFirst, v.ISPDNSFirst);
  flag(keys::UseCustomDNS, v.UseCustomDNS);

  // The merge needs UseCustomDNS and ISPDNSFirst, so it runs only after both are read; moved above
  // them, it would merge with the defaults.
  DetectDNSServers(detectedDnsList, env_.resolvConf);
  detectedDnsList = MergeDnsServers(detectedDnsList, customDnsList, v.UseCustomDNS, v.ISPDNSFirst);

  num(keys::WhenFailed, v.WhenFailed);
  flag(keys::DeleteMailAfterNotify, v.DeleteMailAfterNotify);
  str(keys::NotifyAddress, v.NotifyAddress);
  str(keys::MailMasterAddress, v.MailMasterAddress);
  flag(keys::Retry, v.Retry);
  num(keys::RetryCount, v.RetryCount);
  num(keys::RetryInterval, v.RetryInterval);
  flag(keys::UseRule, v.UseRule);
  flag(keys::InsertSignature, v.InsertSignature);
  str(keys::ErrorSMTP, v.ErrorSMTP);
  str(keys::ErrorUsername, v.ErrorUsername);
  str(keys::ErrorPassword, v.ErrorPassword);
  str(keys::YourEmail, v.YourEmail);
  flag(keys::ErrorSMTPAuth, v.ErrorSMTPAuth);
  num(keys::ErrorPort, v.ErrorPort);
  flag(keys::UseProxy, v.UseProxy);
  flag(keys::ProxyAuth, v.ProxyAuth);
  str(keys::SocksVersion, v.SocksVersion);
  str(keys::Proxyhost, v.Proxyhost);
  str(keys::ProxyUsername, v.ProxyUsername);
  str(keys::ProxyPassword, v.ProxyPassword);
  num(keys::ProxyPort, v.ProxyPort);
  num(keys::MessageServicePort, v.MessageServicePort);
  num(keys::MessageServiceTimeout, v.MessageServiceTimeout);
  flag(keys::DkimEnabled, v.DkimEnabled);
  num(keys::AccountRecipientsPerHour, v.AccountRecipientsPerHour);
  num(keys::AccountRecipientsPerDay, v.AccountRecipientsPerDay);
  num(keys::AddressRecipientsPerHour, v.AddressRecipientsPerHour);
  num(keys::AddressRecipientsPerDay, v.AddressRecipientsPerDay);
  flag(keys::AutoLock, v.AutoLock);
  num(keys::AutoLockMinutes, v.AutoLockMinutes);
  str(keys::NagMessageSubject, v.NagMessageSubject);
  flag(keys::IncludeSubject, v.IncludeSubject);
  str(keys::NagMessageSubjectAR, v.NagMessageSubjectAR);
  flag(keys::IncludeSubject, v.IncludeSubjectAR);
  str(keys::RetryInfo, v.RetryInfo);

  // Until the main window has asked the server for its name, the file's
  // name stands in, so a save made before connecting does not blank it.
  serverName = ini.ReadString(keys::ServerName.section, keys::ServerName.name, "KovraSMTP1");
}

void MonitorSettings::SaveServerSettings() {
  platform::IniFile ini(paths.settingsIni);
  ini.SetFileMode(0600);
  const MirroredSettings& v = values;
  // The keys between two list files go in one rewrite of Settings.ini (each
  // rewrite is fsynced), still applied in order to a fresh read of the file.
  std::vector<platform::IniValue> batch;
  // Writes all queued keys in one WriteValues call, then empties the batch. A failed write throws
  // before clearing, so nothing queued later is written. An empty batch causes no write.
  auto flush = [&] {
    if (!batch.empty() && !ini.WriteValues(batch)) throw SettingsWriteError(paths.settingsIni);
    batch.clear();
  };
  auto str = [&](SettingsKey k, const std::string& value) { batch.push_back({k.section, k.name, value}); };
  auto num = [&](SettingsKey k, long long value) { str(k, std::to_string(value)); };
  auto flag = [&](SettingsKey k, bool value) { str(k, value ? "1" : "0"); };
  // Each list file first flushes the keys queued before it. If ip.txt cannot be written, the keys
  // up to RcvLogCount are already saved and every later key and list is not.
  auto list = [&](const std::string& path, const std::vector<std::string>& lines) {
    flush();
    if (!SaveTextList(path, lines)) throw SettingsWriteError(path);
  };

  // Language, both undeliverable-message subjects, their IncludeSubject flags and RetryInfo are
  // read by ReadSettingsIni but are not queued anywhere in this method.
  str(keys::ServerName, serverName);
  flag(keys::CheckUpdate, v.CheckUpdate);

  num(keys::SMTPPort, v.SMTPPort);
  num(keys::MaxConnections, v.MaxConnections);
  num(keys::TimeOut, v.TimeOut);
  flag(keys::SMTPAuth, v.SMTPAuth);
  num(keys::IfNoAllowIPs, v.IfNoAllowIPs);
  num(keys::RcvLogCount, v.RcvLogCount);

  list(paths.ipTxt, allowedIPList);

  num(keys::Threads, v.Threads);
  num(keys::SendTimeOut, v.SendTimeOut);
  num(keys::SenderPort, v.SenderPort);
  num(keys::MailKeepDay, v.MailKeepDay);
  flag(keys::UseGroup, v.UseGroup);
  num(keys::GroupBy, 0);  // the monitor has no control for it
  num(keys::NoGroupChoice, v.NoGroupChoice);
  num(keys::SndLogCount, v.SndLogCount);
  num(keys::HeloChoice, v.HeloChoice);
  // v refers to values, so the replacement is seen by the next line and also stays in memory. A
  // HELO name of only spaces counts as blank.
  if (Trim(values.HeloName).empty()) values.HeloName = GetLocalComputerName();
  str(keys::HeloName, v.HeloName);
  flag(keys::KeepMailCopy, v.KeepMailCopy);
  flag(keys::ISPDNSFirst, v.ISPDNSFirst);
  flag(keys::UseCustomDNS, v.UseCustomDNS);

  list(paths.dnsTxt, customDnsList);

  num(keys::WhenFailed, v.WhenFailed);
  flag(keys::DeleteMailAfterNotify, v.DeleteMailAfterNotify);
  str(keys::NotifyAddress, v.NotifyAddress);
  str(keys::MailMasterAddress, v.MailMasterAddress);
  flag(keys::Retry, v.Retry);
  num(keys::RetryCount, v.RetryCount);
  num(keys::RetryInterval, v.RetryInterval);
  flag(keys::UseRule, v.UseRule);

  list(paths.rulesTxt, ruleList);

  flag(keys::InsertSignature, v.InsertSignature);
  str(keys::ErrorSMTP, v.ErrorSMTP);
  str(keys::ErrorUsername, v.ErrorUsername);
  str(keys::ErrorPassword, v.ErrorPassword);
  str(keys::YourEmail, v.YourEmail);
  flag(keys::ErrorSMTPAuth, v.ErrorSMTPAuth);
  num(keys::ErrorPort, v.ErrorPort);
  flag(keys::UseProxy, v.UseProxy);
  flag(keys::ProxyAuth, v.ProxyAuth);
  str(keys::SocksVersion, v.SocksVersion);
  str(keys::Proxyhost, v.Proxyhost);
  str(keys::ProxyUsername, v.ProxyUsername);
  str(keys::ProxyPassword, v.ProxyPassword);
  num(keys::ProxyPort, v.ProxyPort);
  num(keys::MessageServicePort, v.MessageServicePort);
  num(keys::MessageServiceTimeout, v.MessageServiceTimeout);
  flag(keys::DkimEnabled, v.DkimEnabled);
  num(keys::AccountRecipientsPerHour, v.AccountRecipientsPerHour);
  num(keys::AccountRecipientsPerDay, v.AccountRecipientsPerDay);
  num(keys::AddressRecipientsPerHour, v.AddressRecipientsPerHour);
  num(keys::AddressRecipientsPerDay, v.AddressRecipientsPerDay);
  flag(keys::AutoLock, v.AutoLock);
  num(keys::AutoLockMinutes, v.AutoLockMinutes);
  // Writes everything queued after Rules.txt; without this call those keys would be dropped.
  flush();
}

bool MonitorSettings::SaveFirstUse(bool value) {
  // Before LoadMonitorSettings has filled userRegistryPath, the default user store is used.
  platform::RegistryStore user(userRegistryPath.empty() ? platform::RegistryStore::DefaultUserPath()
                                                        : userRegistryPath);
  if (!user.WriteString(kMonitorUserKey, "Firstuse", value ? "1" : "0")) return false;
  // Updated only after a successful write, so the member never claims a value the store lacks.
  firstUse = value;
  return true;
}

}  // namespace kovra::monitor
