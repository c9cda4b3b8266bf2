// Takes the documentation's pictures of the monitor's windows: starts a real
// kovra-server, hands it a few mails so the counters move, connects the main
// window and saves each window as a PNG into the folder given. Run by
// scripts/screenshots.sh on an X server; not a test.
#include <QApplication>
#include <QListWidget>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>

#include "dialogs/main_window_harness.h"
#include "monitor/dialogs/about_dialog.h"
#include "monitor/dialogs/help.h"
#include "monitor/dialogs/help_window.h"
#include "monitor/dialogs/logs_viewer.h"
#include "monitor/dialogs/main_window.h"
#include "monitor/dialogs/password_dialog.h"
#include "monitor/dialogs/screenshot.h"

using namespace kovra::monitor;
using namespace kovra::monitor::testing;

namespace {

// One mail over SMTP, the way an office mail program hands it over.
bool SubmitMail(int port, const QString& from, const QString& to, const QString& subject) {
  // Opens a plain TCP connection to the SMTP port on loopback and gives up with false if it is not
  // connected within 5 seconds; the result is true only when the reply to the message text starts
  // with 250.
  QTcpSocket s;
  s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
  if (!s.waitForConnected(5000)) return false;
  // Reads one whole SMTP reply: a line whose fourth character is '-' (such as "250-SIZE")
  // continues the reply, so reading goes on until a line without it (such as "250 OK"). Lines of
  // three characters or fewer also end it. If no data comes within 10 seconds it returns an empty
  // string.
  auto reply = [&] {
    QString line;
    do {
      // canReadLine is checked before waiting because one earlier read may already have brought
      // several lines.
      while (!s.canReadLine())
        if (!s.waitForReadyRead(10000)) return QString();
      line = QString::fromLatin1(s.readLine());
    } while (line.size() > 3 && line[3] == QLatin1Char('-'));
    return line;
  };
  // Sends one command ended by CRLF and returns the reply that follows. The replies to HELO, MAIL,
  // RCPT and DATA are not checked, so a refusal at any of those steps shows only in the final
  // reply.
  auto say = [&](const QString& text) {
    s.write(text.toLatin1() + "\r\n");
    return reply();
  };
  // The greeting is read first so that each later reply is paired with its own command.
  reply();
  say(QStringLiteral("HELO office-pc"));
  say(QStringLiteral("MAIL FROM:<%1>").arg(from));
  say(QStringLiteral("RCPT TO:<%1>").arg(to));
  say(QStringLiteral("DATA"));
  // The text ends with a line holding only ".", and say appends the final CRLF, so this reply is
  // the server's answer to the whole message.
  const QString ok = say(QStringLiteral("From: %1\r\nTo: %2\r\nSubject: %3\r\n\r\nHello.\r\n.").arg(from, to, subject));
  say(QStringLiteral("QUIT"));
  // Only the reply to the message decides the result; the reply to QUIT is ignored.
  return ok.startsWith(QLatin1String("250"));
}

// QTest::qWait keeps the event loop running while it waits, so windows repaint and timed polls go
// on during the pause.
void Settle(int ms = 400) { QTest::qWait(ms); }

// Waits 400 ms, writes the picture, logs "saved" or "FAILED" with its name and returns the result
// so that main can combine them.
bool Save(QWidget* w, const QString& folder, const char* name) {
  Settle();
  const bool ok = SaveWidgetPicture(w, folder + QLatin1Char('/') + QLatin1String(name));
  qInfo("%s %s", ok ? "saved" : "FAILED", name);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Exit code 2 marks a usage error, apart from 1 for a failed run.
  if (argc < 2) {
    qCritical("usage: monitor_screenshots OUTPUT_FOLDER");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  SetHelpCollectionFile(BuildDir() + QStringLiteral("/bin/kovra.qhc"));

  RealServer server;
  if (!server.SetPassword() || !server.Start()) {
    qCritical("the server did not start");
    return 1;
  }
  MonitorSettings settings;
  settings.LoadMonitorSettings(server.Environment());
  settings.values.CheckUpdate = true;  // no version-file address: no network
  RecordingPrompts prompts;
  TModuleCommunication comm(settings, prompts);
  ServiceClient services = server.Services(settings);
  TFormMain form(settings, comm, services, MainWindowSeams{});
  form.RunCreationSteps();
  form.ToggleShown();
  form.move(40, 40);

  comm.SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
  // The connection is made before the accounts are added, so form.Connected() is true when
  // AddAccount is called.
  form.ConnectToServer();
  for (const char* login : {"anna", "bob"}) {
    kovra::TUsersList account;
    account.loginname = login;
    account.password = "secret-1";
    account.fullname = login;
    account.maxsndlog = 100;
    comm.AddAccount(form.Connected(), account);
  }
  int submitted = 0;
  // Each bool result adds 0 or 1, so submitted counts the accepted mails, from 0 to 5.
  for (int i = 1; i <= 5; ++i)
    submitted += SubmitMail(server.smtpPort, QStringLiteral("anna@office.example"),
                            QStringLiteral("partner%1@customer.example").arg(i), QStringLiteral("Offer %1").arg(i));
  qInfo("%d mails submitted", submitted);
  // Let the counters and the elapsed times move for a few polls.
  Settle(6000);
  // ok is combined with &= from here on: a failed picture makes the exit code 1, but the remaining
  // pictures are still taken.
  bool ok = Save(&form, out, "main-window.png");

  QMenu* tray = form.TrayPopup();
  // The menu pops up at a fixed offset from the window's top-left corner.
  tray->popup(form.geometry().topLeft() + QPoint(420, 120));
  ok &= Save(tray, out, "tray-menu.png");
  tray->hide();

  TFormShowLogs logs(settings.paths, LogNamesWithServerLogs(QString::fromStdString(settings.paths.userDat)), &form);
  logs.show();
  ok &= Save(&logs, out, "logs-viewer.png");
  // The receive log of the mails just submitted, followed at its newest line.
  if (auto* names = logs.findChild<QListWidget*>(QStringLiteral("lstNames")))
    names->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
  // If lstNames is not found, the selection stays as it was and this picture is still taken.
  ok &= Save(&logs, out, "logs-viewer-receive.png");
  logs.close();

  // The new and confirm boxes are taken to be the second and third line edits; the first stays
  // empty, and nothing is typed if there are fewer than three.
  TFormChangePassowrd password(&form);
  password.show();
  const auto boxes = password.findChildren<QLineEdit*>();
  if (boxes.size() >= 3) {
    QTest::keyClicks(boxes[1], QStringLiteral("new secret"));
    QTest::keyClicks(boxes[2], QStringLiteral("new secret"));
  }
  ok &= Save(&password, out, "password-dialog.png");
  password.close();

  TFormAbout about(&form, QString::fromStdString(settings.versionText));
  about.show();
  ok &= Save(&about, out, "about.png");
  about.close();

  // After the topic is shown, the help window is found by scanning the top-level widgets for a
  // visible HelpWindow; if there are several, the last one wins.
  ShowHelpTopic(&form, QStringLiteral("::/AboutKovra.htm"));
  Settle(800);
  HelpWindow* help = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* h = qobject_cast<HelpWindow*>(w); h && h->isVisible()) help = h;
  // With no help window, && skips Save and ok becomes false.
  ok &= help && Save(help, out, "help-page.png");
  if (help) help->close();

  form.DisconnectFromServer();
  return ok ? 0 : 1;
}
