// Drives the monitor's mail list, account manager and first-use wizard
// against a running kovra-server, offscreen, for test_monitor_lists.py: the
// script prepares the server and checks its files; this program does what
// an administrator would do in the windows and prints what they showed.
//
//   lists_driver maillist [resend-failed] [delete=ID]...
//   lists_driver add LOGIN PASSWORD | edit LOGIN DESCRIPTION | lock LOGIN | unlock LOGIN | delete LOGIN
//   lists_driver wizard SERVERNAME PASSWORD
// The data folder and stores come from KOVRA_DATA_DIR, KOVRA_MACHINE_REGISTRY
// and KOVRA_USER_REGISTRY; the administrator password (all but wizard) from
// KOVRA_TEST_PASSWORD. Output lines: ROW, BOX, ASKED, LOGIN, DONE.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>

#include <cstdio>

#include "monitor/core/communication.h"
#include "monitor/core/mail_list_model.h"
#include "monitor/core/monitor_commands.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/account_dialog.h"
#include "monitor/dialogs/account_manager.h"
#include "monitor/dialogs/first_use_wizard.h"
#include "monitor/dialogs/ip_address_edit.h"
#include "monitor/dialogs/ip_range_editor.h"
#include "monitor/dialogs/mail_list_window.h"

using namespace kovra;
using namespace kovra::monitor;

namespace {

// Each line is flushed at once, so the driving script reads the lines in the order they were
// written.
void Out(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

// Prompts of the control connection: printed, never asking for anything.
struct PrintedPrompts : UserPrompts {
  void ShowWarning(const QString& t) override { Out("BOX warning " + t); }
  void ShowError(const QString& t) override { Out("BOX error " + t); }
  void ShowInformation(const QString& t) override { Out("BOX information " + t); }
  // No password is ever supplied; the ASKED line lets the script see that one was requested.
  std::optional<QString> AskPassword() override {
    Out(QStringLiteral("ASKED"));
    return std::nullopt;
  }
};

// Answers every message box the windows raise with its first "OK"-like
// button, printing its text.
void AnswerBoxes() {
  // The timer is owned by qApp, so it lasts for the whole run and checks the active modal widget
  // every 10 ms.
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The "answered" property marks a box as handled, so a box still open on the next tick is not
    // printed or clicked a second time.
    if (!box || box->property("answered").toBool()) return;
    box->setProperty("answered", true);
    Out("BOX " + box->text());
    // Ok is preferred to Yes; a box with neither button is closed.
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
    else if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
    else box->close();
  });
  timer->start(10);
}

// Walks the proxy's rows, so the order is the view's sorted and filtered order. Status and
// priority picture are read from the status column through their own roles.
void PrintRows(TFormMailList& w, const char* tag) {
  QSortFilterProxyModel* p = w.Proxy();
  for (int r = 0; r < p->rowCount(); ++r) {
    auto cell = [&](int c, int role = Qt::DisplayRole) { return p->index(r, c).data(role).toString(); };
    Out(QStringLiteral("%1 %2 status=%3 picture=%4 size=%5 from=%6 to=%7")
            .arg(QLatin1String(tag), cell(MailListModel::colId),
                 cell(MailListModel::colStatus, MailListModel::StatusRole),
                 cell(MailListModel::colStatus, MailListModel::PriorityPictureRole), cell(MailListModel::colSize),
                 cell(MailListModel::colFrom), cell(MailListModel::colTo)));
  }
}

