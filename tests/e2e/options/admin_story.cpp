// The administrator's first day with Kovra, on a real X server, against the
// real kovra-server and the office's provider (an SMTP sink that wants AUTH).
//
//   1. A fresh data folder: the monitor starts and walks through the
//      first-use wizard (server name, administrator password).
//   2. The monitor connects with the password the wizard remembered.
//   3. Server Properties: the provider as delivery route, with its login,
//      and the office's own wording for the failure notice.
//   4. The account manager: an account for Anna.
//   5. Anna's mail program sends with AUTH LOGIN: the provider receives it
//      and the mail list shows it delivered.
//   6. A mail to a refused address fails: Anna gets the office's notice.
//   7. The administrator resends it from the mail list: it is tried again.
//   8. Server Properties: authentication off; the server takes it at once.
//   9. A working day: the provider is down, a mail fails; the administrator
//      finds it in the mail list by its recipient, reads it, resends it once
//      the provider is back, and watches it leave without Reload; then
//      follows the receive log as a mail arrives.
#include <QtTest>

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTreeWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeView>
#include <QWizard>

#include "dialogs/box_answerer.h"
#include "dialogs/main_window_harness.h"
#include "dialogs/sink_peer.h"
#include "monitor/core/mail_list_model.h"
#include "monitor/dialogs/code_editor.h"
#include "monitor/dialogs/help.h"
#include "monitor/dialogs/list_windows.h"
#include "monitor/dialogs/main_window.h"
#include "monitor/dialogs/logs_viewer.h"
#include "monitor/dialogs/mail_list_window.h"
#include "monitor/dialogs/mail_view_dialog.h"
#include "monitor/dialogs/options_dialog.h"
#include "monitor/dialogs/template_editor.h"

using namespace kovra::monitor;
using namespace kovra::monitor::testing;

namespace {

const QString kAdminPassword = QStringLiteral("Office admin 2026");
const QString kProviderUser = QStringLiteral("office-relay");
const QString kProviderPassword = QStringLiteral("provider-pass-9");

template <typename T>
T* Find(QWidget* w, const char* name) {
  T* c = w ? w->findChild<T*>(QLatin1String(name)) : nullptr;
  if (!c) qFatal("no control %s", name);
  return c;
}

// Runs `step` on the modal window named `name` as soon as it is up; the
// steps of nested windows are set up before the click that opens them.
void WhenUp(const char* name, std::function<void(QWidget*)> step) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, name = QString::fromLatin1(name), step] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || w->objectName() != name) return;
    timer->stop();
    timer->deleteLater();
    step(w);
  });
  timer->start();
}

QAction* MainAction(TFormMain& form, const char* name) { return Find<QAction>(&form, name); }

}  // namespace

class AdminStory : public QObject {
  Q_OBJECT

  RealServer server;  // a data folder holding nothing but its two ports
  std::unique_ptr<Sink> provider;
  MonitorSettings settings;
  RecordingPrompts prompts;
  std::unique_ptr<TModuleCommunication> comm;
  std::unique_ptr<ServiceClient> services;
  std::unique_ptr<TFormMain> form;
  QPointer<TFormMailList> mailList;

  QString Logs() const {
    QFile f(server.data + QStringLiteral("/Mailbox/relay.txt"));
    f.open(QIODevice::ReadOnly);
    return QString::fromLatin1(f.readAll()).right(3000) + QStringLiteral("\n---\n") + server.StatusLog().right(2000);
  }

  // The mail list's row of a subject, after reloading until `shown` holds.
  bool WaitForRow(const QString& subject, int shownStatus) {
    return WaitUntil(
        [&] {
          Find<QAction>(mailList, "btnReload")->trigger();
          QAbstractItemModel* m = mailList->View()->model();
          for (int r = 0; r < m->rowCount(); ++r)
            if (m->index(r, MailListModel::colSubject).data().toString() == subject &&
                m->index(r, 0).data(MailListModel::StatusRole).toInt() == shownStatus)
              return true;
          return false;
        },
        40000);
  }

