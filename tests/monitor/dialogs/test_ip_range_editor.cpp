// The address box and the IP range editor as a person uses them: typing,
// pasting, the pages, "Add" and "Remove".
#include <QtTest>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>

#include "monitor/dialogs/ip_address_edit.h"
#include "monitor/dialogs/ip_list_dialog.h"
#include "monitor/dialogs/ip_range_editor.h"

using namespace kovra::monitor;

// Drives the address box and the range editor with real key presses, mouse clicks and one-shot
// inserts, then checks the text each box reports and whether Add and Remove are enabled.
class IPRangeEditorTest : public QObject {
  Q_OBJECT

  static void Type(TIPAddressEdit* box, const QString& keys) {
    // Only the first part gets focus here. Each later key goes to whatever widget holds focus at
    // that moment, so the box's own moves between parts decide where every character lands.
    box->part(0)->setFocus();
    for (QChar c : keys) QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
  }

 private slots:
  // The box's text drops each part's leading zeros, so 010 reads 10 and 000 reads 0. The part
  // widget itself keeps the digits as typed.
  void typingReadsWithoutLeadingZeros() {
    TIPAddressEdit box;
    box.show();
    // Focus and key events only reach a widget once its window is shown and exposed, so every
    // typing test waits for that first.
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    // The characters go to whichever part has the focus, as on a keyboard.
    Type(&box, QStringLiteral("010.001.000.001"));
    QCOMPARE(box.text(), QStringLiteral("10.1.0.1"));
    QCOMPARE(box.part(3)->text(), QStringLiteral("001"));
  }

  // Three digits fill a part and move on, and non-digits are dropped. 192 fills the first part and
  // the x is lost. 168 fills the second. Then 1 and 0 go in, the star is lost, and the next 0
  // makes 100 and moves on. The last 1 lands in the fourth part.
  void fullPartMovesOnAndLettersAreDropped() {
    TIPAddressEdit box;
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.part(0)->setFocus();
    Type(&box, QStringLiteral("192x16810*01"));
    QCOMPARE(box.text(), QStringLiteral("192.168.100.1"));
  }

  void pastingAWholeAddressFillsEveryPart() {
    TIPAddressEdit box;
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.part(0)->setFocus();
    // insert puts the whole string in as one edit, as a paste does. The blank before it and the
    // line end after it are expected to be dropped, and the dots spread the numbers over the four
    // parts.
    box.part(0)->insert(QStringLiteral(" 172.16.5.20\n"));
    QCOMPARE(box.text(), QStringLiteral("172.16.5.20"));
    // Pasted into the third part, the rest flows on from there.
    box.clear();
    QCOMPARE(box.text(), QString());
    box.part(2)->setFocus();
    box.part(2)->insert(QStringLiteral("7.8"));
    // The first two parts stay empty, so the text begins with two dots. The 7 goes to the third
    // part and the 8 to the fourth.
    QCOMPARE(box.text(), QStringLiteral("..7.8"));
  }

  void backspaceGoesBackAcrossParts() {
    TIPAddressEdit box;
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.setText(QStringLiteral("1.2.3.4"));
    box.part(3)->setFocus();
    // The cursor goes to the end with nothing selected, so the first Backspace deletes the last
    // digit rather than a selection.
    box.part(3)->end(false);
    QTest::keyClick(box.part(3), Qt::Key_Backspace);
    // These presses go to the current focus widget. The result therefore shows that focus moved
    // back from the emptied fourth part and that the third part was cleared as well.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    QCOMPARE(box.text(), QStringLiteral("1.2.."));
  }

  // The Single page refuses stars, which leaves the last two parts empty and Add off. On the Wide
  // page the same text keeps its stars and is enough to enable Add.
  void starOnlyOnTheWidePage() {
    TIPRangeEditor editor;
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    editor.SetRangeType(IPRangeType::Single);
    editor.FirstBox()->setText(QStringLiteral("10.128.*.*"));
    QCOMPARE(editor.FirstBox()->text(), QStringLiteral("10.128.."));
    QVERIFY(!editor.AddButton()->isEnabled());
    editor.SetRangeType(IPRangeType::Wide);
    editor.FirstBox()->part(0)->setFocus();
    editor.FirstBox()->part(0)->insert(QStringLiteral("10.128.*.*"));
    QCOMPARE(editor.FirstBox()->text(), QStringLiteral("10.128.*.*"));
    QVERIFY(editor.AddButton()->isEnabled());
  }

