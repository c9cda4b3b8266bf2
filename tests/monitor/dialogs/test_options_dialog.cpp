// Server Properties and the template editors on the offscreen screen: every
// number box clamping when loaded and when left, the enabled states as the
// boxes are clicked, Set Default, the close question's three answers, the
// engine and rule lists through their buttons, and Save's files; the
// template editor's highlighting, undo depth, preview and Apply; the DKIM
// page's list and switch.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextLayout>
#include <QTreeView>
#include <QTreeWidget>

#include "common/greeting_name.h"
#include "common/server_settings.h"
#include "common/settings_table.h"
#include "common/table.h"
#include "dialogs/box_answerer.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/options_rules.h"
#include "monitor/dialogs/code_editor.h"
#include "monitor/dialogs/ip_address_edit.h"
#include "monitor/dialogs/options_dialog.h"
#include "monitor/dialogs/smtp_server_dialog.h"
#include "monitor/dialogs/template_editor.h"
#include "monitor/dialogs/template_highlighter.h"
#include "platform/ini_file.h"

using namespace kovra;
using namespace kovra::monitor;

class OptionsDialogTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  // The settings object is rebuilt by init() before every test, and each dialog edits and saves
  // through it.
  std::unique_ptr<MonitorSettings> settings;

  // Child aborts the whole run with the missing name instead of returning null. A renamed control
  // therefore shows up by name rather than as a crash further down.
  template <typename T>
  T* Child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QLatin1String(name));
    if (!c) qFatal("no control %s", name);
    return c;
  }
  // Reads the whole file as UTF-8. A file that cannot be opened yields an empty string, which then
  // fails the caller's comparison.
  QString Read(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }
  // Opens a modal dialog later, so the test can drive it once it shows.
  template <typename F>
  void WhenModal(F f) {
    // The 50 ms delay lets the dialog enter its modal loop first. If nothing modal is up by then,
    // f never runs. f is captured by value because WhenModal returns long before the timer fires.
    QTimer::singleShot(50, this, [f] {
      if (QWidget* w = QApplication::activeModalWidget()) f(w);
    });
  }

 private slots:
  void init() {
    // Removing and recreating the folder wipes the previous test's settings, engine, rule and
    // signature files.
    QDir(dir.path()).removeRecursively();
    QDir().mkpath(dir.path());
    qputenv("KOVRA_USER_REGISTRY", (dir.path() + "/user.ini").toLocal8Bit());
    qputenv("KOVRA_MACHINE_REGISTRY", (dir.path() + "/machine.ini").toLocal8Bit());
    QFile r(dir.path() + "/resolv.conf");
    r.open(QIODevice::WriteOnly);
    r.write("nameserver 127.0.0.53\n");
    r.close();
    // Only the data folder and resolv.conf are overridden, so every file the dialog saves lands
    // under the temp folder.
    MonitorEnvironment env = ParseMonitorEnvironment({});
    env.dataDir = (dir.path() + "/data").toStdString();
    env.resolvConf = (dir.path() + "/resolv.conf").toStdString();
    settings = std::make_unique<MonitorSettings>();
    settings->LoadMonitorSettings(env);
  }

  void numberBoxesClampWhenLoadedAndWhenLeft() {
    // Every box gets a value below its range from the store, then one above
    // typed by hand; "no bounds" boxes keep both.
    MirroredSettings& v = settings->values;
    // Each bounded box is stored as 0 here. The three boxes below get negative values, so clamping
    // below the range is seen on load.
    v.SMTPPort = v.TimeOut = v.RcvLogCount = v.Threads = v.SendTimeOut = v.SndLogCount = 0;
    v.RetryInterval = v.ErrorPort = v.ProxyPort = v.MessageServicePort = v.MessageServiceTimeout = 0;
    v.AccountRecipientsPerHour = v.AccountRecipientsPerDay = v.AddressRecipientsPerHour = 0;
    v.AddressRecipientsPerDay = v.AutoLockMinutes = 0;
    v.MailKeepDay = -5;
    v.SenderPort = -3;
    v.RetryCount = -4;
    TFormOptions form(*settings, {});
    form.show();
    // OptionsNumberBoxes gives each spin box's object name with its allowed range. Adding a box
    // there brings it into this loop with no change here.
    for (const NumberBoxLimits& limits : OptionsNumberBoxes()) {
      auto* box = Child<QSpinBox>(&form, limits.name);
      // edtRuleSize gets no value from the settings assigned above, so only its typing is checked.
      if (QLatin1String(limits.name) != QLatin1String("edtRuleSize")) {
        // stored repeats the assignments above: -5, -3 and -4 for the three named boxes, 0 for
        // every other box.
        const int stored = QLatin1String(limits.name) == QLatin1String("edtMailKeepDay") ? -5
                           : QLatin1String(limits.name) == QLatin1String("edtSenderPort") ? -3
                           : QLatin1String(limits.name) == QLatin1String("edtRetryCount") ? -4
                                                                                          : 0;
        // For example, a box with range 1..65535 loaded with 0 must show 1.
        QCOMPARE(box->value(), ClampToRange(stored, limits.range));
      }
      // Maximum + 1 is typed, except for INT_MAX, where + 1 would overflow int. There 7777777 lies
      // inside the range and must be kept as typed. For a maximum of 65535, 65536 is typed and
      // 65535 is expected.
      const qlonglong above = limits.range.maximum == INT_MAX ? 7777777 : qlonglong(limits.range.maximum) + 1;
      // Some boxes start disabled by their check boxes (edtRetryCount, for one), and a disabled
      // box takes no typing.
      box->setEnabled(true);
      box->findChild<QLineEdit*>()->selectAll();
      QTest::keyClicks(box->findChild<QLineEdit*>(), QString::number(above));
      // interpretText makes the box take the typed text as it would when focus leaves it.
      box->interpretText();
      QCOMPARE(qlonglong(box->value()), qlonglong(ClampToRange(above, limits.range)));
      // Only boxes with a minimum above 0 get the below-the-range check.
      if (limits.range.minimum > 0) {
        box->findChild<QLineEdit*>()->selectAll();
        // Both choices are below the minimum: 0 when minimum - 1 is 9 or less (for example,
        // minimum 1 gives 0), and 5 when it is larger (for example, minimum 30 gives 5).
        QTest::keyClicks(box->findChild<QLineEdit*>(), QString::number(limits.range.minimum - 1 > 9 ? 5 : 0));
        box->interpretText();
        QCOMPARE(box->value(), limits.range.minimum);
      }
      // Letters never get in.
      box->findChild<QLineEdit*>()->selectAll();
      // The box's validator must refuse the letter, so the text never holds an 'x'.
      QTest::keyClicks(box->findChild<QLineEdit*>(), QStringLiteral("x"));
      QVERIFY(!box->findChild<QLineEdit*>()->text().contains(QLatin1Char('x')));
    }
  }

  void senderPageNamesTheGreetingInUse() {
    settings->values.HeloChoice = 0;
    TFormOptions form(*settings, {});
    auto* label = Child<QLabel>(&form, "lblGreetingName");
    // The computer's name is looked up off the window's thread.
    const std::string fqdn = GetLocalFqdn();
    const QString computer = QString::fromStdString(GreetingNameInUse(0, "", fqdn));
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Greeting name in use: ") + computer, 30000);
    // A custom greeting name updates the label as it is typed.
    Child<QRadioButton>(&form, "rbHeloCustom")->setChecked(true);
    auto* name = Child<QLineEdit>(&form, "edtHeloName");
    name->setText(QStringLiteral("relay.office.example"));
    QCOMPARE(label->text(), QStringLiteral("Greeting name in use: relay.office.example"));
    name->clear();  // a blank custom name greets as the computer
    QCOMPARE(label->text(), QStringLiteral("Greeting name in use: ") + computer);
    Child<QRadioButton>(&form, "rbHeloRecipient")->setChecked(true);
    // Choosing the recipient's server shows a description instead of a name.
    QVERIFY(label->text().contains(QStringLiteral("server contacted")));
  }

  void enabledStatesFollowTheBoxes() {
    settings->values.SMTPAuth = false;
    settings->values.WhenFailed = 0;
    TFormOptions form(*settings, {});
    // SMTPAuth off leaves Account Manager disabled until the box is ticked.
    QVERIFY(!Child<QPushButton>(&form, "btnAccountManager")->isEnabled());
    Child<QCheckBox>(&form, "cbSMTPAuth")->setChecked(true);
    QVERIFY(Child<QPushButton>(&form, "btnAccountManager")->isEnabled());

    // rgNoGroupChoice is enabled only while cbUseGroup is unchecked.
    QVERIFY(!Child<QWidget>(&form, "rgNoGroupChoice")->isEnabled());
    Child<QCheckBox>(&form, "cbUseGroup")->setChecked(false);
    QVERIFY(Child<QWidget>(&form, "rgNoGroupChoice")->isEnabled());
    // edtHeloName is enabled only while the custom greeting choice is selected.
    QVERIFY(!Child<QLineEdit>(&form, "edtHeloName")->isEnabled());
    Child<QRadioButton>(&form, "rbHeloCustom")->setChecked(true);
    QVERIFY(Child<QLineEdit>(&form, "edtHeloName")->isEnabled());

    // A stored WhenFailed of 0 checks nothing and disables the three.
    for (const char* r : {"rbFailFlag", "rbFailNotifySender", "rbFailNotifySpecial"})
      QVERIFY(!Child<QRadioButton>(&form, r)->isChecked());
    // With no failure choice checked, the mail master address stays disabled.
    QVERIFY(!Child<QLineEdit>(&form, "edtMailMaster")->isEnabled());
    // Notify-special enables both its address and the delete-after-notify box; Flag then disables
    // both again.
    Child<QRadioButton>(&form, "rbFailNotifySpecial")->click();
    QVERIFY(Child<QLineEdit>(&form, "edtNotifyAddress")->isEnabled());
    QVERIFY(Child<QCheckBox>(&form, "cbDeleteAfterNotify")->isEnabled());
    Child<QRadioButton>(&form, "rbFailFlag")->click();
    QVERIFY(!Child<QLineEdit>(&form, "edtNotifyAddress")->isEnabled());
    QVERIFY(!Child<QCheckBox>(&form, "cbDeleteAfterNotify")->isEnabled());

    // Ticking cbRetry enables the retry count and interval boxes together.
    QVERIFY(!Child<QSpinBox>(&form, "edtRetryCount")->isEnabled());
    Child<QCheckBox>(&form, "cbRetry")->setChecked(true);
    QVERIFY(Child<QSpinBox>(&form, "edtRetryInterval")->isEnabled());

    // The proxy host follows cbUseProxy, and the proxy password additionally needs cbProxyAuth.
    QVERIFY(!Child<QLineEdit>(&form, "edtProxyHost")->isEnabled());
    Child<QCheckBox>(&form, "cbUseProxy")->setChecked(true);
    QVERIFY(Child<QLineEdit>(&form, "edtProxyHost")->isEnabled());
    QVERIFY(!Child<QLineEdit>(&form, "edtProxyPassword")->isEnabled());
    Child<QCheckBox>(&form, "cbProxyAuth")->setChecked(true);
    QVERIFY(Child<QLineEdit>(&form, "edtProxyPassword")->isEnabled());

    // Preview works only while a signature is to be inserted.
    QVERIFY(!Child<QPushButton>(&form, "btnPreview")->isEnabled());
    Child<QCheckBox>(&form, "cbInsertSignature")->setChecked(true);
    QVERIFY(Child<QPushButton>(&form, "btnPreview")->isEnabled());
    QVERIFY(!Child<QLineEdit>(&form, "edtErrorUsername")->isEnabled());
    Child<QCheckBox>(&form, "cbErrorAuth")->setChecked(true);
    QVERIFY(Child<QLineEdit>(&form, "edtErrorUsername")->isEnabled());
    // The error report page is there but not offered.
    QVERIFY(!Child<QTabWidget>(&form, "PageControl")->isTabVisible(4));
  }

  // The help topic follows PageControl's current page. On page 2 it follows SenderPages' current
  // tab instead.
  void helpFollowsTheVisiblePage() {
    TFormOptions form(*settings, {});
    auto* pages = Child<QTabWidget>(&form, "PageControl");
    auto* sender = Child<QTabWidget>(&form, "SenderPages");
    QCOMPARE(form.HelpTopic(), QStringLiteral("::/Generalsettings.htm"));
    // Page 2 with sender tab 4 gives Rule.htm, and the same page with tab 1 gives DNS.htm.
    pages->setCurrentIndex(2);
    sender->setCurrentIndex(4);
    QCOMPARE(form.HelpTopic(), QStringLiteral("::/Rule.htm"));
    sender->setCurrentIndex(1);
    QCOMPARE(form.HelpTopic(), QStringLiteral("::/DNS.htm"));
    pages->setCurrentIndex(6);
    QCOMPARE(form.HelpTopic(), QStringLiteral("::/MessageService.htm"));
    pages->setCurrentIndex(7);
    QCOMPARE(pages->tabText(7), QStringLiteral("DKIM"));
    QCOMPARE(form.HelpTopic(), QStringLiteral("::/DKIM.htm"));
    pages->setCurrentIndex(8);
    QCOMPARE(pages->tabText(8), QStringLiteral("Limits"));
    QCOMPARE(form.HelpTopic(), QStringLiteral("::/Limits.htm"));
    // Every topic the dialog and the editors name is a page of the help.
    QFile topics(qEnvironmentVariable("KOVRA_SOURCE_DIR") + QStringLiteral("/help/topics.txt"));
    QVERIFY(topics.open(QIODevice::ReadOnly));
    const QString listed = QString::fromUtf8(topics.readAll());
    // Page 4 is the hidden error report page and is skipped. Each page is tried with sub-pages 0
    // to 4. mid(3) drops the leading "::/" and the '|' forces a whole entry to match, so
    // "::/DNS.htm" must appear as "DNS.htm|".
    for (int page : {0, 1, 2, 3, 5, 6, 7, 8})
      for (int sub = 0; sub < 5; ++sub)
        QVERIFY(listed.contains(QString::fromStdString(OptionsHelpTopic(page, sub)).mid(3) + QLatin1Char('|')));
    for (const char* t : {"customizegeneralnotify_mail.htm|", "Customizeafter_retrynotify_m.htm|"})
      QVERIFY(listed.contains(QLatin1String(t)));
  }

  void setDefaultLeavesTheListsAndSaves() {
    settings->values.SMTPPort = 2525;
    settings->values.Threads = 40;
    settings->values.UseProxy = true;
    settings->values.MessageServicePort = 9999;
    settings->customDnsList = {"10.0.0.1"};
    settings->ruleList = {"from address:a@b.example:relay.example"};
    TFormOptions form(*settings, {});
    // Filling the controls from the settings does not count as an edit.
    QVERIFY(!form.Modified());
    // Set Default resets the controls, marks the dialog modified and saves nothing. The custom DNS
    // list, the rule list and the message service port keep their values.
    form.SetDefault();
    QVERIFY(form.Modified());
    // The expected defaults after the reset are SMTP port 25, 5 threads, no proxy, notifying the
    // sender, the computer's name as greeting, and error SMTP host Localhost.
    QCOMPARE(Child<QSpinBox>(&form, "edtSMTPPort")->value(), 25);
    QCOMPARE(Child<QSpinBox>(&form, "edtThreads")->value(), 5);
    QVERIFY(!Child<QCheckBox>(&form, "cbUseProxy")->isChecked());
    QVERIFY(Child<QRadioButton>(&form, "rbFailNotifySender")->isChecked());
    QVERIFY(!Child<QLineEdit>(&form, "edtNotifyAddress")->isEnabled());
    QVERIFY(Child<QRadioButton>(&form, "rbHeloComputer")->isChecked());
    QVERIFY(!Child<QLineEdit>(&form, "edtHeloName")->isEnabled());
    QCOMPARE(Child<QLineEdit>(&form, "edtErrorSMTP")->text(), QStringLiteral("Localhost"));
    QCOMPARE(Child<QSpinBox>(&form, "edtMessageServicePort")->value(), 9999);
    QCOMPARE(Child<QListWidget>(&form, "lbCustomDNS")->count(), 1);
    QCOMPARE(Child<QListWidget>(&form, "lbRules")->count(), 1);
  }

  // Server Properties against the settings table: every row it edits comes
  // back from its control unchanged, and Set Default puts back exactly the
  // rows the table marks for it, each at the monitor's default.
  void controlsKeepAndResetWhatTheSettingsTableSays() {
    // Every row the form shows gets a value different from its monitor default. Without that, a
    // row left alone would be indistinguishable from a row reset by Set Default.
    MirroredSettings& v = settings->values;
    v.CheckUpdate = false, v.SMTPPort = 2525, v.TimeOut = 21000, v.RcvLogCount = 111, v.SMTPAuth = false;
    v.IfNoAllowIPs = 1, v.Threads = 12, v.SendTimeOut = 51000, v.SenderPort = 587, v.MailKeepDay = 9;
    v.UseGroup = false, v.NoGroupChoice = 1, v.HeloChoice = 2, v.HeloName = "relay.example.org";
    v.SndLogCount = 555, v.KeepMailCopy = true, v.ISPDNSFirst = false, v.UseCustomDNS = false, v.WhenFailed = 3;
    v.DeleteMailAfterNotify = true, v.NotifyAddress = "admin@example.org", v.MailMasterAddress = "m@example.org";
    v.Retry = true, v.RetryCount = 7, v.RetryInterval = 600000, v.UseRule = true, v.InsertSignature = true;
    v.ErrorSMTP = "smtp.example.org", v.ErrorUsername = "erruser", v.ErrorPassword = "errpass";
    v.YourEmail = "me@example.org", v.ErrorSMTPAuth = true, v.ErrorPort = 2526, v.UseProxy = true;
    v.ProxyAuth = true, v.SocksVersion = "Socks4", v.Proxyhost = "proxy.example.org", v.ProxyUsername = "puser";
    v.ProxyPassword = "ppass", v.ProxyPort = 1080, v.MessageServicePort = 9191, v.MessageServiceTimeout = 7000;
    v.DkimEnabled = true;
    v.AccountRecipientsPerHour = 123, v.AccountRecipientsPerDay = 456, v.AddressRecipientsPerHour = 789;
    v.AddressRecipientsPerDay = 999, v.AutoLock = false, v.AutoLockMinutes = 45;
    // The copy is taken before the dialog exists, so later comparisons are against what was
    // stored, not what was saved.
    const MirroredSettings changed = v;
    // This guard fails when a new shown row is added to the table without being given a changed
    // value above.
    for (const SettingRow& row : SettingsTable())
      if (row.form != PropertiesForm::kNotShown)
        QVERIFY2(SettingText(row, changed) != DefaultSettingText(row, SettingsReader::kMonitor),
                 qPrintable(QStringLiteral("give [%1] %2 a changed value above").arg(row.key.section, row.key.name)));

    TFormOptions form(*settings, {});
    // Saving right after opening checks that the controls return every row exactly as loaded,
    // hidden rows included.
    QVERIFY(form.SaveSettings());
    for (const SettingRow& row : SettingsTable())
      QVERIFY2(SettingText(row, settings->values) == SettingText(row, changed),
               qPrintable(QStringLiteral("[%1] %2 did not come back").arg(row.key.section, row.key.name)));

    // After Set Default, rows marked kEditedSetDefault must hold the monitor default. Every other
    // row, shown or not, must keep its changed value.
    form.SetDefault();
    QVERIFY(form.SaveSettings());
    for (const SettingRow& row : SettingsTable()) {
      const std::string expected = row.form == PropertiesForm::kEditedSetDefault
                                       ? DefaultSettingText(row, SettingsReader::kMonitor)
                                       : SettingText(row, changed);
      QVERIFY2(SettingText(row, settings->values) == expected,
               qPrintable(QStringLiteral("[%1] %2 after Set Default: %3, not %4")
                              .arg(row.key.section, row.key.name, QString::fromStdString(SettingText(row, settings->values)),
                                   QString::fromStdString(expected))));
    }
  }

  void closeQuestionAnswers() {
    {  // Nothing changed: nothing asked.
      // No answers are queued, and nothing should ask, so the recorded texts stay empty.
      BoxAnswerer boxes;
      TFormOptions form(*settings, {});
      form.show();
      // reject() on an unmodified dialog closes it without a question.
      form.reject();
      QVERIFY(!form.isVisible());
      QVERIFY(boxes.texts.isEmpty());
    }
    {  // Cancel keeps it open and unsaved.
      // The answers are used in order: Cancel for the question raised by reject(), No for the one
      // raised by close().
      BoxAnswerer boxes({QMessageBox::Cancel, QMessageBox::No});
      TFormOptions form(*settings, {});
      form.show();
      // Changing a box's value marks the dialog modified, which makes closing ask.
      Child<QSpinBox>(&form, "edtSMTPPort")->setValue(2526);
      form.reject();
      QCOMPARE(boxes.texts.size(), 1);
      QCOMPARE(boxes.texts[0], QStringLiteral("Save changes before closing?"));
      QVERIFY(form.isVisible());
      QVERIFY(form.Modified());
      // No closes without writing.
      form.close();
      QVERIFY(!form.isVisible());
      // init() emptied the folder, so the missing settings.ini shows that nothing was saved in
      // this block.
      QVERIFY(!QFile::exists(QString::fromStdString(settings->paths.settingsIni)));
    }
    {  // Yes saves, then closes; the server is asked to reload.
      BoxAnswerer boxes({QMessageBox::Yes});
      int reloads = 0;
      OptionsDialogHooks hooks;
      // The comma expression counts the call and returns true as the hook's result.
      hooks.reloadServerSettings = [&] { return ++reloads, true; };
      TFormOptions form(*settings, hooks);
      form.show();
      Child<QSpinBox>(&form, "edtSMTPPort")->setValue(2527);
      form.reject();
      QVERIFY(!form.isVisible());
      // A save through Yes asks the server to reload exactly once.
      QCOMPARE(reloads, 1);
      platform::IniFile ini(settings->paths.settingsIni);
      QCOMPARE(ini.ReadInteger("SMTP", "SMTPPort", 0), 2527);
    }
  }

  void enginesThroughTheButtons() {
    BoxAnswerer boxes;
    TFormOptions form(*settings, {});
    form.show();
    auto* list = Child<QTreeWidget>(&form, "lvEngines");
    // The first click adds the internal engine. The second is refused with a message, since only
    // one internal engine is allowed.
    Child<QPushButton>(&form, "btnEngineAddInternal")->click();
    Child<QPushButton>(&form, "btnEngineAddInternal")->click();
    QCOMPARE(boxes.texts.last(), QStringLiteral("Internal Delivery Engine is already exist!"));
    // Add a relay through the SMTP server dialog: an empty host is refused
    // first, then the typed host is added with its credentials.
    WhenModal([this](QWidget* w) {
      Child<QPushButton>(w, "btnSave")->click();
      QTimer::singleShot(100, w, [this, w] {
        Child<QLineEdit>(w, "edtHost")->setText(QStringLiteral("relay.example"));
        Child<QCheckBox>(w, "cbAuth")->setChecked(true);
        Child<QLineEdit>(w, "edtUsername")->setText(QStringLiteral("relayuser"));
        Child<QLineEdit>(w, "edtPassword")->setText(QStringLiteral("relaypass"));
        Child<QPushButton>(w, "btnSave")->click();
      });
    });
    // The click returns only after the SMTP server dialog has closed.
    Child<QPushButton>(&form, "btnEngineAdd")->click();
    QVERIFY(boxes.texts.contains(EmptyHostMessage()));
    // Row 0 is the internal engine and row 1 the relay. Column 2 holds the host.
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(1)->text(2), QStringLiteral("relay.example"));
    // The password is kept in the engine rows, not only in the visible list.
    QCOMPARE(form.Engines().Rows()[1].password, std::string("relaypass"));
    // The rule editor's engine choice follows the list.
    QCOMPARE(Child<QComboBox>(&form, "cbRuleEngine")->count(), 2);

    // Move the relay up: it stays selected, ids follow the rows.
    list->topLevelItem(1)->setSelected(true);
    QVERIFY(Child<QPushButton>(&form, "btnEngineEdit")->isEnabled());
    // Moving the relay up renumbers the ids in column 1 by row, and the selection moves with the
    // row.
    Child<QPushButton>(&form, "btnEngineUp")->click();
    QCOMPARE(list->topLevelItem(0)->text(2), QStringLiteral("relay.example"));
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("1"));
    QVERIFY(list->topLevelItem(0)->isSelected() && !list->topLevelItem(1)->isSelected());
    // Deactivating row 0 turns its enabled flag off and enables the Activate button.
    Child<QPushButton>(&form, "btnEngineDeactive")->click();
    QVERIFY(!form.Engines().Rows()[0].enabled);
    QVERIFY(Child<QPushButton>(&form, "btnEngineActive")->isEnabled());
    QVERIFY(form.Modified());

    // Remove both (OK to the question): Save writes an empty table.
    list->selectAll();
    // The delete question is answered by the answerer's default, and the list empties.
    Child<QPushButton>(&form, "btnEngineRemove")->click();
    QCOMPARE(boxes.texts.last(), QStringLiteral("Are you sure you want to delete selected SMTP servers?"));
    QCOMPARE(list->topLevelItemCount(), 0);
    QVERIFY(form.SaveSettings());
    // Save writes the engine file even with no rows left, and it reads back as an empty table.
    QVERIFY(QFile::exists(QString::fromStdString(settings->paths.smtpsDat)));
    Table t(RelayTableSchema());
    QVERIFY(t.LoadFromFile(settings->paths.smtpsDat));
    QCOMPARE(t.rows.size(), size_t(0));
  }

  void rulesThroughTheEditor() {
    DeliveryEngineList engines;
    // The engine file is saved before the dialog opens, so the dialog loads relay.example. The
    // stored rule names gone.example, which is not in that list.
    engines.AddRelay("relay.example", 25, false, "", "");
    QVERIFY(engines.Save(settings->paths.smtpsDat));
    settings->ruleList = {"destination mail server:old.example:gone.example"};
    BoxAnswerer boxes;
    TFormOptions form(*settings, {});
    form.show();
    auto* rules = Child<QListWidget>(&form, "lbRules");
    QCOMPARE(rules->item(0)->text(), QStringLiteral("If  <destination mail server>  is  <old.example>  then try this "
                                                    "delivery engine first: [gone.example]."));
    // Selecting it loads the editor and warns about the missing engine.
    rules->item(0)->setSelected(true);
    QCOMPARE(boxes.texts.last(), QStringLiteral("This delivery engine is not exist!"));
    QCOMPARE(Child<QLineEdit>(&form, "edtRuleValue")->text(), QStringLiteral("old.example"));
    QCOMPARE(Child<QComboBox>(&form, "cbRuleEngine")->currentText(), QStringLiteral("relay.example"));

    // A value holding any of : < > [ ] is refused, since those characters delimit the stored rule
    // and its displayed text.
    Child<QLineEdit>(&form, "edtRuleValue")->setText(QStringLiteral("a<b"));
    Child<QPushButton>(&form, "btnRuleAdd")->click();
    QCOMPARE(boxes.texts.last(), QStringLiteral("Don't enter : < > [ ] in your string!"));
    QCOMPARE(rules->count(), 1);
    // The value is stored in lower case, as the saved file shows ("customer.example").
    Child<QLineEdit>(&form, "edtRuleValue")->setText(QStringLiteral("Customer.EXAMPLE"));
    Child<QPushButton>(&form, "btnRuleAdd")->click();
    QCOMPARE(rules->count(), 2);

    Child<QComboBox>(&form, "cbRuleOption")->setCurrentText(QStringLiteral("mail size"));
    auto* size = Child<QSpinBox>(&form, "edtRuleSize");
    size->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(size->findChild<QLineEdit*>(), QStringLiteral("5"));
    Child<QComboBox>(&form, "cbRuleUnit")->setCurrentText(QStringLiteral("KB"));
    Child<QPushButton>(&form, "btnRuleAdd")->click();
    QCOMPARE(rules->count(), 3);
    QVERIFY(rules->item(2)->text().startsWith(QStringLiteral("If <mail size> is larger than: <100KB> ")));

    // The second row goes to the top and stays selected.
    rules->clearSelection();
    rules->item(1)->setSelected(true);
    Child<QPushButton>(&form, "btnRuleUp")->click();
    QVERIFY(rules->item(0)->isSelected());
    QVERIFY(!Child<QPushButton>(&form, "btnRuleUp")->isEnabled());
    QVERIFY(form.SaveSettings());
    // Rules are saved in list order as option:value:engine, one per line, each ending in CRLF.
    QCOMPARE(Read(QString::fromStdString(settings->paths.rulesTxt)),
             QStringLiteral("destination mail server:customer.example:relay.example\r\n"
                            "destination mail server:old.example:gone.example\r\n"
                            "mail size:100KB:relay.example\r\n"));
  }

  void saveWritesTheFilesAndTheKeys() {
    // WhenFailed 0 and ProxyPort 0 are stored so the saved values show the form's own choices: the
    // clicked notify-sender option, and the port as clamped to 1.
    settings->values.WhenFailed = 0;
    settings->values.ProxyPort = 0;
    settings->values.DeleteMailAfterNotify = false;
    TFormOptions form(*settings, {});
    form.show();
    // Nothing on the signature page was ever saved: the defaults stand in.
    QVERIFY(Child<QPlainTextEdit>(&form, "mmTextSign")->toPlainText().startsWith(QStringLiteral("***This mail")));
    Child<QPlainTextEdit>(&form, "mmHTMLSign")->setPlainText(QStringLiteral("<b>Kovra office</b>"));
    // Notifying the sender is saved as WhenFailed 2.
    Child<QRadioButton>(&form, "rbFailNotifySender")->click();
    Child<QCheckBox>(&form, "cbDeleteAfterNotify")->setChecked(true);
    auto* edtDNS = form.findChild<TIPAddressEdit*>(QStringLiteral("edtDNS"));
    QVERIFY(edtDNS);
    edtDNS->setText(QStringLiteral("10.1.2.3"));
    // Typing a valid IP address enables the DNS Add button.
    QVERIFY(Child<QPushButton>(&form, "btnDNSAdd")->isEnabled());
    Child<QPushButton>(&form, "btnDNSAdd")->click();
    QVERIFY(form.SaveSettings());
    platform::IniFile ini(settings->paths.settingsIni);
    QCOMPARE(ini.ReadInteger("Sender", "WhenFailed", 0), 2);
    QCOMPARE(ini.ReadInteger("Sender", "DeleteMailAfterNotify", 0), 1);
    QCOMPARE(ini.ReadInteger("Sender", "ProxyPort", 0), 1);  // shown as 1, saved as 1
    QCOMPARE(Read(QString::fromStdString(settings->htmlSignature)), QStringLiteral("<b>Kovra office</b>\r\n"));
    QCOMPARE(Read(QString::fromStdString(settings->paths.dnsTxt)), QStringLiteral("10.1.2.3\r\n"));
    // The settings, HTML signature and engine files must carry no group or other read permission.
    for (const std::string& f : {settings->paths.settingsIni, settings->htmlSignature, settings->paths.smtpsDat})
      QCOMPARE(QFile(QString::fromStdString(f)).permissions() & (QFile::ReadOther | QFile::ReadGroup),
               QFile::Permissions());
  }

  void dkimPageListsTheTableAndSavesTheSwitch() {
    const QString data = QString::fromStdString(settings->paths.root);
    QVERIFY(QDir(data).mkpath(QStringLiteral("DKIM")));
    QFile key(data + QStringLiteral("DKIM/office.pem"));
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write("not a key\n");
    key.close();
    QFile table(data + QStringLiteral("dkim.txt"));
    QVERIFY(table.open(QIODevice::WriteOnly));
    // Each line is domain:selector:key file. The first key file holds no PEM key and the second
    // does not exist, so the server would skip both lines, and both appear in the problems label.
    table.write("office.example:mail2026:office.pem\nsales.example:s1:missing.pem\n");
    table.close();

    int reloads = 0;
    OptionsDialogHooks hooks;
    hooks.reloadServerSettings = [&] { return ++reloads, true; };
    TFormOptions form(*settings, hooks);
    form.show();
    auto* list = Child<QTreeView>(&form, "lvDkimDomains");
    // rows is the view's own model, so sorting the view reorders what index() returns.
    QAbstractItemModel* rows = list->model();
    QCOMPARE(rows->rowCount(), 2);
    QCOMPARE(rows->index(0, 0).data().toString(), QStringLiteral("office.example"));
    QCOMPARE(rows->index(0, 3).data().toString(), QStringLiteral("No"));
    QCOMPARE(rows->index(1, 0).data().toString(), QStringLiteral("sales.example"));
    QCOMPARE(Child<QLabel>(&form, "lblDkimProblems")->text(),
             QStringLiteral("The server skips these lines:\n"
                            "dkim.txt line 1: the key file \"office.pem\" holds no PEM private key.\n"
                            "dkim.txt line 2: cannot read the key file \"missing.pem\"."));
    QVERIFY(Child<QLabel>(&form, "lblDkimHint")->text().contains(QStringLiteral("kovra-server --dkim-keygen DOMAIN")));
    // Nothing to edit in the list; a click on a header sorts it.
    QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    list->sortByColumn(0, Qt::DescendingOrder);
    QCOMPARE(rows->index(0, 0).data().toString(), QStringLiteral("sales.example"));

    // A key made while the dialog is open shows after "Read Again".
    QVERIFY(table.open(QIODevice::Append));
    table.write("new.example:s2:new.pem\n");
    table.close();
    Child<QPushButton>(&form, "btnDkimReload")->click();
    QCOMPARE(rows->rowCount(), 3);
    QVERIFY(Child<QLabel>(&form, "lblDkimProblems")->text().endsWith(
        QStringLiteral("\ndkim.txt line 3: cannot read the key file \"new.pem\".")));
    // Rereading the table leaves the dialog unmodified, so closing would not ask.
    QVERIFY(!form.Modified());  // reading the table again changes no setting

    auto* box = Child<QCheckBox>(&form, "cbDkimEnabled");
    QVERIFY(!box->isChecked());
    box->setChecked(true);
    QVERIFY(form.Modified());
    // Saving the switch triggers one server reload through the hook.
    QVERIFY(form.SaveSettings());
    QCOMPARE(reloads, 1);
    // The server's own loader reads the switch back.
    kovra::SettingsEnvironment senv{settings->paths.root, (dir.path() + "/resolv.conf").toStdString(),
                                    (dir.path() + "/machine.ini").toStdString()};
    QVERIFY(kovra::LoadServerSettings(senv).DkimEnabled);
    // And the next dialog shows it ticked; the table itself was not touched.
    TFormOptions again(*settings, {});
    QVERIFY(Child<QCheckBox>(&again, "cbDkimEnabled")->isChecked());
    // Save leaves dkim.txt exactly as the three writes above left it.
    QCOMPARE(Read(data + QStringLiteral("dkim.txt")),
             QStringLiteral("office.example:mail2026:office.pem\nsales.example:s1:missing.pem\nnew.example:s2:new.pem\n"));
  }

  void templateEditorHighlightsUndoesAndPreviews() {
    // The server name set here is the one the preview puts into the retry text.
    settings->serverName = "Relay One";
    TFormCustNagMail editor(*settings, NagTemplateKind::General);
    editor.show();
    TCodeEditor* text = editor.Editor();
    QCOMPARE(text->toPlainText().split(QLatin1Char('\n')).first(), QStringLiteral("Hi, This is the %SERVERNAME."));
    // Highlighting: the token's characters carry the keyword format.
    QTextBlock first = text->document()->firstBlock();
    // The first line has a single format range. "Hi, This is the " is 16 characters, so
    // %SERVERNAME starts at 16 and runs for 11 characters, and it is drawn bold.
    const auto formats = first.layout()->formats();
    QCOMPARE(formats.size(), 1);
    QCOMPARE(formats[0].start, 16);
    QCOMPARE(formats[0].length, 11);
    QCOMPARE(formats[0].format.fontWeight(), int(QFont::Bold));

    // Twelve separate steps; only ten come back.
    const QString opened = text->toPlainText();
    // Moving the cursor to the end before each Return makes each key press a separate undo step.
    for (int i = 0; i < 12; ++i) {
      QTextCursor c(text->document());
      c.movePosition(QTextCursor::End);
      text->setTextCursor(c);
      QTest::keyClick(text, Qt::Key_Return);
    }
    // With 12 steps made, the editor keeps kUndoSteps of them.
    QCOMPARE(text->AvailableUndoSteps(), TCodeEditor::kUndoSteps);
    for (int i = 0; i < 12; ++i) QTest::keySequence(text, QKeySequence::Undo);
    // Of 12 Returns only 10 are undone, so 12 - 10 = 2 newlines remain after the opened text.
    QCOMPARE(text->toPlainText(), opened + QString(2, QLatin1Char('\n')));
    // A run of typing is one step.
    text->SetText(QStringLiteral("x"));
    QTest::keyClicks(text, QStringLiteral("hello"));
    QCOMPARE(text->AvailableUndoSteps(), 1);

    text->ReplaceText(QStringLiteral("To %FROM and %FROM\n%RETRYINFO"));
    editor.Preview();
    QVERIFY(editor.PreviewPane()->isVisible());
    const QStringList shown = editor.PreviewPane()->toPlainText().split(QLatin1Char('\n'));
    // In the preview only the first %FROM becomes the sample address; the second stays as written.
    // The retry line is filled with the server name, 10 tries and a 30-minute interval.
    QCOMPARE(shown[0], QStringLiteral("To john.smith@sample-office.example and %FROM"));
    QVERIFY(shown[1].startsWith(QStringLiteral("Relay One has turn on the Retry-delivery, this email will be retried "
                                               "for 10 times and interval is 30 minutes.")));

    // Insert TAG: in the template text the retry tokens are off.
    text->setFocus();
    QApplication::processEvents();
    QMenu* menu = editor.TagMenu();
    auto entry = [&](const char* t) { return menu->findChild<QAction*>(QLatin1String(t)); };
    QVERIFY(entry("%QUOTES")->isEnabled());
    QVERIFY(!entry("%RETRYINTERVAL")->isEnabled());
    auto* retryInfo = editor.findChild<QLineEdit*>(QStringLiteral("edtRetryInfo"));
    retryInfo->setFocus();
    QApplication::processEvents();
    QVERIFY(entry("%RETRYINTERVAL")->isEnabled());
    QVERIFY(!entry("%QUOTES")->isEnabled());
    QVERIFY(entry("%SERVERNAME")->isEnabled());

    // Apply writes the file and the four keys.
    editor.findChild<QLineEdit*>(QStringLiteral("Subject"))->setText(QStringLiteral("Not delivered"));
    editor.findChild<QCheckBox*>(QStringLiteral("IncludeSubject"))->setChecked(false);
    // Apply writes the template with CRLF line ends and stores the subject, the include flag and
    // the retry text, both in the file and in settings->values.
    QVERIFY(editor.Apply());
    QCOMPARE(Read(QString::fromStdString(settings->paths.nagMail)), QStringLiteral("To %FROM and %FROM\r\n%RETRYINFO\r\n"));
    platform::IniFile ini(settings->paths.settingsIni);
    QCOMPARE(QString::fromStdString(ini.ReadString("Sender", "NagMessageSubject", "")), QStringLiteral("Not delivered"));
    QCOMPARE(ini.ReadInteger("Sender", "IncludeSubject", 9), 0);
    QVERIFY(ini.ReadString("Sender", "RetryInfo", "").find("%RETRYTOTALCOUNT") != std::string::npos);
    QCOMPARE(settings->values.NagMessageSubject, std::string("Not delivered"));

    // Load Default brings the built-in text back and ticks the flag.
    editor.LoadDefault();
    QVERIFY(editor.findChild<QCheckBox*>(QStringLiteral("IncludeSubject"))->isChecked());
    QCOMPARE(text->toPlainText().split(QLatin1Char('\n')).size(), 21);
    BoxAnswerer boxes;
    // A missing file returns false and shows one message.
    QVERIFY(!editor.LoadFromFile(dir.path() + QStringLiteral("/missing.txt")));
    QCOMPARE(boxes.texts, QStringList{QStringLiteral("This file is not exist!")});
  }

  void afterRetryEditorWritesItsOwnSubject() {
    // The retry-finished editor has no retry info line and no %RETRYINFO tag. It writes
    // NagMessageSubjectAR and its own template file.
    TFormCustNagMail editor(*settings, NagTemplateKind::AfterRetry);
    QCOMPARE(editor.windowTitle(), QStringLiteral("Customize retry-finished notify-mail"));
    QVERIFY(!editor.findChild<QLineEdit*>(QStringLiteral("edtRetryInfo")));
    QVERIFY(!editor.TagMenu()->findChild<QAction*>(QStringLiteral("%RETRYINFO")));
    editor.findChild<QLineEdit*>(QStringLiteral("Subject"))->setText(QStringLiteral("Given up"));
    QVERIFY(editor.Apply());
    platform::IniFile ini(settings->paths.settingsIni);
    QCOMPARE(QString::fromStdString(ini.ReadString("Sender", "NagMessageSubjectAR", "")), QStringLiteral("Given up"));
    QVERIFY(Read(QString::fromStdString(settings->paths.nagMailAR)).contains(QStringLiteral("I have tried for")));
  }

  // No edit is lost without a word: Apply says "Applied", closing with
  // edits not applied asks (Cancel stays, No drops them, Yes applies), OK
  // applies and closes, and Insert TAG works from the subject line too.
  void templateEditorAsksBeforeDroppingEdits() {
    TFormCustNagMail editor(*settings, NagTemplateKind::General);
    editor.show();
    // Waiting for the window to be exposed lets the toolbar lay out, so the Applied mark's
    // visibility can be checked.
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    auto* applied = editor.AppliedMark();
    QVERIFY(!editor.Modified() && !applied->isVisible());
    editor.Editor()->ReplaceText(QStringLiteral("Line one"));
    QVERIFY(editor.Modified());
    QVERIFY(editor.Apply());
    QVERIFY(!editor.Modified());
    QTRY_VERIFY(applied->isVisible());  // the toolbar lays it out on its next turn
    QCOMPARE(applied->text(), QStringLiteral("Applied"));
    editor.findChild<QLineEdit*>(QStringLiteral("Subject"))->setText(QStringLiteral("Changed"));
    // The next edit, here to the subject, hides the mark again and marks the editor modified.
    QTRY_VERIFY(!applied->isVisible());  // the mark goes with the next edit

    {
      // Cancel keeps the editor open with its edits.
      BoxAnswerer cancel({QMessageBox::Cancel});
      editor.close();
      QTRY_COMPARE(cancel.texts, QStringList{QStringLiteral("Apply changes before closing?")});
      QVERIFY(editor.isVisible());
    }
    {
      // No through btnClose closes without applying, so the saved subject is not "Changed".
      BoxAnswerer no({QMessageBox::No});
      editor.findChild<QPushButton*>(QStringLiteral("btnClose"))->click();
      QTRY_COMPARE(no.texts.size(), 1);
      QVERIFY(!editor.isVisible());
    }
    platform::IniFile ini(settings->paths.settingsIni);
    QVERIFY(ini.ReadString("Sender", "NagMessageSubject", "") != "Changed");  // dropped, as answered

    editor.show();
    editor.Editor()->ReplaceText(QStringLiteral("Line two"));
    {
      BoxAnswerer yes({QMessageBox::Yes});
      // reject() with an edit asks the same question; Yes applies, and the file then holds "Line
      // two".
      editor.reject();
      QTRY_COMPARE(yes.texts.size(), 1);
    }
    QCOMPARE(Read(QString::fromStdString(settings->paths.nagMail)), QStringLiteral("Line two\r\n"));

    // Insert TAG from the subject: the template text takes it at its caret.
    editor.show();
    editor.Editor()->ReplaceText(QStringLiteral("AB"));
    QTextCursor caret = editor.Editor()->textCursor();
    // The caret is put between A and B in the template text. Focus then moves to the subject.
    caret.setPosition(1);
    editor.Editor()->setTextCursor(caret);
    auto* subject = editor.findChild<QLineEdit*>(QStringLiteral("Subject"));
    subject->setFocus();
    QApplication::processEvents();
    QAction* quotes = editor.TagMenu()->findChild<QAction*>(QStringLiteral("%QUOTES"));
    // Emitting aboutToShow refreshes the entries' enabled states, as opening the menu would.
    emit editor.TagMenu()->aboutToShow();
    QVERIFY(quotes->isEnabled());
    // Triggering the entry inserts the tag at the template's caret, not into the focused subject
    // line.
    quotes->trigger();
    QCOMPARE(editor.Editor()->toPlainText(), QStringLiteral("A%QUOTESB"));

    // OK applies and closes, without asking.
    BoxAnswerer none;
    // OK applies and closes without a question, so the file holds the inserted tag.
    editor.findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
    QVERIFY(!editor.isVisible());
    QVERIFY(none.texts.isEmpty());
    QCOMPARE(Read(QString::fromStdString(settings->paths.nagMail)), QStringLiteral("A%QUOTESB\r\n"));
  }
};

QTEST_MAIN(OptionsDialogTest)
#include "test_options_dialog.moc"