 private slots:
  void initTestCase() {
    SetHelpCollectionFile(BuildDir() + QStringLiteral("/bin/kovra.qhc"));
    QVERIFY(server.Start());
    provider = std::make_unique<Sink>(kProviderUser, kProviderPassword);
    QVERIFY2(provider->ok, provider->log.constData());
    settings.LoadMonitorSettings(server.Environment());
    QVERIFY(!settings.firstUse);
    comm = std::make_unique<TModuleCommunication>(settings, prompts);
    services = std::make_unique<ServiceClient>(server.Services(settings));
    MainWindowSeams seams;
    PlugListWindows(seams, settings, *comm);
    seams.showServerProperties = [this](QWidget* window) { ShowServerProperties(settings, window); };
    form = std::make_unique<TFormMain>(settings, *comm, *services, std::move(seams));
  }

  void firstStartWalksThroughTheWizard() {
    WhenUp("FormFirstUseWizard", [](QWidget* w) {
      auto* wizard = qobject_cast<QWizard*>(w);
      Find<QLineEdit>(w, "edtServerName")->setText(QStringLiteral("Office Relay"));
      Find<QLineEdit>(w, "edtPassword")->setText(kAdminPassword);
      Find<QLineEdit>(w, "edtConfirm")->setText(kAdminPassword);
      Find<QCheckBox>(w, "cbNeedAuth")->setChecked(true);
      while (!wizard->button(QWizard::FinishButton)->isVisible()) wizard->next();
      wizard->button(QWizard::FinishButton)->click();
    });
    QVERIFY(form->RunCreationSteps());
    QVERIFY(settings.firstUse);
    form->ToggleShown();
  }

  void theMonitorConnectsWithTheWizardsPassword() {
    MainAction(*form, "btnConnect")->trigger();
    QVERIFY2(form->Connected(), qPrintable((prompts.errors + prompts.warnings + prompts.informations).join(QLatin1Char('\n'))));
    QCOMPARE(prompts.passwordAsked, 0);
  }

