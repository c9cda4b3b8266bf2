// The monitor's settings store against the server's own reader: what the
// monitor saves is what the server loads, key by key; the monitor's defaults,
// the control-port override of KovraCOntrol.ini, the DNS merge and the
// folders and flags of a first start.
#include <QtTest>

#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/durable_file.h"
#include "common/routines.h"
#include "common/server_settings.h"
#include "common/settings_table.h"
#include "monitor/core/monitor_settings.h"
#include "platform/ini_file.h"
#include "platform/registry.h"

using kovra::ServerSettings;
using kovra::SettingRow;
using kovra::SettingsReader;
using kovra::SettingsTable;
using kovra::monitor::MirroredSettings;
using kovra::monitor::MonitorEnvironment;
using kovra::monitor::MonitorSettings;

namespace {

using Lines = std::vector<std::string>;

// Each test gets its own temporary directory, and Env() points the data folder, both registry
// files and resolv.conf inside it. None of these files has to exist: a test writes only the ones
// its case needs, and QTemporaryDir removes the whole tree when the Folder goes out of scope.
struct Folder {
  QTemporaryDir dir;
  QString Data() const { return dir.path() + "/Kovra Data/"; }  // kept as written
  std::string Path(const QString& name) const { return (dir.path() + "/" + name).toStdString(); }
  std::string DataPath(const QString& name) const { return (Data() + name).toStdString(); }
  MonitorEnvironment Env() const {
    MonitorEnvironment e;
    e.dataDir = Data().toStdString();
    e.machineRegistry = Path("machine.ini");
    e.userRegistry = Path("user.ini");
    e.resolvConf = Path("resolv.conf");
    return e;
  }
  // The data folder is created first even when the target lies outside it, such as resolv.conf at
  // the directory root. A failing QVERIFY here returns only from this helper: the test is marked
  // failed, but the caller keeps running.
  void Write(const std::string& path, const std::string& text) const {
    QDir().mkpath(Data());
    QFile f(QString::fromStdString(path));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.data(), static_cast<qint64>(text.size()));
  }
  // Each call builds a fresh MonitorSettings from the same environment. A second Load therefore
  // reads whatever an earlier save left on disk, not state held in memory.
  MonitorSettings Load() const {
    MonitorSettings s;
    s.LoadMonitorSettings(Env());
    return s;
  }
};

// Every mirrored value changed from its default, so a key that is not
// written, or written under the wrong name, shows up in the comparison.
MirroredSettings ChangedValues() {
  MirroredSettings v;
  v.CheckUpdate = false;
  v.RcvLogCount = 111;
  v.SndLogCount = 555;
  v.SMTPPort = 2525;
  v.MaxConnections = 17;
  v.TimeOut = 21000;
  v.SMTPAuth = false;
  v.IfNoAllowIPs = 1;
  v.Threads = 12;
  v.SendTimeOut = 51000;
  v.SenderPort = 587;
  v.MailKeepDay = 9;
  v.UseGroup = false;
  v.NoGroupChoice = 1;
  v.HeloChoice = 1;
  v.HeloName = "relay.example.org";
  v.KeepMailCopy = true;
  v.ISPDNSFirst = false;
  v.UseCustomDNS = false;
  v.WhenFailed = 1;
  v.DeleteMailAfterNotify = true;
  v.NotifyAddress = "admin@example.org";
  v.MailMasterAddress = "master@example.org";
  v.Retry = true;
  v.RetryCount = 7;
  v.RetryInterval = 600000;  // 600 s in the file
  v.UseRule = true;
  v.InsertSignature = true;
  v.ErrorSMTP = "smtp.example.org";
  v.ErrorUsername = "erruser";
  v.ErrorPassword = "errpass";
  v.YourEmail = "me@example.org";
  v.ErrorSMTPAuth = true;
  v.ErrorPort = 2526;
  v.UseProxy = true;
  v.ProxyAuth = true;
  v.SocksVersion = "Socks4";
  v.Proxyhost = "proxy.example.org";
  v.ProxyUsername = "puser";
  v.ProxyPassword = "ppass";
  v.ProxyPort = 1080;
  v.MessageServicePort = 9191;
  v.MessageServiceTimeout = 7000;
  v.DkimEnabled = true;
  return v;
}

