/*
 * Builds the server's settings record from a data folder. LoadServerSettings resolves the folder
 * to an absolute, normalised path and derives every file and folder path from it through
 * DataPaths::ForRoot. It then creates the folders, records the root in the machine store, loads
 * the text lists and lays the Settings.ini keys over the record's defaults. Last, it merges system
 * and custom DNS servers and writes the merged list back to dns.txt. SettingsHolder keeps the
 * current record behind a shared pointer to const, and only the pointer swap happens under its
 * mutex, so a reader holding an older pointer still has a complete record.
 */
#include "common/server_settings.h"

#include <cstdlib>
#include <filesystem>

#include "common/durable_file.h"
#include "common/routines.h"
#include "common/settings_keys.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace kovra {

// Every path is the root plus a fixed relative name, so the root must end in '/' before anything
// is appended; root "/srv/k" gives mailbox "/srv/k/Mailbox/" and mailsDat
// "/srv/k/Mailbox/Mails.dat".
DataPaths DataPaths::ForRoot(const std::string& rootIn) {
  DataPaths p;
  p.root = rootIn;
  // An empty root becomes "/", so every derived path would then start at the file system root.
  if (p.root.empty() || p.root.back() != '/') p.root += '/';
  p.mailbox = p.root + "Mailbox/";
  p.mailsDat = p.mailbox + "Mails.dat";
  p.mailsFolder = p.mailbox + "Mails/";
  p.copiesDat = p.mailbox + "Copies.dat";
  p.copiesFolder = p.mailbox + "Copies/";
  p.receiveLog = p.mailbox + "Receive.txt";
  p.sendLog = p.mailbox + "relay.txt";
  p.statusLog = p.mailbox + "Status.txt";
  p.userDat = p.root + "User.dat";
  p.smtpsDat = p.root + "SMTPs.dat";
  p.usersFolder = p.root + "Users/";
  p.signatureFolder = p.root + "Signature/";
  p.tempFolder = p.root + "Temp/";
  p.nagMail = p.root + "NagMail.txt";
  p.nagMailAR = p.root + "NagMailAR.txt";
  p.rulesTxt = p.root + "Rules.txt";
  p.ipTxt = p.root + "ip.txt";
  p.dnsTxt = p.root + "dns.txt";
  p.settingsIni = p.root + "Settings.ini";
  return p;
}

std::string DataPaths::UserFolder(const std::string& login) const { return usersFolder + login + "/"; }

namespace {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == ';') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

bool ContainsIgnoreCase(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& e : list)
    if (EqualsIgnoreCase(e, s)) return true;
  return false;
}

}  // namespace

