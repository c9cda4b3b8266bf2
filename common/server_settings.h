// The server settings record: one field per Settings.ini key, the data-folder
// paths and the text lists. LoadServerSettings builds a fresh snapshot; the
// holder swaps it in under a lock so readers on other threads always see one
// consistent record and never a list that is being replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovra {

struct DataPaths {
  std::string root;          // data folder, with trailing '/'
  std::string mailbox;       // Mailbox/
  std::string mailsDat;      // Mailbox/Mails.dat
  std::string mailsFolder;   // Mailbox/Mails/
  std::string copiesDat;     // Mailbox/Copies.dat
  std::string copiesFolder;  // Mailbox/Copies/
  std::string receiveLog;    // Mailbox/Receive.txt
  std::string sendLog;       // Mailbox/relay.txt
  std::string statusLog;     // Mailbox/Status.txt
  std::string userDat;       // User.dat
  std::string smtpsDat;      // SMTPs.dat
  std::string usersFolder;   // Users/
  std::string signatureFolder;  // Signature/
  std::string tempFolder;    // Temp/
  std::string nagMail;       // NagMail.txt
  std::string nagMailAR;     // NagMailAR.txt
  std::string rulesTxt;      // Rules.txt
  std::string ipTxt;         // ip.txt
  std::string dnsTxt;        // dns.txt
  std::string settingsIni;   // Settings.ini
  std::string limitsDat;     // Limits.dat: recipients counted against the sending limits

  static DataPaths ForRoot(const std::string& root);
  // Folder of one user (Users/<login>/). Only for plain login names.
  std::string UserFolder(const std::string& login) const;
};

// One field per Settings.ini key, named as the key, each initialised to its
// default: the settings table (settings_table.h) takes the defaults and the
// types from here, so they are written nowhere else.
struct SettingsValues {
  // [General]
  std::string ServerName = "KovraSMTP1";
  std::string Language = "English";
  bool CheckUpdate = true;
  int RcvLogCount = 100;
  int SndLogCount = 500;

  // [SMTP]
  int SMTPPort = 25;
  int MaxConnections = 10;
  // Connections open at once from one address, on both SMTP ports.
  int SMTPMaxConnectionsPerAddress = 20;
  int TimeOut = 20000;
  bool SMTPAuth = false;
  int IfNoAllowIPs = 0;
  int64_t MaxMessageSize = 52428800;  // server-wide cap on one message, bytes
  std::string TLSCertFile;      // PEM; with TLSKeyFile, STARTTLS is offered
  std::string TLSKeyFile;
  bool RequireTLSForAuth = true;  // AUTH only inside TLS while STARTTLS is offered
  int SMTPSPort = 0;              // implicit TLS from the first byte; 0: none

  // [Sender]
  int Threads = 5;
  int SendTimeOut = 50000;
  bool UseTLS = true;  // STARTTLS when the receiving server offers it
  int MaxConnectionsPerDomain = 10;  // simultaneous connections to one recipient domain or relay host
  int MailsPerConnection = 20;       // mails over one connection (RSET between); 1: no reuse
  int DomainPauseSeconds = 60;       // first pause after a 421 / 4.7.x, doubling up to 30 minutes
  int SenderPort = 25;
  int MailKeepDay = 3;
  bool UseGroup = true;
  int GroupBy = 0;
  int NoGroupChoice = 0;
  bool KeepMailCopy = false;
  int HeloChoice = 0;
  std::string HeloName;
  bool ISPDNSFirst = true;
  bool UseCustomDNS = true;
  int WhenFailed = 2;
  bool DeleteMailAfterNotify = false;
  std::string NotifyAddress = "FORM";
  std::string MailMasterAddress = "postmaster@localhost";
  bool Retry = false;
  int RetryCount = 48;
  int64_t RetryInterval = 1800 * 1000;  // milliseconds
  bool UseRule = false;
  std::string NagMessageSubject = "Undeliverable Message.";
  bool IncludeSubject = true;
  std::string NagMessageSubjectAR = "Undeliverable Message.";
  std::string RetryInfo =
      "%SERVERNAME has turn on the Retry-delivery, this email will be retried for "
      "%RETRYTOTALCOUNT times and interval is %RETRYINTERVAL.";
  bool UseProxy = false;
  bool ProxyAuth = false;
  std::string SocksVersion = "Socks5";
  std::string Proxyhost;
  std::string ProxyUsername;
  std::string ProxyPassword;
  int ProxyPort = 0;
  // Public DNS servers tried after the listed ones; loopback-only in tests.
  std::vector<std::string> FallbackDnsServers = {"8.8.8.8", "1.1.1.1"};
  // Where the hosted relay service's host list is fetched from; empty: no list.
  std::string HostedRelayListUrl;
  // An extra CA bundle (PEM) trusted for OAuth token endpoints besides the
  // system's: a private identity provider, or a test's own certificate.
  std::string OAuthCAFile;

