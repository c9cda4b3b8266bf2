// The mail list window over a Mails.dat written with the shared table
// writer: cells, status mapping, sorting, button states and the actions,
// with the server's command routines recorded by a fake; following the
// queue without Reload, search and state filter, recipients, the message
// view and where the window opens.
#include <QtTest>

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QScreen>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>

#include <map>

#include "box_answerer.h"
#include "common/table.h"
#include "monitor/core/mail_list_model.h"
#include "monitor/core/monitor_commands.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/core/window_placement.h"
#include "monitor/dialogs/mail_list_window.h"
#include "monitor/dialogs/mail_view_dialog.h"

using namespace kovra;
using namespace kovra::monitor;

// The button states and the id lists are QTest data columns, so both need metatypes.
Q_DECLARE_METATYPE(MailListButtons)
Q_DECLARE_METATYPE(QList<long long>)

namespace {

// Records each server command as its verb and mail number, and answers OK unless the number is
// listed in refuse. When not connected it answers with the not-connected text and records nothing.
struct FakeMailCommands : MailCommands {
  QStringList calls;
  std::map<long long, QString> refuse;  // id -> reply text of a refusal
  bool connected = true;
  // Returns true on success. out carries the reply text that the window may show in a box.
  bool Run(const char* verb, long long id, QString& out) {
    if (!connected) {
      out = QStringLiteral("Please connect to server first.");
      return false;
    }
    calls << QStringLiteral("%1 %2").arg(QLatin1String(verb)).arg(id);
    auto it = refuse.find(id);
    out = it == refuse.end() ? QStringLiteral("OK") : it->second;
    return it == refuse.end();
  }
  // Each override maps to a fixed verb, so the tests compare the list of calls as plain text.
  bool RequestResend(long long id, QString& out) override { return Run("RESD", id, out); }
  bool RequestRetry(long long id, QString& out) override { return Run("RETY", id, out); }
  bool RequestDelete(long long id, QString& out) override { return Run("DELE", id, out); }
};

// Builds a mail row with defaults so each test names only what matters. Each entry of to holds an
// address and its delivery state after a question mark, while to1 is the text shown in the To
// cell. The subject carries the mail number.
TMailList Mail(long long id, int stat, long long size = 500, const char* from = "a@example.org",
               const char* date = "Sun, 13 Dec 2026 10:00:00 +0100", int priority = 3, bool canretry = true) {
  TMailList m;
  m.id = id;
  m.stat = stat;
  m.size = size;
  m.from = from;
  m.to = {"to@example.net?0"};
  m.to1 = "to@example.net";
  m.subject = "Subject " + std::to_string(id);
  m.date = date;
  m.priority = priority;
  m.canretry = canretry;
  m.sender = "alice";
  m.senderip = "127.0.0.1";
  return m;
}

// Each call replaces the whole table file, so a test can rewrite the queue between refreshes.
void WriteMails(const std::string& path, const std::vector<TMailList>& mails) {
  TableWriter w(MailTableSchema());
  for (const auto& m : mails) QVERIFY(w.AddRow(MailToRow(m)));
  QVERIFY(w.SaveToFile(path, 0600));
}

}  // namespace

