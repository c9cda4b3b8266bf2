// The monitor's settings store: where the server's data folder is, the
// monitor's mirror of the server's Settings.ini and text lists, the per-user
// first-use flag and the server identity the main window fills in.
//
// It reads and writes the server's own files with the server's own code
// (IniFile, the registry stand-in and its location rules, the Settings.ini
// key table), so both programs always mean the same file and the same key.
//
// Thread: the GUI thread only (nothing here locks). Other threads get copies
// of the values they need.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/server_settings.h"

namespace kovra::monitor {

inline constexpr const char* kApplicationTitle = "Courvane Ruzuveraza Control Monitor";
// The per-user key holding "Firstuse" (a 32-bit 0 or 1).
inline constexpr const char* kMonitorUserKey = "SOFTWARE\\Tarnwell\\Courvane Ruzuveraza\\ControlMonitor";
inline constexpr const char* kMonitorIniName = "KovraCOntrol.ini";

// Where the monitor looks for things outside its settings: filled from the
// command line and the environment the same way the server fills its own, so
// that both find the same data folder and the same machine store.
struct MonitorEnvironment {
  std::string dataDir;          // --data-dir, $KOVRA_DATA_DIR, else the executable's folder
  std::string machineRegistry;  // --registry, $KOVRA_MACHINE_REGISTRY, else the platform default
  std::string userRegistry;     // $KOVRA_USER_REGISTRY, else the platform default
  std::string resolvConf = "/etc/resolv.conf";  // --resolv-conf, $KOVRA_RESOLV_CONF
  std::string serverExecutable;  // kovra-server beside the monitor's executable
  std::string error;             // a bad argument; empty when all were understood
};

// Reads the options above from the arguments (without the program name);
// arguments it does not know are left to the caller in `rest`.
MonitorEnvironment ParseMonitorEnvironment(const std::vector<std::string>& args,
                                           std::vector<std::string>* rest = nullptr);

// Called with "Error creating folder <path>" before the process ends; the
// dialogs library shows it in a message box. Without one, it goes to stderr.
using FolderErrorReporter = std::function<void(const std::string& message)>;

// Creates the folder and its missing parents (mode 0700). When it still does
// not exist, reports "Error creating folder " + path and ends the process at
// once (exit code 1).
void EnsureFolder(const std::string& path, const FolderErrorReporter& report);

// Clears `list` and appends the DNS servers this machine is configured with
// (the nameserver lines of the resolv.conf at `resolvConf`).
void DetectDNSServers(std::vector<std::string>& list, const std::string& resolvConf);

// The effective order in which DNS servers are tried: the detected list
// merged with the additional list (dns.txt) when UseCustomDNS is on.
std::vector<std::string> MergeDnsServers(const std::vector<std::string>& detected,
                                         const std::vector<std::string>& additional,
                                         bool useCustomDns, bool ispDnsFirst);

// A file of the data folder could not be written by SaveServerSettings.
class SettingsWriteError : public std::runtime_error {
 public:
  explicit SettingsWriteError(const std::string& path)
      : std::runtime_error("Cannot write " + path + "."), path_(path) {}
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The mirrored Settings.ini values, named as their keys, with the monitor's
// defaults (which differ from the server's for SMTPAuth).
struct MirroredSettings {
  // [General]
  std::string Language = "English";
  bool CheckUpdate = true;
  int RcvLogCount = 100;
  int SndLogCount = 500;
  // [SMTP]
  int SMTPPort = 25;
  int MaxConnections = 10;
  int TimeOut = 20000;
  bool SMTPAuth = true;
  int IfNoAllowIPs = 0;
  // [Sender]
  int Threads = 5;
  int SendTimeOut = 50000;
  int SenderPort = 25;
  int MailKeepDay = 3;
  bool UseGroup = true;
  int NoGroupChoice = 0;
  int HeloChoice = 0;
  std::string HeloName;  // default: this computer's name
  bool KeepMailCopy = false;
  bool ISPDNSFirst = true;
  bool UseCustomDNS = true;
  int WhenFailed = 2;
  bool DeleteMailAfterNotify = false;
  std::string NotifyAddress = "FORM";
  std::string MailMasterAddress = "postmaster@localhost";
  bool Retry = false;
  int RetryCount = 48;
  int RetryInterval = 1800;  // seconds
  bool UseRule = false;
  std::string NagMessageSubject = "Undeliverable Message.";
  bool IncludeSubject = true;
  std::string NagMessageSubjectAR = "Undeliverable Message.";
  bool IncludeSubjectAR = true;  // the same key, read a second time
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
  // [Signature]
  bool InsertSignature = false;
  // [ErrorMail]
  std::string ErrorSMTP = "Localhost";
  std::string ErrorUsername;
  std::string ErrorPassword;
  std::string YourEmail;
  bool ErrorSMTPAuth = false;
  int ErrorPort = 25;
  // [MessageService]
  int MessageServicePort = 8090;  // replaced by KovraCOntrol.ini's value
  int MessageServiceTimeout = 5000;  // milliseconds
  // [DKIM]
  bool DkimEnabled = false;
  // [Limits]
  int AccountRecipientsPerHour = 500;
  int AccountRecipientsPerDay = 2000;
  int AddressRecipientsPerHour = 1000;
  int AddressRecipientsPerDay = 5000;
  bool AutoLock = true;
  int AutoLockMinutes = 30;