// Each helper passes the field's current value as its default, so a key missing from the file
// leaves the field as the caller set it. A few keys are adjusted right after they are read.
void ReadSettingsIni(const std::string& iniPath, ServerSettings& s) {
  platform::IniFile ini(iniPath);
  auto text = [&](SettingsKey k, const std::string& def) { return ini.ReadString(k.section, k.name, def); };
  auto integer = [&](SettingsKey k, long long def) { return ini.ReadInteger(k.section, k.name, def); };
  auto str = [&](SettingsKey k, std::string& field) { field = text(k, field); };
  auto num = [&](SettingsKey k, int& field) { field = static_cast<int>(integer(k, field)); };
  auto flag = [&](SettingsKey k, bool& field) { field = ini.ReadBool(k.section, k.name, field); };

  str(keys::ServerName, s.ServerName);
  str(keys::Language, s.Language);
  flag(keys::CheckUpdate, s.CheckUpdate);
  num(keys::RcvLogCount, s.RcvLogCount);
  num(keys::SndLogCount, s.SndLogCount);

  num(keys::SMTPPort, s.SMTPPort);
  num(keys::MaxConnections, s.MaxConnections);
  num(keys::TimeOut, s.TimeOut);
  flag(keys::SMTPAuth, s.SMTPAuth);
  num(keys::IfNoAllowIPs, s.IfNoAllowIPs);
  s.MaxMessageSize = integer(keys::MaxMessageSize, s.MaxMessageSize);
  str(keys::TLSCertFile, s.TLSCertFile);
  str(keys::TLSKeyFile, s.TLSKeyFile);
  flag(keys::RequireTLSForAuth, s.RequireTLSForAuth);
  num(keys::SMTPSPort, s.SMTPSPort);

  num(keys::Threads, s.Threads);
  // The thread count is clamped: 250 becomes 100, while 0 or a negative count falls back to 5, not
  // to the lower bound of 1.
  if (s.Threads > 100) s.Threads = 100;
  if (s.Threads < 1) s.Threads = 5;
  num(keys::SendTimeOut, s.SendTimeOut);
  flag(keys::UseTLS, s.UseTLS);
  num(keys::SenderPort, s.SenderPort);
  num(keys::MailKeepDay, s.MailKeepDay);
  flag(keys::UseGroup, s.UseGroup);
  num(keys::GroupBy, s.GroupBy);
  num(keys::NoGroupChoice, s.NoGroupChoice);
  flag(keys::KeepMailCopy, s.KeepMailCopy);
  num(keys::HeloChoice, s.HeloChoice);
  // The record holds no HeloName default, so a missing key gives the local computer name rather
  // than the field's earlier value.
  s.HeloName = text(keys::HeloName, GetLocalComputerName());
  flag(keys::ISPDNSFirst, s.ISPDNSFirst);
  flag(keys::UseCustomDNS, s.UseCustomDNS);
  num(keys::WhenFailed, s.WhenFailed);
  flag(keys::DeleteMailAfterNotify, s.DeleteMailAfterNotify);
  str(keys::NotifyAddress, s.NotifyAddress);
  str(keys::MailMasterAddress, s.MailMasterAddress);
  flag(keys::Retry, s.Retry);
  num(keys::RetryCount, s.RetryCount);
  // The file holds seconds and the field milliseconds: the default 1800000 ms is offered as 1800,
  // and a stored 600 becomes 600000 ms.
  s.RetryInterval = integer(keys::RetryInterval, s.RetryInterval / 1000) * 1000;
  flag(keys::UseRule, s.UseRule);
  str(keys::NagMessageSubject, s.NagMessageSubject);
  flag(keys::IncludeSubject, s.IncludeSubject);
  str(keys::NagMessageSubjectAR, s.NagMessageSubjectAR);
  str(keys::RetryInfo, s.RetryInfo);
  flag(keys::UseProxy, s.UseProxy);
  flag(keys::ProxyAuth, s.ProxyAuth);
  str(keys::SocksVersion, s.SocksVersion);
  str(keys::Proxyhost, s.Proxyhost);
  str(keys::ProxyUsername, s.ProxyUsername);
  str(keys::ProxyPassword, s.ProxyPassword);
  num(keys::ProxyPort, s.ProxyPort);
  // The list is replaced only when the key exists, so a present but empty key clears it, while a
  // missing key keeps the two built-in servers.
  if (ini.HasKey(keys::FallbackDnsServers.section, keys::FallbackDnsServers.name))
    s.FallbackDnsServers = SplitList(text(keys::FallbackDnsServers, ""));
  str(keys::HostedRelayListUrl, s.HostedRelayListUrl);
  str(keys::OAuthCAFile, s.OAuthCAFile);

  flag(keys::InsertSignature, s.InsertSignature);

  str(keys::ErrorSMTP, s.ErrorSMTP);
  str(keys::ErrorUsername, s.ErrorUsername);
  str(keys::ErrorPassword, s.ErrorPassword);
  str(keys::YourEmail, s.YourEmail);
  flag(keys::ErrorSMTPAuth, s.ErrorSMTPAuth);
  num(keys::ErrorPort, s.ErrorPort);

  num(keys::MessageServicePort, s.MessageServicePort);
  num(keys::MessageServiceTimeout, s.MessageServiceTimeout);
  num(keys::MessageServiceMaxConnections, s.MessageServiceMaxConnections);
  num(keys::MessageServiceLoginTimeOut, s.MessageServiceLoginTimeOut);
  // Neither may switch its guard off.
  if (s.MessageServiceMaxConnections < 1) s.MessageServiceMaxConnections = ServerSettings().MessageServiceMaxConnections;
  if (s.MessageServiceLoginTimeOut < 1) s.MessageServiceLoginTimeOut = ServerSettings().MessageServiceLoginTimeOut;

  num(keys::MetricsPort, s.MetricsPort);
  if (s.MetricsPort < 0 || s.MetricsPort > 65535) s.MetricsPort = 0;
  str(keys::MetricsAddress, s.MetricsAddress);

  str(keys::AdminPassPhrase, s.AdminPassPhrase);
  num(keys::MaxFailedLoginsPerSecond, s.MaxFailedLoginsPerSecond);

  flag(keys::DkimEnabled, s.DkimEnabled);
}

