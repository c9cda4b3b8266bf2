// The logs viewer against a real data folder: names from User.dat in table
// order, each selection's log, caption and colour, and "Save as"; the
// receive and status logs, opening at the newest line, following a growing
// log with a pause switch, and the find box.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include "common/table.h"
#include "monitor/dialogs/logs_viewer.h"

using namespace kovra;
using namespace kovra::monitor;

// Declaring Shade as a metatype lets it be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(kovra::monitor::LogView::Shade)

namespace {

// The separator row in the names list, compared against LogNameSeparator and used as a selectable
// name in the rows below.
const QString kDashes = QStringLiteral("----------------------------------------------------");

// Makes any missing parent folders, then writes the file from scratch, replacing what was there. A
// failed open marks the test failed, but QVERIFY only returns from this helper.
void WriteFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(data);
}

// DataPaths holds std::string paths, so each one is turned into a QString before it is used with
// Qt file calls.
QString Path(const std::string& p) { return QString::fromStdString(p); }

}  // namespace

// One temporary data folder is built in initTestCase and shared by every test. Tests that change a
// log put it back or remove it, so later tests see the starting files.
class LogsViewerTest : public QObject {
  Q_OBJECT
  QTemporaryDir data_;
  // Filled from the temporary folder's root before any test runs.
  DataPaths paths_;

 private slots:
  void initTestCase() {
    paths_ = DataPaths::ForRoot(data_.path().toStdString());
    // The send log uses CR LF line ends, while carol's log below uses LF only. The tests expect
    // both kinds stripped from the lines shown.
    WriteFile(Path(paths_.sendLog),
              "2026-12-13 10:00:01[1][1]Mail sent to a@example.com\r\n"
              "2026-12-13 10:00:02[2][1]Mail failed to b@example.com\r\n");
    WriteFile(Path(paths_.usersFolder) + "bob/relay.txt", "2026-12-13 10:00:01bob line\r\n");
    WriteFile(Path(paths_.usersFolder) + "carol/relay.txt", "2026-12-13 09:00:00carol 1\n"
                                                        "2026-12-13 09:00:01carol 2\n");
    // alice gets a folder but no log file, which gives the grey, empty view below.
    QVERIFY(QDir().mkpath(Path(paths_.usersFolder) + "alice"));  // an account that never sent

    // Written by the same table code the server uses, not in name order.
    Table users(UserTableSchema());
    // The logins are stored as carol, alice, bob, so a names list in that order proves the table
    // order is kept rather than sorted.
    for (const char* login : {"carol", "alice", "bob"}) {
      TUsersList u;
      u.loginname = login;
      u.password = "x";
      users.rows.push_back(UserToRow(u));
    }
    // The file is saved under the root's own name; the tests read it back through paths_.userDat.
    QVERIFY(users.SaveToFile((data_.path() + "/User.dat").toStdString(), 0600));
  }

  // The names list is General, the separator, then one name per table row. A missing table still
  // gives the first two.
  void NamesFollowTheUserTable() {
    QCOMPARE(LogNameSeparator(), kDashes);
    QCOMPARE(LogNames(Path(paths_.userDat)),
             (QStringList{"General", kDashes, "carol", "alice", "bob"}));
    QCOMPARE(LogNames(data_.path() + "/missing.dat"), (QStringList{"General", kDashes}));
  }

  // Captions and lines fall back to the [NONE] text whenever no readable log is chosen. The shade
  // tells apart three cases: nothing selected, a choice without a log, and a real log.
  void ChosenLog_data() {
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<LogView::Shade>("shade");
    const QStringList none{"[NONE]"};
    const QString noneCaption = "Show Logs - [NONE]";
    QTest::newRow("nothing selected") << QStringList{} << noneCaption << none
                                      << LogView::Shade::ButtonFace;
    QTest::newRow("separator") << QStringList{kDashes} << noneCaption << none
                               << LogView::Shade::Grey;
    QTest::newRow("general")
        << QStringList{"General"} << "Show Logs - General"
        << QStringList{"2026-12-13 10:00:01[1][1]Mail sent to a@example.com",
                       "2026-12-13 10:00:02[2][1]Mail failed to b@example.com"}
        << LogView::Shade::Text;
    QTest::newRow("account with a log") << QStringList{"bob"} << "Show Logs - bob"
                                        << QStringList{"2026-12-13 10:00:01bob line"}
                                        << LogView::Shade::Text;
    QTest::newRow("account without a log") << QStringList{"alice"} << noneCaption << none
                                           << LogView::Shade::Grey;
    QTest::newRow("unknown account") << QStringList{"dave"} << noneCaption << none
                                     << LogView::Shade::Grey;
    // With two names selected, the first in the given list wins: carol before bob.
    QTest::newRow("two selected: the first one") << QStringList{"carol", "bob"}
                                                 << "Show Logs - carol"
                                                 << QStringList{"2026-12-13 09:00:00carol 1",
                                                                "2026-12-13 09:00:01carol 2"}
                                                 << LogView::Shade::Text;
    // A separator first in the selection gives no log, even with an account after it.
    QTest::newRow("separator first, then an account") << QStringList{kDashes, "bob"}
                                                      << noneCaption << none
                                                      << LogView::Shade::Grey;
    // A login name read from User.dat never leads outside the users folder.
    QTest::newRow("name climbing out") << QStringList{"../Mailbox"} << noneCaption << none
                                       << LogView::Shade::Grey;
  }
  void ChosenLog() {
    QFETCH(QStringList, selected);
    QFETCH(QString, caption);
    QFETCH(QStringList, lines);
    QFETCH(LogView::Shade, shade);
    // ChooseLog needs only the selection and the paths, so these rows run without any window.
    const LogView view = ChooseLog(selected, paths_);
    QCOMPARE(view.caption, caption);
    QCOMPARE(view.lines, lines);
    QCOMPARE(view.shade, shade);
  }