  bool operator==(const MirroredSettings&) const = default;
};

class MonitorSettings {
 public:
  MonitorSettings() = default;

  // Fills every value, in the order the monitor has always read them:
  // program folder and title, temporary folder, Firstuse, paths (creating
  // the folders), text lists, Settings.ini with the DNS merge, then the
  // KovraCOntrol.ini port. A folder that cannot be created ends the process.
  void LoadMonitorSettings(const MonitorEnvironment& env, const FolderErrorReporter& report = {});

  // Writes the mirrored settings into Settings.ini and the IP filter list,
  // the additional DNS list and the rule list into their files. A blank HELO
  // name is replaced by the computer name, here and in the file; GroupBy is
  // always 0. Throws SettingsWriteError when a file cannot be written.
  void SaveServerSettings();

  // Writes the first-use flag to the user store ("Firstuse", 0 or 1).
  bool SaveFirstUse(bool value);

  // Where things are.
  const MonitorEnvironment& Environment() const { return env_; }
  const std::string& ProgramFolder() const { return paths.root; }  // trailing '/'
  DataPaths paths;           // the server's data-folder layout (common/)
  std::string monitorIni;    // KovraCOntrol.ini
  std::string textSignature;  // Signature/TextSign.txt
  std::string htmlSignature;  // Signature/HTMLSign.txt
  std::string helpFile;      // the help collection beside the executable
  std::string tempFolder;    // the system's temporary folder; empty when unknown
  std::string controlSocket;  // <data>/.kovra-control.sock
  std::string machineRegistryPath;  // the same file the server reads
  std::string userRegistryPath;

  std::string applicationTitle = kApplicationTitle;
  std::string versionText;  // "1.0.1.80"
  bool firstUse = false;    // true once the first-use wizard has been done
  // The server's files were rewritten while no connection could tell the
  // server (the first-use wizard runs before any): the next connect reloads
  // them before reading the identity, or the server would go on with the old
  // values and a later save would write its old name back.
  bool serverReloadPending = false;

  MirroredSettings values;

  // Text lists, one entry per line of their files.
  std::vector<std::string> allowedIPList;  // ip.txt
  std::vector<std::string> customDnsList;  // dns.txt (the additional DNS servers)
  std::vector<std::string> ruleList;       // Rules.txt
  std::vector<std::string> detectedDnsList;  // this machine's, merged; never saved

  // Server identity, filled by the main window from the server's answers.
  std::string serverName;
  std::string serverSoftwareName;
  std::string serverVersion;
  std::string bindingIPs;  // ";"-separated

  // Monitor-only options of KovraCOntrol.ini [Update]: where the version
  // file and the download page are. Empty: no version check, no download.
  std::string versionFileUrl;
  std::string downloadPageUrl;

 private:
  void ReadSettingsIni();
  MonitorEnvironment env_;
};

}  // namespace kovra::monitor