  void standardPageAddsAndDisablesAgain() {
    TIPRangeEditor editor;
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    // The combo box, the pages and both address boxes are found by object name, so those names are
    // part of what this test depends on.
    auto* type = editor.findChild<QComboBox*>(QStringLiteral("cbIPRangeType"));
    auto* pages = editor.findChild<QStackedWidget*>(QStringLiteral("nbIPFilter"));
    QCOMPARE(type->currentIndex(), 0);
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("Standard"));
    QVERIFY(!editor.AddButton()->isEnabled());
    auto* address = editor.findChild<TIPAddressEdit*>(QStringLiteral("edtIPAddress"));
    auto* mask = editor.findChild<TIPAddressEdit*>(QStringLiteral("edtIPAddressMask"));
    Type(address, QStringLiteral("10.128.0.0"));
    // An address alone does not enable Add; the mask is needed as well.
    QVERIFY(!editor.AddButton()->isEnabled());
    Type(mask, QStringLiteral("255.255.0.0"));
    QVERIFY(editor.AddButton()->isEnabled());
    QTest::mouseClick(editor.AddButton(), Qt::LeftButton);
    // A Standard entry is stored as the address and the mask joined by a colon.
    QCOMPARE(editor.Lines(), QStringList{QStringLiteral("10.128.0.0:255.255.0.0")});
    QVERIFY(!editor.AddButton()->isEnabled());
    QCOMPARE(address->text(), QString());
    QCOMPARE(mask->text(), QString());
    // After Add both boxes are empty, Add is off again and focus is back in the address box, ready
    // for the next entry.
    QVERIFY(address->isAncestorOf(QApplication::focusWidget()));
  }

  void enterAddsACompleteLineOnly() {
    TIPRangeEditor editor;
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    editor.SetRangeType(IPRangeType::Single);
    Type(editor.FirstBox(), QStringLiteral("10.0.0"));
    // Return with only three parts filled adds nothing.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(editor.Lines().isEmpty());  // not an address yet
    // Start from an empty box so the next typing builds the whole address afresh.
    editor.FirstBox()->clear();
    Type(editor.FirstBox(), QStringLiteral("10.0.0.7"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(editor.Lines(), QStringList{"10.0.0.7"});
    QCOMPARE(editor.FirstBox()->text(), QString());
  }

  // The editor is never shown here; setText and click work without a window.
  void everyPageWritesItsLine() {
    TIPRangeEditor editor;
    // Each step names a page and the text for its boxes; second is null for pages with a single
    // box.
    struct Step {
      IPRangeType type;
      const char* first;
      const char* second;
    } steps[] = {
        {IPRangeType::Single, "10.128.3.24", nullptr},
        {IPRangeType::Single, "10.128.3.24", nullptr},  // a duplicate is kept
        {IPRangeType::Wide, "10.128.*.*", nullptr},
        {IPRangeType::Special, "10.128.1.1", "10.128.3.50"},
        {IPRangeType::Special, "010.0.0.9", "10.0.0.5"},  // reversed, as typed
    };
    for (const Step& s : steps) {
      editor.SetRangeType(s.type);
      editor.FirstBox()->setText(QLatin1String(s.first));
      if (s.second) editor.SecondBox()->setText(QLatin1String(s.second));
      QVERIFY(editor.AddButton()->isEnabled());
      editor.AddButton()->click();
    }
    // Special entries join their two addresses with a dash. The leading zero of the typed 010 is
    // dropped, and neither the reversed order nor the repeated Single entry is changed.
    QCOMPARE(editor.Lines(), (QStringList{"10.128.3.24", "10.128.3.24", "10.128.*.*", "10.128.1.1-10.128.3.50",
                                          "10.0.0.9-10.0.0.5"}));
  }

  // Remove stays off until something is selected, then removes every selected line at once. Here
  // that is the first and third lines, leaving the middle one. Afterwards nothing is selected, so
  // Remove is off again.
  void removeFollowsTheSelection() {
    TIPRangeEditor editor;
    editor.SetLines({"1.1.1.1", "2.2.2.2", "3.3.3.3"});
    QVERIFY(!editor.RemoveButton()->isEnabled());
    editor.List()->item(0)->setSelected(true);
    editor.List()->item(2)->setSelected(true);
    QVERIFY(editor.RemoveButton()->isEnabled());
    editor.RemoveButton()->click();
    QCOMPARE(editor.Lines(), QStringList{"2.2.2.2"});
    QVERIFY(!editor.RemoveButton()->isEnabled());
  }

  void ipListDialogWorksOnACopy() {
    const QStringList original{"192.168.1.0:255.255.255.0"};
    // The dialog is given a const list, and the test checks that the dialog's own Lines grow when
    // an entry is added.
    TFormUserIPList dialog(original);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("IP List"));
    QVERIFY(!dialog.Editor()->RemoveButton()->isEnabled());
    dialog.Editor()->SetRangeType(IPRangeType::Single);
    dialog.Editor()->FirstBox()->setText(QStringLiteral("10.0.0.7"));
    dialog.Editor()->AddButton()->click();
    QCOMPARE(dialog.Lines(), (QStringList{"192.168.1.0:255.255.255.0", "10.0.0.7"}));
    // A zero timer runs the click once exec has started its event loop, so Cancel ends the dialog
    // and exec returns Rejected instead of waiting.
    QTimer::singleShot(0, &dialog, [&] { dialog.findChild<QPushButton*>(QStringLiteral("btnCancel"))->click(); });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
  }
};

// QTEST_MAIN makes the QApplication the widgets need and runs each private slot as a test.
QTEST_MAIN(IPRangeEditorTest)
#include "test_ip_range_editor.moc"
