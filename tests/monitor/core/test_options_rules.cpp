// The rules behind Server Properties and the template editors, without a
// window: the delivery engine list's operations and buttons, the rule
// sentences and their way back to Rules.txt, the enabled states, Set
// Default's values, the number ranges, the template tokens and the preview.
#include <QtTest>

#include <QTemporaryDir>

#include "common/routines.h"
#include "monitor/core/engine_list.h"
#include "monitor/core/options_rules.h"
#include "monitor/core/rule_lines.h"
#include "monitor/core/template_tokens.h"

using namespace kovra;
using namespace kovra::monitor;

namespace {

// Four plain relays on port 25 without authentication, which take ids 1 to 4 in order.
DeliveryEngineList FourRelays() {
  DeliveryEngineList list;
  for (const char* host : {"a.example", "b.example", "c.example", "d.example"})
    list.AddRelay(host, 25, false, "", "");
  return list;
}

// Hosts and Ids are read in row order, so comparing them checks both the order and the
// renumbering.
QStringList Hosts(const DeliveryEngineList& list) {
  QStringList out;
  for (const auto& r : list.Rows()) out << QString::fromStdString(r.host);
  return out;
}

QList<int> Ids(const DeliveryEngineList& list) {
  QList<int> out;
  for (const auto& r : list.Rows()) out << r.id;
  return out;
}

}  // namespace

class OptionsRulesTest : public QObject {
  Q_OBJECT

 private slots:
  // The reserved name is refused as a relay only in its exact case. The internal and hosted
  // engines can each be added once. CanAddHosted reports the same refusal without adding anything.
  // The count of 3 is the lower-case relay, the internal engine and the hosted engine.
  void reservedHostsAreRefusedOnce() {
    DeliveryEngineList list;
    QCOMPARE(list.AddRelay("Internal Delivery Engine", 25, false, "", ""), EngineAddRefusal::InternalNameTaken);
    QCOMPARE(list.Count(), 0);
    // The same words in another case are an ordinary host name.
    QCOMPARE(list.AddRelay("internal delivery engine", 25, false, "", ""), EngineAddRefusal::None);
    QCOMPARE(list.AddInternal(), EngineAddRefusal::None);
    QCOMPARE(list.AddInternal(), EngineAddRefusal::InternalExists);
    QCOMPARE(list.AddHosted("acct", "pw"), EngineAddRefusal::None);
    QCOMPARE(list.CanAddHosted(), EngineAddRefusal::HostedExists);
    QCOMPARE(list.AddHosted("acct2", "pw2"), EngineAddRefusal::HostedExists);
    QCOMPARE(list.Count(), 3);
    QCOMPARE(EngineRefusalText(EngineAddRefusal::InternalNameTaken),
             std::string("You can not use 'Internal Delivery Engine' as other SMTP server's name."));
    QCOMPARE(EngineRefusalText(EngineAddRefusal::InternalExists), std::string("Internal Delivery Engine is already exist!"));
    QCOMPARE(EngineRefusalText(EngineAddRefusal::HostedExists), std::string("Tessaline Service is already exist!"));

    // Row ids follow the row positions, so the internal engine in the second row has id 2. It gets
    // port 0, no authentication, no username and is enabled. The hosted engine has a fixed host
    // name, authentication on and port 0.
    const TSMTPList internal = list.Rows()[1];
    QCOMPARE(internal.id, 2);
    QCOMPARE(internal.port, 0);
    QVERIFY(!internal.auth && internal.enabled && internal.username.empty());
    QCOMPARE(internal.owner, std::string("Courvane"));
    const TSMTPList hosted = list.Rows()[2];
    QCOMPARE(hosted.host, std::string("Tessaline Service"));
    QVERIFY(hosted.auth);
    QCOMPARE(hosted.username, std::string("acct"));
    QCOMPARE(hosted.port, 0);
  }

