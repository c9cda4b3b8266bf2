// The password and server-name dialogs' Save rules, as tables of what the
// user types, and the About box's texts.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "common/routines.h"
#include "monitor/dialogs/about_dialog.h"
#include "monitor/dialogs/password_dialog.h"
#include "monitor/dialogs/server_name_dialog.h"

using namespace kovra::monitor;

class SmallDialogsTest : public QObject {
  Q_OBJECT
 private slots:
  // Trailing blanks are trimmed before the 7-character count, while a leading blank is refused:
  // "abcdefg " trims to 7 and is enabled, "abcdef " trims to 6 and is not. The confirmation must
  // match exactly, blanks and case included.
  void PasswordSaveRule_data() {
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("both empty") << "" << "" << false;
    QTest::newRow("seven letters") << "abcdefg" << "abcdefg" << true;
    QTest::newRow("six letters") << "abcdef" << "abcdef" << false;
    QTest::newRow("inner space counts") << "abc def" << "abc def" << true;
    QTest::newRow("leading space") << " abcdefg" << " abcdefg" << false;
    QTest::newRow("two spaces then seven letters") << "  abcdefg" << "  abcdefg" << false;
    QTest::newRow("trailing blank, seven after trimming") << "abcdefg " << "abcdefg " << true;
    QTest::newRow("seven only with the trailing blank") << "abcdef " << "abcdef " << false;
    QTest::newRow("blanks only") << "         " << "         " << false;
    QTest::newRow("confirmation differs") << "abcdefg" << "abcdefh" << false;
    QTest::newRow("confirmation differs by a blank") << "abcdefg" << "abcdefg " << false;
    QTest::newRow("confirmation empty") << "abcdefg" << "" << false;
    QTest::newRow("case matters") << "Abcdefg" << "abcdefg" << false;
  }
  // Checks the free rule function and the dialog's wiring to it against the same table.
  void PasswordSaveRule() {
    QFETCH(QString, newPassword);
    QFETCH(QString, confirmation);
    QFETCH(bool, enabled);
    QCOMPARE(PasswordSaveEnabled(newPassword, confirmation), enabled);

    TFormChangePassowrd dialog;
    auto* save = dialog.findChild<QPushButton*>("btnSave");
    // Save starts disabled before anything is typed.
    QVERIFY(save && !save->isEnabled());
    // The old password is always filled in, so only the new and confirmation fields decide the
    // state of Save.
    dialog.findChild<QLineEdit*>("edtOldPassword")->insert("old secret");
    dialog.findChild<QLineEdit*>("edtNewPassword")->insert(newPassword);
    dialog.findChild<QLineEdit*>("edtConfirmPassword")->insert(confirmation);
    QCOMPARE(save->isEnabled(), enabled);
    // A grey Save always says why; an enabled one has nothing to explain.
    QCOMPARE(PasswordSaveProblem(newPassword, confirmation).isEmpty(), enabled);
    QCOMPARE(save->toolTip().isEmpty(), enabled);
    auto* rule = dialog.findChild<QLabel*>("lblRule");
    // The rule label begins with the general rule text; when Save is disabled, the current problem
    // also appears there and in the tooltip.
    QVERIFY(rule && rule->text().startsWith(PasswordRuleText()));
    if (!enabled) {
      QVERIFY(save->toolTip().contains(PasswordSaveProblem(newPassword, confirmation)));
      QVERIFY(rule->text().contains(PasswordSaveProblem(newPassword, confirmation)));
    }
    // NewPassword() returns the text as typed, untrimmed, even when Save is enabled only because
    // of trimming.
    QCOMPARE(dialog.NewPassword(), newPassword);
    QCOMPARE(dialog.OldPassword(), QStringLiteral("old secret"));
  }

  // The rows show the order of checks: nothing typed, then leading space, then length, then
  // confirmation, so "abcdef " typed twice reports the length and not a mismatch.
  void PasswordSaveReason_data() {
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<QString>("reason");
    QTest::newRow("nothing typed") << "" << "" << "Type the new password.";
    QTest::newRow("leading space") << " abcdefg" << " abcdefg" << "The new password cannot start with a space.";
    QTest::newRow("too short") << "abcdef " << "abcdef " << "The new password needs at least 7 characters.";
    QTest::newRow("not confirmed") << "abcdefg" << "" << "Type the new password again under Confirm Password.";
    QTest::newRow("differs") << "abcdefg" << "abcdefh" << "The two new passwords differ.";
    QTest::newRow("fine") << "abcdefg" << "abcdefg" << "";
  }
  void PasswordSaveReason() {
    QFETCH(QString, newPassword);
    QFETCH(QString, confirmation);
    QFETCH(QString, reason);
    QCOMPARE(PasswordSaveProblem(newPassword, confirmation), reason);
    QVERIFY(PasswordRuleText().contains(QStringLiteral("at least 7 characters, no leading space")));
  }

