/*
 * Tests how the server turns Settings.ini into ServerSettings: defaults when the file is missing,
 * clamped and malformed values, case-insensitive names, and same-named keys in different sections.
 * It also checks how BuildDnsServerList merges system and custom DNS servers. LoadServerSettings
 * is checked for laying out the data folder, rewriting dns.txt, recording the root in a registry
 * file and naming writes that fail. Each test works inside its own TempDir, and
 * SettingsEnvironment points the loader at that folder's data root, resolv.conf and registry file
 * rather than the machine's own. The last test checks that SettingsHolder::Reload swaps in new
 * values while an earlier snapshot keeps the old ones.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/durable_file.h"
#include "common/routines.h"
#include "common/server_settings.h"
#include "platform/registry.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// A fresh directory made by mkdtemp under /tmp and removed with all its contents when the object
// goes out of scope; operator/ gives a child path as a string.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kovra-settings-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Binary mode writes "\r\n" unchanged, which the Limits and data-folder cases rely on.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// With no Settings.ini, ReadSettingsIni must leave each field shown at its built-in default,
// including keys beyond the documented table such as MaxMessageSize and the per-domain sending
// values.
TEST(ServerSettings, DefaultsWhenFileMissing) {
  TempDir dir;
  ServerSettings s;
  ReadSettingsIni(dir / "Settings.ini", s);
  EXPECT_EQ(s.ServerName, "KovraSMTP1");
  EXPECT_EQ(s.Language, "English");
  EXPECT_TRUE(s.CheckUpdate);
  EXPECT_EQ(s.RcvLogCount, 100);
  EXPECT_EQ(s.SndLogCount, 500);
  EXPECT_EQ(s.SMTPPort, 25);
  EXPECT_EQ(s.MaxConnections, 10);
  EXPECT_EQ(s.TimeOut, 20000);
  EXPECT_FALSE(s.SMTPAuth);  // the server's default; the monitor's is true
  EXPECT_EQ(s.IfNoAllowIPs, 0);
  // 50 MiB, that is 52428800 bytes.
  EXPECT_EQ(s.MaxMessageSize, 50LL * 1024 * 1024);
  EXPECT_EQ(s.Threads, 5);
  EXPECT_EQ(s.SendTimeOut, 50000);
  EXPECT_EQ(s.SenderPort, 25);
  EXPECT_EQ(s.MailKeepDay, 3);
  EXPECT_TRUE(s.UseGroup);
  EXPECT_EQ(s.GroupBy, 0);
  EXPECT_EQ(s.NoGroupChoice, 0);
  EXPECT_FALSE(s.KeepMailCopy);
  EXPECT_EQ(s.HeloChoice, 0);
  EXPECT_EQ(s.HeloName, GetLocalComputerName());
  EXPECT_EQ(s.MaxConnectionsPerDomain, 10);
  EXPECT_EQ(s.MailsPerConnection, 20);
  EXPECT_EQ(s.DomainPauseSeconds, 60);
  EXPECT_TRUE(s.ISPDNSFirst);
  EXPECT_TRUE(s.UseCustomDNS);
  EXPECT_EQ(s.WhenFailed, 2);
  EXPECT_FALSE(s.DeleteMailAfterNotify);
  EXPECT_EQ(s.NotifyAddress, "FORM");
  EXPECT_FALSE(s.MailMasterAddress.empty());
  EXPECT_FALSE(s.Retry);
  EXPECT_EQ(s.RetryCount, 48);
  // The file's 1800-second default held in milliseconds.
  EXPECT_EQ(s.RetryInterval, 1800000);
  EXPECT_FALSE(s.UseRule);
  EXPECT_EQ(s.NagMessageSubject, "Undeliverable Message.");
  EXPECT_TRUE(s.IncludeSubject);
  EXPECT_EQ(s.NagMessageSubjectAR, "Undeliverable Message.");
  EXPECT_EQ(s.RetryInfo,
            "%SERVERNAME has turn on the Retry-delivery, this email will be retried for "
            "%RETRYTOTALCOUNT times and interval is %RETRYINTERVAL.");
  EXPECT_FALSE(s.UseProxy);
  EXPECT_FALSE(s.ProxyAuth);
  EXPECT_EQ(s.SocksVersion, "Socks5");
  EXPECT_EQ(s.Proxyhost, "");
  EXPECT_EQ(s.ProxyPort, 0);
  EXPECT_FALSE(s.InsertSignature);
  EXPECT_EQ(s.ErrorSMTP, "Localhost");
  EXPECT_EQ(s.ErrorPort, 25);
  EXPECT_EQ(s.MessageServicePort, 8090);
  EXPECT_EQ(s.MessageServiceTimeout, 5000);
  EXPECT_EQ(s.MessageServiceMaxConnections, 50);
  EXPECT_EQ(s.MessageServiceLoginTimeOut, 60);
  EXPECT_EQ(s.AdminPassPhrase, "qe8qao7fmq6ndq5hts5uyu3bmd6zn3");
}

// Each case writes a one-off Settings.ini and checks only the fields it names: Threads of 0, -3 or
// "abc" gives 5, 500 clamps to 100, RetryInterval seconds become milliseconds, names match
// ignoring case, and values are trimmed.
TEST(ServerSettings, ValuesClampsAndTypes) {
  struct Case {
    const char* ini;
    // Lambdas take auto&, which binds to the const ServerSettings& passed in.
    std::function<void(const ServerSettings&)> check;
  } cases[] = {
      {"[Sender]\nThreads=0\n", [](auto& s) { EXPECT_EQ(s.Threads, 5); }},
      {"[Sender]\nThreads=-3\n", [](auto& s) { EXPECT_EQ(s.Threads, 5); }},
      {"[Sender]\nThreads=500\n", [](auto& s) { EXPECT_EQ(s.Threads, 100); }},
      {"[Sender]\nThreads=100\n", [](auto& s) { EXPECT_EQ(s.Threads, 100); }},
      {"[Sender]\nThreads=abc\n", [](auto& s) { EXPECT_EQ(s.Threads, 5); }},
      {"[Sender]\nRetryInterval=60\n", [](auto& s) { EXPECT_EQ(s.RetryInterval, 60000); }},
      {"[MessageService]\nMaxConnections=5\nLoginTimeOut=2\n", [](auto& s) {
         // Inside [MessageService], the keys MaxConnections and LoginTimeOut fill the
         // MessageService fields, not the SMTP fields with the same key names.
         EXPECT_EQ(s.MessageServiceMaxConnections, 5);
         EXPECT_EQ(s.MessageServiceLoginTimeOut, 2);
       }},
      {"[MessageService]\nMaxConnections=0\nLoginTimeOut=-1\n", [](auto& s) {
         EXPECT_EQ(s.MessageServiceMaxConnections, 50);
         EXPECT_EQ(s.MessageServiceLoginTimeOut, 60);
       }},
      {"[sender]\nretry=7\n", [](auto& s) { EXPECT_TRUE(s.Retry); }},  // any non-zero is true
      {"[SMTP]\nSMTPAuth=0\n", [](auto& s) { EXPECT_FALSE(s.SMTPAuth); }},
      {"[SMTP]\nSMTPAuth=yes\n", [](auto& s) { EXPECT_FALSE(s.SMTPAuth); }},  // malformed: default
      {"[SMTP]\nSMTPPort=2525\nMaxConnections=3\nTimeOut=100\n", [](auto& s) {
         EXPECT_EQ(s.SMTPPort, 2525);
         EXPECT_EQ(s.MaxConnections, 3);
         EXPECT_EQ(s.TimeOut, 100);
       }},
      {"[General]\nServerName = Relay One \n", [](auto& s) { EXPECT_EQ(s.ServerName, "Relay One"); }},
      {"[Sender]\nHeloName=mx.example\nSocksVersion=Socks4A\n", [](auto& s) {
         EXPECT_EQ(s.HeloName, "mx.example");
         EXPECT_EQ(s.SocksVersion, "Socks4A");
       }},
      {"[Sender]\nFallbackDnsServers=127.0.0.53, 127.0.0.54\n", [](auto& s) {
         EXPECT_EQ(s.FallbackDnsServers, (std::vector<std::string>{"127.0.0.53", "127.0.0.54"}));
       }},
      {"[ErrorMail]\nSMTPAuth=1\nUsername=u\n[SMTP]\nSMTPAuth=0\n", [](auto& s) {
         // [ErrorMail] SMTPAuth=1 and [SMTP] SMTPAuth=0 land in separate fields, so the later
         // section does not overwrite the earlier one.
         EXPECT_TRUE(s.ErrorSMTPAuth);
         EXPECT_FALSE(s.SMTPAuth);
         EXPECT_EQ(s.ErrorUsername, "u");
       }},
      {"[MessageService]\nMessageServicePort=9000\n", [](auto& s) { EXPECT_EQ(s.MessageServicePort, 9000); }},
      {"[Sender]\nMaxConnectionsPerDomain=3\nMailsPerConnection=1\nDomainPauseSeconds=5\n", [](auto& s) {
         EXPECT_EQ(s.MaxConnectionsPerDomain, 3);
         EXPECT_EQ(s.MailsPerConnection, 1);
         EXPECT_EQ(s.DomainPauseSeconds, 5);
       }},
      {"[Sender]\nMaxConnectionsPerDomain=0\nMailsPerConnection=-2\nDomainPauseSeconds=0\n", [](auto& s) {
         // 0 and below fall back to the defaults 10, 20 and 60 rather than being clamped to 1.
         EXPECT_EQ(s.MaxConnectionsPerDomain, 10);  // no connection at all would deliver nothing
         EXPECT_EQ(s.MailsPerConnection, 20);       // below 1 gives the default
         EXPECT_EQ(s.DomainPauseSeconds, 60);
       }},
  };
  // A new TempDir and ServerSettings for each case keep one case's file and values out of the
  // next; the trace tags any failure with that case's ini text.
  for (const auto& c : cases) {
    TempDir dir;
    WriteText(dir / "Settings.ini", c.ini);
    ServerSettings s;
    ReadSettingsIni(dir / "Settings.ini", s);
    SCOPED_TRACE(c.ini);
    c.check(s);
  }
}

// The Limits defaults apply with no file; then, from a CRLF file, 0 turns a limit off, a negative
// count gives the default, and AutoLockMinutes=0 gives 30.
TEST(ServerSettings, SendingLimitsOnByDefaultAndReadFromTheLimitsSection) {
  TempDir dir;
  ServerSettings d;
  ReadSettingsIni(dir / "Settings.ini", d);
  EXPECT_EQ(d.AccountRecipientsPerHour, 500);
  EXPECT_EQ(d.AccountRecipientsPerDay, 2000);
  EXPECT_EQ(d.AddressRecipientsPerHour, 1000);
  EXPECT_EQ(d.AddressRecipientsPerDay, 5000);
  EXPECT_TRUE(d.AutoLock);
  EXPECT_EQ(d.AutoLockMinutes, 30);

  WriteText(dir / "Settings.ini",
            "[Limits]\r\nAccountRecipientsPerHour=50\r\nAccountRecipientsPerDay=0\r\n"
            "AddressRecipientsPerHour=-4\r\nAddressRecipientsPerDay=70\r\nAutoLock=0\r\nAutoLockMinutes=0\r\n");
  ServerSettings s;
  ReadSettingsIni(dir / "Settings.ini", s);
  EXPECT_EQ(s.AccountRecipientsPerHour, 50);
  EXPECT_EQ(s.AccountRecipientsPerDay, 0);   // off
  EXPECT_EQ(s.AddressRecipientsPerHour, 1000);  // a negative count gives the default: the guard stays on
  EXPECT_EQ(s.AddressRecipientsPerDay, 70);
  EXPECT_FALSE(s.AutoLock);
  EXPECT_EQ(s.AutoLockMinutes, 30);          // never 0: that would lock at the first refusal
}

// Without useCustom only system servers are used; ispFirst puts system servers first; a duplicate
// compared ignoring case keeps its first spelling; entries are trimmed and empty ones dropped.
// With system {2,3}, custom {3,4} and ispFirst false, the result is 3, 4, then 2.
TEST(DnsServerList, MergeRules) {
  using L = std::vector<std::string>;
  struct Case {
    L system, custom;
    bool useCustom, ispFirst;
    L expected;
  } cases[] = {
      {{"10.0.0.2"}, {"10.0.0.1"}, true, false, {"10.0.0.1", "10.0.0.2"}},
      {{"10.0.0.2"}, {"10.0.0.1"}, true, true, {"10.0.0.2", "10.0.0.1"}},
      {{"10.0.0.2"}, {"10.0.0.1"}, false, true, {"10.0.0.2"}},
      {{"10.0.0.2", "10.0.0.3"}, {"10.0.0.3", "10.0.0.4"}, true, true, {"10.0.0.2", "10.0.0.3", "10.0.0.4"}},
      {{"10.0.0.2", "10.0.0.3"}, {"10.0.0.3", "10.0.0.4"}, true, false, {"10.0.0.3", "10.0.0.4", "10.0.0.2"}},
      {{"NS.Example"}, {"ns.example"}, true, true, {"NS.Example"}},  // case-insensitive
      {{}, {"10.0.0.1"}, true, true, {"10.0.0.1"}},
      {{" 10.0.0.9 ", ""}, {}, true, true, {"10.0.0.9"}},
      {{}, {}, true, true, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildDnsServerList(c.system, c.custom, c.useCustom, c.ispFirst), c.expected);
}

TEST(LoadServerSettings, LaysOutTheDataFolderAndRewritesDnsTxt) {
  TempDir dir;
  std::string root = dir / "Data";
  fs::create_directories(root);
  WriteText(root + "/dns.txt", "10.0.0.1\r\n");
  WriteText(root + "/ip.txt", "127.0.0.*\r\n");
  WriteText(root + "/Rules.txt", "1:example.com:relay.example\r\n");
  WriteText(root + "/Settings.ini", "[Sender]\nISPDNSFirst=0\n");
  WriteText(dir / "resolv.conf", "# test\nnameserver 10.0.0.2\noptions ndots:1\n");

  // Data root, the resolv.conf to read system servers from, and the registry file, all inside the
  // TempDir.
  SettingsEnvironment env{root, dir / "resolv.conf", dir / "registry.ini"};
  ServerSettings s = LoadServerSettings(env);

  // The root is stored with a trailing slash.
  EXPECT_EQ(s.paths.root, root + "/");  // case kept: Linux names are case-sensitive
  // Each of these subfolders must exist after loading, though only the root was created
  // beforehand.
  for (const char* sub : {"Mailbox", "Signature", "Mailbox/Mails", "Temp", "Users", "Mailbox/Copies"})
    EXPECT_TRUE(fs::is_directory(root + "/" + sub)) << sub;
  EXPECT_EQ(s.DnsServerList, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // dns.txt is rewritten with the merged list, so reading it back gives DnsServerList.
  EXPECT_EQ(LoadTextList(root + "/dns.txt"), s.DnsServerList);
  EXPECT_EQ(s.AllowedIPList, std::vector<std::string>{"127.0.0.*"});
  EXPECT_EQ(s.GlobalRuleList, std::vector<std::string>{"1:example.com:relay.example"});
  EXPECT_EQ(s.versionText, "1.0.1.80");

  // The root, with its trailing slash, is recorded under kProductKey as "Rootpath", and the
  // registry file is left readable and writable by its owner only.
  platform::RegistryStore reg(dir / "registry.ini");
  EXPECT_EQ(reg.ReadString(platform::kProductKey, "Rootpath").value_or(""), root + "/");
  EXPECT_EQ(fs::status(dir / "registry.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // UseCustomDNS off: dns.txt is replaced by the system servers alone.
  WriteText(root + "/Settings.ini", "[Sender]\nUseCustomDNS=0\n");
  // With custom servers off, dns.txt's earlier merged content is not used and the file is
  // rewritten with just 10.0.0.2.
  s = LoadServerSettings(env);
  EXPECT_EQ(LoadTextList(root + "/dns.txt"), std::vector<std::string>{"10.0.0.2"});
}

// A first load creates the root with no problems; then non-empty folders stand where dns.txt and
// registry.ini go, so both writes fail and writeProblems lists the registry message before the
// dns.txt one.
TEST(LoadServerSettings, WritesThatFailAreNamedForTheStatusLog) {
  TempDir dir;
  std::string root = dir / "Data";
  WriteText(dir / "resolv.conf", "nameserver 10.0.0.2\n");
  SettingsEnvironment env{root, dir / "resolv.conf", dir / "registry.ini"};
  EXPECT_TRUE(LoadServerSettings(env).writeProblems.empty());

  // Folders with something in them where dns.txt and the machine store belong:
  // neither can be replaced.
  fs::remove(root + "/dns.txt");
  fs::remove(dir / "registry.ini");
  // A folder with something inside cannot be removed or replaced by a file.
  fs::create_directories(root + "/dns.txt/in-the-way");
  fs::create_directories(dir / "registry.ini/in-the-way");
  ServerSettings s = LoadServerSettings(env);
  EXPECT_EQ(s.writeProblems,
            (std::vector<std::string>{"Can not write the data folder's path to " + (dir / "registry.ini") + ".",
                                      "Can not write the DNS server list to " + root + "/dns.txt."}));
  // A failed write still leaves the merged list in the settings returned.
  EXPECT_EQ(s.DnsServerList, std::vector<std::string>{"10.0.0.2"});  // still in force for this run
}

// Reload builds a new snapshot: the one taken before it keeps the default server name and empty
// allowed list, while Get afterwards returns the changed values.
TEST(SettingsHolder, ReloadSwapsWhileOldSnapshotStaysValid) {
  TempDir dir;
  WriteText(dir / "resolv.conf", "");
  // Here the TempDir itself is the data root, so Settings.ini and ip.txt written straight into it
  // are what Reload reads.
  SettingsHolder holder({dir.path.string(), dir / "resolv.conf", dir / "registry.ini"});
  holder.Reload();
  auto before = holder.Get();
  WriteText(dir / "Settings.ini", "[General]\nServerName=Changed\n");
  WriteText(dir / "ip.txt", "10.1.1.1\n");
  holder.Reload();
  EXPECT_EQ(before->ServerName, "KovraSMTP1");
  EXPECT_TRUE(before->AllowedIPList.empty());
  EXPECT_EQ(holder.Get()->ServerName, "Changed");
  EXPECT_EQ(holder.Get()->AllowedIPList, std::vector<std::string>{"10.1.1.1"});
}

}  // namespace
}  // namespace kovra
