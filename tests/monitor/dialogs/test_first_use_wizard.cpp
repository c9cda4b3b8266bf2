// The first-use wizard on a fresh data folder: its pages and their Next
// rules, Back, the disabled Cancel, and what Finish leaves in the server's
// files and in the machine store.
#include <QtTest>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include "common/admin_cipher.h"
#include "common/durable_file.h"
#include "common/server_settings.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/first_use_wizard.h"
#include "monitor/dialogs/ip_address_edit.h"
#include "monitor/dialogs/ip_range_editor.h"
#include "platform/ini_file.h"
#include "platform/registry.h"

using namespace kovra;
using namespace kovra::monitor;

class FirstUseWizardTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  MonitorSettings settings_;

  template <typename T>
  static T* Child(QWidget* w, const char* name) {
    return w->findChild<T*>(QLatin1String(name));
  }
  // The Next button's enabled state is how each page's completeness rule shows, so the tests read
  // it after every edit instead of calling next and checking which page is current.
  static bool NextEnabled(QWizard& w) { return w.button(QWizard::NextButton)->isEnabled(); }

 private slots:
  // init runs before every test function, and a new QTemporaryDir gives an empty folder, so the
  // registries and resolv.conf named here do not exist yet and LoadMonitorSettings sees a folder
  // with nothing configured.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    MonitorEnvironment env;
    env.dataDir = dir_->path().toStdString();
    env.machineRegistry = dir_->path().toStdString() + "/machine-registry.ini";
    env.userRegistry = dir_->path().toStdString() + "/user-registry.ini";
    env.resolvConf = dir_->path().toStdString() + "/resolv.conf";
    // Resetting to a default-constructed object first drops any path a previous test changed, such
    // as machineRegistryPath.
    settings_ = MonitorSettings();
    settings_.LoadMonitorSettings(env);
  }

  void pagesTextsAndRules() {
    TFormFirstUseWizard w(settings_, {});
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.windowTitle(), QStringLiteral("Wizard"));
    QStringList names;
    for (int id : w.pageIds()) names << w.page(id)->objectName();
    // pageIds lists the pages by id, so this checks both the page order and the numbering behind
    // the pg constants used below.
    QCOMPARE(names, (QStringList{"Default", "SetServerName", "SetAdminPassword", "SetAuth", "SetIPFilter", "Finish"}));
    QCOMPARE(w.button(QWizard::BackButton)->text(), QStringLiteral("< &Back"));
    QCOMPARE(w.button(QWizard::NextButton)->text(), QStringLiteral("&Next >"));
    QCOMPARE(w.button(QWizard::CancelButton)->text(), QStringLiteral("&Cancel"));
    // On the first page Back has nowhere to go, and Cancel stays disabled on every page checked
    // here, so the wizard can only be left through Finish.
    QVERIFY(!w.button(QWizard::BackButton)->isEnabled());
    QVERIFY(!w.button(QWizard::CancelButton)->isEnabled());
    QVERIFY(NextEnabled(w));

    w.next();
    QCOMPARE(w.currentId(), int(TFormFirstUseWizard::pgSetServerName));
    QVERIFY(w.button(QWizard::BackButton)->isEnabled());
    QVERIFY(!w.button(QWizard::CancelButton)->isEnabled());
    auto* name = Child<QLineEdit>(&w, "edtServerName");
    QCOMPARE(name->text(), QString::fromStdString(settings_.serverName));  // the store's name
    // Cleared, the name blocks Next, and so does a name of spaces only, while one with outer
    // spaces passes; the rule judges the trimmed text, yet the box keeps the spaces, as the check
    // after Back shows.
    name->clear();
    QCOMPARE(name->maxLength(), 16);
    QVERIFY(!NextEnabled(w));
    name->setText(QStringLiteral("    "));
    QVERIFY(!NextEnabled(w));
    name->setText(QStringLiteral(" SMTP 1 "));
    QVERIFY(NextEnabled(w));

    w.next();
    auto* password = Child<QLineEdit>(&w, "edtPassword");
    auto* confirm = Child<QLineEdit>(&w, "edtConfirm");
    // Both boxes start empty, so Next is off until they hold the same non-blank text.
    QVERIFY(!NextEnabled(w));
    password->setText(QStringLiteral("Secret7"));
    confirm->setText(QStringLiteral("secret7"));
    QVERIFY(!NextEnabled(w));  // differs in case
    confirm->setText(QStringLiteral("Secret7"));
    QVERIFY(NextEnabled(w));
    // Matching passwords made only of spaces are rejected, as a blank name is.
    password->setText(QStringLiteral("   "));
    confirm->setText(QStringLiteral("   "));
    QVERIFY(!NextEnabled(w));
    // Set back to a valid pair so the check after Back finds it unchanged.
    password->setText(QStringLiteral("Secret7"));
    confirm->setText(QStringLiteral("Secret7"));

    w.next();
    QVERIFY(Child<QCheckBox>(&w, "cbNeedAuth")->isChecked());  // the monitor's default
    QVERIFY(!Child<QWidget>(&w, "btnAccountManager")->isVisible());  // nothing to open here
    w.next();
    QCOMPARE(w.currentId(), int(TFormFirstUseWizard::pgSetIPFilter));
    // The filter page starts on the Standard range type with Remove disabled and Block all chosen.
    QCOMPARE(w.IPEditor()->RangeType(), IPRangeType::Standard);
    QVERIFY(!w.IPEditor()->RemoveButton()->isEnabled());
    QVERIFY(Child<QRadioButton>(&w, "rbBlockAll")->isChecked());

    // Back to the name keeps everything typed.
    w.back();
    // From the filter page, three steps back go to the auth page, the password page and then the
    // name page.
    w.back();
    w.back();
    QCOMPARE(w.currentId(), int(TFormFirstUseWizard::pgSetServerName));
    QCOMPARE(name->text(), QStringLiteral(" SMTP 1 "));
    QCOMPARE(password->text(), QStringLiteral("Secret7"));
    QVERIFY(!w.button(QWizard::CancelButton)->isEnabled());
  }

  // The "Server Name:" box starts with the name in Settings.ini (the key
  // Finish writes), so re-running the wizard on a configured folder keeps
  // the name instead of offering to blank it; a fresh folder offers the
  // server's own default.
  void serverNamePageStartsWithSettingsIniName_data() {
    // Each row gives the bytes for Settings.ini and the name the box is expected to show.
    QTest::addColumn<QByteArray>("settingsIni");
    QTest::addColumn<QString>("shown");
    QTest::newRow("named in Settings.ini") << QByteArray("[General]\r\nServerName=Office Relay\r\n")
                                           << "Office Relay";
    // Section and key names differ only in case here, and the name is still found.
    QTest::newRow("key in another case") << QByteArray("[general]\r\nservername=Front Desk\r\n") << "Front Desk";
    // An empty byte array means no file is written; the box then shows the default name.
    QTest::newRow("no Settings.ini") << QByteArray() << "KovraSMTP1";
    // A file without General/ServerName falls back to the same default as no file.
    QTest::newRow("file without the key") << QByteArray("[SMTP]\r\nSMTPAuth=1\r\n") << "KovraSMTP1";
  }
  void serverNamePageStartsWithSettingsIniName() {
    QFETCH(QByteArray, settingsIni);
    QFETCH(QString, shown);
    // The file goes to settings_.paths.settingsIni, the path init's load worked out for this
    // folder.
    if (!settingsIni.isEmpty()) {
      QFile f(QString::fromStdString(settings_.paths.settingsIni));
      QVERIFY(f.open(QIODevice::WriteOnly));
      // f closes at the end of this block, so the bytes are on disk before the load below.
      f.write(settingsIni);
    }
    // A second MonitorSettings is loaded here because settings_ from init was loaded before
    // Settings.ini was written.
    MonitorEnvironment env;
    env.dataDir = dir_->path().toStdString();
    env.machineRegistry = dir_->path().toStdString() + "/machine-registry.ini";
    env.userRegistry = dir_->path().toStdString() + "/user-registry.ini";
    env.resolvConf = dir_->path().toStdString() + "/resolv.conf";
    MonitorSettings fresh;
    fresh.LoadMonitorSettings(env);
    TFormFirstUseWizard w(fresh, {});
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The wizard opens on the Default page whether or not a name already exists.
    QCOMPARE(w.currentId(), int(TFormFirstUseWizard::pgDefault));
    w.next();
    QCOMPARE(w.currentId(), int(TFormFirstUseWizard::pgSetServerName));
    auto* name = Child<QLineEdit>(&w, "edtServerName");
    QVERIFY(name->isVisible());
    QCOMPARE(name->text(), shown);
    QVERIFY(NextEnabled(w));  // a shown name is a usable name
  }

  void finishWritesWhatWasEntered() {
    QString remembered;
    // The callback gets the entered password when Finish saves; capturing it checks that the typed
    // text is what is handed on.
    TFormFirstUseWizard w(settings_, [&](const QString& p) { remembered = p; });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.next();
    Child<QLineEdit>(&w, "edtServerName")->setText(QStringLiteral("Relay 7"));
    w.next();
    Child<QLineEdit>(&w, "edtPassword")->setText(QStringLiteral("wizard pw 1"));
    Child<QLineEdit>(&w, "edtConfirm")->setText(QStringLiteral("wizard pw 1"));
    w.next();
    Child<QCheckBox>(&w, "cbNeedAuth")->setChecked(false);
    w.next();
    // The range type is switched to Wide before the pattern is typed; the Add button then puts the
    // entry in the list.
    w.IPEditor()->SetRangeType(IPRangeType::Wide);
    w.IPEditor()->FirstBox()->setText(QStringLiteral("192.168.*.*"));
    w.IPEditor()->AddButton()->click();
    // Allow all makes Finish write IfNoAllowIPs=1; the default Block all writes 0, as the next
    // test shows.
    Child<QRadioButton>(&w, "rbAllowAll")->setChecked(true);
    w.next();
    QCOMPARE(w.currentId(), int(TFormFirstUseWizard::pgFinish));
    QVERIFY(w.button(QWizard::FinishButton)->isVisible());
    QCOMPARE(w.button(QWizard::FinishButton)->text(), QStringLiteral("&Finish"));
    w.button(QWizard::FinishButton)->click();
    // Accepted only because every save step succeeded; the failing-registry test shows the wizard
    // stays open otherwise.
    QCOMPARE(w.result(), int(QDialog::Accepted));
    QCOMPARE(remembered, QStringLiteral("wizard pw 1"));

    const std::string root = dir_->path().toStdString() + "/";
    platform::IniFile ini(root + "Settings.ini");
    QCOMPARE(ini.ReadString("General", "ServerName", ""), std::string("Relay 7"));
    // The unchecked auth box gives SMTPAuth=0.
    QCOMPARE(ini.ReadString("SMTP", "SMTPAuth", ""), std::string("0"));
    QCOMPARE(ini.ReadString("SMTP", "IfNoAllowIPs", ""), std::string("1"));
    QCOMPARE(LoadTextList(root + "ip.txt"), std::vector<std::string>{"192.168.*.*"});
    // The password sits in the machine registry file at settings_.machineRegistryPath, under the
    // product key.
    const auto stored = platform::RegistryStore(settings_.machineRegistryPath)
                            .ReadString(platform::kProductKey, "AdminPassword");
    QVERIFY(stored.has_value());
    // The phrase comes from a default ServerSettings. Matching EncryptText of the same input shows
    // the stored value is the same for the same text and phrase, and DecryptText turns it back
    // into the password.
    const std::string phrase = ServerSettings{}.AdminPassPhrase;
    QCOMPARE(*stored, EncryptText("wizard pw 1", phrase));
    QCOMPARE(DecryptText(*stored, phrase), std::string("wizard pw 1"));
  }

  void emptyListAndBlockWriteAnEmptyFileAndZero() {
    TFormFirstUseWizard w(settings_, {});
    // The wizard is never shown; next and SaveAndApply still work on the hidden dialog.
    w.next();
    Child<QLineEdit>(&w, "edtServerName")->setText(QStringLiteral("A"));
    w.next();
    Child<QLineEdit>(&w, "edtPassword")->setText(QStringLiteral("x"));
    Child<QLineEdit>(&w, "edtConfirm")->setText(QStringLiteral("x"));
    // Three steps with default values: auth, filter, then Finish.
    w.next();
    w.next();
    w.next();
    // Calling SaveAndApply directly runs the save that Finish does and returns whether it worked,
    // without closing any dialog.
    QVERIFY(w.SaveAndApply());
    const std::string root = dir_->path().toStdString() + "/";
    // ip.txt is written even when the list has no entries.
    QVERIFY(QFileInfo::exists(QString::fromStdString(root + "ip.txt")));
    QVERIFY(LoadTextList(root + "ip.txt").empty());
    QCOMPARE(platform::IniFile(root + "Settings.ini").ReadString("SMTP", "IfNoAllowIPs", ""), std::string("0"));
  }

  void aRegistryThatCannotBeWrittenKeepsTheWizardOpen() {
    settings_.machineRegistryPath = dir_->path().toStdString() + "/no-such-folder/registry.ini";
    // A plain file named no-such-folder means the registry's parent folder cannot exist, so
    // storing the password fails.
    QVERIFY(QFile(dir_->path() + "/no-such-folder").open(QIODevice::WriteOnly));  // a file, not a folder
    TFormFirstUseWizard w(settings_, {});
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.next();
    Child<QLineEdit>(&w, "edtServerName")->setText(QStringLiteral("A"));
    w.next();
    Child<QLineEdit>(&w, "edtPassword")->setText(QStringLiteral("pw"));
    Child<QLineEdit>(&w, "edtConfirm")->setText(QStringLiteral("pw"));
    w.next();
    w.next();
    w.next();
    QString seen;
    // The error comes as a modal QMessageBox whose own event loop blocks the click below. This
    // timer fires inside that loop, keeps the box's text and accepts it, so the click can return.
    QTimer::singleShot(50, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        seen = box->text();
        box->accept();
      }
    });
    w.button(QWizard::FinishButton)->click();
    QVERIFY(seen.contains(QStringLiteral("administrator password")));
    // After the error the wizard stays visible on the Finish page, so the user can try again.
    QVERIFY(w.isVisible());
    QCOMPARE(w.currentId(), int(TFormFirstUseWizard::pgFinish));
    // With no ip.txt, the password is saved before the IP list, and a failure there skips the
    // remaining writes.
    QVERIFY(!QFileInfo::exists(dir_->path() + "/ip.txt"));  // the later steps did not run
  }
};

// QTEST_MAIN creates the QApplication that the widgets need and runs each private slot as a test.
QTEST_MAIN(FirstUseWizardTest)
#include "test_first_use_wizard.moc"
