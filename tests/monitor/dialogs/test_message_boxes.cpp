// Message boxes: caption, icon, buttons and the answer each button (or the
// close box) gives back.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "monitor/dialogs/message_boxes.h"

using namespace kovra::monitor;

namespace {

// A snapshot of the box as it was shown. If no box ever appeared, the fields stay empty and the
// icon stays NoIcon, so the caller's comparisons fail instead of passing by chance.
struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

// Runs `show` and, once its box is up, records it and ends it with `answer`
// (a standard button to click, or NoButton to use the close box).
SeenBox Drive(const std::function<void()>& show, QMessageBox::StandardButton answer) {
  SeenBox seen;
  // The zero-delay timer is queued before show() runs. show() then blocks inside the box's modal
  // loop, which processes the timer while the box is up, so the lambda finds it as the active
  // modal widget.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    // The details are copied before the box is answered, because the box is gone once it is
    // clicked or closed.
    seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
    // NoButton stands for the close box: close() ends the box without any standard button, which
    // exercises the answer each function gives for that path.
    if (answer == QMessageBox::NoButton)
      box->close();
    else
      box->button(answer)->click();
  });
  // show() returns only after the lambda has ended the box, so `seen` is already filled when it is
  // returned.
  show();
  return seen;
}

}  // namespace

class MessageBoxTest : public QObject {
  Q_OBJECT
 private slots:
  void NoticesCarryTitleIconAndOk_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("icon");
    // The kind column picks the function in the test body: 0 for ShowWarning, 1 for ShowError, 2
    // for ShowInformation.
    QTest::newRow("warning") << 0 << int(QMessageBox::Warning);
    QTest::newRow("error") << 1 << int(QMessageBox::Critical);
    QTest::newRow("information") << 2 << int(QMessageBox::Information);
  }
  void NoticesCarryTitleIconAndOk() {
    QFETCH(int, kind);
    QFETCH(int, icon);
    const QString text = QStringLiteral("Please connect to server first.");
    SeenBox seen = Drive(
        [&] {
          if (kind == 0) ShowWarning(text);
          if (kind == 1) ShowError(text);
          if (kind == 2) ShowInformation(text);
        },
        QMessageBox::Ok);
    QCOMPARE(seen.title, QStringLiteral("Courvane Ruzuveraza Control Monitor"));
    QCOMPARE(seen.text, text);
    QCOMPARE(int(seen.icon), icon);
    // Each notice offers Ok and nothing else.
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  }

  void AskOkCancelIsTrueOnlyForOk_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("result");
    QTest::newRow("ok") << int(QMessageBox::Ok) << true;
    QTest::newRow("cancel") << int(QMessageBox::Cancel) << false;
    // Closing the box without a button must read as a refusal, the same as Cancel.
    QTest::newRow("close box") << int(QMessageBox::NoButton) << false;
  }
  void AskOkCancelIsTrueOnlyForOk() {
    QFETCH(int, answer);
    QFETCH(bool, result);
    // got starts as the opposite of the expected result, so the comparison fails if AskOkCancel
    // never returns to assign it.
    bool got = !result;
    SeenBox seen = Drive([&] { got = AskOkCancel(QStringLiteral("Download?")); },
                         QMessageBox::StandardButton(answer));
    QCOMPARE(got, result);
    QCOMPARE(seen.title, ApplicationTitle());
    QCOMPARE(seen.icon, QMessageBox::Question);
    QCOMPARE(seen.buttons, QMessageBox::Ok | QMessageBox::Cancel);
  }

  void AskYesNoCancelAnswers_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("result");
    QTest::newRow("yes") << int(QMessageBox::Yes) << 0;
    QTest::newRow("no") << int(QMessageBox::No) << 1;
    QTest::newRow("cancel") << int(QMessageBox::Cancel) << 2;
    // AskYesNoCancel answers 0, 1 or 2, and the close box gives the Cancel value 2.
    QTest::newRow("close box counts as cancel") << int(QMessageBox::NoButton) << 2;
  }
  void AskYesNoCancelAnswers() {
    QFETCH(int, answer);
    QFETCH(int, result);
    // -1 is none of the three answers, so a call that never assigns it is caught.
    int got = -1;
    SeenBox seen = Drive([&] { got = AskYesNoCancel(QStringLiteral("Save changes?")); },
                         QMessageBox::StandardButton(answer));
    QCOMPARE(got, result);
    QCOMPARE(seen.title, ApplicationTitle());
    QCOMPARE(seen.icon, QMessageBox::Question);
    QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  }

  void BoxRaisedFromADialogBelongsToIt() {
    QDialog owner;
    owner.show();
    // parent stays null if no modal box was found, which also fails the comparison.
    QWidget* parent = nullptr;
    QTimer::singleShot(0, [&] {
      auto* box = QApplication::activeModalWidget();
      // The parent is read before close() so the pointer is taken while the box still exists.
      parent = box ? box->parentWidget() : nullptr;
      if (box) box->close();
    });
    // The owner dialog is passed in, and the box must take it as its parent widget.
    ShowError(QStringLiteral("x"), &owner);
    QCOMPARE(parent, &owner);
  }
};

QTEST_MAIN(MessageBoxTest)
#include "test_message_boxes.moc"