  // AddRelay without authentication drops the username and password. EditRelay with authentication
  // stores them. A later edit without authentication turns auth off but keeps the stored
  // credentials.
  void relayCredentialsOnlyWithAuthentication() {
    DeliveryEngineList list;
    list.AddRelay("relay.example", 587, false, "user", "secret");
    QVERIFY(list.Rows()[0].username.empty() && list.Rows()[0].password.empty());
    list.EditRelay(0, 2525, true, "user", "secret");
    QCOMPARE(list.Rows()[0].port, 2525);
    QCOMPARE(list.Rows()[0].password, std::string("secret"));
    // Edit without authentication keeps the stored credentials.
    list.EditRelay(0, 25, false, "other", "other");
    QCOMPARE(list.Rows()[0].username, std::string("user"));
    QVERIFY(!list.Rows()[0].auth);
  }

  // SetEnabled takes row indices. Editing a disabled row with EditRelay turns it back on.
  void editingADisabledEngineEnablesIt() {
    DeliveryEngineList list = FourRelays();
    list.SetEnabled({1, 2}, false);
    QVERIFY(!list.Rows()[1].enabled && !list.Rows()[2].enabled && list.Rows()[3].enabled);
    list.EditRelay(1, 25, false, "", "");
    QVERIFY(list.Rows()[1].enabled);
    list.SetEnabled({2}, true);
    QVERIFY(list.Rows()[2].enabled);
  }

  // Remove takes indices in any order: {2, 0} removes the first and third rows, and the two left
  // are renumbered 1 and 2.
  void removingRenumbers() {
    DeliveryEngineList list = FourRelays();
    list.Remove({2, 0});
    QCOMPARE(Hosts(list), QStringList({"b.example", "d.example"}));
    QCOMPARE(Ids(list), QList<int>({1, 2}));
  }

  // The move functions return the moved row's new index, or -1 when it cannot move. With rows 1
  // and 3 selected, only row 1 moves down, to index 2. In every case the ids stay 1 to 4
  // afterwards.
  void movesKeepTheMovedRowAndRenumber_data() {
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("newIndex");
    QTest::addColumn<QStringList>("hosts");
    QTest::newRow("third up") << QList<int>{2} << -1 << 1
                              << QStringList{"a.example", "c.example", "b.example", "d.example"};
    QTest::newRow("first of two down") << QList<int>{1, 3} << 1 << 2
                                       << QStringList{"a.example", "c.example", "b.example", "d.example"};
    QTest::newRow("first cannot go up") << QList<int>{0} << -1 << -1
                                        << QStringList{"a.example", "b.example", "c.example", "d.example"};
    QTest::newRow("last cannot go down") << QList<int>{3} << 1 << -1
                                         << QStringList{"a.example", "b.example", "c.example", "d.example"};
  }
  void movesKeepTheMovedRowAndRenumber() {
    QFETCH(QList<int>, selected);
    QFETCH(int, step);
    QFETCH(int, newIndex);
    QFETCH(QStringList, hosts);
    DeliveryEngineList list = FourRelays();
    const std::vector<int> sel(selected.begin(), selected.end());
    QCOMPARE(step < 0 ? list.MoveUp(sel) : list.MoveDown(sel), newIndex);
    QCOMPARE(Hosts(list), hosts);
    QCOMPARE(Ids(list), QList<int>({1, 2, 3, 4}));
  }

  // The list used is relay, internal, relay, then a disabled hosted engine. Up is off at the top
  // and down is off at the bottom. Edit is on only for a relay and editHosted only for the hosted
  // engine. Active or deactive follows whether the row is enabled. With {3, 0} selected, up and
  // down are both off, and the remaining states match row 0, the enabled relay.
  void engineButtons_data() {
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QList<bool>>("states");  // remove, up, down, active, deactive, edit, editHosted
    QTest::newRow("none") << QList<int>{} << QList<bool>{false, false, false, false, false, false, false};
    QTest::newRow("first, relay") << QList<int>{0} << QList<bool>{true, false, true, false, true, true, false};
    QTest::newRow("internal") << QList<int>{1} << QList<bool>{true, true, true, false, true, false, false};
    QTest::newRow("hosted, disabled, last") << QList<int>{3}
                                            << QList<bool>{true, true, false, true, false, false, true};
    QTest::newRow("first and last") << QList<int>{3, 0} << QList<bool>{true, false, false, false, true, true, false};
  }
  void engineButtons() {
    QFETCH(QList<int>, selected);
    QFETCH(QList<bool>, states);
    DeliveryEngineList list;
    list.AddRelay("relay.example", 25, false, "", "");
    list.AddInternal();
    list.AddRelay("second.example", 25, false, "", "");
    list.AddHosted("a", "b");
    list.SetEnabled({3}, false);
    const EngineButtons b = EngineButtonStates(list, std::vector<int>(selected.begin(), selected.end()));
    // The three add buttons stay on for every selection, including when internal and hosted
    // engines are already present. The refusal comes from the add call instead.
    QVERIFY(b.add && b.addInternal && b.addHosted);
    QCOMPARE((QList<bool>{b.remove, b.moveUp, b.moveDown, b.active, b.deactive, b.edit, b.editHosted}), states);
  }