  void theProviderBecomesTheRouteAndTheNoticeIsWorded() {
    BoxAnswerer boxes;
    WhenUp("TFormOptions", [this](QWidget* w) {
      WhenUp("TFormSMTP", [this](QWidget* d) {
        Find<QLineEdit>(d, "edtHost")->setText(QStringLiteral("127.0.0.2"));
        Find<QSpinBox>(d, "edtPort")->setValue(provider->port);
        Find<QCheckBox>(d, "cbAuth")->setChecked(true);
        Find<QLineEdit>(d, "edtUsername")->setText(kProviderUser);
        Find<QLineEdit>(d, "edtPassword")->setText(kProviderPassword);
        Find<QPushButton>(d, "btnSave")->click();
      });
      Find<QPushButton>(w, "btnEngineAdd")->click();
      WhenUp("TFormCustNagMail", [](QWidget* e) {
        auto* editor = static_cast<TFormCustNagMail*>(e);
        editor->Editor()->ReplaceText(
            QStringLiteral("Dear colleague,\nthe office relay %SERVERNAME could not deliver your mail to:\n"
                           "%FAILADDRESSES\nPlease check the address. The IT desk"));
        Find<QLineEdit>(e, "Subject")->setText(QStringLiteral("Your mail was not delivered"));
        QVERIFY(editor->Apply());
        editor->reject();
      });
      Find<QPushButton>(w, "btnCustNagMail")->click();
      Find<QPushButton>(w, "btnSave")->click();
    });
    MainAction(*form, "Options")->trigger();
    QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(QLatin1Char('\n'))));
    QVERIFY(server.StatusLog().contains(QStringLiteral("LDST")));
  }

  void anAccountForAnna() {
    BoxAnswerer boxes;
    WhenUp("FormSMTPAccount", [](QWidget* manager) {
      WhenUp("FormAddAccount", [](QWidget* d) {
        Find<QLineEdit>(d, "edtLoginName")->setText(QStringLiteral("anna"));
        Find<QLineEdit>(d, "edtPassword")->setText(QStringLiteral("anna-pass-1"));
        Find<QLineEdit>(d, "edtConfirm")->setText(QStringLiteral("anna-pass-1"));
        Find<QLineEdit>(d, "edtFullName")->setText(QStringLiteral("Anna Berg"));
        Find<QSpinBox>(d, "seMaxMailSize")->setValue(10000);
        // Add asks for the next account until Cancel.
        QTimer::singleShot(300, [] {
          WhenUp("FormAddAccount", [](QWidget* next) { Find<QPushButton>(next, "btnCancel")->click(); });
        });
        Find<QPushButton>(d, "btnSave")->click();
      });
      Find<QAction>(manager, "btnAdd")->trigger();
      Find<QAction>(manager, "btnExit")->trigger();
    });
    MainAction(*form, "AccountManager")->trigger();
    QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(QLatin1Char('\n'))));
  }

  void annaSendsAndTheMailListShowsItDelivered() {
    // The server confirms an account when it has queued it; Anna may log in
    // once it is applied, within a second or two.
    QString sent;
    QVERIFY2(WaitUntil(
                 [&] {
                   QTest::qWait(700);
                   sent = Submit(server.smtpPort, QStringLiteral("partner@customer.example"),
                                 QStringLiteral("Offer for you"), 100, QStringLiteral("anna"),
                                 QStringLiteral("anna-pass-1"));
                   return sent.startsWith(QLatin1String("250"));
                 },
                 15000),
             qPrintable(sent));
    QVERIFY(WaitUntil([&] { return !provider->Messages().isEmpty(); }, 30000));
    QCOMPARE(provider->Messages().first().authLogin, kProviderUser);
    QVERIFY(provider->Messages().first().data.contains(QStringLiteral("Subject: Offer for you")));

    MainAction(*form, "btnMailList")->trigger();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* list = qobject_cast<TFormMailList*>(w)) mailList = list;
    QVERIFY(mailList);
    QVERIFY(WaitForRow(QStringLiteral("Offer for you"), kovra::msSent));
  }

  void aFailedMailBringsTheOfficesNotice() {
    const QString sent = Submit(server.smtpPort, QStringLiteral("nobody@customer.example"),
                                QStringLiteral("Quarterly figures"), 100, QStringLiteral("anna"), QStringLiteral("anna-pass-1"));
    QVERIFY2(sent.startsWith(QLatin1String("250")), qPrintable(sent));
    QVERIFY(WaitUntil([&] { return provider->Messages().size() >= 2; }, 30000));
    const Sink::Message notice = provider->Messages().last();
    QCOMPARE(notice.rcpts, QStringList{QStringLiteral("anna@office.example")});
    QVERIFY2(notice.data.contains(QStringLiteral("Subject: Your mail was not delivered[Quarterly figures]")),
             qPrintable(notice.data));
    QVERIFY(notice.data.contains(QStringLiteral("the office relay %1 could not deliver your mail to:")
                                     .arg(QString::fromStdString(settings.serverName))));
    QVERIFY(notice.data.contains(QStringLiteral("nobody@customer.example")));
    QVERIFY(WaitForRow(QStringLiteral("Quarterly figures"), kovra::msFailed));
  }

  void theAdministratorResendsIt() {
    BoxAnswerer boxes;
    QVERIFY(mailList);
    QAbstractItemModel* m = mailList->View()->model();
    for (int r = 0; r < m->rowCount(); ++r)
      if (m->index(r, MailListModel::colSubject).data().toString() == QStringLiteral("Quarterly figures"))
        mailList->View()->selectionModel()->select(
            m->index(r, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    Find<QToolButton>(mailList, "btnResend")->click();
    QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(QLatin1Char('\n'))));
    // Tried again, failed again: the second notice is the after-retry one.
    QVERIFY2(WaitUntil([&] { return provider->Messages().size() >= 3; }, 30000), qPrintable(Logs()));
    QVERIFY(provider->Messages().last().data.contains(QStringLiteral("I have tried for")));
  }

  void aChangedSettingIsTakenAtOnce() {
    QCOMPARE(Submit(server.smtpPort, QStringLiteral("partner@customer.example"), QStringLiteral("No login"))
                 .left(1),
             QStringLiteral("5"));
    WhenUp("TFormOptions", [](QWidget* w) {
      Find<QCheckBox>(w, "cbSMTPAuth")->setChecked(false);
      Find<QPushButton>(w, "btnSave")->click();
    });
    MainAction(*form, "Options")->trigger();
    QVERIFY(Submit(server.smtpPort, QStringLiteral("partner@customer.example"), QStringLiteral("No login"))
                .startsWith(QLatin1String("250")));
    QVERIFY2(WaitUntil([&] { return provider->Messages().size() >= 4; }, 30000), qPrintable(Logs()));
    QVERIFY(provider->Messages().last().data.contains(QStringLiteral("Subject: No login")));
  }

  // The list is never reloaded by hand here: it follows the queue itself.
  int ShownStatusOf(const QString& subject) {
    QAbstractItemModel* m = mailList->View()->model();
    for (int r = 0; r < m->rowCount(); ++r)
      if (m->index(r, MailListModel::colSubject).data().toString() == subject)
        return m->index(r, 0).data(MailListModel::StatusRole).toInt();
    return -1;
  }

  void aWorkingDayWithTheMailList() {
    BoxAnswerer boxes;
    QVERIFY(mailList);
    const int providerPort = provider->port;
    provider.reset();  // the provider is down for a while
    const QString subject = QStringLiteral("Order for Tuesday");
    QVERIFY(Submit(server.smtpPort, QStringLiteral("buyer@partner.example"), subject, 300).startsWith(QLatin1String("250")));
    QVERIFY2(WaitUntil([&] { return ShownStatusOf(subject) >= kovra::msFailed; }, 60000), qPrintable(Logs()));

    // Found by its recipient: the only row left.
    mailList->SearchBox()->setText(QStringLiteral("buyer@partner"));
    QCOMPARE(mailList->View()->model()->rowCount(), 1);
    const QModelIndex row = mailList->View()->model()->index(0, MailListModel::colSubject);
    QCOMPARE(row.data().toString(), subject);
    QVERIFY(row.siblingAtColumn(MailListModel::colTo).data(Qt::ToolTipRole).toString().contains(
        QStringLiteral("buyer@partner.example (mail server wrong or down)")));

    // Read it: a double-click opens the message as it was received.
    QSignalSpy opened(mailList.data(), &TFormMailList::mailOpened);
    mailList->View()->scrollTo(row);
    const QPoint at = mailList->View()->visualRect(row).center();
    QTest::mouseClick(mailList->View()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(mailList->View()->viewport(), Qt::LeftButton, {}, at);
    QVERIFY(WaitUntil([&] { return opened.size() == 1; }));
    auto* view = qobject_cast<TFormMailView*>(opened[0][0].value<QWidget*>());
    QVERIFY(view && WaitUntil([&] { return view->Loaded(); }, 30000));
    QVERIFY(view->Headers()->toPlainText().contains(QStringLiteral("Subject: ") + subject));
    QVERIFY(view->Text()->toPlainText().startsWith(QString(76, QLatin1Char('x'))));
    view->close();

    // The provider is back: resend, and watch it leave.
    provider = std::make_unique<Sink>(kProviderUser, kProviderPassword, providerPort);
    QVERIFY2(provider->ok, provider->log.constData());
    mailList->View()->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    Find<QToolButton>(mailList, "btnResend")->click();
    QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(QLatin1Char('\n'))));
    QVERIFY2(WaitUntil([&] { return ShownStatusOf(subject) == kovra::msSent; }, 60000), qPrintable(Logs()));
    QVERIFY(provider->Messages().size() >= 1);
    QVERIFY(provider->Messages().last().data.contains(QStringLiteral("Subject: ") + subject));
    // Still found, still chosen: the list followed without losing the place.
    QCOMPARE(mailList->View()->selectionModel()->selectedRows().size(), 1);
    mailList->SearchBox()->clear();

    // The receive log, followed as a mail arrives.
    TFormShowLogs logs(settings.paths, LogNamesWithServerLogs(QString::fromStdString(settings.paths.userDat)), form.get());
    logs.show();
    QVERIFY(QTest::qWaitForWindowExposed(&logs));
    logs.findChild<QListWidget*>(QStringLiteral("lstNames"))->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
    QCOMPARE(logs.windowTitle(), QStringLiteral("Show Logs - Receive Log"));
    QVERIFY(Submit(server.smtpPort, QStringLiteral("late@partner.example"), QStringLiteral("Late note"))
                .startsWith(QLatin1String("250")));
    QVERIFY2(WaitUntil([&] { return logs.ShownLines().join(QLatin1Char('\n')).contains(QStringLiteral("late@partner.example")); },
                       30000),
             qPrintable(logs.ShownLines().join(QLatin1Char('\n'))));
    QScrollBar* bar = logs.Lines()->verticalScrollBar();
    QVERIFY(WaitUntil([&] { return bar->value() == bar->maximum(); }));
    logs.close();
  }

  void cleanupTestCase() {
    if (mailList) mailList->close();
    if (form) form->DisconnectFromServer();
    form.reset();
    comm.reset();
    server.Stop();
  }
};

QTEST_MAIN(AdminStory)
#include "admin_story.moc"
