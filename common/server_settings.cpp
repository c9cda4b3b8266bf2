#include "common/server_settings.h"

#include <cstdlib>
#include <filesystem>
#include <type_traits>

#include "common/durable_file.h"
#include "common/routines.h"
#include "common/settings_table.h"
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
  p.limitsDat = p.root + "Limits.dat";
  return p;
}

std::string DataPaths::UserFolder(const std::string& login) const { return usersFolder + login + "/"; }

namespace {

bool ContainsIgnoreCase(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& e : list)
    if (EqualsIgnoreCase(e, s)) return true;
  return false;
}

// The server keeps its loops and guards inside sane bounds whatever the file
// says; the monitor shows the file as it is.
template <class T>
void ApplyLimits(const SettingLimits& limits, T SettingsValues::*field, SettingsValues& s) {
  static const SettingsValues defaults;
  const long long value = s.*field;
  if (value < limits.min) s.*field = defaults.*field;
  if (value > limits.max) s.*field = limits.aboveGivesDefault ? defaults.*field : static_cast<T>(limits.max);
}

void ReadSetting(const platform::IniFile& ini, const SettingRow& row, SettingsValues& s, SettingsReader reader) {
  const char* section = row.key.section;
  const char* name = row.key.name;
  // A missing or malformed value keeps what the field holds: the caller's default.
  auto integer = [&](long long current) { return ini.ReadInteger(section, name, current / row.scale) * row.scale; };
  std::visit(
      [&](auto field) {
        using T = std::remove_reference_t<decltype(s.*field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          s.*field = ini.ReadString(section, name, row.computedDefault ? row.computedDefault() : s.*field);
        } else if constexpr (std::is_same_v<T, bool>) {
          s.*field = ini.ReadBool(section, name, s.*field);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (ini.HasKey(section, name)) s.*field = SplitSettingList(ini.ReadString(section, name, ""));
        } else {
          s.*field = static_cast<T>(integer(s.*field));
          if (reader == SettingsReader::kServer) ApplyLimits(row.limits, field, s);
        }
      },
      row.field);
}

}  // namespace

void ReadSettingsIni(const std::string& iniPath, SettingsValues& s, SettingsReader reader) {
  platform::IniFile ini(iniPath);
  for (const SettingRow& row : SettingsTable()) ReadSetting(ini, row, s, reader);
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
    if (!reg.WriteString(platform::kProductKey, "Rootpath", s.paths.root))
      s.writeProblems.push_back("Can not write the data folder's path to " + reg.Path() + ".");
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
  if (!SaveTextList(s.paths.dnsTxt, s.DnsServerList))
    s.writeProblems.push_back("Can not write the DNS server list to " + s.paths.dnsTxt + ".");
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