  // Save writes SMTPs.dat without group or other read permission. Load gives back equal rows,
  // including the disabled flag and a password containing ':'. Saving an empty list leaves an
  // existing file that loads as zero rows.
  void engineTableRoundTripAndEmptyList() {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/SMTPs.dat").toStdString();
    DeliveryEngineList list;
    list.AddInternal();
    list.AddRelay("relay.example", 2525, true, "user", "pa:ss");
    list.SetEnabled({0}, false);
    QVERIFY(list.Save(path));
    QCOMPARE(QFile(QString::fromStdString(path)).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());
    QCOMPARE(DeliveryEngineList::Load(path).Rows(), list.Rows());
    // An emptied list is written as an empty table, so nothing comes back.
    QVERIFY(DeliveryEngineList().Save(path));
    QVERIFY(QFile::exists(QString::fromStdString(path)));
    QCOMPARE(DeliveryEngineList::Load(path).Count(), 0);
  }

  // Rules are stored as kind:value:engine. The loaded display puts two spaces around the
  // angle-bracket parts, while the edited display uses single spaces; both parse back to the
  // stored text. The size rule reads "is larger than:" in place of "is".
  void ruleSentences_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QString>("edited");
    QTest::newRow("destination") << "destination mail server:example.com:relay.example"
                                 << "If  <destination mail server>  is  <example.com>  then try this delivery "
                                    "engine first: [relay.example]."
                                 << "If <destination mail server> is <example.com> then try this delivery engine "
                                    "first: [relay.example].";
    QTest::newRow("from") << "from address:boss@office.example:Internal Delivery Engine"
                          << "If  <from address>  is  <boss@office.example>  then try this delivery engine first: "
                             "[Internal Delivery Engine]."
                          << "If <from address> is <boss@office.example> then try this delivery engine first: "
                             "[Internal Delivery Engine].";
    QTest::newRow("size") << "mail size:250MB:relay.example"
                          << "If  <mail size>  is larger than: <250MB>  then try this delivery engine first: "
                             "[relay.example]."
                          << "If <mail size> is larger than: <250MB> then try this delivery engine first: "
                             "[relay.example].";
  }
  void ruleSentences() {
    QFETCH(QString, stored);
    QFETCH(QString, loaded);
    QFETCH(QString, edited);
    const RuleParts parts = SplitStoredRule(stored);
    QCOMPARE(LoadedRuleDisplay(parts), loaded);
    QCOMPARE(EditedRuleDisplay(parts), edited);
    QCOMPARE(StoredRuleFromDisplay(loaded), stored);
    QCOMPARE(StoredRuleFromDisplay(edited), stored);
  }

  // BuildTextRule lower-cases the value, turning "Example.COM" into "example.com". It refuses any
  // of : < > [ ] and a field holding only spaces. BuildSizeRule glues the size to its unit, giving
  // "250MB", and with an empty engine returns Ignored rather than EmptyField. SplitSizeValue
  // undoes that join.
  void ruleEditing() {
    RuleEditResult r = BuildTextRule(kRuleDestination, QStringLiteral("Example.COM"), QStringLiteral("relay.example"));
    QCOMPARE(r.error, RuleEditError::None);
    QCOMPARE(JoinStoredRule(r.rule), QStringLiteral("destination mail server:example.com:relay.example"));
    for (const char* bad : {"a:b", "<x", "x>", "[x", "x]"}) {
      r = BuildTextRule(kRuleFrom, QLatin1String(bad), QStringLiteral("relay.example"));
      QCOMPARE(r.error, RuleEditError::ForbiddenCharacters);
    }
    QCOMPARE(RuleEditErrorText(RuleEditError::ForbiddenCharacters), QStringLiteral("Don't enter : < > [ ] in your string!"));
    QCOMPARE(BuildTextRule(kRuleFrom, QStringLiteral("  "), QStringLiteral("relay")).error, RuleEditError::EmptyField);
    QCOMPARE(BuildTextRule(kRuleFrom, QStringLiteral("x"), QStringLiteral(" ")).error, RuleEditError::EmptyField);
    QCOMPARE(RuleEditErrorText(RuleEditError::EmptyField), QStringLiteral("The three edit box can not be empty!"));

    r = BuildSizeRule(kRuleSize, 250, QStringLiteral("MB"), QStringLiteral("relay.example"));
    QCOMPARE(JoinStoredRule(r.rule), QStringLiteral("mail size:250MB:relay.example"));
    QCOMPARE(BuildSizeRule(kRuleSize, 250, QStringLiteral("KB"), QString()).error, RuleEditError::Ignored);
    const SizeValue v = SplitSizeValue(QStringLiteral("250MB"));
    QCOMPARE(v.size, 250);
    QCOMPARE(v.unit, QStringLiteral("MB"));
  }

  // Change and remove need a selection. Up is off on the first row and down on the last, so a
  // single-row list allows neither.
  void ruleButtons_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QList<bool>>("states");  // change, remove, up, down
    QTest::newRow("none") << 3 << QList<int>{} << QList<bool>{false, false, false, false};
    QTest::newRow("first") << 3 << QList<int>{0} << QList<bool>{true, true, false, true};
    QTest::newRow("middle") << 3 << QList<int>{1} << QList<bool>{true, true, true, true};
    QTest::newRow("last") << 3 << QList<int>{2} << QList<bool>{true, true, true, false};
    QTest::newRow("only") << 1 << QList<int>{0} << QList<bool>{true, true, false, false};
  }
  void ruleButtons() {
    QFETCH(int, rows);
    QFETCH(QList<int>, selected);
    QFETCH(QList<bool>, states);
    const RuleButtons b = RuleButtonStates(rows, selected);
    QCOMPARE((QList<bool>{b.change, b.remove, b.moveUp, b.moveDown}), states);
  }

  // The HELO name box is enabled only for choice 2. For the proxy, the first flag enables the
  // proxy fields, and the credentials are enabled only when both flags are set.
  void enabledStates() {
    QVERIFY(AccountManagerEnabled(true) && !AccountManagerEnabled(false));
    QVERIFY(NoGroupChoiceEnabled(false) && !NoGroupChoiceEnabled(true));
    QVERIFY(!HeloNameEnabled(0) && !HeloNameEnabled(1) && HeloNameEnabled(2));
    QVERIFY(RetryFieldsEnabled(true) && !RetryFieldsEnabled(false));
    QVERIFY(ErrorCredentialsEnabled(true) && !ErrorCredentialsEnabled(false));
    QVERIFY(SignatureEditable(true) && !SignatureEditable(false));
    // The proxy's credentials need both boxes.
    QCOMPARE(ProxyStatesFor(false, true), (ProxyStates{false, false}));
    QCOMPARE(ProxyStatesFor(true, false), (ProxyStates{true, false}));
    QCOMPARE(ProxyStatesFor(true, true), (ProxyStates{true, true}));
  }

  // whenFailed runs from 0 to 3. The notify address is enabled only for 3; delete-after-notify and
  // the FROM address are enabled for 2 and 3.
  void failStates_data() {
    QTest::addColumn<int>("whenFailed");
    QTest::addColumn<QList<bool>>("states");  // notify address, delete after notify, FROM address
    QTest::newRow("none checked") << 0 << QList<bool>{false, false, false};
    QTest::newRow("only flag") << 1 << QList<bool>{false, false, false};
    QTest::newRow("to sender") << 2 << QList<bool>{false, true, true};
    QTest::newRow("special address") << 3 << QList<bool>{true, true, true};
  }
  void failStates() {
    QFETCH(int, whenFailed);
    QFETCH(QList<bool>, states);
    const FailStates s = FailStatesFor(whenFailed);
    QCOMPARE((QList<bool>{s.notifyAddress, s.deleteAfterNotify, s.mailMasterAddress}), states);
    // Saved: 1 for "Only flag", else 2 for the sender, else 3 (none checked too).
    QCOMPARE(WhenFailedToSave(whenFailed == 1, whenFailed == 2), whenFailed == 0 ? 3 : whenFailed);
  }

  // valid describes the entry box, and first is the first selected index, or -1 when nothing is
  // selected. Add follows valid alone; the other buttons need a selection, with up off at row 0
  // and down off at the last row.
  void dnsButtons_data() {
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("first");
    QTest::addColumn<QList<bool>>("states");  // add, remove, up, down
    QTest::newRow("empty box, no selection") << false << 3 << -1 << QList<bool>{false, false, false, false};
    QTest::newRow("valid box") << true << 0 << -1 << QList<bool>{true, false, false, false};
    QTest::newRow("first selected") << false << 3 << 0 << QList<bool>{false, true, false, true};
    QTest::newRow("last but one") << false << 3 << 1 << QList<bool>{false, true, true, true};
    QTest::newRow("last") << false << 3 << 2 << QList<bool>{false, true, true, false};
  }
  void dnsButtons() {
    QFETCH(bool, valid);
    QFETCH(int, rows);
    QFETCH(int, first);
    QFETCH(QList<bool>, states);
    const DnsButtons b = DnsButtonStates(valid, rows, first);
    QCOMPARE((QList<bool>{b.add, b.remove, b.moveUp, b.moveDown}), states);
  }

  // There are 20 number boxes, looked up by control name. kNoBounds leaves a value as it is.
  // Clamping shows the proxy port range is 1 to 99999 and the thread count tops out at 100.
  void numberRangesAndClamping() {
    QCOMPARE(OptionsNumberBoxes().size(), size_t(20));
    QCOMPARE(RangeOf("edtAccountPerHour"), (NumberRange{0, 10000000}));  // 0: that limit off
    QCOMPARE(RangeOf("edtAutoLockMinutes"), (NumberRange{1, 100000}));
    QCOMPARE(RangeOf("edtSMTPPort"), (NumberRange{1, 99999}));
    QCOMPARE(RangeOf("edtMailKeepDay"), (NumberRange{-1, 1000}));
    QCOMPARE(RangeOf("edtRetryInterval"), (NumberRange{60, 360000}));
    QCOMPARE(RangeOf("edtMessageServiceTimeout"), (NumberRange{1000, 600000}));
    QCOMPARE(RangeOf("edtSenderPort"), kNoBounds);
    QCOMPARE(ClampToRange(0, RangeOf("edtProxyPort")), 1);
    QCOMPARE(ClampToRange(100000, RangeOf("edtProxyPort")), 99999);
    QCOMPARE(ClampToRange(500, RangeOf("edtThreads")), 100);
    QCOMPARE(ClampToRange(-7, kNoBounds), -7);
  }

  // SetDefaultValues resets only its own fields. RetryInterval is kept in milliseconds, so its
  // default of 1800 s reads as 1800000 before the division by 1000. HeloName is reset to the local
  // computer name.
  void setDefaultValues() {
    // Every value away from its default first: Set Default puts back exactly
    // its own and leaves the rest (the message service, the signature switch,
    // the proxy's address...) as the controls had them.
    SettingsValues changed;
    changed.SMTPPort = 2525, changed.TimeOut = 1000, changed.RcvLogCount = 7, changed.Threads = 9;
    changed.SendTimeOut = 1000, changed.SenderPort = 587, changed.MailKeepDay = 0, changed.NoGroupChoice = 1;
    changed.HeloChoice = 2, changed.SndLogCount = 8, changed.WhenFailed = 3, changed.RetryCount = 2;
    changed.RetryInterval = 60000, changed.ErrorPort = 26, changed.UseGroup = false, changed.ISPDNSFirst = false;
    changed.UseCustomDNS = false, changed.Retry = true, changed.UseRule = true, changed.ErrorSMTPAuth = true;
    changed.UseProxy = true, changed.ErrorSMTP = "smtp.example", changed.ErrorUsername = "u";
    changed.ErrorPassword = "p", changed.HeloName = "mx.example", changed.MessageServicePort = 9000;
    changed.InsertSignature = true, changed.Proxyhost = "proxy.example", changed.SMTPAuth = false;
    changed.CheckUpdate = false, changed.NotifyAddress = "a@example";

    const SettingsValues d = SetDefaultValues(changed);
    QCOMPARE((QList<int>{d.SMTPPort, d.TimeOut, d.RcvLogCount, d.Threads, d.SendTimeOut, d.SenderPort,
                         d.MailKeepDay, d.NoGroupChoice, d.HeloChoice, d.SndLogCount, d.WhenFailed, d.RetryCount,
                         int(d.RetryInterval / 1000), d.ErrorPort}),
             (QList<int>{25, 20000, 100, 5, 50000, 25, 3, 0, 0, 500, 2, 48, 1800, 25}));
    QVERIFY(d.UseGroup && d.ISPDNSFirst && d.UseCustomDNS);
    QVERIFY(!d.Retry && !d.UseRule && !d.ErrorSMTPAuth && !d.UseProxy);
    QCOMPARE(d.ErrorSMTP, std::string("Localhost"));
    QVERIFY(d.ErrorUsername.empty() && d.ErrorPassword.empty());
    QCOMPARE(d.HeloName, GetLocalComputerName());
    // Untouched.
    QCOMPARE(d.MessageServicePort, 9000);
    QVERIFY(d.InsertSignature && !d.SMTPAuth && !d.CheckUpdate);
    QCOMPARE(d.Proxyhost, std::string("proxy.example"));
    QCOMPARE(d.NotifyAddress, std::string("a@example"));
  }

  // The second argument chooses among the five sender subpages on page 2. Page 0 gives its one
  // topic even with subpage 3.
  void helpTopics() {
    QCOMPARE(OptionsHelpTopic(0, 3), std::string("::/Generalsettings.htm"));
    QCOMPARE(OptionsHelpTopic(1, 0), std::string("::/SMTPsettings.htm"));
    const char* sender[] = {"::/General.htm", "::/DNS.htm", "::/Delivery.htm", "::/Fail.htm", "::/Rule.htm"};
    for (int i = 0; i < 5; ++i) QCOMPARE(OptionsHelpTopic(2, i), std::string(sender[i]));
    QCOMPARE(OptionsHelpTopic(3, 0), std::string("::/Signature.htm"));
    QCOMPARE(OptionsHelpTopic(5, 0), std::string("::/Proxy.htm"));
    QCOMPARE(OptionsHelpTopic(6, 0), std::string("::/MessageService.htm"));
  }

  // The match is exact and case-sensitive: "Socks4A" is at index 2, and "socks5" finds nothing.
  void socksChoice() {
    QCOMPARE(SocksVersionIndex("Socks5"), 0);
    QCOMPARE(SocksVersionIndex("Socks4A"), 2);
    QCOMPARE(SocksVersionIndex("socks5"), -1);  // only the equal text selects
  }

  // TokenSpans returns start and length for each known token. The longest token wins, so
  // %RETRYTOTALCOUNT gives one span of 16. A lone percent sign and an unknown %FOO give no span,
  // and the trailing full stop is not counted. Tokens glued together are still found separately.
  void tokenSpans_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QList<int>>("spans");  // start, length pairs
    QTest::newRow("none") << "Hello there." << QList<int>{};
    QTest::newRow("one") << "From: %FROM" << QList<int>{6, 5};
    QTest::newRow("two, long first") << "%RETRYTOTALCOUNT and %RETRYCOUNT" << QList<int>{0, 16, 21, 11};
    QTest::newRow("unknown and percent") << "50% %FOO %SERVERNAME." << QList<int>{9, 11};
    QTest::newRow("glued") << "%FROM%DATE" << QList<int>{0, 5, 5, 5};
  }
  void tokenSpans() {
    QFETCH(QString, line);
    QFETCH(QList<int>, spans);
    QList<int> got;
    for (const TokenSpan& s : TokenSpans(line)) got << s.start << s.length;
    QCOMPARE(got, spans);
  }

  // The general menu lists 11 tokens, and the after-retry menu has 10 because it lacks %RETRYINFO.
  // In the general template, retry tokens are enabled only in the retry-info box, and %FROM only
  // outside it. Under Other, %SERVERNAME is enabled but %QUOTES is not.
  void tagMenuEntries() {
    QCOMPARE(NagMenuTokens(NagTemplateKind::General).size(), 11);
    QVERIFY(!NagMenuTokens(NagTemplateKind::AfterRetry).contains(QStringLiteral("%RETRYINFO")));
    QCOMPARE(NagMenuTokens(NagTemplateKind::AfterRetry).size(), 10);
    const auto general = NagTemplateKind::General;
    QVERIFY(NagTokenEnabled(general, "%FROM", NagFocus::Template));
    QVERIFY(!NagTokenEnabled(general, "%RETRYINTERVAL", NagFocus::Template));
    QVERIFY(NagTokenEnabled(general, "%RETRYINTERVAL", NagFocus::RetryInfo));
    QVERIFY(NagTokenEnabled(general, "%RETRYTOTALCOUNT", NagFocus::RetryInfo));
    QVERIFY(!NagTokenEnabled(general, "%FROM", NagFocus::RetryInfo));
    QVERIFY(NagTokenEnabled(general, "%SERVERNAME", NagFocus::Other));
    QVERIFY(!NagTokenEnabled(general, "%QUOTES", NagFocus::Other));
  }

  // Each template line is previewed on its own and the lines are joined with '\n'. Only the first
  // %FROM on a line is replaced. The %RETRYINFO line takes the retry-info text with that text's
  // own tokens filled in from the samples, while a retry token on an ordinary general line is left
  // as it is.
  void previewReplacesTheFirstOccurrenceOnly() {
    NagSamples s = DefaultNagSamples();
    const QString out = PreviewNagTemplate(NagTemplateKind::General,
                                           {QStringLiteral("%FROM and %FROM"), QStringLiteral("%RETRYINFO"),
                                            QStringLiteral("%SERVERNAME/%DATE"), QStringLiteral("%RETRYINTERVAL")},
                                           QStringLiteral("Relay One"),
                                           QStringLiteral("%SERVERNAME retries %RETRYTOTALCOUNT times every %RETRYINTERVAL."),
                                           s);
    const QStringList lines = out.split(QLatin1Char('\n'));
    QCOMPARE(lines[0], s.from + QStringLiteral(" and %FROM"));
    QCOMPARE(lines[1], QStringLiteral("Relay One retries 10 times every 30 minutes."));
    QCOMPARE(lines[2], QStringLiteral("Relay One/Wed, 13 Nov 2002 15:15:49 +0800"));
    // In the general template the retry tokens belong to the retry-info line.
    QCOMPARE(lines[3], QStringLiteral("%RETRYINTERVAL"));
    // In the after-retry template the retry tokens are filled in on the line itself, and
    // %RETRYINFO stays literal.
    const QString ar = PreviewNagTemplate(NagTemplateKind::AfterRetry,
                                          {QStringLiteral("%RETRYTOTALCOUNT x %RETRYINTERVAL, %RETRYINFO")},
                                          QStringLiteral("R"), QString(), s);
    QCOMPARE(ar, QStringLiteral("10 x 30 minutes, %RETRYINFO"));
    // The multi-line samples stand in whole.
    const QString quotes = PreviewNagTemplate(NagTemplateKind::General, {QStringLiteral("%ERRORLOG")}, {}, {}, s);
    // The %ERRORLOG sample alone spans 10 lines.
    QCOMPARE(quotes.split(QLatin1Char('\n')).size(), 10);
  }

  // The built-in general template has 21 lines, with %RETRYINFO on its fourth line and %QUOTES
  // last. The after-retry template has 19 lines.
  void builtInTemplates() {
    const QStringList general = BuiltInNagTemplate(NagTemplateKind::General);
    QCOMPARE(general.size(), 21);
    QCOMPARE(general[3], QStringLiteral("%RETRYINFO"));
    const QStringList ar = BuiltInNagTemplate(NagTemplateKind::AfterRetry);
    QCOMPARE(ar.size(), 19);
    QVERIFY(ar[1].contains(QStringLiteral("I have tried for %RETRYTOTALCOUNT times with interval %RETRYINTERVAL")));
    QCOMPARE(ar[3], QStringLiteral("--- Failed addresses."));
    QCOMPARE(general.last(), QStringLiteral("%QUOTES"));
  }
};

QTEST_GUILESS_MAIN(OptionsRulesTest)
#include "test_options_rules.moc"
