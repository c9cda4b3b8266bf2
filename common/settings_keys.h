// Every key of Settings.ini, by section and name, in one place; the settings
// table (settings_table.h) gives each the field it fills, and both programs
// read and write through that table, so they cannot drift apart. Names are
// matched without regard to case by the INI reader.
#pragma once

namespace kovra {

// One Settings.ini key as two C strings; every constant below is built from string literals, so
// the pointers stay valid for the whole program.
struct SettingsKey {
  // Section name without brackets, for example "Sender".
  const char* section;
  // The same name can appear in several sections (SMTPAuth in [SMTP] and [ErrorMail],
  // MaxConnections in [SMTP] and [MessageService]), so a key is only unique as a section and name
  // pair.
  const char* name;
};

namespace keys {

// [General]
inline constexpr SettingsKey ServerName{"General", "ServerName"};
inline constexpr SettingsKey Language{"General", "Language"};
inline constexpr SettingsKey CheckUpdate{"General", "CheckUpdate"};
// Both log counts are plain integers; in the table, RcvLogCount is saved before the IP list and
// SndLogCount before the DNS list.
inline constexpr SettingsKey RcvLogCount{"General", "RcvLogCount"};
inline constexpr SettingsKey SndLogCount{"General", "SndLogCount"};

// [SMTP]
inline constexpr SettingsKey SMTPPort{"SMTP", "SMTPPort"};
// The whole server's cap on open SMTP connections; the per-address cap is a separate key.
inline constexpr SettingsKey MaxConnections{"SMTP", "MaxConnections"};
// The constant carries an SMTP prefix because [MessageService] has a key of the same file name;
// the name in the file stays unprefixed.
inline constexpr SettingsKey SMTPMaxConnectionsPerAddress{"SMTP", "MaxConnectionsPerAddress"};
inline constexpr SettingsKey TimeOut{"SMTP", "TimeOut"};
inline constexpr SettingsKey SMTPAuth{"SMTP", "SMTPAuth"};
inline constexpr SettingsKey IfNoAllowIPs{"SMTP", "IfNoAllowIPs"};
// Bytes, read as a 64-bit value; the default 52428800 is 50 × 1048576.
inline constexpr SettingsKey MaxMessageSize{"SMTP", "MaxMessageSize"};
inline constexpr SettingsKey TLSCertFile{"SMTP", "TLSCertFile"};
inline constexpr SettingsKey TLSKeyFile{"SMTP", "TLSKeyFile"};
inline constexpr SettingsKey RequireTLSForAuth{"SMTP", "RequireTLSForAuth"};
inline constexpr SettingsKey SMTPSPort{"SMTP", "SMTPSPort"};

// [Sender]
inline constexpr SettingsKey Threads{"Sender", "Threads"};
inline constexpr SettingsKey SendTimeOut{"Sender", "SendTimeOut"};
inline constexpr SettingsKey SenderPort{"Sender", "SenderPort"};
inline constexpr SettingsKey MailKeepDay{"Sender", "MailKeepDay"};
inline constexpr SettingsKey UseGroup{"Sender", "UseGroup"};
inline constexpr SettingsKey GroupBy{"Sender", "GroupBy"};
inline constexpr SettingsKey NoGroupChoice{"Sender", "NoGroupChoice"};
inline constexpr SettingsKey KeepMailCopy{"Sender", "KeepMailCopy"};
inline constexpr SettingsKey HeloChoice{"Sender", "HeloChoice"};
// A file without this key gives the local computer name, both in the server's reader and through
// the table's computed default.
inline constexpr SettingsKey HeloName{"Sender", "HeloName"};
// Matters only while UseCustomDNS is on: true puts the system servers ahead of the dns.txt servers
// in the merged list.
inline constexpr SettingsKey ISPDNSFirst{"Sender", "ISPDNSFirst"};
// Off: the DNS list is the system servers alone, whatever dns.txt holds.
inline constexpr SettingsKey UseCustomDNS{"Sender", "UseCustomDNS"};
inline constexpr SettingsKey WhenFailed{"Sender", "WhenFailed"};
inline constexpr SettingsKey DeleteMailAfterNotify{"Sender", "DeleteMailAfterNotify"};
inline constexpr SettingsKey NotifyAddress{"Sender", "NotifyAddress"};
inline constexpr SettingsKey MailMasterAddress{"Sender", "MailMasterAddress"};
inline constexpr SettingsKey Retry{"Sender", "Retry"};
inline constexpr SettingsKey RetryCount{"Sender", "RetryCount"};
// The record keeps milliseconds, so the server's reader multiplies by 1000 and the table row
// carries a scale of 1000.
inline constexpr SettingsKey RetryInterval{"Sender", "RetryInterval"};  // seconds
inline constexpr SettingsKey UseRule{"Sender", "UseRule"};
inline constexpr SettingsKey NagMessageSubject{"Sender", "NagMessageSubject"};
inline constexpr SettingsKey IncludeSubject{"Sender", "IncludeSubject"};
inline constexpr SettingsKey NagMessageSubjectAR{"Sender", "NagMessageSubjectAR"};
inline constexpr SettingsKey RetryInfo{"Sender", "RetryInfo"};
inline constexpr SettingsKey UseProxy{"Sender", "UseProxy"};
inline constexpr SettingsKey ProxyAuth{"Sender", "ProxyAuth"};
inline constexpr SettingsKey SocksVersion{"Sender", "SocksVersion"};
inline constexpr SettingsKey Proxyhost{"Sender", "Proxyhost"};
inline constexpr SettingsKey ProxyUsername{"Sender", "ProxyUsername"};
inline constexpr SettingsKey ProxyPassword{"Sender", "ProxyPassword"};
inline constexpr SettingsKey ProxyPort{"Sender", "ProxyPort"};
// The value is a list split on commas, spaces or semicolons; a present but empty value empties the
// list.
inline constexpr SettingsKey FallbackDnsServers{"Sender", "FallbackDnsServers"};
inline constexpr SettingsKey HostedRelayListUrl{"Sender", "HostedRelayListUrl"};
// Declared after the other Sender keys; the order of these constants has no effect on the file,
// since the table's row order decides where the monitor writes a key.
inline constexpr SettingsKey UseTLS{"Sender", "UseTLS"};
inline constexpr SettingsKey MaxConnectionsPerDomain{"Sender", "MaxConnectionsPerDomain"};
inline constexpr SettingsKey MailsPerConnection{"Sender", "MailsPerConnection"};
inline constexpr SettingsKey DomainPauseSeconds{"Sender", "DomainPauseSeconds"};
inline constexpr SettingsKey OAuthCAFile{"Sender", "OAuthCAFile"};

// [Signature]
inline constexpr SettingsKey InsertSignature{"Signature", "InsertSignature"};

// [ErrorMail]
inline constexpr SettingsKey ErrorSMTP{"ErrorMail", "ErrorSMTP"};
// The file names are plain Username and Password; the Error prefix only keeps the C++ constants
// apart.
inline constexpr SettingsKey ErrorUsername{"ErrorMail", "Username"};
inline constexpr SettingsKey ErrorPassword{"ErrorMail", "Password"};
inline constexpr SettingsKey YourEmail{"ErrorMail", "YourEmail"};
// Same file name as the [SMTP] key SMTPAuth; only the section tells them apart.
inline constexpr SettingsKey ErrorSMTPAuth{"ErrorMail", "SMTPAuth"};
inline constexpr SettingsKey ErrorPort{"ErrorMail", "ErrorPort"};

// [MessageService]
inline constexpr SettingsKey MessageServicePort{"MessageService", "MessageServicePort"};
inline constexpr SettingsKey MessageServiceTimeout{"MessageService", "MessageServiceTimeout"};
// File name MaxConnections, shared with [SMTP]; each section sets its own limit.
inline constexpr SettingsKey MessageServiceMaxConnections{"MessageService", "MaxConnections"};
inline constexpr SettingsKey MessageServiceLoginTimeOut{"MessageService", "LoginTimeOut"};  // seconds
inline constexpr SettingsKey MessageServiceBindAddress{"MessageService", "BindAddress"};
inline constexpr SettingsKey MessageServiceMaxConnectionsPerAddress{"MessageService", "MaxConnectionsPerAddress"};

// [Metrics]
inline constexpr SettingsKey MetricsPort{"Metrics", "Port"};
// Port and Address are generic names that only the [Metrics] section makes unique.
inline constexpr SettingsKey MetricsAddress{"Metrics", "Address"};

// [Security]
inline constexpr SettingsKey AdminPassPhrase{"Security", "AdminPassPhrase"};
inline constexpr SettingsKey MaxFailedLoginsPerSecond{"Security", "MaxFailedLoginsPerSecond"};

// [DKIM]
inline constexpr SettingsKey DkimEnabled{"DKIM", "Enabled"};

// [Limits]
inline constexpr SettingsKey AccountRecipientsPerHour{"Limits", "AccountRecipientsPerHour"};
// In the table these four counts have a minimum of 0, so 0 is kept as a value rather than
// replaced.
inline constexpr SettingsKey AccountRecipientsPerDay{"Limits", "AccountRecipientsPerDay"};
inline constexpr SettingsKey AddressRecipientsPerHour{"Limits", "AddressRecipientsPerHour"};
inline constexpr SettingsKey AddressRecipientsPerDay{"Limits", "AddressRecipientsPerDay"};
inline constexpr SettingsKey AutoLock{"Limits", "AutoLock"};
// The table keeps it at 1 or more.
inline constexpr SettingsKey AutoLockMinutes{"Limits", "AutoLockMinutes"};

}  // namespace keys
}  // namespace kovra
