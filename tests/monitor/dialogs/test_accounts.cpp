// The account dialog's rules and the account manager over a User.dat written
// with the shared table writer, with the account commands recorded.
#include <QtTest>

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QTemporaryDir>
#include <QTreeView>

#include <sys/stat.h>

#include "box_answerer.h"
#include "common/sending_limits.h"
#include "common/table.h"
#include "monitor/core/account_model.h"
#include "monitor/core/monitor_commands.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/account_dialog.h"
#include "monitor/dialogs/account_manager.h"
#include "platform/registry.h"

using namespace kovra;
using namespace kovra::monitor;

// Tests the account dialog's validation rules, the helper functions behind it, and the account
// manager window. The window reads a User.dat that WriteUsers writes into a temporary folder.
// FakeAccountCommands records each command as "VERB login", together with the row that was sent,
// instead of contacting a server. The dialog-driven tests connect to accountDialogOpened and queue
// their actions with a zero-delay single shot, so they run inside the modal dialog's event loop;
// BoxAnswerer ends any message box that appears. All slots share dir_, settings_ and the user
// registry file, so remembered placements carry over from one test to the next unless they are
// deleted. The metatype declaration lets AccountButtons be a QTest data column.
Q_DECLARE_METATYPE(AccountButtons)

namespace {

// Stands in for the server connection. connected decides what CanSend reports, and every command
// adds one entry to calls and one to sent, in the order made.
struct FakeAccountCommands : AccountCommands {
  QStringList calls;
  bool connected = true;
  bool CanSend() const override { return connected; }
  std::vector<TUsersList> sent;
  void AddAccount(const TUsersList& a) override { Record("ADDU", a); }
  void EditAccount(const TUsersList& a) override { Record("EDTU", a); }
  void DeleteAccount(const TUsersList& a) override { Record("DELU", a); }
  void SetAccountLimits(const TUsersList& a) override { Record("LIMT", a); }
  void Record(const char* verb, const TUsersList& a) {
    calls << QStringLiteral("%1 %2").arg(QLatin1String(verb), QString::fromStdString(a.loginname));
    sent.push_back(a);
  }
};

// Builds a row whose seven-character password passes the six-character rule. maxmailsize 1000 is
// shown as "1000KB".
TUsersList User(const char* login, int sent, bool locked = false) {
  TUsersList u;
  u.loginname = login;
  u.password = "secret1";
  u.description = std::string("Desk of ") + login;
  u.fullname = login;
  u.department = "Sales";
  u.maxsndlog = 100;
  u.sendmails = sent;
  u.maxmailsize = 1000;
  u.locked = locked;
  u.adddate = "2026-12-01 10:00:00";
  return u;
}

// Returns the permission bits, for example 0700, or -1 when the path cannot be stat'ed.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Finds a child by object name; the result is null if no child has that name.
template <typename T>
T* Child(QWidget* w, const char* name) {
  return w->findChild<T*>(QLatin1String(name));
}

}  // namespace

class AccountsTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  MonitorSettings settings_;

  // Each test replaces the file, with mode 0600, before building a window, because the window
  // reads it on construction.
  void WriteUsers(const std::vector<TUsersList>& users) {
    TableWriter w(UserTableSchema());
    for (const auto& u : users) QVERIFY(w.AddRow(UserToRow(u)));
    QVERIFY(w.SaveToFile(settings_.paths.userDat, 0600));
  }
  // Reads through the proxy, so the list follows the current sort order.
  static QStringList ShownLogins(TFormSMTPAccount& w) {
    QStringList out;
    for (int r = 0; r < w.Proxy()->rowCount(); ++r)
      out << w.Proxy()->index(r, AccountListModel::colLogin).data().toString();
    return out;
  }
  // Clears the selection first, then selects whole rows matched by login through the proxy
  // indices.
  static void Select(TFormSMTPAccount& w, const QStringList& logins) {
    w.View()->clearSelection();
    for (int r = 0; r < w.Proxy()->rowCount(); ++r)
      if (logins.contains(w.Proxy()->index(r, AccountListModel::colLogin).data().toString()))
        w.View()->selectionModel()->select(w.Proxy()->index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // The login is typed key by key so that the dialog's handling of each keystroke, such as "BoB"
  // becoming "bob", takes effect. The passwords are set directly.
  static void Fill(TFormAddAccount* d, const QString& login, const QString& password, const QString& confirm) {
    auto* edit = Child<QLineEdit>(d, "edtLoginName");
    edit->clear();
    edit->setFocus();
    QTest::keyClicks(edit, login);
    Child<QLineEdit>(d, "edtPassword")->setText(password);
    Child<QLineEdit>(d, "edtConfirm")->setText(confirm);
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // ForRoot is given the folder with a trailing slash.
    settings_.paths = DataPaths::ForRoot(dir_.path().toStdString() + "/");
    // Keeps remembered placements in the temporary folder.
    settings_.userRegistryPath = dir_.path().toStdString() + "/user-registry.ini";
    QVERIFY(QDir().mkpath(QString::fromStdString(settings_.paths.usersFolder)));
  }

  void saveRule_data() {
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("all good") << "alice" << "secret" << "secret" << true;
    // The rows show the rules: the login may not be blank or contain spaces, the password needs
    // six characters that are not all blanks, and the confirmation must match exactly, including
    // case.
    QTest::newRow("space in the login") << "al ice" << "secret" << "secret" << false;
    QTest::newRow("blank login") << "   " << "secret" << "secret" << false;
    QTest::newRow("five characters") << "alice" << "12345" << "12345" << false;
    QTest::newRow("six spaces") << "alice" << "      " << "      " << false;
    QTest::newRow("confirmation differs in case") << "alice" << "Secret" << "secret" << false;
    QTest::newRow("no confirmation") << "alice" << "secret" << "" << false;
    QTest::newRow("password with inner blanks") << "alice" << "a b c d" << "a b c d" << true;
  }
  void saveRule() {
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QString, confirm);
    QFETCH(bool, enabled);
    // The helper function and the live dialog must agree on the same input.
    QCOMPARE(AccountSaveEnabled(login, password, confirm), enabled);
    TFormAddAccount dialog(TFormAddAccount::Mode::Add);
    Child<QLineEdit>(&dialog, "edtLoginName")->setText(login);
    Child<QLineEdit>(&dialog, "edtPassword")->setText(password);
    Child<QLineEdit>(&dialog, "edtConfirm")->setText(confirm);
    QCOMPARE(dialog.SaveButton()->isEnabled(), enabled);
    // A grey Save says why, in its tooltip and in the line above it.
    const QString problem = AccountSaveProblem(login, password, confirm);
    // A problem text exists exactly when Save is disabled.
    QCOMPARE(problem.isEmpty(), enabled);
    QCOMPARE(dialog.SaveButton()->toolTip().isEmpty(), enabled);
    auto* rule = Child<QLabel>(&dialog, "lblRule");
    QVERIFY(rule->text().startsWith(AccountRuleText()));
    // When Save is disabled, the tooltip and the rule label both end with the same problem text
    // after the general rule text.
    if (!enabled) QVERIFY(dialog.SaveButton()->toolTip().endsWith(problem) && rule->text().endsWith(problem));
  }

  void loginNames_data() {
    QTest::addColumn<QString>("login");
    QTest::addColumn<bool>("usable");
    QTest::newRow("plain") << "alice" << true;
    // Dots inside a name are accepted. Path separators, "." and "..", and control characters are
    // refused.
    QTest::newRow("dots inside") << "a..b" << true;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("tab") << "a\tb" << false;
    QTest::newRow("delete character") << QStringLiteral("a\u007fb") << false;
  }
  void loginNames() {
    QFETCH(QString, login);
    QFETCH(bool, usable);
    QCOMPARE(LoginNameProblem(login).isEmpty(), usable);
  }

  void buttonStates_data() {
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("firstLocked");
    QTest::addColumn<AccountButtons>("states");
    QTest::newRow("none") << 0 << false << AccountButtons{};
    // With one account selected, the third flag follows the unlocked state and the fourth the
    // locked state. With two accounts selected, both flags are set.
    QTest::newRow("one unlocked") << 1 << false << AccountButtons{true, true, true, false};
    QTest::newRow("one locked") << 1 << true << AccountButtons{true, true, false, true};
    QTest::newRow("two") << 2 << true << AccountButtons{true, true, true, true};
  }
  void buttonStates() {
    QFETCH(int, selected);
    QFETCH(bool, firstLocked);
    QFETCH(AccountButtons, states);
    QCOMPARE(AccountButtonStates(selected, firstLocked), states);
  }

  void dialogLowerCasesAndRefusesFolderNames() {
    TFormAddAccount dialog(TFormAddAccount::Mode::Add);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Add SMTP Account"));
    // An Add dialog opens with the focus on the login field.
    QCOMPARE(QApplication::focusWidget(), Child<QLineEdit>(&dialog, "edtLoginName"));
    Fill(&dialog, QStringLiteral("BoB"), QStringLiteral("secret"), QStringLiteral("secret"));
    QCOMPARE(Child<QLineEdit>(&dialog, "edtLoginName")->text(), QStringLiteral("bob"));
    QCOMPARE(Child<QSpinBox>(&dialog, "seMaxSendLog")->value(), 100);
    QCOMPARE(Child<QSpinBox>(&dialog, "seMaxMailSize")->value(), 10240);  // a first 5 KB mail must pass
    // The IP list button stays disabled until cbHisOwnComputer is checked.
    QVERIFY(!Child<QPushButton>(&dialog, "btnIPList")->isEnabled());
    Child<QCheckBox>(&dialog, "cbHisOwnComputer")->setChecked(true);
    QVERIFY(Child<QPushButton>(&dialog, "btnIPList")->isEnabled());

    // "../x" has no space and a valid password, so Save is enabled, yet the click is refused with
    // a box that mentions the folder.
    Fill(&dialog, QStringLiteral("../x"), QStringLiteral("secret"), QStringLiteral("secret"));
    QVERIFY(dialog.SaveButton()->isEnabled());
    BoxAnswerer boxes;
    dialog.SaveButton()->click();
    // The comparison retries because BoxAnswerer handles boxes from a 5 ms timer.
    QTRY_COMPARE(boxes.texts.size(), 1);
    QVERIFY(boxes.texts[0].contains(QStringLiteral("folder")));
    QVERIFY(dialog.isVisible());  // not accepted
  }

  void editDialogStartsOnThePassword() {
    TFormAddAccount dialog(TFormAddAccount::Mode::Edit);
    dialog.SetAccount(User("carol", 3));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Edit SMTP Account"));
    // In Edit mode the login is fixed, the focus starts on the password, and the confirmation is
    // prefilled with the stored password, so Save is usable at once.
    QVERIFY(!Child<QLineEdit>(&dialog, "edtLoginName")->isEnabled());
    QCOMPARE(QApplication::focusWidget(), Child<QLineEdit>(&dialog, "edtPassword"));
    QCOMPARE(Child<QLineEdit>(&dialog, "edtConfirm")->text(), QStringLiteral("secret1"));
    QVERIFY(dialog.SaveButton()->isEnabled());
  }

  void listColumnsAndSorting() {
    // The file order is Zed, amy, Bob with 10, 9 and 100 mails sent. As text, "10" < "100" < "9",
    // so only a numeric sort gives 9, 10, 100.
    WriteUsers({User("Zed", 10), User("amy", 9, true), User("Bob", 100)});
    FakeAccountCommands commands;
    TFormSMTPAccount w(settings_, commands);
    QCOMPARE(w.windowTitle(), QStringLiteral("SMTP Accounts Manager"));
    QStringList headers;
    for (int c = 0; c < AccountListModel::colCount; ++c)
      headers << w.Model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    QCOMPARE(headers, (QStringList{"", "Login Name", "Description", "Full Name", "Department", "Supervisor",
                                   "Add PIC in Email", "Max Mai Size", "DNS", "Delivery Engine", "Rules",
                                   "Accept Self", "Add Date", "Mail Sent", "Last Mail", "Max Log Count",
                                   "Last IP", "Recipients Last Hour", "Recipients Last Day"}));
    // Row 0 is Zed, whose maxmailsize of 1000 is shown with a KB suffix.
    QCOMPARE(w.Model()->index(0, AccountListModel::colMaxMailSize).data().toString(), QStringLiteral("1000KB"));
    // Row 1 is amy, the locked account.
    QCOMPARE(w.Model()->index(1, AccountListModel::colLock).data(AccountListModel::FlagRole).toBool(), true);
    // Before any header click, the rows keep the file's order.
    QCOMPARE(ShownLogins(w), (QStringList{"Zed", "amy", "Bob"}));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QHeaderView* header = w.View()->header();
    auto click = [&](int column) {
      const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                      header->height() / 2);
      QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    };
    // The first click sorts ascending and the second sorts descending.
    click(AccountListModel::colMailSent);
    QCOMPARE(ShownLogins(w), (QStringList{"amy", "Zed", "Bob"}));  // 9, 10, 100
    click(AccountListModel::colMailSent);
    QCOMPARE(ShownLogins(w), (QStringList{"Bob", "Zed", "amy"}));
    // The login sort ignores case: a case-sensitive order would be Bob, Zed, amy.
    click(AccountListModel::colLogin);
    QCOMPARE(ShownLogins(w), (QStringList{"amy", "Bob", "Zed"}));
    // Clicking these columns changes neither the order nor the sort indicator, which stays on the
    // login column.
    click(AccountListModel::colLock);  // picture columns do not sort
    click(AccountListModel::colSupervisor);
    QCOMPARE(ShownLogins(w), (QStringList{"amy", "Bob", "Zed"}));
    QCOMPARE(header->sortIndicatorSection(), int(AccountListModel::colLogin));

    Select(w, {"amy"});
    QCOMPARE(w.ButtonStates(), (AccountButtons{true, true, false, true}));
    QVERIFY(w.ToolbarAction(TFormSMTPAccount::Command::Unlock)->isEnabled());
    QVERIFY(!w.ToolbarAction(TFormSMTPAccount::Command::Lock)->isEnabled());
    // The pop-up items follow the toolbar.
    QVERIFY(!w.PopupMenu()->actions().at(3)->isEnabled());
    QVERIFY(w.PopupMenu()->actions().at(4)->isEnabled());
  }

  void addRefusesANameDifferingOnlyInCase() {
    WriteUsers({User("Bob", 1)});
    FakeAccountCommands commands;
    TFormSMTPAccount w(settings_, commands);
    BoxAnswerer boxes;
    int opened = 0;
    // AddAccounts opens the dialog again after each one closes. The first opening tries "bob",
    // which is refused because "Bob" exists, and the second opening is rejected, ending the loop.
    connect(&w, &TFormSMTPAccount::accountDialogOpened, this, [&](TFormAddAccount* d) {
      // Using d as the context drops the queued call if the dialog is destroyed first; the zero
      // delay lets exec start before the call runs.
      QTimer::singleShot(0, d, [&, d, n = ++opened] {
        if (n > 1) return d->reject();
        Fill(d, QStringLiteral("bob"), QStringLiteral("secret1"), QStringLiteral("secret1"));
        d->SaveButton()->click();
      });
    });
    w.AddAccounts();
    // Two openings show that the loop went on after the refusal instead of stopping there.
    QCOMPARE(opened, 2);
    QVERIFY(commands.calls.isEmpty());
    QCOMPARE(boxes.texts,
             QStringList{"An account named Bob exists already; login names may not differ only in case."});
  }

  void addTwiceThenDuplicateThenCancel() {
    WriteUsers({User("carol", 1)});
    FakeAccountCommands commands;
    TFormSMTPAccount w(settings_, commands);
    BoxAnswerer boxes;
    QStringList loginsSeenEmpty;
    int opened = 0;
    // Four openings: alice is saved, dave is saved locked, carol is refused as a duplicate, and
    // the fourth dialog is cancelled.
    connect(&w, &TFormSMTPAccount::accountDialogOpened, this, [&](TFormAddAccount* d) {
      ++opened;
      QTimer::singleShot(0, d, [&, d, n = opened] {
        loginsSeenEmpty << Child<QLineEdit>(d, "edtLoginName")->text();
        if (n == 1) {
          Fill(d, QStringLiteral("Alice"), QStringLiteral("secret1"), QStringLiteral("secret1"));
          Child<QLineEdit>(d, "edtDescription")->setText(QStringLiteral("Front desk"));
          Child<QCheckBox>(d, "cbHisOwnComputer")->setChecked(true);
          d->SetIPList({QStringLiteral("192.168.1.0:255.255.255.0")});
        } else if (n == 2) {
          Fill(d, QStringLiteral("dave"), QStringLiteral("secret2"), QStringLiteral("secret2"));
          Child<QCheckBox>(d, "cbLocked")->setChecked(true);
        } else if (n == 3) {
          Fill(d, QStringLiteral("carol"), QStringLiteral("secret3"), QStringLiteral("secret3"));
        } else {
          // After a refused save, the next dialog keeps the login that was typed.
          QCOMPARE(Child<QLineEdit>(d, "edtLoginName")->text(), QStringLiteral("carol"));  // as typed
          d->reject();
          return;
        }
        d->SaveButton()->click();
      });
    });
    w.AddAccounts();
    QCOMPARE(opened, 4);
    // "Alice" reaches the command lower-cased as "alice".
    QCOMPARE(commands.calls, (QStringList{"ADDU alice", "ADDU dave"}));
    QCOMPARE(loginsSeenEmpty.mid(0, 2), (QStringList{"", ""}));
    QCOMPARE(boxes.texts, QStringList{"This Login Name has already exist, please enter another Login Name."});
    const TUsersList& alice = commands.sent[0];
    QCOMPARE(alice.description, std::string("Front desk"));
    QVERIFY(alice.hisowncomputer);
    QCOMPARE(alice.sendmails, 0);
    QVERIFY(!alice.locked && !alice.keepmailcopy && !alice.addpicinemail);
    // Only the length of the add date is compared, the 19 characters of "YYYY-MM-DD hh:mm:ss",
    // because its value depends on the clock.
    QCOMPARE(alice.adddate.size(), std::string("2026-12-13 10:00:00").size());
    // The second account kept the first one's other fields and IP list.
    const TUsersList& dave = commands.sent[1];
    QVERIFY(dave.locked);
    QCOMPARE(dave.description, std::string("Front desk"));
    const std::string aliceFolder = settings_.paths.UserFolder("alice");
    // The new user's folder is created with mode 0700 and the IP list with mode 0600.
    QCOMPARE(Mode(aliceFolder), 0700);
    QCOMPARE(Mode(aliceFolder + "iplist.txt"), 0600);
    QCOMPARE(ReadIPList(aliceFolder + "iplist.txt"), QStringList{"192.168.1.0:255.255.255.0"});
    // dave's IP list matches alice's, so the dialog carried it over between openings.
    QCOMPARE(ReadIPList(settings_.paths.UserFolder("dave") + "iplist.txt"),
             QStringList{"192.168.1.0:255.255.255.0"});
    // New accounts are appended after the rows already read, in the order they were added.
    QCOMPARE(ShownLogins(w), (QStringList{"carol", "alice", "dave"}));
  }

  void editKeepsTheLoginAndWritesTheIPList() {
    WriteUsers({User("erin", 57)});
    const std::string folder = settings_.paths.UserFolder("erin");
    // An IP list is written beforehand so the test can check that the edit dialog loads it.
    QVERIFY(QDir().mkpath(QString::fromStdString(folder)));
    QVERIFY(WriteIPList(folder + "iplist.txt", {"10.0.0.1"}));
    FakeAccountCommands commands;
    TFormSMTPAccount w(settings_, commands);
    Select(w, {"erin"});
    connect(&w, &TFormSMTPAccount::accountDialogOpened, this, [&](TFormAddAccount* d) {
      QTimer::singleShot(0, d, [d] {
        QCOMPARE(d->IPList(), QStringList{"10.0.0.1"});
        Child<QLineEdit>(d, "edtFullName")->setText(QStringLiteral("Erin Example"));
        d->SetIPList({"10.0.0.1", "10.0.0.2"});
        d->SaveButton()->click();
      });
    });
    w.EditAccount();
    QCOMPARE(commands.calls, QStringList{"EDTU erin"});
    QCOMPARE(commands.sent[0].fullname, std::string("Erin Example"));
    QCOMPARE(commands.sent[0].sendmails, 57);  // the row as read; EDTU does not carry it
    QCOMPARE(ReadIPList(folder + "iplist.txt"), (QStringList{"10.0.0.1", "10.0.0.2"}));
  }

  void limitTexts_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    // 0 maps to "Server's limit", -1 to "No limit" and a positive value to its digits. Unreadable
    // text, and negatives other than -1, give -2.
    QTest::newRow("the server's") << 0 << QStringLiteral("Server's limit");
    QTest::newRow("none") << -1 << QStringLiteral("No limit");
    QTest::newRow("own") << 250 << QStringLiteral("250");
  }
  void limitTexts() {
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(AccountLimitText(value), text);
    QCOMPARE(AccountLimitValue(text), value);
    QCOMPARE(AccountLimitValue(QStringLiteral("lots")), -2);
    QCOMPARE(AccountLimitValue(QStringLiteral("-5")), -2);
  }

  void recipientCountsShownAndOwnLimitsSentOnlyWhenChanged() {
    WriteUsers({User("gina", 3), User("hank", 4)});
    // The server's counts as it last saved them: gina sent to 7 this hour, 2 more earlier today.
    {
      // Two recipients three hours ago and seven now give gina 7 for the last hour and 9 for the
      // day. hank's entry is counted under an address, so his account shows 0.
      SendingLimits counts;
      counts.Open(settings_.paths.limitsDat);
      const auto now = std::chrono::system_clock::now();
      for (int i = 0; i < 2; ++i) counts.Check(LimitKind::Account, "gina", {}, "a@far.test", {}, now - std::chrono::hours(3));
      for (int i = 0; i < 7; ++i) counts.Check(LimitKind::Account, "gina", {}, "a@far.test", {}, now);
      counts.Check(LimitKind::Address, "hank", {}, "a@far.test", {}, now);  // an address, not the account
      // The counts are saved to limitsDat, which the window reads on construction.
      QVERIFY(counts.Save());
    }
    FakeAccountCommands commands;
    TFormSMTPAccount w(settings_, commands);
    const int gina = w.Model()->RowOfLogin("gina"), hank = w.Model()->RowOfLogin("hank");
    QCOMPARE(w.Model()->index(gina, AccountListModel::colLastHour).data().toString(), QStringLiteral("7"));
    QCOMPARE(w.Model()->index(gina, AccountListModel::colLastDay).data().toString(), QStringLiteral("9"));
    QCOMPARE(w.Model()->index(hank, AccountListModel::colLastDay).data().toString(), QStringLiteral("0"));

    // An edit that leaves the limits alone sends only EDTU; one that changes them LIMT too.
    struct Step {
      QString hour, day;
      QStringList calls;
      int sentHour, sentDay;
    };
    // The first step leaves the limits alone, so only EDTU is sent with 0/0. The second step sets
    // 40 and "No limit", so LIMT follows EDTU and carries 40/-1.
    const Step steps[] = {{QString(), QString(), {"EDTU gina"}, 0, 0},
                          {QStringLiteral("40"), QStringLiteral("No limit"), {"EDTU gina", "LIMT gina"}, 40, -1}};
    for (const Step& step : steps) {
      commands.calls.clear();
      commands.sent.clear();
      Select(w, {"gina"});
      // The connection is kept so it can be removed after each step; otherwise an earlier lambda,
      // which holds step by reference, would run again.
      auto c = connect(&w, &TFormSMTPAccount::accountDialogOpened, this, [&](TFormAddAccount* d) {
        QTimer::singleShot(0, d, [d, &step] {
          auto* hour = Child<QSpinBox>(d, "seRcptPerHour");
          auto* day = Child<QSpinBox>(d, "seRcptPerDay");
          QCOMPARE(hour->text(), QStringLiteral("Server's limit"));
          if (!step.hour.isEmpty()) {
            // Typed as a user types them, the words included.
            hour->findChild<QLineEdit*>()->setText(step.hour);
            day->findChild<QLineEdit*>()->setText(step.day);
            hour->interpretText();
            day->interpretText();
          }
          d->SaveButton()->click();
        });
      });
      w.EditAccount();
      disconnect(c);
      QCOMPARE(commands.calls, step.calls);
      QCOMPARE(commands.sent.back().rcptperhour, step.sentHour);
      QCOMPARE(commands.sent.back().rcptperday, step.sentDay);
      // Back to the server's limits for the next step.
      TUsersList row = w.Model()->Account(w.Model()->RowOfLogin("gina"));
      row.rcptperhour = row.rcptperday = 0;
      w.Model()->Replace(w.Model()->RowOfLogin("gina"), row);
    }
  }

  void lockThreeSendsThreeEdits() {
    // u2 is already locked but still gets an EDTU: Lock sends one edit for every selected row.
    WriteUsers({User("u1", 0), User("u2", 0, true), User("u3", 0)});
    FakeAccountCommands commands;
    TFormSMTPAccount w(settings_, commands);
    Select(w, {"u1", "u2", "u3"});
    QVERIFY(w.ToolbarAction(TFormSMTPAccount::Command::Lock)->isEnabled());
    w.ToolbarAction(TFormSMTPAccount::Command::Lock)->trigger();
    QCOMPARE(commands.calls, (QStringList{"EDTU u1", "EDTU u2", "EDTU u3"}));
    for (const auto& a : commands.sent) QVERIFY(a.locked);
    commands.calls.clear();
    commands.sent.clear();
    Select(w, {"u2"});
    w.ToolbarAction(TFormSMTPAccount::Command::Unlock)->trigger();
    QCOMPARE(commands.calls, QStringList{"EDTU u2"});
    QVERIFY(!commands.sent[0].locked);
  }

  void deleteAsksTwiceAndKeepsFoldersOnCancel() {
    WriteUsers({User("f1", 0), User("f2", 0), User("f3", 0)});
    for (const char* u : {"f1", "f2"})
      QVERIFY(QDir().mkpath(QString::fromStdString(settings_.paths.UserFolder(u))));
    FakeAccountCommands commands;
    TFormSMTPAccount w(settings_, commands);
    Select(w, {"f1", "f2"});
    {
      // Cancelling the first question sends nothing, and the folder question is never asked.
      BoxAnswerer boxes({QMessageBox::Cancel});
      w.ToolbarAction(TFormSMTPAccount::Command::Delete)->trigger();
      QCOMPARE(boxes.texts, QStringList{"Are you sure you want to delete selected accounts?"});
      QVERIFY(commands.calls.isEmpty());
    }
    // OK to the first question and Cancel to the second deletes both accounts but keeps their
    // folders.
    BoxAnswerer boxes({QMessageBox::Ok, QMessageBox::Cancel});
    w.ToolbarAction(TFormSMTPAccount::Command::Delete)->trigger();
    QCOMPARE(boxes.texts, (QStringList{"Are you sure you want to delete selected accounts?",
                                       "Do you want to delete the folder and files of selected user(s)?"}));
    QCOMPARE(commands.calls, (QStringList{"DELU f1", "DELU f2"}));
    QCOMPARE(ShownLogins(w), QStringList{"f3"});
    QVERIFY(QFileInfo(QString::fromStdString(settings_.paths.UserFolder("f1"))).isDir());
    // Deleting leaves nothing selected, so Edit is disabled.
    QVERIFY(!w.ToolbarAction(TFormSMTPAccount::Command::Edit)->isEnabled());
  }

  void disconnectedWindowSaysChangesAreNotSent() {
    WriteUsers({User("gus", 0)});
    FakeAccountCommands commands;
    {
      // This first window is destroyed at the end of its scope, before the disconnected one is
      // built.
      TFormSMTPAccount w(settings_, commands);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      QVERIFY(!Child<QLabel>(&w, "lblNotConnected")->isVisible());
    }
    commands.connected = false;
    TFormSMTPAccount w(settings_, commands);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(Child<QLabel>(&w, "lblNotConnected")->isVisible());
  }

  void placementIsRemembered() {
    WriteUsers({});
    FakeAccountCommands commands;
    {
      TFormSMTPAccount w(settings_, commands);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      // Accepting saves the size under AccountManagerPlacement in the user registry, and a new
      // window opens at that size.
      w.resize(640, 333);
      w.accept();
    }
    QVERIFY(platform::RegistryStore(settings_.userRegistryPath)
                .ReadString(kMonitorUserKey, "AccountManagerPlacement")
                .has_value());
    TFormSMTPAccount again(settings_, commands);
    QCOMPARE(again.size(), QSize(640, 333));
  }

  // The columns on the right (Add Date ... Last IP) are in view from the
  // start as far as the screen allows, and widths set by hand come back.
  void everyColumnInViewAndWidthsRemembered() {
    // Nothing remembered from the tests before.
    platform::RegistryStore(settings_.userRegistryPath).DeleteValue(kMonitorUserKey, "AccountManagerPlacement");
    // Removes what earlier tests remembered, so this window opens with its default placement and
    // column widths.
    platform::RegistryStore(settings_.userRegistryPath).DeleteValue(kMonitorUserKey, "AccountManagerColumns");
    TUsersList u = User("carol", 12);
    u.lastip = "192.168.100.200";
    u.lastmail = "2026-12-13 09:59:59";
    WriteUsers({u});
    FakeAccountCommands commands;
    QHeaderView* header = nullptr;
    {
      TFormSMTPAccount w(settings_, commands);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      header = w.View()->header();
      int needed = 0;
      // needed is the total width of all sections, which is compared with the screen's free width.
      for (int c = 0; c < AccountListModel::colCount; ++c) needed += header->sectionSize(c);
      const QRect area = w.screen()->availableGeometry();
      QVERIFY(area.contains(w.frameGeometry()));
      const int ip = AccountListModel::colLastIP;
      // When all columns fit on the screen with 64 pixels to spare, Last IP must end inside the
      // viewport. Otherwise the window must be almost as wide as the screen.
      if (needed + 64 <= area.width()) {
        QVERIFY2(header->sectionViewportPosition(ip) + header->sectionSize(ip) <= w.View()->viewport()->width(),
                 "Last IP is cut off");
      } else {
        QVERIFY(w.frameGeometry().width() >= area.width() - 80);  // as wide as the screen lets it be
      }
      // The Last IP column must be wide enough for the longest dotted address shown in this font.
      QVERIFY(header->sectionSize(ip) >= w.fontMetrics().horizontalAdvance(QStringLiteral("192.168.100.200")));
      // Every caption shows whole (on two lines where it has several words).
      for (int c = 0; c < AccountListModel::colCount; ++c) {
        const QString caption = w.Model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        if (caption.isEmpty()) continue;
        // room is the section width minus the header margin. The caption, word-wrapped, must fit
        // within both that room and the header's height.
        const int room = header->sectionSize(c) - header->style()->pixelMetric(QStyle::PM_HeaderMargin);
        const QRect text = header->fontMetrics().boundingRect(QRect(0, 0, room, 1000), Qt::TextWordWrap, caption);
        QVERIFY2(text.height() <= header->height() && text.width() <= room,
                 qPrintable(QStringLiteral("%1: %2x%3 in %4x%5")
                                .arg(caption).arg(text.width()).arg(text.height()).arg(room).arg(header->height())));
      }
      // The width set by hand is saved on accept and must come back in a new window.
      header->resizeSection(AccountListModel::colDescription, 321);
      w.accept();
    }
    TFormSMTPAccount again(settings_, commands);
    QCOMPARE(again.View()->header()->sectionSize(AccountListModel::colDescription), 321);
  }
};

// A full QApplication is needed here, because these tests show widgets.
QTEST_MAIN(AccountsTest)
#include "test_accounts.moc"
