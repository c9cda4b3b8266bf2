// The settings table against the documented settings: every documented key
// is in it exactly once with its type and its default for each program, the
// monitor writes the documented keys in the documented batches, "Set Default"
// resets the documented ones, and every key beyond them is listed in
// docs/changes.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/routines.h"
#include "common/settings_table.h"

namespace kovra {
namespace {

// The three kinds of value the documentation gives a key; TypeOf maps each table row onto one of
// them so the two can be compared.
enum class Type { kText, kInteger, kFlag };

// One documented key: where it lives in Settings.ini, what kind of value it holds, and the default
// text each program must start from.
struct Documented {
  const char* section;
  const char* name;
  Type type;
  const char* serverDefault;   // null: checked by the case's own rule below
  const char* monitorDefault;  // null: the same as the server's
};

// Kept as a namespace-scope std::string defined before kDocumented, so it is constructed first and
// the c_str() pointer stored in the table stays valid for the whole run.
const std::string kRetryInfo =
    "%SERVERNAME has turn on the Retry-delivery, this email will be retried for %RETRYTOTALCOUNT times and "
    "interval is %RETRYINTERVAL.";

// The documented settings table, in its order. MaxNo is left out: it is the
// mail queue's id counter, which the queue reads and writes under its own
// lock; neither program's settings read it and the monitor never writes it.
const Documented kDocumented[] = {
    {"General", "ServerName", Type::kText, "KovraSMTP1", nullptr},
    {"General", "Language", Type::kText, "English", nullptr},
    {"General", "CheckUpdate", Type::kFlag, "1", nullptr},
    {"General", "RcvLogCount", Type::kInteger, "100", nullptr},
    {"General", "SndLogCount", Type::kInteger, "500", nullptr},
    {"SMTP", "SMTPPort", Type::kInteger, "25", nullptr},
    {"SMTP", "MaxConnections", Type::kInteger, "10", nullptr},
    {"SMTP", "TimeOut", Type::kInteger, "20000", nullptr},
    {"SMTP", "SMTPAuth", Type::kFlag, "0", "1"},
    {"SMTP", "IfNoAllowIPs", Type::kInteger, "0", nullptr},
    {"Sender", "Threads", Type::kInteger, "5", nullptr},
    {"Sender", "SendTimeOut", Type::kInteger, "50000", nullptr},
    {"Sender", "SenderPort", Type::kInteger, "25", nullptr},
    {"Sender", "MailKeepDay", Type::kInteger, "3", nullptr},
    {"Sender", "UseGroup", Type::kFlag, "1", nullptr},
    {"Sender", "GroupBy", Type::kInteger, "0", nullptr},
    {"Sender", "NoGroupChoice", Type::kInteger, "0", nullptr},
    {"Sender", "KeepMailCopy", Type::kFlag, "0", nullptr},
    {"Sender", "HeloChoice", Type::kInteger, "0", nullptr},
    {"Sender", "HeloName", Type::kText, nullptr, nullptr},  // the computer's name
    {"Sender", "ISPDNSFirst", Type::kFlag, "1", nullptr},
    {"Sender", "UseCustomDNS", Type::kFlag, "1", nullptr},
    {"Sender", "WhenFailed", Type::kInteger, "2", nullptr},
    {"Sender", "DeleteMailAfterNotify", Type::kFlag, "0", nullptr},
    {"Sender", "NotifyAddress", Type::kText, "FORM", nullptr},
    {"Sender", "MailMasterAddress", Type::kText, nullptr, nullptr},  // a fixed address of our choice
    {"Sender", "Retry", Type::kFlag, "0", nullptr},
    {"Sender", "RetryCount", Type::kInteger, "48", nullptr},
    {"Sender", "RetryInterval", Type::kInteger, "1800", nullptr},  // seconds in the file
    {"Sender", "UseRule", Type::kFlag, "0", nullptr},
    {"Sender", "NagMessageSubject", Type::kText, "Undeliverable Message.", nullptr},
    {"Sender", "IncludeSubject", Type::kFlag, "1", nullptr},
    {"Sender", "NagMessageSubjectAR", Type::kText, "Undeliverable Message.", nullptr},
    {"Sender", "RetryInfo", Type::kText, kRetryInfo.c_str(), nullptr},
    {"Sender", "UseProxy", Type::kFlag, "0", nullptr},
    {"Sender", "ProxyAuth", Type::kFlag, "0", nullptr},
    {"Sender", "SocksVersion", Type::kText, "Socks5", nullptr},
    {"Sender", "Proxyhost", Type::kText, "", nullptr},
    {"Sender", "ProxyUsername", Type::kText, "", nullptr},
    {"Sender", "ProxyPassword", Type::kText, "", nullptr},
    {"Sender", "ProxyPort", Type::kInteger, "0", nullptr},
    {"Signature", "InsertSignature", Type::kFlag, "0", nullptr},
    {"ErrorMail", "ErrorSMTP", Type::kText, "Localhost", nullptr},
    {"ErrorMail", "Username", Type::kText, "", nullptr},
    {"ErrorMail", "Password", Type::kText, "", nullptr},
    {"ErrorMail", "YourEmail", Type::kText, "", nullptr},
    {"ErrorMail", "SMTPAuth", Type::kFlag, "0", nullptr},
    {"ErrorMail", "ErrorPort", Type::kInteger, "25", nullptr},
    {"MessageService", "MessageServicePort", Type::kInteger, "8090", nullptr},
    {"MessageService", "MessageServiceTimeout", Type::kInteger, "5000", nullptr},
};

// Classifies a row by which member-pointer alternative its variant field holds: bool pointers are
// flags, int and int64_t pointers are integers, and any other alternative falls through to kText.
Type TypeOf(const SettingRow& row) {
  if (std::holds_alternative<bool SettingsValues::*>(row.field)) return Type::kFlag;
  if (std::holds_alternative<int SettingsValues::*>(row.field) ||
      std::holds_alternative<int64_t SettingsValues::*>(row.field))
    return Type::kInteger;
  return Type::kText;
}

// Builds the "Section/Name" id used by the batch and Set Default lists, keeping the table's own
// case; section "Sender" and name "RetryInterval" give "Sender/RetryInterval".
std::string Id(const SettingRow& row) { return std::string(row.key.section) + "/" + row.key.name; }

// Matches both parts ignoring case, so a row spelled "smtp/smtpauth" is still found here; the
// exact-case checks in the first test are what catch such a spelling.
bool Same(const SettingRow& row, const char* section, const char* name) {
  return EqualsIgnoreCase(row.key.section, section) && EqualsIgnoreCase(row.key.name, name);
}

// For each documented key, exactly one row matches it ignoring case, spelled exactly as
// documented, with the documented value type and the documented default text for both the server
// and the monitor.
TEST(SettingsTable, EveryDocumentedKeyOnceWithItsTypeAndDefaults) {
  for (const Documented& d : kDocumented) {
    SCOPED_TRACE(std::string(d.section) + "/" + d.name);
    const auto& rows = SettingsTable();
    // Counting matches instead of only calling FindSetting also catches a key listed twice;
    // because ASSERT_EQ returns from the test function, a missing key ends the whole test before
    // FindSetting's result is dereferenced.
    ASSERT_EQ(std::count_if(rows.begin(), rows.end(), [&](const SettingRow& r) { return Same(r, d.section, d.name); }),
              1);
    const SettingRow& row = *FindSetting(d.section, d.name);
    // Names are written exactly as documented, case included.
    EXPECT_EQ(std::string(row.key.section), d.section);
    EXPECT_EQ(std::string(row.key.name), d.name);
    EXPECT_EQ(TypeOf(row), d.type);

    // Defaults are compared as the text the file holds, so RetryInterval is checked against "1800"
    // even though the value in memory is in milliseconds.
    const std::string server = DefaultSettingText(row, SettingsReader::kServer);
    const std::string monitor = DefaultSettingText(row, SettingsReader::kMonitor);
    // HeloName and MailMasterAddress have no fixed documented default: the first must be this
    // computer's name and the second only has to contain an '@'.
    if (std::string(d.name) == "HeloName") {
      EXPECT_EQ(server, GetLocalComputerName());
    } else if (std::string(d.name) == "MailMasterAddress") {
      EXPECT_NE(server.find('@'), std::string::npos) << server;
    } else {
      EXPECT_EQ(server, d.serverDefault);
    }
    // A null monitor default means the monitor starts from the server's value; in kDocumented only
    // SMTP/SMTPAuth differs, "0" for the server and "1" for the monitor.
    EXPECT_EQ(monitor, d.monitorDefault ? std::string(d.monitorDefault) : server);
  }
}

// Walks the whole table: no section/name pair twice ignoring case, no two rows filling one field,
// and every row not in kDocumented named in docs/changes.md as `[Section] Name`.
TEST(SettingsTable, NoKeyTwiceAndEveryFurtherKeyDocumentedAsAChange) {
  // KOVRA_SOURCE_DIR in the environment overrides the compiled-in KOVRA_TEST_SOURCE_DIR, so the
  // test can find docs/changes.md from a build tree elsewhere.
  const char* source = std::getenv("KOVRA_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : KOVRA_TEST_SOURCE_DIR) + "/docs/changes.md");
  std::stringstream changes;
  changes << in.rdbuf();
  // A missing or unreadable changes.md leaves the text empty; stopping here keeps every
  // undocumented key from being reported as missing one by one.
  ASSERT_FALSE(changes.str().empty());

  std::set<std::string> seen;
  for (const SettingRow& row : SettingsTable()) {
    SCOPED_TRACE(Id(row));
    // Lower-casing the id makes "SMTP/SMTPAuth" and "smtp/smtpauth" collide in the set, while
    // "ErrorMail/SMTPAuth" stays distinct because its section differs.
    std::string lower = Id(row);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(seen.insert(lower).second) << "twice in the table";
    const bool documented = std::any_of(std::begin(kDocumented), std::end(kDocumented),
                                        [&](const Documented& d) { return Same(row, d.section, d.name); });
    if (!documented) {
      // The spelling searched for is exact, case included; the DKIM row with name Enabled must
      // appear as "`[DKIM] Enabled`".
      const std::string named = "`[" + std::string(row.key.section) + "] " + row.key.name + "`";
      EXPECT_NE(changes.str().find(named), std::string::npos) << named << " is not in docs/changes.md";
    }
    // Two rows may not fill one field either.
    for (const SettingRow& other : SettingsTable())
      if (&other != &row) {
        // field is a variant of member pointers, so equal values mean the same alternative
        // pointing at the same member of SettingsValues.
        EXPECT_NE(other.field, row.field) << Id(other) << " fills the same field";
      }
  }
}

// Groups rows by the MonitorSave step that writes them and checks each group against the
// documented batch for that rewrite of Settings.ini.
TEST(SettingsTable, MonitorWritesTheDocumentedKeysInTheirBatches) {
  // The keys of each rewrite of Settings.ini, in the documented order; the
  // list files go between them.
  const std::vector<std::vector<std::string>> batches = {
      {"General/ServerName", "General/CheckUpdate", "SMTP/SMTPPort", "SMTP/MaxConnections", "SMTP/TimeOut",
       "SMTP/SMTPAuth", "SMTP/IfNoAllowIPs", "General/RcvLogCount"},
      {"Sender/Threads", "Sender/SendTimeOut", "Sender/SenderPort", "Sender/MailKeepDay", "Sender/UseGroup",
       "Sender/GroupBy", "Sender/NoGroupChoice", "General/SndLogCount", "Sender/HeloChoice", "Sender/HeloName",
       "Sender/KeepMailCopy", "Sender/ISPDNSFirst", "Sender/UseCustomDNS"},
      {"Sender/WhenFailed", "Sender/DeleteMailAfterNotify", "Sender/NotifyAddress", "Sender/MailMasterAddress",
       "Sender/Retry", "Sender/RetryCount", "Sender/RetryInterval", "Sender/UseRule"},
      {"Signature/InsertSignature", "ErrorMail/ErrorSMTP", "ErrorMail/Username", "ErrorMail/Password",
       "ErrorMail/YourEmail", "ErrorMail/SMTPAuth", "ErrorMail/ErrorPort", "Sender/UseProxy", "Sender/ProxyAuth",
       "Sender/SocksVersion", "Sender/Proxyhost", "Sender/ProxyUsername", "Sender/ProxyPassword", "Sender/ProxyPort",
       "MessageService/MessageServicePort", "MessageService/MessageServiceTimeout",
       // ours, after the documented ones
       "DKIM/Enabled", "Limits/AccountRecipientsPerHour", "Limits/AccountRecipientsPerDay",
       "Limits/AddressRecipientsPerHour", "Limits/AddressRecipientsPerDay", "Limits/AutoLock",
       "Limits/AutoLockMinutes"},
  };
  // Matched by index to batches: steps[i] selects the rows that must form batches[i].
  const MonitorSave steps[] = {MonitorSave::kBeforeIpList, MonitorSave::kBeforeDnsList, MonitorSave::kBeforeRuleList,
                               MonitorSave::kAfterLists};
  // Within one rewrite only the order inside each section shows in the file
  // (a new key goes after its section's last), so that is what must agree.
  auto bySection = [](const std::vector<std::string>& ids) {
    // Buckets ids by section and keeps each section's own order, so interleaving across sections
    // does not matter; {"SMTP/A", "General/B", "SMTP/C"} gives General→[B], SMTP→[A, C].
    std::map<std::string, std::vector<std::string>> m;
    for (const std::string& id : ids) m[id.substr(0, id.find('/'))].push_back(id);
    return m;
  };
  // A section new to the file is added at its end, so the order in which
  // sections first appear must agree too.
  auto firstSeen = [](std::vector<std::string>& order, const std::vector<std::string>& ids) {
    // The order vector is shared across all four steps, so a section already seen is not added
    // again; batch one adds General and SMTP, and batch two adds only Sender.
    for (const std::string& id : ids) {
      const std::string section = id.substr(0, id.find('/'));
      if (std::find(order.begin(), order.end(), section) == order.end()) order.push_back(section);
    }
  };
  std::vector<std::string> tableSections, documentedSections;
  // 4 is the number of entries in both steps and batches.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> written;
    // Rows whose save step is not steps[i], such as kNever, join no group in this pass.
    for (const SettingRow& row : SettingsTable())
      if (row.save == steps[i]) written.push_back(Id(row));
    EXPECT_EQ(bySection(written), bySection(batches[i]));
    firstSeen(tableSections, written);
    firstSeen(documentedSections, batches[i]);
  }
  EXPECT_EQ(tableSections, documentedSections);
}

// Checks which rows "Set Default" resets against the documented set, and that every row shown in
// Server Properties also has a save step.
TEST(SettingsTable, SetDefaultResetsTheDocumentedControls) {
  // Compared as a set, so only which keys are reset matters, not their order in the table;
  // SMTP/SMTPAuth is absent while ErrorMail/SMTPAuth is included.
  const std::set<std::string> documented = {
      "SMTP/SMTPPort",         "SMTP/TimeOut",          "General/RcvLogCount", "Sender/Threads",
      "Sender/SendTimeOut",    "Sender/SenderPort",     "Sender/MailKeepDay",  "Sender/UseGroup",
      "Sender/NoGroupChoice",  "Sender/HeloChoice",     "Sender/HeloName",     "General/SndLogCount",
      "Sender/ISPDNSFirst",    "Sender/UseCustomDNS",   "Sender/WhenFailed",   "Sender/Retry",
      "Sender/RetryCount",     "Sender/RetryInterval",  "Sender/UseRule",      "ErrorMail/ErrorSMTP",
      "ErrorMail/ErrorPort",   "ErrorMail/SMTPAuth",    "ErrorMail/Username",  "ErrorMail/Password",
      "Sender/UseProxy"};
  std::set<std::string> reset;
  for (const SettingRow& row : SettingsTable()) {
    if (row.form == PropertiesForm::kEditedSetDefault) reset.insert(Id(row));
    // Only what the monitor writes can be edited in Server Properties.
    if (row.form != PropertiesForm::kNotShown) {
      // Any form value other than kNotShown, kEditedSetDefault included, needs a save step other
      // than kNever.
      EXPECT_NE(row.save, MonitorSave::kNever) << Id(row);
    }
  }
  EXPECT_EQ(reset, documented);
}

// Converts SettingsValues fields to the text Settings.ini holds, splits list text, and checks that
// ResetSetting and MonitorDefaults apply the right program's defaults.
TEST(SettingsTable, ValuesAsTheFileHoldsThemAndBack) {
  SettingsValues v;
  // Held in milliseconds but written in seconds: 60000 becomes "60".
  v.RetryInterval = 60000;
  v.SMTPAuth = true;
  v.FallbackDnsServers = {"127.0.0.53", "127.0.0.54"};
  // 5 × 1024³ = 5368709120, beyond the int range, so the expected text shows the full 64-bit
  // value; the LL suffix keeps the multiplication in long long.
  v.MaxMessageSize = 5LL * 1024 * 1024 * 1024;
  EXPECT_EQ(SettingText(*FindSetting("Sender", "RetryInterval"), v), "60");
  // Lower-case section and name still find the row, and true is written as "1".
  EXPECT_EQ(SettingText(*FindSetting("smtp", "smtpauth"), v), "1");
  // Items are joined with commas and no spaces.
  EXPECT_EQ(SettingText(*FindSetting("Sender", "FallbackDnsServers"), v), "127.0.0.53,127.0.0.54");
  EXPECT_EQ(SettingText(*FindSetting("SMTP", "MaxMessageSize"), v), "5368709120");
  // MaxNo has no row, as the comment above kDocumented says, so the lookup gives null.
  EXPECT_EQ(FindSetting("General", "MaxNo"), nullptr);
  // Commas, semicolons and runs of spaces all separate items, and empty items, such as the one
  // after the trailing comma, are dropped.
  EXPECT_EQ(SplitSettingList("a, b;c  d,"), (std::vector<std::string>{"a", "b", "c", "d"}));

  // Resetting puts back each program's default and nothing else.
  SettingsValues changed;
  changed.SMTPAuth = false;
  changed.RetryInterval = 60000;
  changed.HeloName = "mx.example";
  changed.Threads = 9;
  // Each call touches only its own field, using the named program's default: the monitor's
  // SMTPAuth is true and RetryInterval's 1800 seconds come back as 1800000 ms, while Threads stays
  // 9.
  ResetSetting(*FindSetting("SMTP", "SMTPAuth"), changed, SettingsReader::kMonitor);
  ResetSetting(*FindSetting("Sender", "RetryInterval"), changed, SettingsReader::kMonitor);
  ResetSetting(*FindSetting("Sender", "HeloName"), changed, SettingsReader::kServer);
  EXPECT_TRUE(changed.SMTPAuth);
  EXPECT_EQ(changed.RetryInterval, 1800000);
  EXPECT_EQ(changed.HeloName, GetLocalComputerName());
  EXPECT_EQ(changed.Threads, 9);
  // The same key reset for the server goes back to false, so the program argument chooses which
  // default applies.
  ResetSetting(*FindSetting("SMTP", "SMTPAuth"), changed, SettingsReader::kServer);
  EXPECT_FALSE(changed.SMTPAuth);

  // MonitorDefaults must equal a default-constructed SettingsValues with only SMTPAuth set true
  // and HeloName set to the computer's name, compared as whole structs with ==.
  const SettingsValues monitor = MonitorDefaults();
  EXPECT_TRUE(monitor.SMTPAuth);
  EXPECT_EQ(monitor.HeloName, GetLocalComputerName());
  SettingsValues expected;
  expected.SMTPAuth = true;
  expected.HeloName = GetLocalComputerName();
  EXPECT_TRUE(monitor == expected);
}

}  // namespace
}  // namespace kovra
