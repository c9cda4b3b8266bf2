#include "common/server_settings.h"

#include <cstdlib>
#include <filesystem>

#include "common/durable_file.h"
#include "common/routines.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace kovra {

DataPaths DataPaths::ForRoot(const std::string& rootIn) {
  DataPaths p;
  p.root = rootIn;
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

void ReadSettingsIni(const std::string& iniPath, ServerSettings& s) {
  platform::IniFile ini(iniPath);
  auto str = [&](const char* sec, const char* key, std::string& field) {
    field = ini.ReadString(sec, key, field);
  };
  auto num = [&](const char* sec, const char* key, int& field) {
    field = static_cast<int>(ini.ReadInteger(sec, key, field));
  };
  auto flag = [&](const char* sec, const char* key, bool& field) { field = ini.ReadBool(sec, key, field); };

  str("General", "ServerName", s.ServerName);
  str("General", "Language", s.Language);
  flag("General", "CheckUpdate", s.CheckUpdate);
  num("General", "RcvLogCount", s.RcvLogCount);
  num("General", "SndLogCount", s.SndLogCount);

  num("SMTP", "SMTPPort", s.SMTPPort);
  num("SMTP", "MaxConnections", s.MaxConnections);
  num("SMTP", "TimeOut", s.TimeOut);
  flag("SMTP", "SMTPAuth", s.SMTPAuth);
  num("SMTP", "IfNoAllowIPs", s.IfNoAllowIPs);
  s.MaxMessageSize = ini.ReadInteger("SMTP", "MaxMessageSize", s.MaxMessageSize);

  num("Sender", "Threads", s.Threads);
  if (s.Threads > 100) s.Threads = 100;
  if (s.Threads < 1) s.Threads = 5;
  num("Sender", "SendTimeOut", s.SendTimeOut);
  num("Sender", "SenderPort", s.SenderPort);
  num("Sender", "MailKeepDay", s.MailKeepDay);
  flag("Sender", "UseGroup", s.UseGroup);
  num("Sender", "GroupBy", s.GroupBy);
  num("Sender", "NoGroupChoice", s.NoGroupChoice);
  flag("Sender", "KeepMailCopy", s.KeepMailCopy);
  num("Sender", "HeloChoice", s.HeloChoice);
  s.HeloName = ini.ReadString("Sender", "HeloName", GetLocalComputerName());
  flag("Sender", "ISPDNSFirst", s.ISPDNSFirst);
  flag("Sender", "UseCustomDNS", s.UseCustomDNS);
  num("Sender", "WhenFailed", s.WhenFailed);
  flag("Sender", "DeleteMailAfterNotify", s.DeleteMailAfterNotify);
  str("Sender", "NotifyAddress", s.NotifyAddress);
  str("Sender", "MailMasterAddress", s.MailMasterAddress);
  flag("Sender", "Retry", s.Retry);
  num("Sender", "RetryCount", s.RetryCount);
  s.RetryInterval = ini.ReadInteger("Sender", "RetryInterval", s.RetryInterval / 1000) * 1000;
  flag("Sender", "UseRule", s.UseRule);
  str("Sender", "NagMessageSubject", s.NagMessageSubject);
  flag("Sender", "IncludeSubject", s.IncludeSubject);
  str("Sender", "NagMessageSubjectAR", s.NagMessageSubjectAR);
  str("Sender", "RetryInfo", s.RetryInfo);
  flag("Sender", "UseProxy", s.UseProxy);
  flag("Sender", "ProxyAuth", s.ProxyAuth);
  str("Sender", "SocksVersion", s.SocksVersion);
  str("Sender", "Proxyhost", s.Proxyhost);
  str("Sender", "ProxyUsername", s.ProxyUsername);
  str("Sender", "ProxyPassword", s.ProxyPassword);
  num("Sender", "ProxyPort", s.ProxyPort);
  if (ini.HasKey("Sender", "FallbackDnsServers"))
    s.FallbackDnsServers = SplitList(ini.ReadString("Sender", "FallbackDnsServers", ""));
  str("Sender", "HostedRelayListUrl", s.HostedRelayListUrl);

  flag("Signature", "InsertSignature", s.InsertSignature);

  str("ErrorMail", "ErrorSMTP", s.ErrorSMTP);
  str("ErrorMail", "Username", s.ErrorUsername);
  str("ErrorMail", "Password", s.ErrorPassword);
  str("ErrorMail", "YourEmail", s.YourEmail);
  flag("ErrorMail", "SMTPAuth", s.ErrorSMTPAuth);
  num("ErrorMail", "ErrorPort", s.ErrorPort);

  num("MessageService", "MessageServicePort", s.MessageServicePort);
  num("MessageService", "MessageServiceTimeout", s.MessageServiceTimeout);

  str("Security", "AdminPassPhrase", s.AdminPassPhrase);
}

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
    platform::RegistryStore reg(env.registryFile.empty()
                                    ? platform::RegistryStore::DefaultMachinePath(s.paths.root)
                                    : env.registryFile);
    reg.WriteString(platform::kProductKey, "Rootpath", s.paths.root);
  }

  // 7. Text lists.
  s.GlobalRuleList = LoadTextList(s.paths.rulesTxt);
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

SettingsHolder::SettingsHolder(SettingsEnvironment env)
    : env_(std::move(env)), current_(std::make_shared<const ServerSettings>()) {}

std::shared_ptr<const ServerSettings> SettingsHolder::Get() const {
  std::lock_guard l(mu_);
  return current_;
}

void SettingsHolder::Reload() { Set(LoadServerSettings(env_)); }

void SettingsHolder::Set(ServerSettings s) {
  auto next = std::make_shared<const ServerSettings>(std::move(s));
  std::lock_guard l(mu_);
  current_ = std::move(next);
}

}  // namespace kovra
