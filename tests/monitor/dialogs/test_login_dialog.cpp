// The login dialog: its fixed user name, masked password and the rule that
// OK waits for a password that is more than blanks.
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <QMessageBox>
#include <QTimer>

#include "monitor/dialogs/dialog_prompts.h"
#include "monitor/dialogs/login_dialog.h"

using namespace kovra::monitor;

// Checks the login dialog's fields, the rule for enabling OK, how OK and Cancel end it, and the
// prompts built on it.
class LoginDialogTest : public QObject {
  Q_OBJECT
 private slots:
  // Blanks or a tab alone keep OK off. A single non-blank character enables it, with or without
  // blanks around it.
  void OkRule_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("empty") << "" << false;
    QTest::newRow("one blank") << " " << false;
    QTest::newRow("blanks only") << "     " << false;
    QTest::newRow("tab and blanks") << " \t " << false;
    QTest::newRow("one letter") << "a" << true;
    QTest::newRow("letter between blanks") << "  a  " << true;
    QTest::newRow("password") << "secret7" << true;
  }
  // Each row checks the rule function on its own and then the dialog, so the two must agree.
  void OkRule() {
    QFETCH(QString, password);
    QFETCH(bool, enabled);
    QCOMPARE(LoginOkEnabled(password), enabled);

    // The dialog follows the same rule as the user types.
    TFormLogin dialog;
    auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("edtPassword"));
    auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("btnOK"));
    QVERIFY(edit && ok);
    QVERIFY(!ok->isEnabled());
    // insert adds the whole string in one edit, so OK is checked after a single change rather than
    // key by key.
    edit->insert(password);  // as typed or pasted
    QCOMPARE(ok->isEnabled(), enabled);
    // Password returns the text unchanged, blanks included, as the row with blanks around a letter
    // shows.
    QCOMPARE(dialog.Password(), password);
  }

  void Layout() {
    TFormLogin dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Login to Server"));
    auto* user = dialog.findChild<QLineEdit*>(QStringLiteral("edtUsername"));
    auto* pass = dialog.findChild<QLineEdit*>(QStringLiteral("edtPassword"));
    auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("btnOK"));
    QVERIFY(user && pass && ok);
    QCOMPARE(user->text(), QStringLiteral("Mailmaster"));
    QVERIFY(user->isReadOnly());
    QCOMPARE(pass->echoMode(), QLineEdit::Password);
    // OK is the default button, so Return in the password box presses it.
    QVERIFY(ok->isDefault());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Once the dialog is shown, focus starts in the password box.
    QCOMPARE(QApplication::focusWidget(), pass);
  }

  void OkAndCancelEndTheDialog() {
    TFormLogin dialog;
    dialog.show();
    QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("edtPassword")), "pw");
    QTest::keyClick(dialog.findChild<QLineEdit*>(QStringLiteral("edtPassword")), Qt::Key_Return);
    // result is read straight after the key press; exec is not used, so nothing blocks.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));

    TFormLogin other;
    other.show();
    other.findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
    QCOMPARE(other.result(), int(QDialog::Rejected));
  }

  // The control connection asks through DialogPrompts: the password on OK,
  // nothing on Cancel, and its messages in boxes owned by the given window.
  void PromptsAskWithTheLoginDialog_data() {
    QTest::addColumn<bool>("ok");
    QTest::newRow("OK") << true;
    QTest::newRow("Cancel") << false;
  }
  void PromptsAskWithTheLoginDialog() {
    QFETCH(bool, ok);
    QWidget main;
    main.show();
    DialogPrompts prompts(&main);
    QWidget* owner = nullptr;
    // The zero timer fires inside the modal loop that AskPassword runs. The callback finds the
    // login dialog as the active modal widget, records its parent, types and clicks. If no modal
    // dialog is found it leaves owner null, so the comparison below fails.
    QTimer::singleShot(0, [&] {
      auto* login = qobject_cast<TFormLogin*>(QApplication::activeModalWidget());
      if (!login) return;
      owner = login->parentWidget();
      login->findChild<QLineEdit*>(QStringLiteral("edtPassword"))->insert("pass word");
      login->findChild<QPushButton*>(ok ? QStringLiteral("btnOK") : QStringLiteral("btnCancel"))
          ->click();
    });
    const std::optional<QString> answer = prompts.AskPassword();
    QCOMPARE(owner, &main);
    // Cancel gives an empty optional; OK gives the password exactly as entered.
    QCOMPARE(answer.has_value(), ok);
    if (ok) QCOMPARE(*answer, QStringLiteral("pass word"));
  }

  void PromptsShowTitledBoxes() {
    QWidget main;
    main.show();
    DialogPrompts prompts(&main);
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The callback reads the message box's title and icon and then closes it, which lets ShowError
    // return.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      title = box->windowTitle();
      icon = box->icon();
      box->close();
    });
    prompts.ShowError(QStringLiteral("Please connect to server first."));
    QCOMPARE(title, QStringLiteral("Courvane Ruzuveraza Control Monitor"));
    QCOMPARE(icon, QMessageBox::Critical);
  }
};

// QTEST_MAIN makes the application object and runs each private slot, each data-driven one once
// per row.
QTEST_MAIN(LoginDialogTest)
#include "test_login_dialog.moc"
