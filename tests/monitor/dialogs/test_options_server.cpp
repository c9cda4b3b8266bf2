// Server Properties against a real kovra-server and a real SMTP sink: what
// the administrator changes in the dialog and saves is what the running
// server then does. A new SMTP port after a restart of the Receive Service,
// two delivery threads, a relay route with AUTH chosen first by a size rule;
// a notify-mail built from the template edited in the monitor; and DKIM
// switched on in the monitor signing the next mail.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeView>

#include "common/service_names.h"
#include "dialogs/box_answerer.h"
#include "dialogs/main_window_harness.h"
#include "dialogs/sink_peer.h"
#include "monitor/core/dkim_model.h"
#include "monitor/core/engine_list.h"
#include "monitor/dialogs/code_editor.h"
#include "monitor/dialogs/main_window.h"
#include "monitor/dialogs/options_dialog.h"
#include "monitor/dialogs/template_editor.h"

using namespace kovra;
using namespace kovra::monitor;
using namespace kovra::monitor::testing;

// Credentials the sink accepts and the relay route is given; every message the relay delivers must
// carry this name as its AUTH login.
constexpr const char* kRelayUser = "relayuser";
constexpr const char* kRelayPassword = "relay-pass-7";

// Each test function gets a fresh server, sink and connected monitor from init() and drops them in
// cleanup(), so no saved setting carries over between tests.
class OptionsServerTest : public QObject {
  Q_OBJECT

  std::unique_ptr<RealServer> server;
  // SMTP peer built with the relay credentials; tests read what it received through Messages().
  std::unique_ptr<Sink> sink;
  std::unique_ptr<MonitorSettings> settings;
  std::unique_ptr<RecordingPrompts> prompts;
  std::unique_ptr<TModuleCommunication> comm;
  std::unique_ptr<ServiceClient> services;
  std::unique_ptr<TFormMain> form;