  // [Signature]
  bool InsertSignature = false;

  // [ErrorMail] (read, not acted on)
  std::string ErrorSMTP = "Localhost";
  std::string ErrorUsername;
  std::string ErrorPassword;
  std::string YourEmail;
  bool ErrorSMTPAuth = false;
  int ErrorPort = 25;

  // [MessageService]
  int MessageServicePort = 8090;
  int MessageServiceTimeout = 5000;
  // Control connections open at once, and the seconds one that has not
  // logged in may stay silent (a logged-in one may wait as long as it likes).
  int MessageServiceMaxConnections = 50;
  int MessageServiceLoginTimeOut = 60;
  // The addresses the control port listens on (commas between several);
  // empty: 127.0.0.1 and ::1 only, since the protocol has no TLS.
  std::string MessageServiceBindAddress;
  // Control connections open at once from one address (127.0.0.1, ::1 and
  // the Unix socket are not counted).
  int MessageServiceMaxConnectionsPerAddress = 5;

  // [Metrics]
  // The HTTP endpoint for monitoring (GET /metrics); 0: none. Taken up at start.
  int MetricsPort = 0;
  std::string MetricsAddress = "127.0.0.1";

  // [Security]
  // Pass phrase of the administrator password cipher (the stored value stays
  // compatible with the monitor's first-use wizard while this is unchanged).
  std::string AdminPassPhrase = "qe7wyt2mbv9xcz8hrn4gpl6dsa3kw1";
  // Refused logins (SMTP AUTH and the control port together) allowed in any
  // one second from all addresses; further attempts wait. 0: no ceiling.
  int MaxFailedLoginsPerSecond = 5;

  // [DKIM]
  // Sign outgoing mail with the keys named in dkim.txt.
  bool DkimEnabled = false;

  // [Limits]
  // Recipients one account (authenticated) or one client address (not
  // authenticated) may send to per hour and per day; 0 turns one off.
  int AccountRecipientsPerHour = 500;
  int AccountRecipientsPerDay = 2000;
  int AddressRecipientsPerHour = 1000;
  int AddressRecipientsPerDay = 5000;
  // An account refused for longer than AutoLockMinutes in a row is locked.
  bool AutoLock = true;
  int AutoLockMinutes = 30;

  bool operator==(const SettingsValues&) const = default;
};

// The server's record: the keys, the data-folder paths and the text lists.
struct ServerSettings : SettingsValues {
  DataPaths paths;
  std::string versionText;  // GetFileVersionText(1)
  // What loading had to write and could not (the root path, dns.txt); the
  // server puts each in the status log.
  std::vector<std::string> writeProblems;

  // Text lists.
  std::vector<std::string> AllowedIPList;
  std::vector<std::string> CustomDnsList;
  std::vector<std::string> GlobalRuleList;
  std::vector<std::string> DnsServerList;
};

// Where the loader looks for things outside the data folder. Tests point
// these at their own files so nothing reads the machine's real configuration.
struct SettingsEnvironment {
  std::string dataDir;          // data folder (absolute or relative)
  std::string resolvConf = "/etc/resolv.conf";
  std::string registryFile;     // machine store; empty: platform default
};

// Runs every step of the settings load (folders, Rootpath, text lists, keys,
// DNS list, dns.txt rewrite). On a folder that cannot be created it prints
// "Error creating folder <path>" and ends the process.
ServerSettings LoadServerSettings(const SettingsEnvironment& env);

// Which program reads Settings.ini: the server applies the table's limits
// (Threads and the like); the monitor shows and writes back what the file
// holds, its number boxes keeping their own ranges.
enum class SettingsReader { kServer, kMonitor };

// Reads every key of the settings table into `s` (no files other than the
// INI). A missing or malformed key leaves the field as it was, so the caller
// starts from the defaults it wants (the record's own, or the monitor's).
void ReadSettingsIni(const std::string& iniPath, SettingsValues& s,
                     SettingsReader reader = SettingsReader::kServer);

// Merges system and custom DNS servers as the settings rules say.
std::vector<std::string> BuildDnsServerList(const std::vector<std::string>& systemServers,
                                            const std::vector<std::string>& customDns,
                                            bool useCustomDns, bool ispDnsFirst);

// Process-wide holder of the current settings snapshot.
class SettingsHolder {
 public:
  explicit SettingsHolder(SettingsEnvironment env);
  // Current snapshot; cheap, safe from any thread, never changes under you.
  std::shared_ptr<const ServerSettings> Get() const;
  // Re-runs LoadServerSettings and swaps the result in.
  void Reload();
  // Swap in a given record (tests, and the first load).
  void Set(ServerSettings s);
  const SettingsEnvironment& Environment() const { return env_; }

 private:
  SettingsEnvironment env_;
  mutable std::mutex mu_;
  std::shared_ptr<const ServerSettings> current_;
};

}  // namespace kovra