  // All three password fields must use Password echo mode.
  void PasswordBoxesAreMasked() {
    TFormChangePassowrd dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Change Passowrd"));
    for (const char* name : {"edtOldPassword", "edtNewPassword", "edtConfirmPassword"})
      QCOMPARE(dialog.findChild<QLineEdit*>(name)->echoMode(), QLineEdit::Password);
  }

  // Empty or blank-only input is sent as "-"; anything else is sent exactly as typed, outer spaces
  // included.
  void OldPasswordForServer_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("sent");
    QTest::newRow("empty") << "" << "-";
    QTest::newRow("blanks") << "   " << "-";
    QTest::newRow("password") << "old secret" << "old secret";
    QTest::newRow("kept as typed") << " old " << " old ";
  }
  void OldPasswordForServer() {
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    QCOMPARE(kovra::monitor::OldPasswordForServer(typed), sent);
  }

  // Save turns on only after the text is changed; erasing everything enables it with an empty
  // name, and typing 20 letters keeps the first 16.
  void ServerNameSaveRule_data() {
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("eraseFirst");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("name");
    QTest::newRow("untouched") << "MAILHUB" << false << "" << false << "MAILHUB";
    QTest::newRow("erased: empty name accepted") << "MAILHUB" << true << "" << true << "";
    QTest::newRow("renamed") << "MAILHUB" << true << "RELAY2" << true << "RELAY2";
    QTest::newRow("appended") << "MAIL" << false << "HUB" << true << "MAILHUB";
    QTest::newRow("empty pre-fill, typed") << "" << false << "office" << true << "office";
    QTest::newRow("cut at 16") << "" << false << "ABCDEFGHIJKLMNOPQRST" << true
                               << "ABCDEFGHIJKLMNOP";
  }
  void ServerNameSaveRule() {
    QFETCH(QString, current);
    QFETCH(bool, eraseFirst);
    QFETCH(QString, typed);
    QFETCH(bool, enabled);
    QFETCH(QString, name);
    TFormChangeServerName dialog(current);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Server Name"));
    auto* edit = dialog.findChild<QLineEdit*>("edtServerName");
    auto* save = dialog.findChild<QPushButton*>("btnSave");
    QVERIFY(edit && save);
    QVERIFY(!save->isEnabled());
    QCOMPARE(edit->text(), current);
    // Select-all and Backspace erase the pre-filled name the way a user would.
    if (eraseFirst) {
      edit->selectAll();
      QTest::keyClick(edit, Qt::Key_Backspace);
    }
    // Moves the cursor to the end so typing appends: "MAIL" plus "HUB" gives "MAILHUB".
    edit->end(false);
    QTest::keyClicks(edit, typed);
    QCOMPARE(save->isEnabled(), enabled);
    QCOMPARE(dialog.Name(), name);
    // Clicking an enabled Save must accept the dialog.
    if (enabled) {
      save->click();
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
  }

  void AboutTexts() {
    // A version passed in is shown as "v1.0 (" + version + ")".
    TFormAbout about(nullptr, QStringLiteral("1.0.1.80"));
    QCOMPARE(about.windowTitle(), QStringLiteral("About Courvane Ruzuveraza Client Monitor"));
    QCOMPARE(about.findChild<QLabel*>("lblName")->text(),
             QStringLiteral("Courvane Ruzuveraza Control Monitor"));
    QCOMPARE(about.findChild<QLabel*>("lblVersion")->text(), QStringLiteral("v1.0 (1.0.1.80)"));
    QVERIFY(about.findChild<QLabel*>("lnkSupport")->text().contains("Technical Support Team"));
    for (const char* link : {"lnkSite", "lnkForum", "lnkTechnology", "lnkSupport"})
      QVERIFY2(about.findChild<QLabel*>(link)->text().contains("href="), link);
    // The banner image must load from the resources.
    QVERIFY(!about.findChild<QLabel*>("imgBanner")->pixmap().isNull());

    // Without a version argument, the label uses the program's own file version from
    // GetFileVersionText(1).
    TFormAbout ownVersion;
    QCOMPARE(ownVersion.findChild<QLabel*>("lblVersion")->text(),
             "v1.0 (" + QString::fromStdString(kovra::GetFileVersionText(1)) + ")");
  }
};

QTEST_MAIN(SmallDialogsTest)
#include "test_small_dialogs.moc"