  // Looks a control up by its objectName; a missing one calls qFatal, which ends the whole run
  // instead of failing a single test.
  template <typename T>
  T* Child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QLatin1String(name));
    if (!c) qFatal("no control %s", name);
    return c;
  }
  // Reads relay.txt under the server's Mailbox folder; a file that cannot be opened reads as an
  // empty string, which the later indexOf check then reports.
  QString SendLog() const {
    QFile f(server->data + QStringLiteral("/Mailbox/relay.txt"));
    f.open(QIODevice::ReadOnly);
    return QString::fromLatin1(f.readAll());
  }

 private slots:
  // The password is set before Start() and the sink exists before the monitor, so the routes saved
  // later can point at a port that is already listening.
  void init() {
    server = std::make_unique<RealServer>();
    QVERIFY(server->SetPassword());
    QVERIFY(server->Start());
    sink = std::make_unique<Sink>(QString::fromLatin1(kRelayUser), QString::fromLatin1(kRelayPassword));
    QVERIFY2(sink->ok, sink->log.constData());
    settings = std::make_unique<MonitorSettings>();
    settings->LoadMonitorSettings(server->Environment());
    settings->values.CheckUpdate = true;
    prompts = std::make_unique<RecordingPrompts>();
    comm = std::make_unique<TModuleCommunication>(*settings, *prompts);
    services = std::make_unique<ServiceClient>(server->Services(*settings));
    form = std::make_unique<TFormMain>(*settings, *comm, *services, MainWindowSeams{});
    QVERIFY(form->RunCreationSteps());
    // Remembered before ConnectToServer(), so the connection has the server's password at hand;
    // Connected() must then be true.
    comm->SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
    form->ConnectToServer();
    QVERIFY(form->Connected());
  }
  // The form is reset before comm because the form was built with a reference to *comm.
  void cleanup() {
    form.reset();
    comm.reset();
    server.reset();
    sink.reset();
  }

  void savedSettingsReachTheRunningServer() {
    BoxAnswerer boxes;
    QList<bool> reloads;
    OptionsDialogHooks hooks;
    // Records each reload result; SaveSettings() is expected to call it exactly once and get true.
    hooks.reloadServerSettings = [&] {
      reloads << form->ReloadServerSettings();
      return reloads.last();
    };
    TFormOptions dialog(*settings, hooks, form.get());
    dialog.ShowServerIdentity(true);
    dialog.show();

    // A port nothing listens on yet, so the connect check below can only succeed once the
    // restarted service has taken it up.
    const int newPort = kovra::testing::FreeListenPort();
    Child<QSpinBox>(&dialog, "edtSMTPPort")->setValue(newPort);
    Child<QCheckBox>(&dialog, "cbSMTPAuth")->setChecked(false);  // the office submits without a login
    Child<QSpinBox>(&dialog, "edtThreads")->setValue(2);

    // Routes: direct delivery first, then the relay with AUTH.
    Child<QPushButton>(&dialog, "btnEngineAddInternal")->click();
    // Scheduled before the click because btnEngineAdd opens a modal dialog whose own event loop
    // blocks click() until it closes; the timer fires inside that loop after 50 ms, fills in the
    // relay with AUTH and saves it. A QVERIFY here only leaves the lambda.
    QTimer::singleShot(50, this, [this] {
      QWidget* w = QApplication::activeModalWidget();
      QVERIFY(w);
      Child<QLineEdit>(w, "edtHost")->setText(QStringLiteral("127.0.0.2"));
      Child<QSpinBox>(w, "edtPort")->setValue(sink->port);
      Child<QCheckBox>(w, "cbAuth")->setChecked(true);
      Child<QLineEdit>(w, "edtUsername")->setText(QLatin1String(kRelayUser));
      Child<QLineEdit>(w, "edtPassword")->setText(QLatin1String(kRelayPassword));
      Child<QPushButton>(w, "btnSave")->click();
    });
    Child<QPushButton>(&dialog, "btnEngineAdd")->click();
    // Two routes: direct delivery from btnEngineAddInternal plus the relay added through the
    // modal.
    QCOMPARE(dialog.Engines().Count(), 2);

    // Mail of 100 KB or more goes to the relay first.
    Child<QCheckBox>(&dialog, "cbUseRule")->setChecked(true);
    // With the rule, mail of 100 KB or more goes to the loopback relay first; the text values must
    // match the combo items exactly or setCurrentText leaves the selection unchanged.
    Child<QComboBox>(&dialog, "cbRuleOption")->setCurrentText(QStringLiteral("mail size"));
    Child<QSpinBox>(&dialog, "edtRuleSize")->setValue(100);
    Child<QComboBox>(&dialog, "cbRuleUnit")->setCurrentText(QStringLiteral("KB"));
    Child<QComboBox>(&dialog, "cbRuleEngine")->setCurrentText(QStringLiteral("127.0.0.2"));
    Child<QPushButton>(&dialog, "btnRuleAdd")->click();

    // An empty boxes.texts means saving showed no message box.
    QVERIFY(dialog.SaveSettings());
    QCOMPARE(reloads, QList<bool>{true});
    QVERIFY(boxes.texts.isEmpty());

    // Ports are taken up when the service starts again.
    QVERIFY(services->Stop(kServiceKovraSMTPName).ok);
    QVERIFY(services->Start(kServiceKovraSMTPName).ok);
    QVERIFY(WaitUntil([&] {
      QTcpSocket s;
      s.connectToHost(QStringLiteral("127.0.0.1"), quint16(newPort));
      return s.waitForConnected(200);
    }));

    // Four big mails: two at a time, each through the relay with AUTH.
    for (int i = 1; i <= 4; ++i)
      QVERIFY(Submit(newPort, QStringLiteral("partner%1@customer.example").arg(i), QStringLiteral("Offer %1").arg(i),
                   150000)
                .startsWith(QLatin1String("250")));
    // Each submitted mail has a 150000-byte body, above the 100 KB limit whether a KB is 1000 or
    // 1024 bytes, so the size rule picks the relay for all four.
    ControlClient control(server->controlPort);
    QVERIFY(control.Login(QString::fromLatin1(RealServer::kPassword)));
    int most = 0;
    QVERIFY(WaitUntil(
        [&] {
          // Samples the last space-separated field of the "E" value on every poll and keeps the
          // highest; with two delivery threads set, the peak seen while the four mails drain must
          // be exactly 2.
          most = std::max(most, control.Value(QStringLiteral("E")).section(QLatin1Char(' '), -1).toInt());
          return sink->Messages().size() >= 4;
        },
        60000));
    QCOMPARE(most, 2);
    // Every delivered message logged in with the relay user and kept its subject.
    for (const Sink::Message& m : sink->Messages()) {
      QCOMPARE(m.authLogin, QLatin1String(kRelayUser));
      QVERIFY(m.data.contains(QStringLiteral("Subject: Offer")));
    }
    // The rule put the relay before direct delivery.
    const QString log = SendLog();
    // The first route line in the send log must name the relay, and the direct-delivery engine
    // must never appear, which shows the rule ordered the relay first.
    const int firstRoute = log.indexOf(QStringLiteral("Send via SMTP Server: ["));
    QVERIFY2(firstRoute >= 0, qPrintable(log));
    QVERIFY(log.mid(firstRoute).startsWith(QStringLiteral("Send via SMTP Server: [127.0.0.2]")));
    QVERIFY(!log.contains(QStringLiteral("Send via SMTP Server: [Internal Delivery Engine]")));
  }

  // Routes are written straight to smtpsDat, skipping the dialog, so only the template edit is
  // under test.
  void editedNoticeReachesTheSender() {
    // The relay alone, as Server Properties would have saved it.
    DeliveryEngineList routes;
    routes.AddRelay("127.0.0.2", sink->port, true, kRelayUser, kRelayPassword);
    QVERIFY(routes.Save(settings->paths.smtpsDat));

    TFormCustNagMail editor(*settings, NagTemplateKind::General, form.get());
    editor.show();
    // %FROM, %FAILADDRESSES and %ERRORLOG are placeholders the server fills in when it builds the
    // notice.
    editor.Editor()->ReplaceText(
        QStringLiteral("Kovra office notice for %FROM:\n%FAILADDRESSES could not be reached.\n%ERRORLOG"));
    editor.findChild<QLineEdit*>(QStringLiteral("Subject"))->setText(QStringLiteral("Returned by Kovra"));
    QVERIFY(editor.Apply());
    // The reload makes the server read the new template and routes before the failing mail is
    // submitted.
    QVERIFY(form->ReloadServerSettings());

    QVERIFY(Submit(server->smtpPort, QStringLiteral("nobody@customer.example"), QStringLiteral("Quarterly figures"))
                .startsWith(QLatin1String("250")));
    QVERIFY(WaitUntil([&] { return !sink->Messages().isEmpty(); }, 60000));
    const Sink::Message notice = sink->Messages().first();
    // The notice goes only to the envelope sender Submit() uses, not to the unreachable recipient.
    QCOMPARE(notice.rcpts, QStringList{QStringLiteral("anna@office.example")});
    // The edited subject is followed by the original subject in square brackets.
    QVERIFY2(notice.data.contains(QStringLiteral("Subject: Returned by Kovra[Quarterly figures]")), qPrintable(notice.data));
    QVERIFY(notice.data.contains(QStringLiteral("Kovra office notice for anna@office.example:")));
    QVERIFY(notice.data.contains(QStringLiteral("nobody@customer.example could not be reached.")));
    // A phrase absent from the edited template must not appear in the notice.
    QVERIFY(!notice.data.contains(QStringLiteral("I'm afraid")));
  }

  void dkimSwitchedOnSignsTheNextMail() {
    // A key made the administrator's way; the relay as the only route.
    QProcess keygen;
    // The key is made by the server binary itself into the server's data folder; the command must
    // finish within 30 s with exit code 0.
    keygen.start(ServerBinary(), {QStringLiteral("--dkim-keygen"), QStringLiteral("office.example"),
                                  QStringLiteral("mail2026"), QStringLiteral("--type"), QStringLiteral("ed25519"),
                                  QStringLiteral("--data-dir"), server->data});
    QVERIFY(keygen.waitForFinished(30000));
    QCOMPARE(keygen.exitCode(), 0);
    DeliveryEngineList routes;
    routes.AddRelay("127.0.0.2", sink->port, true, kRelayUser, kRelayPassword);
    QVERIFY(routes.Save(settings->paths.smtpsDat));

    QList<bool> reloads;
    OptionsDialogHooks hooks;
    hooks.reloadServerSettings = [&] {
      reloads << form->ReloadServerSettings();
      return reloads.last();
    };
    TFormOptions dialog(*settings, hooks, form.get());
    dialog.ShowServerIdentity(true);
    dialog.show();
    // The dialog must list the one key just made: its domain, its selector, a key file named
    // domain.selector.pem, readable, and no problem text shown.
    QAbstractItemModel* rows = Child<QTreeView>(&dialog, "lvDkimDomains")->model();
    QCOMPARE(rows->rowCount(), 1);
    QCOMPARE(rows->index(0, DkimDomainModel::colDomain).data().toString(), QStringLiteral("office.example"));
    QCOMPARE(rows->index(0, DkimDomainModel::colSelector).data().toString(), QStringLiteral("mail2026"));
    QCOMPARE(rows->index(0, DkimDomainModel::colKeyFile).data().toString(),
             QStringLiteral("office.example.mail2026.pem"));
    QCOMPARE(rows->index(0, DkimDomainModel::colReadable).data().toString(), QStringLiteral("Yes"));
    QVERIFY(Child<QLabel>(&dialog, "lblDkimProblems")->isHidden());

    Child<QCheckBox>(&dialog, "cbDkimEnabled")->setChecked(true);
    // SMTP AUTH is turned off so the unauthenticated Submit() below is accepted.
    Child<QCheckBox>(&dialog, "cbSMTPAuth")->setChecked(false);  // the office submits without a login
    QVERIFY(dialog.SaveSettings());
    QCOMPARE(reloads, QList<bool>{true});
    // Waiting for the server to report one signing domain before submitting keeps the mail from
    // being sent before signing is active.
    QVERIFY2(WaitUntil([&] { return server->StatusLog().contains(QStringLiteral("DKIM: 1 signing domain(s).")); }),
             qPrintable(server->StatusLog()));

    QVERIFY(Submit(server->smtpPort, QStringLiteral("partner@customer.example"), QStringLiteral("Signed offer"))
                .startsWith(QLatin1String("250")));
    QVERIFY(WaitUntil([&] { return !sink->Messages().isEmpty(); }, 60000));
    const QString mail = sink->Messages().first().data;
    // The signature header may be the first line or come after other headers, hence the two
    // checks; both require ed25519-sha256, relaxed/relaxed, the domain and the selector.
    QVERIFY2(mail.startsWith(QStringLiteral("DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
                                            "d=office.example; s=mail2026;")) ||
                 mail.contains(QStringLiteral("\nDKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
                                              "d=office.example; s=mail2026;")),
             qPrintable(mail.left(600)));
  }
};

QTEST_MAIN(OptionsServerTest)
#include "test_options_server.moc"