// A value for the row's key that differs from both programs' defaults and
// stays inside the server's limits, as the file would hold it.
std::string OtherText(const SettingRow& row) {
  // def is the server's default written as file text, which decides the changed value. Bools flip
  // "1" to "0" or "0" to "1". Numbers add 7, so a default of "25" becomes "32". Strings and lists
  // get fixed texts that no default holds. The numeric branch parses def with stoll, so every
  // numeric row needs a default that parses as an integer.
  const std::string def = kovra::DefaultSettingText(row, SettingsReader::kServer);
  return std::visit(
      [&]<class T>(T kovra::SettingsValues::*) -> std::string {
        // T is deduced from the member pointer held in row.field. Each alternative of the variant
        // therefore picks its branch at compile time.
        if constexpr (std::is_same_v<T, std::string>) return "value of " + std::string(row.key.name);
        else if constexpr (std::is_same_v<T, bool>) return def == "1" ? "0" : "1";
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "127.0.0.9,127.0.0.10";
        else return std::to_string(std::stoll(def) + 7);
      },
      row.field);
}

// Settings.ini with one line per row, the values chosen by `value`.
template <typename F>
std::string IniOf(F value) {
  // std::map keeps the sections sorted, so the same table always gives the same text. A row whose
  // value is nullopt gets no line, and a section left with no lines is not written at all. For
  // example, SMTPPort with "32" yields "[SMTP]\r\nSMTPPort=32\r\n".
  std::map<std::string, std::string> sections;
  for (const SettingRow& row : SettingsTable())
    if (auto v = value(row)) sections[row.key.section] += std::string(row.key.name) + "=" + *v + "\r\n";
  std::string text;
  for (const auto& [section, lines] : sections) text += "[" + section + "]\r\n" + lines;
  return text;
}

// B, S and N turn bools, strings and numbers into QString. One Row type can then compare every
// key, and the failure message prints both sides.
QString B(bool b) { return b ? "true" : "false"; }
QString S(const std::string& s) { return QString::fromStdString(s); }
QString N(long long n) { return QString::number(n); }

}  // namespace

class MonitorSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  // Settings.ini is seeded with keys that only the server owns before the monitor loads. The save
  // must therefore merge into the file rather than replace it.
  void savedValuesAreWhatTheServerLoads() {
    Folder f;
    // Keys only the server knows must survive the monitor's save.
    f.Write(f.DataPath("Settings.ini"),
            "[Sender]\r\nGroupBy=3\r\n[Security]\r\nAdminPassPhrase=keep me\r\n[SMTP]\r\nMaxMessageSize=1234\r\n");
    // The monitor loads before its values are overwritten, so its paths are set and the seeded
    // file has been read once.
    MonitorSettings m = f.Load();
    m.values = ChangedValues();
    m.serverName = "Relay One";
    m.allowedIPList = {"192.168.1.*", "10.0.0.1-10.0.0.9"};
    m.customDnsList = {"127.0.0.53", "127.0.0.54"};
    m.ruleList = {"1:example.org:Internal Delivery Engine"};
    // One save writes Settings.ini and the three list files whose paths are checked for
    // permissions at the end.
    m.SaveServerSettings();

    ServerSettings s;
    // ReadSettingsIni reads only Settings.ini. The lists are compared further down through
    // LoadServerSettings, which reads them too.
    kovra::ReadSettingsIni(m.paths.settingsIni, s);
    const MirroredSettings& v = m.values;
    struct Row {
      const char* key;
      QString saved, loaded;
    };
    // Each row pairs what the monitor held with what the server read back. GroupBy is expected to
    // be 0 although the seeded file held 3, so the monitor's save rewrites that key. The last two
    // rows are server-only keys that must come through unchanged.
    const Row rows[] = {
        {"General/ServerName", "Relay One", S(s.ServerName)},
        {"General/CheckUpdate", B(v.CheckUpdate), B(s.CheckUpdate)},
        {"General/RcvLogCount", N(v.RcvLogCount), N(s.RcvLogCount)},
        {"General/SndLogCount", N(v.SndLogCount), N(s.SndLogCount)},
        {"SMTP/SMTPPort", N(v.SMTPPort), N(s.SMTPPort)},
        {"SMTP/MaxConnections", N(v.MaxConnections), N(s.MaxConnections)},
        {"SMTP/TimeOut", N(v.TimeOut), N(s.TimeOut)},
        {"SMTP/SMTPAuth", B(v.SMTPAuth), B(s.SMTPAuth)},
        {"SMTP/IfNoAllowIPs", N(v.IfNoAllowIPs), N(s.IfNoAllowIPs)},
        {"Sender/Threads", N(v.Threads), N(s.Threads)},
        {"Sender/SendTimeOut", N(v.SendTimeOut), N(s.SendTimeOut)},
        {"Sender/SenderPort", N(v.SenderPort), N(s.SenderPort)},
        {"Sender/MailKeepDay", N(v.MailKeepDay), N(s.MailKeepDay)},
        {"Sender/UseGroup", B(v.UseGroup), B(s.UseGroup)},
        {"Sender/GroupBy", "0", N(s.GroupBy)},
        {"Sender/NoGroupChoice", N(v.NoGroupChoice), N(s.NoGroupChoice)},
        {"Sender/HeloChoice", N(v.HeloChoice), N(s.HeloChoice)},
        {"Sender/HeloName", S(v.HeloName), S(s.HeloName)},
        {"Sender/KeepMailCopy", B(v.KeepMailCopy), B(s.KeepMailCopy)},
        {"Sender/ISPDNSFirst", B(v.ISPDNSFirst), B(s.ISPDNSFirst)},
        {"Sender/UseCustomDNS", B(v.UseCustomDNS), B(s.UseCustomDNS)},
        {"Sender/WhenFailed", N(v.WhenFailed), N(s.WhenFailed)},
        {"Sender/DeleteMailAfterNotify", B(v.DeleteMailAfterNotify), B(s.DeleteMailAfterNotify)},
        {"Sender/NotifyAddress", S(v.NotifyAddress), S(s.NotifyAddress)},
        {"Sender/MailMasterAddress", S(v.MailMasterAddress), S(s.MailMasterAddress)},
        {"Sender/Retry", B(v.Retry), B(s.Retry)},
        {"Sender/RetryCount", N(v.RetryCount), N(s.RetryCount)},
        // Both keep the interval in milliseconds (seconds in the file).
        {"Sender/RetryInterval", N(v.RetryInterval), N(s.RetryInterval)},
        {"Sender/UseRule", B(v.UseRule), B(s.UseRule)},
        {"Signature/InsertSignature", B(v.InsertSignature), B(s.InsertSignature)},
        {"ErrorMail/ErrorSMTP", S(v.ErrorSMTP), S(s.ErrorSMTP)},
        {"ErrorMail/Username", S(v.ErrorUsername), S(s.ErrorUsername)},
        {"ErrorMail/Password", S(v.ErrorPassword), S(s.ErrorPassword)},
        {"ErrorMail/YourEmail", S(v.YourEmail), S(s.YourEmail)},
        {"ErrorMail/SMTPAuth", B(v.ErrorSMTPAuth), B(s.ErrorSMTPAuth)},
        {"ErrorMail/ErrorPort", N(v.ErrorPort), N(s.ErrorPort)},
        {"Sender/UseProxy", B(v.UseProxy), B(s.UseProxy)},
        {"Sender/ProxyAuth", B(v.ProxyAuth), B(s.ProxyAuth)},
        {"Sender/SocksVersion", S(v.SocksVersion), S(s.SocksVersion)},
        {"Sender/Proxyhost", S(v.Proxyhost), S(s.Proxyhost)},
        {"Sender/ProxyUsername", S(v.ProxyUsername), S(s.ProxyUsername)},
        {"Sender/ProxyPassword", S(v.ProxyPassword), S(s.ProxyPassword)},
        {"Sender/ProxyPort", N(v.ProxyPort), N(s.ProxyPort)},
        {"MessageService/MessageServicePort", N(v.MessageServicePort), N(s.MessageServicePort)},
        {"MessageService/MessageServiceTimeout", N(v.MessageServiceTimeout), N(s.MessageServiceTimeout)},
        {"DKIM/Enabled", B(v.DkimEnabled), B(s.DkimEnabled)},
        // Not the monitor's: left as they were.
        {"Security/AdminPassPhrase", "keep me", S(s.AdminPassPhrase)},
        {"SMTP/MaxMessageSize", "1234", N(s.MaxMessageSize)},
    };
    // QVERIFY2 stops at the first mismatch, and its message names the key with both texts.
    for (const Row& r : rows)
      QVERIFY2(r.saved == r.loaded,
               qPrintable(QStringLiteral("%1: saved %2, server loaded %3").arg(r.key, r.saved, r.loaded)));

    // The lists, through the server's whole loader.
    kovra::SettingsEnvironment senv{f.Data().toStdString(), f.Path("resolv.conf"), f.Path("machine.ini")};
    // The server's full loader is given the data folder, resolv.conf and the machine registry, so
    // the list files are read as the server itself reads them.
    ServerSettings loaded = kovra::LoadServerSettings(senv);
    QCOMPARE(loaded.AllowedIPList, m.allowedIPList);
    QCOMPARE(loaded.CustomDnsList, m.customDnsList);
    QCOMPARE(loaded.GlobalRuleList, m.ruleList);

    // And what the monitor reads back is what it saved, the control port
    // included (there is no KovraCOntrol.ini to override it).
    MonitorSettings again = f.Load();
    // The monitor's MirroredSettings also holds the server name and the two server-only keys. The
    // expected values are its own changes plus what it now reads from the file for those three.
    MirroredSettings expected = v;
    expected.ServerName = "Relay One";
    expected.AdminPassPhrase = "keep me";  // not the monitor's to write: kept in the file
    expected.MaxMessageSize = 1234;
    QVERIFY(again.values == expected);
    // The file keeps the interval in seconds.
    QCOMPARE(kovra::platform::IniFile(m.paths.settingsIni).ReadInteger("Sender", "RetryInterval", 0), 600);
    QCOMPARE(again.serverName, std::string("Relay One"));

    // Settings.ini and the lists carry secrets or the server's rules: 0600.
    for (const std::string& p : {m.paths.settingsIni, m.paths.ipTxt, m.paths.dnsTxt, m.paths.rulesTxt}) {
      // stat is zero-initialised. Masking with 0777 keeps only the permission bits, so the
      // regular-file type bits do not take part in the comparison with 0600.
      struct stat st {};
      QCOMPARE(::stat(p.c_str(), &st), 0);
      QCOMPARE(st.st_mode & 0777, 0600u);
    }
  }

  // The server's loader and the monitor read one file to the same values,
  // key by key over the whole table (so a new row is covered without a line
  // here); they differ only where they mean to: the monitor's own defaults
  // for a missing key and the server's limits, which the monitor leaves to
  // its number boxes.
  void serverAndMonitorReadOneFileAlike() {
    using Text = std::optional<std::string>;
    // For each case, value decides what the file holds row by row. The server and monitor
    // functions give the text each reader is expected to produce for that row.
    struct Case {
      const char* name;
      std::function<Text(const SettingRow&)> value;                   // what the file holds; none: no line
      std::function<std::string(const SettingRow&)> server, monitor;  // what each reads
    };
    // LLONG_MAX and LLONG_MIN stand for "no limit". A row with an upper limit gets max+1; a row
    // with only a lower limit gets min-1; an unlimited row gets no line. For example, limits {1,
    // 99999} give "100000".
    auto outside = [](const SettingRow& row) -> Text {
      if (row.limits.max != LLONG_MAX) return std::to_string(row.limits.max + 1);
      if (row.limits.min != LLONG_MIN) return std::to_string(row.limits.min - 1);
      return std::nullopt;
    };
    const Case cases[] = {
        {"every key away from its default", [](const SettingRow& r) { return Text(OtherText(r)); },
         [](const SettingRow& r) { return OtherText(r); }, [](const SettingRow& r) { return OtherText(r); }},
        {"no key at all", [](const SettingRow&) { return Text(); },
         [](const SettingRow& r) { return kovra::DefaultSettingText(r, SettingsReader::kServer); },
         [](const SettingRow& r) { return kovra::DefaultSettingText(r, SettingsReader::kMonitor); }},
        {"values outside the server's limits", outside,
         [&](const SettingRow& r) {
           // An unlimited row has no line, so the server falls back to its default. Above the
           // maximum, the server clamps to max unless aboveGivesDefault is set, in which case it
           // uses its default. Below the minimum it always uses its default. For example, with {1,
           // 99999}: the file holds 100000, the server reads 99999 and the monitor reads 100000.
           if (!outside(r)) return kovra::DefaultSettingText(r, SettingsReader::kServer);
           return r.limits.max != LLONG_MAX && !r.limits.aboveGivesDefault
                      ? std::to_string(r.limits.max)
                      : kovra::DefaultSettingText(r, SettingsReader::kServer);
         },
         [&](const SettingRow& r) { return outside(r).value_or(kovra::DefaultSettingText(r, SettingsReader::kMonitor)); }},
    };
    // Counts the rows, over all three cases, where the two readers end up with different text.
    int differing = 0;
    for (const Case& c : cases) {
      // A fresh Folder per case keeps files written for one case out of the next.
      Folder f;
      f.Write(f.DataPath("Settings.ini"), IniOf(c.value));
      kovra::SettingsEnvironment senv{f.Data().toStdString(), f.Path("resolv.conf"), f.Path("machine.ini")};
      const ServerSettings server = kovra::LoadServerSettings(senv);
      const MonitorSettings monitor = f.Load();
      for (const SettingRow& row : SettingsTable()) {
        const QString where = QStringLiteral("%1: [%2] %3").arg(c.name, row.key.section, row.key.name);
        // SettingText renders the row's field from either struct as file text, so the server and
        // the monitor are compared as strings.
        const std::string s = kovra::SettingText(row, server), m = kovra::SettingText(row, monitor.values);
        QVERIFY2(s == c.server(row), qPrintable(where + ": the server read " + S(s)));
        QVERIFY2(m == c.monitor(row), qPrintable(where + ": the monitor read " + S(m)));
        if (s != m) ++differing;
      }
      // In every case, the monitor copies IncludeSubject into IncludeSubjectAR and mirrors
      // ServerName into serverName.
      QCOMPARE(monitor.values.IncludeSubjectAR, monitor.values.IncludeSubject);
      QCOMPARE(monitor.serverName, monitor.values.ServerName);
    }
    // The cases did reach what differs: SMTPAuth's default in the two files
    // without it, and every key the server keeps within limits.
    int limited = 0;
    // Each row with at least one limit differs in the third case, because the monitor keeps the
    // out-of-range value while the server clamps it or uses its default.
    for (const SettingRow& row : SettingsTable())
      if (outside(row)) ++limited;
    // At least four limited rows are required, so the third case cannot pass by having nothing to
    // test.
    QVERIFY(limited >= 4);
    // The total allows the two SMTPAuth differences plus one per limited row. The first case must
    // therefore add none.
    QCOMPARE(differing, 2 + limited);
  }

  // A HeloName made only of spaces is replaced by the local computer name, both in the monitor's
  // values and in the saved file.
  void blankHeloNameSavesTheComputerName() {
    Folder f;
    MonitorSettings m = f.Load();
    m.values.HeloName = "   ";
    m.SaveServerSettings();
    const std::string host = kovra::GetLocalComputerName();
    QCOMPARE(m.values.HeloName, host);
    kovra::platform::IniFile ini(m.paths.settingsIni);
    QCOMPARE(ini.ReadString("Sender", "HeloName", "missing"), host);
  }

  // Nothing exists in the folder yet. Load must then give the default-constructed values, except
  // HeloName, which takes the computer name.
  void firstStartGivesDefaultsFoldersAndNoFirstUse() {
    Folder f;
    MonitorSettings m = f.Load();
    MirroredSettings defaults;
    defaults.HeloName = kovra::GetLocalComputerName();
    QVERIFY(m.values == defaults);
    // The monitor's own default, unlike the server's.
    QVERIFY(m.values.SMTPAuth);
    // With no Firstuse value in the user registry, firstUse stays false, matching the "missing"
    // row of firstUseFlag.
    QVERIFY(!m.firstUse);
    QCOMPARE(m.ProgramFolder(), f.Data().toStdString());
    QCOMPARE(m.paths.settingsIni, f.DataPath("Settings.ini"));
    QCOMPARE(m.monitorIni, f.DataPath("KovraCOntrol.ini"));
    QCOMPARE(m.controlSocket, f.DataPath(".kovra-control.sock"));
    QCOMPARE(m.machineRegistryPath, f.Path("machine.ini"));
    // Loading creates these data subfolders, each with mode 0700.
    for (const char* folder : {"Mailbox", "Mailbox/Mails", "Signature", "Temp", "Users"}) {
      struct stat st {};
      QVERIFY2(::stat(f.DataPath(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode), folder);
      QCOMPARE(st.st_mode & 0777, 0700u);
    }
    QVERIFY(m.allowedIPList.empty() && m.customDnsList.empty() && m.ruleList.empty());
  }

  // The first two columns hold the port text for each file; an empty column means that file is not
  // written. 8090 is the port the monitor uses when neither file exists. "none" writes a monitor
  // ini that lacks the key.
  void controlPortComesFromTheMonitorIni_data() {
    QTest::addColumn<QString>("settingsIni");
    QTest::addColumn<QString>("monitorIni");  // empty: no file
    QTest::addColumn<int>("port");
    QTest::newRow("no files") << "" << "" << 8090;
    QTest::newRow("Settings.ini's port without a monitor ini") << "9000" << "" << 9000;
    QTest::newRow("monitor ini wins") << "9000" << "9100" << 9100;
    QTest::newRow("monitor ini without Settings.ini") << "" << "9100" << 9100;
    QTest::newRow("monitor ini without the key") << "9000" << "none" << 9000;
  }
  void controlPortComesFromTheMonitorIni() {
    QFETCH(QString, settingsIni);
    QFETCH(QString, monitorIni);
    QFETCH(int, port);
    Folder f;
    if (!settingsIni.isEmpty())
      f.Write(f.DataPath("Settings.ini"), "[MessageService]\r\nMessageServicePort=" + settingsIni.toStdString() + "\r\n");
    // The monitor ini is written with a lower-case section and key. The rows where it wins
    // therefore also show that its lookup ignores case.
    if (monitorIni == "none")
      f.Write(f.DataPath("KovraCOntrol.ini"), "[Other]\r\nA=1\r\n");
    else if (!monitorIni.isEmpty())
      f.Write(f.DataPath("KovraCOntrol.ini"), "[messageservice]\r\nmessageserviceport=" + monitorIni.toStdString() + "\r\n");
    MonitorSettings m = f.Load();
    QCOMPARE(m.values.MessageServicePort, port);
    // The next save writes it into Settings.ini; the monitor ini is never written.
    QByteArray before;
    // before stays empty when the monitor ini does not exist. Comparing it with after then also
    // shows that the save did not create the file.
    if (QFile mi(QString::fromStdString(m.monitorIni)); mi.open(QIODevice::ReadOnly)) before = mi.readAll();
    m.SaveServerSettings();
    kovra::platform::IniFile ini(m.paths.settingsIni);
    QCOMPARE(ini.ReadInteger("MessageService", "MessageServicePort", 0), port);
    QByteArray after;
    if (QFile mi(QString::fromStdString(m.monitorIni)); mi.open(QIODevice::ReadOnly)) after = mi.readAll();
    QCOMPARE(after, before);
  }

  void dnsServersMerge_data() {
    QTest::addColumn<QString>("resolvConf");
    QTest::addColumn<QStringList>("additional");
    QTest::addColumn<bool>("useCustom");
    QTest::addColumn<bool>("ispFirst");
    QTest::addColumn<QStringList>("expected");
    const QString ab = "nameserver 127.0.1.1\n# comment\nnameserver   127.0.1.2  \nsearch example.org\n";
    QTest::newRow("additional first") << ab << QStringList{"127.0.1.2", "127.0.1.3"} << true << false
                                      << QStringList{"127.0.1.2", "127.0.1.3", "127.0.1.1"};
    // With ISPDNSFirst set, the detected .1 and .2 come first, followed only by .3, the entry from
    // dns.txt that is not already listed.
    QTest::newRow("detected first") << ab << QStringList{"127.0.1.2", "127.0.1.3"} << true << true
                                    << QStringList{"127.0.1.1", "127.0.1.2", "127.0.1.3"};
    // With UseCustomDNS off, only the detected servers are merged, even though dns.txt exists.
    QTest::newRow("custom off keeps dns.txt out") << ab << QStringList{"127.0.1.3"} << false << false
                                                  << QStringList{"127.0.1.1", "127.0.1.2"};
    QTest::newRow("no additional list") << ab << QStringList{} << true << false
                                        << QStringList{"127.0.1.1", "127.0.1.2"};
    // An empty resolv.conf leaves only dns.txt's entries.
    QTest::newRow("nothing detected") << "" << QStringList{"127.0.1.3"} << true << true
                                      << QStringList{"127.0.1.3"};
  }
  void dnsServersMerge() {
    QFETCH(QString, resolvConf);
    QFETCH(QStringList, additional);
    QFETCH(bool, useCustom);
    QFETCH(bool, ispFirst);
    QFETCH(QStringList, expected);
    Folder f;
    f.Write(f.Path("resolv.conf"), resolvConf.toStdString());
    std::string dns;
    for (const auto& a : additional) dns += a.toStdString() + "\r\n";
    // An empty list writes no dns.txt, so that row runs with the file missing.
    if (!additional.isEmpty()) f.Write(f.DataPath("dns.txt"), dns);
    f.Write(f.DataPath("Settings.ini"), std::string("[Sender]\r\nUseCustomDNS=") + (useCustom ? "1" : "0") +
                                            "\r\nISPDNSFirst=" + (ispFirst ? "1" : "0") + "\r\n");
    MonitorSettings m = f.Load();
    QStringList got;
    for (const auto& s : m.detectedDnsList) got << S(s);
    QCOMPARE(got, expected);
    // The additional list itself stays as dns.txt has it.
    QCOMPARE(m.customDnsList.size(), static_cast<size_t>(additional.size()));
  }

  // "-" writes no value. Of the written values, only "1" reads as true: "0" and an unparsable
  // "yes" both give false.
  void firstUseFlag_data() {
    QTest::addColumn<QString>("stored");  // "-": no value
    QTest::addColumn<bool>("firstUse");
    QTest::newRow("missing") << "-" << false;
    QTest::newRow("one") << "1" << true;
    QTest::newRow("zero") << "0" << false;
    QTest::newRow("unreadable") << "yes" << false;
  }
  void firstUseFlag() {
    QFETCH(QString, stored);
    QFETCH(bool, firstUse);
    Folder f;
    if (stored != "-") {
      kovra::platform::RegistryStore user(f.Path("user.ini"));
      QVERIFY(user.WriteString(kovra::monitor::kMonitorUserKey, "Firstuse", stored.toStdString()));
    }
    MonitorSettings m = f.Load();
    QCOMPARE(m.firstUse, firstUse);
    // SaveFirstUse(true) stores "1" in the user registry file, and a fresh Load reads it back as
    // true.
    QVERIFY(m.SaveFirstUse(true));
    QVERIFY(f.Load().firstUse);
    kovra::platform::RegistryStore user(f.Path("user.ini"));
    QCOMPARE(user.ReadString(kovra::monitor::kMonitorUserKey, "Firstuse").value_or(""), std::string("1"));
  }

  // When a folder cannot be made, EnsureFolder passes its message to the callback and ends the
  // process with status 1. It therefore runs in a forked child, and the parent collects the
  // message through a pipe. The path runs through a regular file, so the directory cannot be
  // created.
  void folderThatCannotBeMadeEndsTheProcessWithItsMessage() {
    Folder f;
    f.Write(f.Path("a-file"), "x");
    const std::string bad = f.Path("a-file") + "/Mailbox/";
    int pipefd[2];
    QCOMPARE(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    // The child closes the read end. The write's result is discarded through the (void)! cast,
    // since the child only needs to emit the message before EnsureFolder exits.
    if (pid == 0) {
      ::close(pipefd[0]);
      kovra::monitor::EnsureFolder(bad, [&](const std::string& message) {
        (void)!::write(pipefd[1], message.data(), message.size());
      });
      ::_exit(0);  // not reached when the folder cannot be made
    }
    ::close(pipefd[1]);
    char buf[512] = {};
    // Reading at most 511 bytes keeps buf terminated. When n is 0 or -1, the message is compared
    // as an empty string.
    ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WIFEXITED checks that the child ended through exit rather than a signal, before its status
    // of 1 is read.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 1);
    QCOMPARE(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Error creating folder " + bad);
  }

  // With no arguments, the data folder and machine registry come from the environment variables.
  // Arguments override them, and anything not recognised is passed on in order through rest.
  // "--data-dir" without a value sets error.
  void environmentFromArgumentsAndVariables() {
    qputenv("KOVRA_DATA_DIR", "/from/env");
    qputenv("KOVRA_MACHINE_REGISTRY", "/env/machine.ini");
    auto e = kovra::monitor::ParseMonitorEnvironment({});
    QCOMPARE(e.dataDir, std::string("/from/env"));
    QCOMPARE(e.machineRegistry, std::string("/env/machine.ini"));
    std::vector<std::string> rest;
    e = kovra::monitor::ParseMonitorEnvironment(
        {"--data-dir", "/Data/Mixed Case", "-style", "x", "--registry", "/r.ini", "--resolv-conf", "/rc"}, &rest);
    QCOMPARE(e.dataDir, std::string("/Data/Mixed Case"));
    QCOMPARE(e.machineRegistry, std::string("/r.ini"));
    QCOMPARE(e.resolvConf, std::string("/rc"));
    QCOMPARE(rest, (std::vector<std::string>{"-style", "x"}));
    e = kovra::monitor::ParseMonitorEnvironment({"--data-dir"});
    QVERIFY(!e.error.empty());
    // The variables are removed so that no later test picks them up.
    qunsetenv("KOVRA_DATA_DIR");
    qunsetenv("KOVRA_MACHINE_REGISTRY");
  }
};

// QTEST_GUILESS_MAIN runs every private slot under a QCoreApplication, with no GUI application.
QTEST_GUILESS_MAIN(MonitorSettingsTest)
#include "test_monitor_settings.moc"