// System servers are trimmed and blanks dropped; custom servers are merged only when the list is
// non-empty and enabled. Duplicates are skipped without regard to case, and only among the entries
// being added. With system {A, B} and custom {B, C}, ISP first gives A, B, C, and custom first
// gives B, C, A.
std::vector<std::string> BuildDnsServerList(const std::vector<std::string>& systemServers,
                                            const std::vector<std::string>& customDns,
                                            bool useCustomDns, bool ispDnsFirst) {
  std::vector<std::string> list;
  for (const auto& s : systemServers) {
    std::string t = Trim(s);
    if (!t.empty()) list.push_back(t);
  }
  if (customDns.empty() || !useCustomDns) return list;
  if (ispDnsFirst) {
    for (const auto& c : customDns)
      if (!ContainsIgnoreCase(list, c)) list.push_back(c);
    return list;
  }
  std::vector<std::string> merged = customDns;
  for (const auto& s : list)
    if (!ContainsIgnoreCase(merged, s)) merged.push_back(s);
  return merged;
}

ServerSettings LoadServerSettings(const SettingsEnvironment& env) {
  ServerSettings s;
  // 1. Data folder. Linux file names are case-sensitive, so the path is kept as given.
  std::string root = env.dataDir.empty() ? platform::ExecutableFolder() : env.dataDir;
  std::error_code ec;
  // A relative folder resolves against the current directory; if that fails the path is kept as
  // given, and lexically_normal removes '.' and '..' without touching the disk.
  auto abs = std::filesystem::absolute(root, ec);
  if (!ec) root = abs.lexically_normal().string();
  s.paths = DataPaths::ForRoot(root);

  // 2. Version text.
  s.versionText = GetFileVersionText(1);

  // 6. Folders, in order (the data folder itself first, so the registry can live there).
  EnsureFolder(s.paths.root);
  EnsureFolder(s.paths.mailbox);
  EnsureFolder(s.paths.signatureFolder);
  EnsureFolder(s.paths.mailsFolder);
  EnsureFolder(s.paths.tempFolder);
  EnsureFolder(s.paths.usersFolder);
  EnsureFolder(s.paths.copiesFolder);

  // 3. Rootpath in the machine store.
  {
    // An explicit registryFile wins; otherwise the default is derived from the root, which is why
    // the folders exist by now. The store is destroyed at the end of the block.
    platform::RegistryStore reg(env.registryFile.empty()
                                    ? platform::RegistryStore::DefaultMachinePath(s.paths.root)
                                    : env.registryFile);
    reg.WriteString(platform::kProductKey, "Rootpath", s.paths.root);
  }

  // 7. Text lists.
  s.GlobalRuleList = LoadTextList(s.paths.rulesTxt);
  // dns.txt is read as the custom list here and rewritten at the end with the merged list, so
  // after one load it also holds the system servers, and the next load reads them as custom
  // entries.
  s.CustomDnsList = LoadTextList(s.paths.dnsTxt);
  s.AllowedIPList = LoadTextList(s.paths.ipTxt);

  // 8. Keys.
  ReadSettingsIni(s.paths.settingsIni, s);

  // 9-10. DNS servers, written back to dns.txt.
  s.DnsServerList = BuildDnsServerList(platform::ReadSystemDnsServers(env.resolvConf), s.CustomDnsList,
                                       s.UseCustomDNS, s.ISPDNSFirst);
  SaveTextList(s.paths.dnsTxt, s.DnsServerList);
  return s;
}

// The holder starts with a default-constructed record, so Get never returns null before the first
// Set or Reload, though that record's paths are empty.
SettingsHolder::SettingsHolder(SettingsEnvironment env)
    : env_(std::move(env)), current_(std::make_shared<const ServerSettings>()) {}

std::shared_ptr<const ServerSettings> SettingsHolder::Get() const {
  std::lock_guard l(mu_);
  return current_;
}

// The whole load, including its folder, registry and dns.txt writes, runs without the lock; when
// two Reloads overlap, both load and the later swap wins.
void SettingsHolder::Reload() { Set(LoadServerSettings(env_)); }

void SettingsHolder::Set(ServerSettings s) {
  // The record is moved into its shared allocation before locking, so the critical section is a
  // single pointer assignment.
  auto next = std::make_shared<const ServerSettings>(std::move(s));
  std::lock_guard l(mu_);
  current_ = std::move(next);
}

}  // namespace kovra