// Clears the selection, then selects every row whose mail id matches; if the id is absent, nothing
// ends up selected.
void SelectId(TFormMailList& w, long long id) {
  w.View()->clearSelection();
  for (int r = 0; r < w.Proxy()->rowCount(); ++r)
    if (w.Proxy()->index(r, 0).data(MailListModel::MailIdRole).toLongLong() == id)
      w.View()->selectionModel()->select(w.Proxy()->index(r, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Matches on the login column's text, but selects the whole row starting from column 0.
void SelectLogin(TFormSMTPAccount& w, const QString& login) {
  w.View()->clearSelection();
  for (int r = 0; r < w.Proxy()->rowCount(); ++r)
    if (w.Proxy()->index(r, AccountListModel::colLogin).data().toString() == login)
      w.View()->selectionModel()->select(w.Proxy()->index(r, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Prints the rows once, runs the steps in the given order, then prints them again tagged AFTER.
// Steps it does not recognise are ignored.
int RunMailList(MonitorSettings& settings, CommunicationCommands& commands, const QStringList& steps) {
  TFormMailList w(settings, commands);
  PrintRows(w, "ROW");
  for (const QString& step : steps) {
    if (step == QLatin1String("resend-failed")) {
      w.RunAction(TFormMailList::Action::Resend, MailGroup::AllFailed);
    } else if (step.startsWith(QLatin1String("delete="))) {
      // mid(7) drops the seven characters of "delete=": "delete=1043" selects id 1043. Text that
      // is not a number gives 0.
      SelectId(w, step.mid(7).toLongLong());
      w.RunAction(TFormMailList::Action::Delete, MailGroup::Selected);
    }
  }
  PrintRows(w, "AFTER");
  return 0;
}

// args[0] is the verb (main puts the mode back in front) and args[1] is the login.
int RunAccounts(MonitorSettings& settings, CommunicationCommands& commands, const QStringList& args) {
  TFormSMTPAccount w(settings, commands);
  const QString verb = args.value(0);
  const QString login = args.value(1);
  int opened = 0;
  // Fills each dialog through a zero-delay single shot, which runs once control is back in the
  // event loop, for example in a modal dialog's own loop, after the open signal has returned.
  QObject::connect(&w, &TFormSMTPAccount::accountDialogOpened, [&](TFormAddAccount* d) {
    ++opened;
    // n captures the value of opened at this moment, so each dialog knows its place. For add, only
    // the first dialog is filled and saved; any later dialog falls through to reject.
    QTimer::singleShot(0, d, [&, d, n = opened] {
      if (verb == QLatin1String("add") && n == 1) {
        d->findChild<QLineEdit*>("edtLoginName")->setText(login);
        d->findChild<QLineEdit*>("edtPassword")->setText(args.value(2));
        d->findChild<QLineEdit*>("edtConfirm")->setText(args.value(2));
        d->findChild<QLineEdit*>("edtDescription")->setText(QStringLiteral("Added by the monitor"));
        d->findChild<QLineEdit*>("edtFullName")->setText(QStringLiteral("New User"));
        d->SaveButton()->click();
      } else if (verb == QLatin1String("edit")) {
        d->findChild<QLineEdit*>("edtDescription")->setText(args.value(2));
        d->SaveButton()->click();
      } else {
        d->reject();
      }
    });
  });
  if (verb == QLatin1String("add")) {
    w.AddAccounts();
  } else {
    SelectLogin(w, login);
    if (verb == QLatin1String("edit")) w.EditAccount();
    if (verb == QLatin1String("lock")) w.LockAccounts(true);
    if (verb == QLatin1String("unlock")) w.LockAccounts(false);
    if (verb == QLatin1String("delete")) w.DeleteAccounts();
  }
  // The model's accounts are printed after the action, so the script sees the resulting locked
  // flags.
  for (const auto& a : w.Model()->Accounts())
    Out(QStringLiteral("ACCOUNT %1 locked=%2").arg(QString::fromStdString(a.loginname)).arg(a.locked));
  return 0;
}

// The callback stores the password chosen in the wizard in comm, which is what lets the final
// Login succeed without asking.
int RunWizard(MonitorSettings& settings, TModuleCommunication& comm, const QStringList& args) {
  TFormFirstUseWizard w(settings, [&comm](const QString& p) { comm.SetRememberedPassword(p); });
  w.show();
  // Each field is set only after next() has reached its page, in the order server name, password,
  // authentication, IP filter, then finish.
  w.next();
  w.findChild<QLineEdit*>("edtServerName")->setText(args.value(0));
  w.next();
  w.findChild<QLineEdit*>("edtPassword")->setText(args.value(1));
  w.findChild<QLineEdit*>("edtConfirm")->setText(args.value(1));
  w.next();
  w.findChild<QCheckBox*>("cbNeedAuth")->setChecked(true);
  w.next();
  TIPRangeEditor* ip = w.IPEditor();
  // Two ranges are added: a Standard one as a network and mask, and a Special one as first and
  // last address.
  ip->SetRangeType(IPRangeType::Standard);
  ip->FirstBox()->setText(QStringLiteral("192.168.10.0"));
  ip->SecondBox()->setText(QStringLiteral("255.255.255.0"));
  ip->AddButton()->click();
  ip->SetRangeType(IPRangeType::Special);
  ip->FirstBox()->setText(QStringLiteral("10.0.0.5"));
  ip->SecondBox()->setText(QStringLiteral("10.0.0.9"));
  ip->AddButton()->click();
  w.findChild<QRadioButton*>("rbBlockAll")->setChecked(true);
  w.next();
  // The result is Accepted only if Finish really closed the wizard; otherwise the WIZARD line
  // reports "open".
  w.button(QWizard::FinishButton)->click();
  Out(QStringLiteral("WIZARD %1").arg(w.result() == QDialog::Accepted ? "finished" : "open"));
  // The start-up's first connection: no password asked.
  Out(QStringLiteral("LOGIN %1").arg(comm.Login() ? "ok" : "failed"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The program name is dropped and the mode is taken off the front, leaving only the mode's own
  // arguments.
  QStringList args = QApplication::arguments().mid(1);
  const QString mode = args.value(0);
  args.removeFirst();

  MonitorSettings settings;
  settings.LoadMonitorSettings(ParseMonitorEnvironment({}));
  PrintedPrompts prompts;
  TModuleCommunication comm(settings, prompts);
  AnswerBoxes();
  // The lambda reads connected by reference, so commands see the value that Login sets later.
  bool connected = false;
  CommunicationCommands commands(comm, [&connected] { return connected; });

  int rc = 0;
  if (mode == QLatin1String("wizard")) {
    rc = RunWizard(settings, comm, args);
  } else {
    // Every mode except wizard logs in with KOVRA_TEST_PASSWORD before any window is built.
    comm.SetRememberedPassword(qEnvironmentVariable("KOVRA_TEST_PASSWORD"));
    connected = comm.Login();
    Out(QStringLiteral("LOGIN %1").arg(connected ? "ok" : "failed"));
    if (mode == QLatin1String("maillist")) {
      rc = RunMailList(settings, commands, args);
    } else {
      // For account verbs the mode is itself the verb, so it is put back in front of the
      // arguments.
      args.prepend(mode);
      rc = RunAccounts(settings, commands, args);
    }
  }
  // DONE is always printed last, whatever rc is, as the end-of-output marker.
  Out(QStringLiteral("DONE"));
  return rc;
}