// Each test writes its own mail table into the shared folder and opens a window on it, with the
// fake standing in for the server's commands.
class MailListTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  // Paths point into the temporary folder. userRegistryPath is cleared before each test, so window
  // placement is only remembered where a test sets it.
  MonitorSettings settings_;

  // The mail numbers in the order the window shows them.
  static QList<long long> ShownIds(TFormMailList& w) {
    QList<long long> ids;
    for (int r = 0; r < w.Proxy()->rowCount(); ++r)
      ids << w.Proxy()->index(r, 0).data(MailListModel::MailIdRole).toLongLong();
    return ids;
  }
  // Selects whole rows through the selection model, adding each matching row, rather than by
  // clicks.
  static void Select(TFormMailList& w, const QList<long long>& ids) {
    w.View()->clearSelection();
    for (int r = 0; r < w.Proxy()->rowCount(); ++r) {
      if (ids.contains(w.Proxy()->index(r, 0).data(MailListModel::MailIdRole).toLongLong()))
        w.View()->selectionModel()->select(w.Proxy()->index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
  // A click on the column's header, as the administrator does it.
  static void SortBy(TFormMailList& w, int column) {
    // Clicks the middle of the column's section, so sorting goes through the header's own handling
    // of first and repeated clicks.
    QHeaderView* header = w.View()->header();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                    header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  }

 private slots:
  // The root gets a trailing slash before the paths are derived, and the Mailbox folder is created
  // for the tests that read messages.
  void initTestCase() {
    QVERIFY(dir_.isValid());
    settings_.paths = DataPaths::ForRoot(dir_.path().toStdString() + "/");
    QVERIFY(QDir().mkpath(QString::fromStdString(settings_.paths.mailbox)));
  }
  // Each test starts with nothing remembered.
  void init() { settings_.userRegistryPath.clear(); }

  // A resent mail leaves, a new one arrives, an old one expires: the open
  // window shows it without Reload, keeps the selection and the scroll
  // position, and never resets the list (no flicker).
  void followsTheQueueKeepingSelectionAndScroll() {
    // Eighty mails, all sent except number 42, which is failed and so the only one Resend acts on.
    std::vector<TMailList> mails;
    for (long long id = 1; id <= 80; ++id) mails.push_back(Mail(id, id == 42 ? 3 : 2));
    WriteMails(settings_.paths.mailsDat, mails);
    FakeMailCommands commands;
    TFormMailList w(settings_, commands);
    // The test starts the first refresh itself, then sets the timer to 50 ms further down.
    w.SetRefreshInterval(0);
    w.resize(900, 400);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    Select(w, {42});
    // Mail 42 is row 41 in file order. It is made current, and the view is scrolled to centre it
    // so the scroll position is above zero.
    w.View()->setCurrentIndex(w.Proxy()->index(41, 1));
    w.View()->scrollTo(w.Proxy()->index(41, 0), QAbstractItemView::PositionAtCenter);
    const int scroll = w.View()->verticalScrollBar()->value();
    QVERIFY(scroll > 0);
    // modelReset must never fire: rows are expected to be updated, removed and added in place,
    // keeping the selection and scroll position.
    QSignalSpy resets(w.Model(), &QAbstractItemModel::modelReset);
    QSignalSpy refreshed(&w, &TFormMailList::refreshed);

    w.RunAction(TFormMailList::Action::Resend, MailGroup::Selected);
    QCOMPARE(commands.calls, QStringList{"RESD 42"});
    // The server takes it and sends it; 80 expires; 81 arrives.
    mails[41].stat = 1;
    mails.pop_back();
    mails.push_back(Mail(81, 0));
    WriteMails(settings_.paths.mailsDat, mails);
    w.RefreshInBackground();
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.size(), 1, 30000);
    // The raw status keeps the file's 1, while the shown status would map it to queued, as
    // statusMapping checks.
    QCOMPARE(w.Model()->data(w.Model()->index(w.Model()->RowOfId(42), 0), MailListModel::RawStatusRole).toInt(), 1);
    mails[41].stat = 2;
    WriteMails(settings_.paths.mailsDat, mails);
    // Now by itself, on the window's own timer.
    w.SetRefreshInterval(50);
    // This time the change is picked up by the window's own timer, with no call from the test.
    QTRY_COMPARE_WITH_TIMEOUT(w.Model()->Status(w.Model()->RowOfId(42)), 2, 30000);
    QCOMPARE(resets.size(), 0);
    QCOMPARE(w.Model()->RowOfId(80), -1);
    QCOMPARE(ShownIds(w).back(), 81LL);
    // Still eighty rows: one left and one arrived.
    QCOMPARE(w.Model()->rowCount(), 80);
    QList<long long> selected;
    for (const QModelIndex& i : w.View()->selectionModel()->selectedRows())
      selected << i.data(MailListModel::MailIdRole).toLongLong();
    QCOMPARE(selected, QList<long long>{42});
    QCOMPARE(w.View()->verticalScrollBar()->value(), scroll);
    // Either recipient state text is accepted here.
    QVERIFY(w.DetailPane()->toPlainText().contains(QStringLiteral("to@example.net (sent)")) ||
            w.DetailPane()->toPlainText().contains(QStringLiteral("to@example.net (ready to send)")));
  }

  // The search matches sender, any recipient, subject or mail number, ignoring case and outer
  // blanks. The state filter treats 1 as sending, not queued, and counts 3, 4 and unknown values
  // such as 9 as failed. Both apply together, as in the sender-and-failed row.
  void searchAndStateFilter_data() {
    QTest::addColumn<QString>("search");
    QTest::addColumn<int>("state");
    QTest::addColumn<QList<long long>>("shown");
    using F = MailStateFilter;
    QTest::newRow("everything") << "" << int(F::All) << QList<long long>{1, 2, 3, 4, 5, 6};
    QTest::newRow("sender, any case") << "ANNA@" << int(F::All) << QList<long long>{1, 4};
    QTest::newRow("second recipient") << "carol@" << int(F::All) << QList<long long>{2};
    QTest::newRow("subject words") << "invoice" << int(F::All) << QList<long long>{3, 4};
    QTest::newRow("mail number") << "5" << int(F::All) << QList<long long>{5};
    QTest::newRow("blanks around") << "  5 " << int(F::All) << QList<long long>{5};
    QTest::newRow("queued only (not in sending)") << "" << int(F::Queued) << QList<long long>{1};
    QTest::newRow("sending") << "" << int(F::Sending) << QList<long long>{2};
    QTest::newRow("sent") << "" << int(F::Sent) << QList<long long>{3};
    QTest::newRow("failed: 3, 4 and unknown") << "" << int(F::Failed) << QList<long long>{4, 5, 6};
    QTest::newRow("failed mail of a sender") << "anna" << int(F::Failed) << QList<long long>{4};
    QTest::newRow("nothing matches") << "zebra" << int(F::All) << QList<long long>{};
  }
  void searchAndStateFilter() {
    QFETCH(QString, search);
    QFETCH(int, state);
    QFETCH(QList<long long>, shown);
    // Mails 1 and 4 share a sender in different case, mail 2 has two recipients, and mails 3 and 4
    // carry the word invoice in different case.
    std::vector<TMailList> mails = {Mail(1, 0, 10, "anna@office"), Mail(2, 1), Mail(3, 2), Mail(4, 3, 10, "Anna@office"),
                                    Mail(5, 4), Mail(6, 9)};
    mails[1].to = {"bob@example.net?1", "carol@example.net?0"};
    mails[2].subject = "Invoice 17";
    mails[3].subject = "Re: invoice 17";
    WriteMails(settings_.paths.mailsDat, mails);
    FakeMailCommands commands;
    TFormMailList w(settings_, commands);
    w.SetRefreshInterval(0);
    // Through the window's own boxes, as typed and chosen.
    w.SearchBox()->setText(search);
    // The state box's items carry the filter value as their data, so findData picks the item for
    // each row.
    w.StateBox()->setCurrentIndex(w.StateBox()->findData(state));
    QCOMPARE(ShownIds(w), shown);
    // Sorting still works on what is left.
    w.Proxy()->sort(MailListModel::colId, Qt::DescendingOrder);
    QList<long long> reversed(shown.rbegin(), shown.rend());
    QCOMPARE(ShownIds(w), reversed);
  }

  void recipientsWithTheirStates() {
    TMailList m = Mail(7, 3);
    m.to = {"ok@example.net?1", "nobody@example.net?4", "later@example.net?3", "odd line"};
    // An entry without a question mark is kept whole with state -1, shown as unknown state.
    QCOMPARE(MailRecipients(m), (std::vector<MailRecipient>{{"ok@example.net", 1},
                                                             {"nobody@example.net", 4},
                                                             {"later@example.net", 3},
                                                             {"odd line", -1}}));
    const QString all = QStringLiteral(
        "ok@example.net (sent)\nnobody@example.net (invalid user)\nlater@example.net (mail server wrong or "
        "down)\nodd line (unknown state)");
    WriteMails(settings_.paths.mailsDat, {Mail(1, 2), m});
    FakeMailCommands commands;
    TFormMailList w(settings_, commands);
    w.SetRefreshInterval(0);
    const QModelIndex to = w.Model()->index(1, MailListModel::colTo);
    // The cell shows to1 alone; the tooltip lists every recipient with its state text, one per
    // line.
    QCOMPARE(to.data(Qt::DisplayRole).toString(), QStringLiteral("to@example.net"));  // to1 in the cell
    QCOMPARE(to.data(Qt::ToolTipRole).toString(), all);
    // The detail pane stays empty until a mail is selected.
    QVERIFY(w.DetailPane()->toPlainText().isEmpty());
    w.View()->setCurrentIndex(w.Proxy()->index(1, 0));
    // Once mail 7 is selected, the detail pane starts with its number and sender and lists each
    // recipient indented by two blanks.
    Select(w, {7});
    const QString detail = w.DetailPane()->toPlainText();
    QVERIFY2(detail.contains(QStringLiteral("  nobody@example.net (invalid user)")), qPrintable(detail));
    QVERIFY(detail.startsWith(QStringLiteral("Mail 7 from a@example.org")));
  }

  // A double-click opens the message: headers, text and attachments, read
  // on a worker thread.
  void doubleClickReadsTheMessage() {
    const QString file = dir_.filePath(QStringLiteral("Mailbox/m17.eml"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // A two-part message: a plain text body and a CSV attachment whose content is five bytes long.
    f.write("From: anna@office.example\r\nSubject: Figures\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
            "See the numbers.\r\n--b\r\nContent-Type: text/csv; name=q3.csv\r\n"
            "Content-Disposition: attachment; filename=q3.csv\r\n\r\n1,2,3\r\n--b--\r\n");
    f.close();
    TMailList m = Mail(17, 3);
    m.filename = file.toStdString();
    m.subject = "Figures";
    // Mail 1 comes first, so mail 17 is row 1.
    WriteMails(settings_.paths.mailsDat, {Mail(1, 2), m});
    FakeMailCommands commands;
    TFormMailList w(settings_, commands);
    w.SetRefreshInterval(0);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSignalSpy opened(&w, &TFormMailList::mailOpened);
    const QRect cell = w.View()->visualRect(w.Proxy()->index(1, MailListModel::colSubject));
    // A double-click as the mouse makes it: a click, then the second press.
    QTest::mouseClick(w.View()->viewport(), Qt::LeftButton, {}, cell.center());
    // A lone double-click event is preceded by a single click, as real mouse input produces.
    QTest::mouseDClick(w.View()->viewport(), Qt::LeftButton, {}, cell.center());
    QTRY_COMPARE(opened.size(), 1);
    // mailOpened carries the new view as a QWidget pointer, which is cast back to the view type.
    auto* view = qobject_cast<TFormMailView*>(opened[0][0].value<QWidget*>());
    QVERIFY(view);
    // The message is read on a worker thread, so the checks wait until the view reports it is
    // loaded.
    QTRY_VERIFY_WITH_TIMEOUT(view->Loaded(), 30000);
    QCOMPARE(view->windowTitle(), QStringLiteral("Mail 17 - Figures"));
    QVERIFY(view->Headers()->isReadOnly() && view->Text()->isReadOnly());
    QVERIFY(view->Headers()->toPlainText().contains(QStringLiteral("Subject: Figures")));
    QCOMPARE(view->Text()->toPlainText().trimmed(), QStringLiteral("See the numbers."));
    QCOMPARE(view->Attachments()->topLevelItemCount(), 1);
    QCOMPARE(view->Attachments()->topLevelItem(0)->text(0), QStringLiteral("q3.csv"));
    // The attachment size is given in bytes, five for its content.
    QCOMPARE(view->Attachments()->topLevelItem(0)->text(1), QStringLiteral("5"));  // "1,2,3"
    view->close();
  }

  // Centred on the main window, every column in view, and the next window
  // opens where the administrator left the last one.
  void opensCentredWholeAndRemembered() {
    QTemporaryDir store;
    // A fresh settings file for this test only, so the second window can find where the first one
    // was left.
    settings_.userRegistryPath = store.filePath(QStringLiteral("user.ini")).toStdString();
    TMailList m = Mail(1, 2);
    m.senderip = "192.168.100.200";
    WriteMails(settings_.paths.mailsDat, {m});
    QWidget main;
    main.setGeometry(QRect(40, 40, 420, 600));
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    FakeMailCommands commands;
    // A child of the main window but flagged as a separate window, so it is placed relative to the
    // main window.
    auto* w = new TFormMailList(settings_, commands, &main);
    w->setWindowFlag(Qt::Window);
    w->SetRefreshInterval(0);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const QRect area = w->screen()->availableGeometry();
    // The frame must fit inside the screen's available area. The message gives both sizes and the
    // window's minimum if it does not.
    QVERIFY2(area.contains(w->frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6 (minimum %7x%8)")
                            .arg(w->frameGeometry().x()).arg(w->frameGeometry().y())
                            .arg(w->frameGeometry().width()).arg(w->frameGeometry().height())
                            .arg(area.width()).arg(area.height())
                            .arg(w->minimumSizeHint().width()).arg(w->minimumSizeHint().height())));
    // Centred on the main window, unless the screen's edge pushed it back.
    const QRect client = ClientArea(area);
    // The centre must be within two pixels of the main window's centre, unless the window was
    // pushed against the client area's left or right edge.
    QVERIFY(qAbs(w->geometry().center().x() - main.geometry().center().x()) <= 2 ||
            w->geometry().left() == client.left() || w->geometry().right() == client.right());
    QHeaderView* header = w->View()->header();
    const int ip = MailListModel::colSenderIP;
    int needed = 0;
    for (int c = 0; c < MailListModel::colCount; ++c) needed += header->sectionSize(c);
    // When every column plus 64 pixels of room fits on the screen, the Sender IP column must end
    // inside the viewport. Otherwise the window must be nearly as wide as the screen.
    if (needed + 64 <= area.width()) {
      QVERIFY2(header->sectionViewportPosition(ip) + header->sectionSize(ip) <= w->View()->viewport()->width(),
               "Sender IP is cut off");
    } else {
      QVERIFY(w->frameGeometry().width() >= area.width() - 80);  // as wide as the screen lets it be
    }
    // The Sender IP column is at least as wide as a fifteen-character address in the window's
    // font.
    QVERIFY(header->sectionSize(ip) >= w->fontMetrics().horizontalAdvance(QStringLiteral("192.168.100.200")));
    w->setGeometry(QRect(100, 120, 700, 380));
    header->resizeSection(MailListModel::colSubject, 333);
    w->close();
    // A zero wait lets pending events run, so the close is finished before the next window is
    // created.
    QTest::qWait(0);

    TFormMailList again(settings_, commands, &main);
    again.setWindowFlag(Qt::Window);
    again.SetRefreshInterval(0);
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    // The second window takes the size and the Subject column width left by the first.
    QCOMPARE(again.size(), QSize(700, 380));
    QCOMPARE(again.View()->header()->sectionSize(MailListModel::colSubject), 333);
    // Cleared so later tests do not reuse this test's stored placement.
    settings_.userRegistryPath.clear();
  }

  // Being delivered (1) shows as queued (0); any value outside 0 to 4, negatives included, shows
  // as failed for good (4).
  void statusMapping_data() {
    QTest::addColumn<int>("stat");
    QTest::addColumn<int>("shown");
    QTest::newRow("queued") << 0 << 0;
    QTest::newRow("being delivered shows queued") << 1 << 0;
    QTest::newRow("sent") << 2 << 2;
    QTest::newRow("failed") << 3 << 3;
    QTest::newRow("failed, no retry") << 4 << 4;
    QTest::newRow("unknown 7 shows failed") << 7 << 4;
    QTest::newRow("negative shows failed") << -1 << 4;
  }
  void statusMapping() {
    QFETCH(int, stat);
    QFETCH(int, shown);
    QCOMPARE(ShownMailStatus(stat), shown);
  }

  // Up to 1000 bytes the size is shown as the number. Above that it is the size divided by 1024,
  // rounded down, with a k: 1001 gives 0k, 2047 gives 1k, and 5242880 gives 5120k.
  void sizeText_data() {
    QTest::addColumn<qlonglong>("size");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0LL << "0";
    QTest::newRow("1000") << 1000LL << "1000";
    QTest::newRow("1001") << 1001LL << "0k";
    QTest::newRow("2047") << 2047LL << "1k";
    QTest::newRow("2048") << 2048LL << "2k";
    QTest::newRow("5 MB") << 5242880LL << "5120k";
  }
  void sizeText() {
    QFETCH(qlonglong, size);
    QFETCH(QString, text);
    QCOMPARE(MailSizeText(size), text);
  }

  // Each row lists the expected flags in order. An empty list turns all of them off. With mail
  // present the first three are on, and the rest depend on the first selected mail. A queued mail
  // adds none. A sent mail has the fifth off. A failed mail has the fifth on only when retry is
  // allowed, while status 4 has it on here.
  void buttonStates_data() {
    QTest::addColumn<bool>("empty");
    QTest::addColumn<int>("selected");  // shown status of the first selected, -1 none
    QTest::addColumn<bool>("canretry");
    QTest::addColumn<MailListButtons>("states");
    QTest::newRow("empty list") << true << -1 << false << MailListButtons{};
    QTest::newRow("nothing selected") << false << -1 << false << MailListButtons{true, true, true};
    QTest::newRow("queued") << false << 0 << true << MailListButtons{true, true, true};
    QTest::newRow("sent") << false << 2 << true << MailListButtons{true, true, true, true, false, true};
    QTest::newRow("failed, retry allowed") << false << 3 << true
                                           << MailListButtons{true, true, true, true, true, true};
    QTest::newRow("failed, no retry flag") << false << 3 << false
                                           << MailListButtons{true, true, true, true, false, true};
    QTest::newRow("failed for good") << false << 4 << true << MailListButtons{true, true, true, true, true, true};
  }
  void buttonStates() {
    QFETCH(bool, empty);
    QFETCH(int, selected);
    QFETCH(bool, canretry);
    QFETCH(MailListButtons, states);
    std::optional<SelectedMail> first;
    // -1 in the data means no mail is selected, passed as an empty optional.
    if (selected >= 0) first = SelectedMail{selected, canretry};
    QCOMPARE(MailListButtonStates(empty, first), states);
  }

  void cellsFromTheTable() {
    WriteMails(settings_.paths.mailsDat,
               {Mail(1, 1, 1000), Mail(2, 2, 1001, "b@x", "Mon, 14 Dec 2026 08:00:00 +0000", 2),
                Mail(3, 7, 2048)});
    FakeMailCommands commands;
    TFormMailList w(settings_, commands);
    MailListModel* m = w.Model();
    QCOMPARE(m->rowCount(), 3);
    QCOMPARE(w.windowTitle(), QStringLiteral("Mail List"));
    QStringList headers;
    for (int c = 0; c < m->columnCount(); ++c) headers << m->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    QCOMPARE(headers, (QStringList{"", "ID", "From", "To", "Subject", "Date", "Size", "Sender", "Sender IP"}));
    auto cell = [&](int row, int col, int role = Qt::DisplayRole) { return m->index(row, col).data(role); };
    QCOMPARE(cell(0, MailListModel::colSize).toString(), QStringLiteral("1000"));
    // 1001 bytes divides by 1024 to 0, so the cell reads 0k.
    QCOMPARE(cell(1, MailListModel::colSize).toString(), QStringLiteral("0k"));
    QCOMPARE(cell(2, MailListModel::colSize).toString(), QStringLiteral("2k"));
    QCOMPARE(cell(0, MailListModel::colSize, Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
    // The status role gives the shown status: 1 becomes 0 and 7 becomes 4.
    QCOMPARE(cell(0, MailListModel::colStatus, MailListModel::StatusRole).toInt(), 0);
    QCOMPARE(cell(2, MailListModel::colStatus, MailListModel::StatusRole).toInt(), 4);
    // Priority 2 gives picture 1, and the default priority 3 gives picture 0.
    QCOMPARE(cell(1, MailListModel::colStatus, MailListModel::PriorityPictureRole).toInt(), 1);
    QCOMPARE(cell(0, MailListModel::colStatus, MailListModel::PriorityPictureRole).toInt(), 0);
    QCOMPARE(cell(1, MailListModel::colId).toString(), QStringLiteral("2"));
    QCOMPARE(cell(1, MailListModel::colFrom).toString(), QStringLiteral("b@x"));
    QCOMPARE(cell(1, MailListModel::colTo).toString(), QStringLiteral("to@example.net"));
    QCOMPARE(cell(1, MailListModel::colSubject).toString(), QStringLiteral("Subject 2"));
    QCOMPARE(cell(1, MailListModel::colDate).toString(), QStringLiteral("Mon, 14 Dec 2026 08:00:00 +0000"));
    QCOMPARE(cell(1, MailListModel::colSender).toString(), QStringLiteral("alice"));
    QCOMPARE(cell(1, MailListModel::colSenderIP).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(cell(1, MailListModel::colStatus).toString(), QString());  // pictures only
  }

  void sortingOrders() {
    WriteMails(settings_.paths.mailsDat,
               {Mail(10, 2, 2048, "carol@x", "Sun, 13 Dec 2026 10:00:00 +0100"),
                Mail(9, 3, 1500, "Bob@x", "Sun, 13 Dec 2026 08:30:00 -0100"),
                Mail(100, 0, 900, "alice@x", "13 Dec 2026 09:15:00 GMT"),
                Mail(11, 4, 100, "dave@x", "not a date")});
    FakeMailCommands commands;
    TFormMailList w(settings_, commands);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The window opens in file order, with no sort applied before the first header click.
    QCOMPARE(ShownIds(w), (QList<long long>{10, 9, 100, 11}));  // file order until a click
    SortBy(w, MailListModel::colId);
    // Numbers sort as numbers, so 100 comes after 11.
    QCOMPARE(ShownIds(w), (QList<long long>{9, 10, 11, 100}));
    SortBy(w, MailListModel::colId);  // the same column again reverses
    QCOMPARE(ShownIds(w), (QList<long long>{100, 11, 10, 9}));
    SortBy(w, MailListModel::colFrom);  // another column: ascending, case ignored
    QCOMPARE(ShownIds(w), (QList<long long>{100, 9, 10, 11}));
    // Sizes are 100, 900, 1500 and 2048 bytes, which gives 11, 100, 9, 10.
    SortBy(w, MailListModel::colSize);  // by bytes, not by the text "1k"
    QCOMPARE(ShownIds(w), (QList<long long>{11, 100, 9, 10}));
    // 09:00 UTC, 09:15 UTC, 09:30 UTC; the unreadable date first.
    SortBy(w, MailListModel::colDate);
    QCOMPARE(ShownIds(w), (QList<long long>{11, 10, 100, 9}));
    SortBy(w, MailListModel::colStatus);
    // Shown statuses are 0, 2, 3 and 4 for mails 100, 10, 9 and 11.
    QCOMPARE(ShownIds(w), (QList<long long>{100, 10, 9, 11}));
  }

  void windowButtonsFollowTheFirstSelected() {
    // Mail 3 is failed but may not be retried; mail 4 is failed and may be.
    WriteMails(settings_.paths.mailsDat,
               {Mail(1, 0), Mail(2, 2), Mail(3, 3, 10, "a", "", 3, false), Mail(4, 3)});
    FakeMailCommands commands;
    TFormMailList w(settings_, commands);
    auto item = [&](TFormMailList::Action a) { return w.MenuItem(a, MailGroup::Selected)->isEnabled(); };
    using A = TFormMailList::Action;
    // The toolbar button is on as soon as the list has mail. The menu items for the selection stay
    // off until something is selected.
    QVERIFY(w.Button(A::Resend)->isEnabled());
    QVERIFY(!item(A::Resend) && !item(A::Retry) && !item(A::Delete));
    Select(w, {4});
    QVERIFY(item(A::Resend) && item(A::Retry) && item(A::Delete));
    Select(w, {3});
    QVERIFY(item(A::Resend) && !item(A::Retry) && item(A::Delete));
    // Mail 1 comes first in the list and is queued, so every item follows it and is off, despite
    // mail 4.
    Select(w, {1, 4});  // the first selected is queued
    QVERIFY(!item(A::Resend) && !item(A::Retry) && !item(A::Delete));
    // A plain click on a button runs its "Selected" item only when enabled.
    w.Button(A::Resend)->click();
    QVERIFY(commands.calls.isEmpty());
  }

  // Without a table file there are no rows, and all three buttons are off. The Mailbox folder is
  // still there afterwards.
  void missingTableGivesEmptyListAndDisabledButtons() {
    QFile::remove(QString::fromStdString(settings_.paths.mailsDat));
    FakeMailCommands commands;
    TFormMailList w(settings_, commands);
    QCOMPARE(w.Model()->rowCount(), 0);
    QVERIFY(!w.Button(TFormMailList::Action::Resend)->isEnabled());
    QVERIFY(!w.Button(TFormMailList::Action::Retry)->isEnabled());
    QVERIFY(!w.Button(TFormMailList::Action::Delete)->isEnabled());
    QVERIFY(QFileInfo(QString::fromStdString(settings_.paths.mailbox)).isDir());
  }

  void resendSelectedSendsOnlyFinishedMail() {
    // Mail 1 is queued, mail 2 failed and mail 3 sent. Only mails 1 and 2 are selected.
    WriteMails(settings_.paths.mailsDat, {Mail(1, 0), Mail(2, 3), Mail(3, 2)});
    FakeMailCommands commands;
    TFormMailList w(settings_, commands);
    Select(w, {1, 2});
    // The queued mail is skipped, so the only command is for mail 2. Its row turns queued at once,
    // without waiting for a reload, while unselected mail 3 stays sent.
    w.RunAction(TFormMailList::Action::Resend, MailGroup::Selected);
    QCOMPARE(commands.calls, QStringList{"RESD 2"});
    QCOMPARE(w.Model()->Status(w.Model()->RowOfId(2)), 0);
    QCOMPARE(w.Model()->Status(w.Model()->RowOfId(3)), 2);
  }

  void groupsAndFailures() {
    WriteMails(settings_.paths.mailsDat, {Mail(1, 0), Mail(2, 2), Mail(3, 3), Mail(4, 4), Mail(5, 3), Mail(6, 2)});
    FakeMailCommands commands;
    // The fake refuses mail 4, so its reply text should reach a message box.
    commands.refuse[4] = QStringLiteral("Not found");
    TFormMailList w(settings_, commands);
    // Collects the text and title of each message box the window opens, so no box waits for a
    // person.
    BoxAnswerer boxes;
    w.RunAction(TFormMailList::Action::Delete, MailGroup::AllFailed);
    // Every failed mail (3, 4 and 5) is sent a delete. Refused mail 4 keeps its row and status,
    // while 3 and 5 leave the list.
    QCOMPARE(commands.calls, (QStringList{"DELE 3", "DELE 4", "DELE 5"}));
    QCOMPARE(boxes.texts, QStringList{"Not found"});
    QCOMPARE(ShownIds(w), (QList<long long>{1, 2, 4, 6}));  // the refused one stays as it was
    QCOMPARE(w.Model()->Status(w.Model()->RowOfId(4)), 4);

    commands.calls.clear();
    w.RunAction(TFormMailList::Action::Retry, MailGroup::AllFailed);
    // Mail 4 is the only failed mail left, so it alone is retried.
    QCOMPARE(commands.calls, QStringList{"RETY 4"});
    commands.calls.clear();
    w.RunAction(TFormMailList::Action::Resend, MailGroup::AllSent);
    QCOMPARE(commands.calls, (QStringList{"RESD 2", "RESD 6"}));
    // Resent mails are shown as queued right away.
    QCOMPARE(w.Model()->Status(w.Model()->RowOfId(6)), 0);
    commands.calls.clear();
    commands.refuse.clear();
    w.RunAction(TFormMailList::Action::Resend, MailGroup::AllSentAndFailed);
    // Mails 2 and 6 are now queued, so only mail 4 counts as sent or failed.
    QCOMPARE(commands.calls, QStringList{"RESD 4"});
    // The window keeps its snapshot; Reload reads the file again.
    w.LoadMailList();
    // The file never changed, so a reload brings back all six rows in file order.
    QCOMPARE(ShownIds(w), (QList<long long>{1, 2, 3, 4, 5, 6}));
  }

  void notConnectedSaysSoOncePerEntry() {
    WriteMails(settings_.paths.mailsDat, {Mail(1, 2), Mail(2, 3), Mail(3, 0)});
    FakeMailCommands commands;
    commands.connected = false;
    TFormMailList w(settings_, commands);
    BoxAnswerer boxes;
    // Mails 1 and 2 are sent or failed, and mail 3 is queued and not included.
    w.RunAction(TFormMailList::Action::Delete, MailGroup::AllSentAndFailed);
    // One box per mail acted on, each with the not-connected text; only the first box's title is
    // checked.
    QCOMPARE(boxes.texts, (QStringList{"Please connect to server first.", "Please connect to server first."}));
    QCOMPARE(boxes.titles.value(0), QStringLiteral("Courvane Ruzuveraza Control Monitor"));
    // Nothing is removed when the commands fail.
    QCOMPARE(w.Model()->rowCount(), 3);
  }
};

// QTEST_MAIN makes the application object and runs each private slot, calling init before each
// one.
QTEST_MAIN(MailListTest)
#include "test_mail_list.moc"