  // Each ChooseLog call reads the file again: alice shows no log, then the line written just
  // before the second call. The file is removed afterwards so alice is without a log for later
  // tests.
  void LogIsReadAtEachClick() {
    const QString path = Path(paths_.usersFolder) + "alice/relay.txt";
    QCOMPARE(ChooseLog({"alice"}, paths_).lines, QStringList{"[NONE]"});
    WriteFile(path, "2026-12-13 11:00:00first mail\r\n");
    QCOMPARE(ChooseLog({"alice"}, paths_).lines, QStringList{"2026-12-13 11:00:00first mail"});
    QFile::remove(path);
  }

  void WindowShowsGeneralFirstThenFollowsTheSelection() {
    TFormShowLogs window(paths_, LogNames(Path(paths_.userDat)));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("Show Logs - General"));
    // The window starts on the first name, General, whose log has two lines.
    QCOMPARE(window.ShownLines().size(), 2);

    auto* names = window.findChild<QListWidget*>("lstNames");
    auto* lines = window.findChild<QListWidget*>("lstLines");
    QVERIFY(names && lines);
    // The Text shade maps to the palette's text colour, the Grey shade to plain grey, and
    // ButtonFace to the palette's button colour, as the checks below show.
    QCOMPARE(lines->item(0)->foreground().color(), window.palette().color(QPalette::Text));

