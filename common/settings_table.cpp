/*
 * Describes each Settings.ini key once as a row that binds the key to a SettingsValues member
 * pointer, together with the monitor's save position and form handling, limits, a scale and any
 * special default. SetFromText and SettingText convert between a field and its INI text with
 * std::visit over the row's member-pointer variant, so one conversion serves every field of a
 * type. The table is built on first use and shared after that. FindSetting looks keys up without
 * regard to case, and the default helpers choose which default a row gets for the server or for
 * the monitor.
 */
#include "common/settings_table.h"

#include <cstdlib>

#include "common/routines.h"

namespace kovra {
namespace {

using V = SettingsValues;
using enum MonitorSave;
using enum PropertiesForm;

// Rows go by section, and within a section in the order the monitor writes
// them: a key new to the file is added after its section's last one, so the
// file keeps the layout the monitor has always given it.
std::vector<SettingRow> Rows() {
  // Rows use positional initialisation for key, field, save and form, or designated initialisers
  // to reach limits, scale or the defaults; members not named keep their default member
  // initialisers.
  return {
    // [General]
    {keys::ServerName, &V::ServerName, kBeforeIpList},  // the monitor writes the name it holds
    {keys::Language, &V::Language},
    {keys::CheckUpdate, &V::CheckUpdate, kBeforeIpList, kEdited},
    {keys::RcvLogCount, &V::RcvLogCount, kBeforeIpList, kEditedSetDefault},
    {keys::SndLogCount, &V::SndLogCount, kBeforeDnsList, kEditedSetDefault},

    // [SMTP]
    {keys::SMTPPort, &V::SMTPPort, kBeforeIpList, kEditedSetDefault},
    {keys::MaxConnections, &V::MaxConnections, kBeforeIpList},  // no control: written back as read
    {keys::TimeOut, &V::TimeOut, kBeforeIpList, kEditedSetDefault},
    // A file without the key shows authentication as required in the monitor.
    {.key = keys::SMTPAuth, .field = &V::SMTPAuth, .save = kBeforeIpList, .form = kEdited, .monitorDefault = "1"},
    {keys::IfNoAllowIPs, &V::IfNoAllowIPs, kBeforeIpList, kEdited},
    {keys::MaxMessageSize, &V::MaxMessageSize},
    {keys::TLSCertFile, &V::TLSCertFile},
    {keys::TLSKeyFile, &V::TLSKeyFile},
    {keys::RequireTLSForAuth, &V::RequireTLSForAuth},
    {keys::SMTPSPort, &V::SMTPSPort},
    {.key = keys::SMTPMaxConnectionsPerAddress, .field = &V::SMTPMaxConnectionsPerAddress, .limits = {.min = 1}},

    // [Sender]
    {.key = keys::Threads, .field = &V::Threads, .save = kBeforeDnsList, .form = kEditedSetDefault,
     .limits = {.min = 1, .max = 100}},
    {keys::SendTimeOut, &V::SendTimeOut, kBeforeDnsList, kEditedSetDefault},
    {keys::SenderPort, &V::SenderPort, kBeforeDnsList, kEditedSetDefault},
    {keys::MailKeepDay, &V::MailKeepDay, kBeforeDnsList, kEditedSetDefault},
    {keys::UseGroup, &V::UseGroup, kBeforeDnsList, kEditedSetDefault},
    {keys::GroupBy, &V::GroupBy, kBeforeDnsList},  // no control: the monitor always writes 0
    {keys::NoGroupChoice, &V::NoGroupChoice, kBeforeDnsList, kEditedSetDefault},
    {keys::HeloChoice, &V::HeloChoice, kBeforeDnsList, kEditedSetDefault},
    {.key = keys::HeloName, .field = &V::HeloName, .save = kBeforeDnsList, .form = kEditedSetDefault,
     .computedDefault = &GetLocalComputerName},
    {keys::KeepMailCopy, &V::KeepMailCopy, kBeforeDnsList, kEdited},
    {keys::ISPDNSFirst, &V::ISPDNSFirst, kBeforeDnsList, kEditedSetDefault},
    {keys::UseCustomDNS, &V::UseCustomDNS, kBeforeDnsList, kEditedSetDefault},
    {keys::WhenFailed, &V::WhenFailed, kBeforeRuleList, kEditedSetDefault},
    {keys::DeleteMailAfterNotify, &V::DeleteMailAfterNotify, kBeforeRuleList, kEdited},
    {keys::NotifyAddress, &V::NotifyAddress, kBeforeRuleList, kEdited},
    {keys::MailMasterAddress, &V::MailMasterAddress, kBeforeRuleList, kEdited},
    {keys::Retry, &V::Retry, kBeforeRuleList, kEditedSetDefault},
    {keys::RetryCount, &V::RetryCount, kBeforeRuleList, kEditedSetDefault},
    {.key = keys::RetryInterval, .field = &V::RetryInterval, .save = kBeforeRuleList, .form = kEditedSetDefault,
     .scale = 1000},
    {keys::UseRule, &V::UseRule, kBeforeRuleList, kEditedSetDefault},
    {keys::UseProxy, &V::UseProxy, kAfterLists, kEditedSetDefault},
    {keys::ProxyAuth, &V::ProxyAuth, kAfterLists, kEdited},
    {keys::SocksVersion, &V::SocksVersion, kAfterLists, kEdited},
    {keys::Proxyhost, &V::Proxyhost, kAfterLists, kEdited},
    {keys::ProxyUsername, &V::ProxyUsername, kAfterLists, kEdited},
    {keys::ProxyPassword, &V::ProxyPassword, kAfterLists, kEdited},
    {keys::ProxyPort, &V::ProxyPort, kAfterLists, kEdited},
    {keys::UseTLS, &V::UseTLS},
    // The notification texts: the template editors write these themselves.
    {keys::NagMessageSubject, &V::NagMessageSubject},
    {keys::IncludeSubject, &V::IncludeSubject},
    {keys::NagMessageSubjectAR, &V::NagMessageSubjectAR},
    {keys::RetryInfo, &V::RetryInfo},
    {keys::FallbackDnsServers, &V::FallbackDnsServers},
    {keys::HostedRelayListUrl, &V::HostedRelayListUrl},
    {.key = keys::MaxConnectionsPerDomain, .field = &V::MaxConnectionsPerDomain, .limits = {.min = 1}},
    {.key = keys::MailsPerConnection, .field = &V::MailsPerConnection, .limits = {.min = 1}},
    {.key = keys::DomainPauseSeconds, .field = &V::DomainPauseSeconds, .limits = {.min = 1}},
    {keys::OAuthCAFile, &V::OAuthCAFile},

    // [Signature]
    {keys::InsertSignature, &V::InsertSignature, kAfterLists, kEdited},

    // [ErrorMail]
    {keys::ErrorSMTP, &V::ErrorSMTP, kAfterLists, kEditedSetDefault},
    {keys::ErrorUsername, &V::ErrorUsername, kAfterLists, kEditedSetDefault},
    {keys::ErrorPassword, &V::ErrorPassword, kAfterLists, kEditedSetDefault},
    {keys::YourEmail, &V::YourEmail, kAfterLists, kEdited},
    {keys::ErrorSMTPAuth, &V::ErrorSMTPAuth, kAfterLists, kEditedSetDefault},
    {keys::ErrorPort, &V::ErrorPort, kAfterLists, kEditedSetDefault},

    // [MessageService]
    {keys::MessageServicePort, &V::MessageServicePort, kAfterLists, kEdited},
    {keys::MessageServiceTimeout, &V::MessageServiceTimeout, kAfterLists, kEdited},
    // Neither may switch its guard off.
    {.key = keys::MessageServiceMaxConnections, .field = &V::MessageServiceMaxConnections, .limits = {.min = 1}},
    {.key = keys::MessageServiceLoginTimeOut, .field = &V::MessageServiceLoginTimeOut, .limits = {.min = 1}},
    {keys::MessageServiceBindAddress, &V::MessageServiceBindAddress},
    {.key = keys::MessageServiceMaxConnectionsPerAddress, .field = &V::MessageServiceMaxConnectionsPerAddress,
     .limits = {.min = 1}},

    // [Metrics]
    {.key = keys::MetricsPort, .field = &V::MetricsPort, .limits = {0, 65535, true}},
    {keys::MetricsAddress, &V::MetricsAddress},

    // [Security]
    {keys::AdminPassPhrase, &V::AdminPassPhrase},
    {keys::MaxFailedLoginsPerSecond, &V::MaxFailedLoginsPerSecond},

    // [DKIM]
    {keys::DkimEnabled, &V::DkimEnabled, kAfterLists, kEdited},

    // [Limits]: a count below 0 gives the default, 0 turns a limit off.
    {.key = keys::AccountRecipientsPerHour, .field = &V::AccountRecipientsPerHour, .save = kAfterLists,
     .form = kEdited, .limits = {.min = 0}},
    {.key = keys::AccountRecipientsPerDay, .field = &V::AccountRecipientsPerDay, .save = kAfterLists,
     .form = kEdited, .limits = {.min = 0}},
    {.key = keys::AddressRecipientsPerHour, .field = &V::AddressRecipientsPerHour, .save = kAfterLists,
     .form = kEdited, .limits = {.min = 0}},
    {.key = keys::AddressRecipientsPerDay, .field = &V::AddressRecipientsPerDay, .save = kAfterLists,
     .form = kEdited, .limits = {.min = 0}},
    {keys::AutoLock, &V::AutoLock, kAfterLists, kEdited},
    {.key = keys::AutoLockMinutes, .field = &V::AutoLockMinutes, .save = kAfterLists, .form = kEdited,
     .limits = {.min = 1}},
  };
}

// Inherits each lambda's call operator so one std::visit can pick the branch that matches the
// member-pointer type held in row.field.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Sets the field from text in the file's form (defaults given as text).
void SetFromText(const SettingRow& row, SettingsValues& v, const std::string& text) {
  // strtoll stops at the first non-digit and gives 0 for text with no leading number, so "abc"
  // sets a number field to 0 and a bool to false; the string and list branches ignore this value.
  const long long number = std::strtoll(text.c_str(), nullptr, 10);
  // Integer fields are multiplied by the row's scale, so RetryInterval text "1800" becomes
  // 1800000.
  std::visit(Overloaded{
                 [&](std::string V::*f) { v.*f = text; },
                 [&](int V::*f) { v.*f = static_cast<int>(number * row.scale); },
                 [&](int64_t V::*f) { v.*f = number * row.scale; },
                 [&](bool V::*f) { v.*f = number != 0; },
                 [&](std::vector<std::string> V::*f) { v.*f = SplitSettingList(text); },
             },
             row.field);
}

}  // namespace

// A function-local static, initialised once even on concurrent first calls; the vector and its
// rows live for the rest of the program, and the pointers FindSetting returns rely on that.
const std::vector<SettingRow>& SettingsTable() {
  static const std::vector<SettingRow> rows = Rows();
  return rows;
}

// A linear scan where the first match wins; section and name both compare without case, so
// ("sender", "threads") finds the Threads row. Unknown keys give null.
const SettingRow* FindSetting(const std::string& section, const std::string& name) {
  for (const SettingRow& row : SettingsTable())
    if (EqualsIgnoreCase(row.key.section, section) && EqualsIgnoreCase(row.key.name, name)) return &row;
  return nullptr;
}

// Commas, spaces and semicolons all separate entries and empty pieces are dropped, so "a, b;;c"
// gives a, b and c.
std::vector<std::string> SplitSettingList(const std::string& text) {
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

// Numbers are divided by the scale with integer division, so 1800000 ms writes as "1800" and 1500
// ms as "1"; bools write "1" or "0".
std::string SettingText(const SettingRow& row, const SettingsValues& v) {
  return std::visit(Overloaded{
                        [&](std::string V::*f) { return v.*f; },
                        [&](int V::*f) { return std::to_string(v.*f / row.scale); },
                        [&](int64_t V::*f) { return std::to_string(v.*f / row.scale); },
                        [&](bool V::*f) { return std::string(v.*f ? "1" : "0"); },
                        [&](std::vector<std::string> V::*f) {
                          std::string joined;
                          // Entries are joined with ',' and no space, and an empty list gives an
                          // empty string; SplitSettingList reads the same entries back as long as
                          // no entry holds a separator.
                          for (const std::string& e : v.*f) joined += (joined.empty() ? "" : ",") + e;
                          return joined;
                        },
                    },
                    row.field);
}

// Order of precedence: the monitor's text override (only when reading for the monitor), then a
// computed default such as the local computer name, then the built-in record value turned into
// text.
std::string DefaultSettingText(const SettingRow& row, SettingsReader reader) {
  if (reader == SettingsReader::kMonitor && row.monitorDefault) return row.monitorDefault;
  if (row.computedDefault) return row.computedDefault();
  static const SettingsValues defaults;
  return SettingText(row, defaults);
}

void ResetSetting(const SettingRow& row, SettingsValues& v, SettingsReader reader) {
  // Rows with an override or a computed default go through SetFromText and are parsed like file
  // text. All other rows copy the member straight from a default record, so RetryInterval stays
  // 1800000 with no divide and multiply in between.
  if ((reader == SettingsReader::kMonitor && row.monitorDefault) || row.computedDefault) {
    SetFromText(row, v, DefaultSettingText(row, reader));
    return;
  }
  static const SettingsValues defaults;
  // The generic lambda is instantiated for each member-pointer type in the variant, so this one
  // line covers strings, numbers, bools and lists.
  std::visit([&](auto field) { v.*field = defaults.*field; }, row.field);
}

// Starts from the built-in defaults and resets only the rows that have an override or a computed
// default; in this table that turns SMTPAuth on from its "1" and sets HeloName to the local
// computer name.
SettingsValues MonitorDefaults() {
  SettingsValues v;
  for (const SettingRow& row : SettingsTable())
    if (row.monitorDefault || row.computedDefault) ResetSetting(row, v, SettingsReader::kMonitor);
  return v;
}

}  // namespace kovra