    // Row 1 is the separator, since General is row 0.
    names->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);  // the separator
    QCOMPARE(window.windowTitle(), QStringLiteral("Show Logs - [NONE]"));
    QCOMPARE(window.ShownLines(), QStringList{"[NONE]"});
    QCOMPARE(lines->item(0)->foreground().color(), QColor(Qt::gray));

    // bob and carol both selected: carol comes first in the list.
    names->clearSelection();
    // Rows 4 and 2 are bob and carol. Selecting bob first still shows carol, so the list position
    // decides, not the order of selection.
    names->item(4)->setSelected(true);
    names->item(2)->setSelected(true);
    QCOMPARE(window.windowTitle(), QStringLiteral("Show Logs - carol"));

    names->clearSelection();
    QCOMPARE(window.windowTitle(), QStringLiteral("Show Logs - [NONE]"));
    QCOMPARE(lines->item(0)->foreground().color(), window.palette().color(QPalette::Button));

    // A second click on the chosen name shows what was written since.
    const QString bobLog = Path(paths_.usersFolder) + "bob/relay.txt";
    const QRect bob = names->visualItemRect(names->item(4));
    // A click on the name that is already selected leaves the selection as it was, yet the log is
    // read again. The second click therefore shows the line appended in between.
    QTest::mouseClick(names->viewport(), Qt::LeftButton, {}, bob.center());
    QCOMPARE(window.ShownLines(), QStringList{"2026-12-13 10:00:01bob line"});
    WriteFile(bobLog, "2026-12-13 10:00:01bob line\r\n2026-12-13 10:05:00bob again\r\n");
    QTest::mouseClick(names->viewport(), Qt::LeftButton, {}, bob.center());
    QCOMPARE(window.ShownLines().size(), 2);
    // bob's log is put back to its single line for the other tests.
    WriteFile(bobLog, "2026-12-13 10:00:01bob line\r\n");
  }

  void ServerLogsAreListedAndShown() {
    WriteFile(Path(paths_.receiveLog), "2026-12-13 10:00:00[][1]- Connection is opened.\r\n");
    WriteFile(Path(paths_.statusLog), "2026-12-13 10:00:00-R-[2026-12-13 10:00:00]Receive Service started.\r\n");
    // The two server logs sit between General and the separator; account names still follow in
    // table order.
    QCOMPARE(LogNamesWithServerLogs(Path(paths_.userDat)),
             (QStringList{"General", "Receive Log", "Status Log", kDashes, "carol", "alice", "bob"}));
    const LogView receive = ChooseLog({ReceiveLogName()}, paths_);
    QCOMPARE(receive.caption, QStringLiteral("Show Logs - Receive Log"));
    QCOMPARE(receive.lines, QStringList{"2026-12-13 10:00:00[][1]- Connection is opened."});
    // Only the end of the first status line is checked.
    QCOMPARE(ChooseLog({StatusLogName()}, paths_).lines.value(0).endsWith(QStringLiteral("Receive Service started.")),
             true);
  }

  // The search starts at the line above from and goes up, ignoring case, then wraps from the top
  // to the last line. With five lines, from 5 finds 3, from 3 finds 1, and from 1 wraps to 3. A
  // single match is found even from itself, and empty text finds nothing.
  void FindLooksBackFromTheChosenLine_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("found");
    QTest::newRow("from the end: the newest match") << "mail to" << 5 << 3;
    QTest::newRow("from a match: the one before") << "mail to" << 3 << 1;
    QTest::newRow("wraps round to the newest") << "mail to" << 1 << 3;
    QTest::newRow("any case") << "DATA" << 5 << 4;
    QTest::newRow("the only match, from itself") << "Connection" << 0 << 0;
    QTest::newRow("no match") << "zebra" << 5 << -1;
    QTest::newRow("empty text finds nothing") << "" << 5 << -1;
  }
  void FindLooksBackFromTheChosenLine() {
    QFETCH(QString, text);
    QFETCH(int, from);
    QFETCH(int, found);
    const QStringList lines{"Connection is opened.", "Mail To: a@x", "Mail From: b@y", "Mail To: c@z",
                            "DataMail has been received ( 12 bytes)."};
    QCOMPARE(FindLogLineBackwards(lines, text, from), found);
  }

  // The receive log, as a mail arrives: the viewer opens at the newest
  // line, follows what is written, holds still while paused, and the find
  // box picks a line out (which pauses the following).
  void ReceiveLogIsFollowedLikeTailF() {
    QByteArray log;
    // Sixty lines, with the seconds padded to two digits, are enough to need a vertical scroll bar
    // in the window size set below.
    for (int i = 0; i < 60; ++i) log += "2026-12-13 10:00:" + QByteArray::number(i).rightJustified(2, '0') + "[][1]- old line\r\n";
    WriteFile(Path(paths_.receiveLog), log);
    TFormShowLogs window(paths_, LogNamesWithServerLogs(Path(paths_.userDat)));
    // A 50 ms interval makes the follow ticks come quickly enough for the waits below.
    window.SetFollowInterval(50);
    window.resize(760, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* names = window.findChild<QListWidget*>("lstNames");
    // Row 1 is the Receive Log, placed right after General by LogNamesWithServerLogs.
    names->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
    QCOMPARE(window.windowTitle(), QStringLiteral("Show Logs - Receive Log"));
    QScrollBar* bar = window.Lines()->verticalScrollBar();
    // The scroll range exists only after layout, so the check waits for it before testing that the
    // view sits at the bottom.
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());  // the newest line in view

    log += "2026-12-13 10:01:00[][2]- Connection is opened.\r\n2026-12-13 10:01:01[][2]- Mail From: anna@office\r\n";
    WriteFile(Path(paths_.receiveLog), log);
    // Two lines were appended, giving 62. The long timeout allows for slow machines, since the
    // window reads on its own timer.
    QTRY_COMPARE_WITH_TIMEOUT(window.ShownLines().size(), 62, 30000);
    QTRY_COMPARE(bar->value(), bar->maximum());

    window.PauseBox()->setChecked(true);
    log += "2026-12-13 10:01:02[][2]- Mail To: bob@example.net\r\n";
    WriteFile(Path(paths_.receiveLog), log);
    // Paused: a tick reads nothing new.
    window.FollowTick();
    QCOMPARE(window.ShownLines().size(), 62);
    window.PauseBox()->setChecked(false);
    // Un-pausing lets the next tick pick up the line written while paused.
    QTRY_COMPARE_WITH_TIMEOUT(window.ShownLines().size(), 63, 30000);

    window.FindBox()->setText(QStringLiteral("anna@"));
    QVERIFY(window.FindOlder());
    // The search starts from the end, and the newest line holding the text is the Mail From line
    // at index 61, the second of the two added earlier. Finding a line also turns on the pause.
    QCOMPARE(window.Lines()->currentRow(), 61);
    QVERIFY(window.PauseBox()->isChecked());
    window.FindBox()->setText(QStringLiteral("nowhere"));
    QVERIFY(!window.FindOlder());
    // A failed search returns false and leaves the current row where it was.
    QCOMPARE(window.Lines()->currentRow(), 61);
  }

  void SaveAsWritesTheShownLines() {
    const QString path = data_.path() + "/saved.txt";
    QVERIFY(SaveLogLines({"2026-12-13 10:00:01one", "two"}, path));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Each line, the last included, is followed by CR LF.
    QCOMPARE(f.readAll(), QByteArray("2026-12-13 10:00:01one\r\ntwo\r\n"));
    // Saving into a folder that does not exist fails rather than creating the folder.
    QVERIFY(!SaveLogLines({"x"}, data_.path() + "/no-such-folder/saved.txt"));
  }
};

// QTEST_MAIN makes the application object and runs each private slot in turn.
QTEST_MAIN(LogsViewerTest)
#include "test_logs_viewer.moc"
