// Takes the documentation's pictures of Server Properties (every page and
// sub-page, DKIM with keys made by kovra-server), the SMTP server and service dialogs and both notify-mail
// template editors with their preview open, against a real kovra-server.
// Run by scripts/screenshots.sh on an X server; not a test.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>

#include "common/durable_file.h"
#include "dialogs/main_window_harness.h"
#include "monitor/core/engine_list.h"
#include "monitor/dialogs/main_window.h"
#include "monitor/dialogs/options_dialog.h"
#include "monitor/dialogs/screenshot.h"
#include "monitor/dialogs/service_properties_dialog.h"
#include "monitor/dialogs/smtp_server_dialog.h"
#include "monitor/dialogs/template_editor.h"

using namespace kovra;
using namespace kovra::monitor;
using namespace kovra::monitor::testing;

namespace {

// Waits 400 ms so the widget has painted before the picture is taken, and logs each name as saved
// or failed so one failed picture is easy to find in the run's output.
bool Save(QWidget* w, const QString& folder, const QString& name) {
  QTest::qWait(400);
  const bool ok = SaveWidgetPicture(w, folder + QLatin1Char('/') + name);
  qInfo("%s %s", ok ? "saved" : "FAILED", qPrintable(name));
  return ok;
}

// Signing keys made the administrator's way, and a line whose key is gone.
bool FurnishDkim(const QString& data) {
  // Each key is made by running the server binary with --dkim-keygen on this data folder; a run
  // that does not finish within 30 seconds or exits non-zero ends the function with false, and any
  // keys after it are not made.
  struct Key {
    const char *domain, *selector, *type;
  } keys[] = {{"office.example", "mail2026", "rsa"}, {"sales.office.example", "s2026", "ed25519"}};
  for (const Key& k : keys) {
    QProcess keygen;
    keygen.start(ServerBinary(), {QStringLiteral("--dkim-keygen"), QLatin1String(k.domain), QLatin1String(k.selector),
                                  QStringLiteral("--type"), QLatin1String(k.type), QStringLiteral("--data-dir"), data});
    if (!keygen.waitForFinished(30000) || keygen.exitCode() != 0) return false;
  }
  // The appended line names a key file that no keygen run creates, which gives the DKIM page an
  // entry whose key is gone; Append keeps the lines the keygen runs wrote.
  QFile table(data + QStringLiteral("/dkim.txt"));
  if (!table.open(QIODevice::Append)) return false;
  table.write("old-brand.example:mail2019:old-brand.example.mail2019.pem\n");
  return true;
}

// A data folder that looks used: routes, rules, DNS servers, allowed addresses.
void Furnish(const QString& data) {
  // Four routes are added in order, and then SetEnabled is called with index 3 and false; the list
  // is written to SMTPs.dat in the data folder.
  DeliveryEngineList routes;
  routes.AddInternal();
  routes.AddRelay("smtp.provider.example", 587, true, "office", "secret");
  routes.AddHosted("office-account", "secret");
  routes.AddRelay("backup-relay.example", 25, false, "", "");
  routes.SetEnabled({3}, false);
  routes.Save((data + "/SMTPs.dat").toStdString());
  SaveTextList((data + "/Rules.txt").toStdString(),
               {"destination mail server:customer.example:smtp.provider.example",
                "mail size:5MB:Internal Delivery Engine"});
  SaveTextList((data + "/dns.txt").toStdString(), {"192.168.1.53"});
  SaveTextList((data + "/ip.txt").toStdString(), {"192.168.1.0:255.255.255.0", "10.0.*.*"});
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // A missing output folder exits with 2, kept apart from the 1 that any later failure returns.
  if (argc < 2) {
    qCritical("usage: options_screenshots OUTPUT_FOLDER");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  RealServer server;
  // Both furnishing steps run on the data folder before the server is started.
  Furnish(server.data);
  if (!FurnishDkim(server.data)) {
    qCritical("kovra-server --dkim-keygen failed");
    return 1;
  }
  if (!server.SetPassword() || !server.Start()) {
    qCritical("the server did not start");
    return 1;
  }
  MonitorSettings settings;
  settings.LoadMonitorSettings(server.Environment());
  settings.values.CheckUpdate = true;
  RecordingPrompts prompts;
  TModuleCommunication comm(settings, prompts);
  ServiceClient services = server.Services(settings);
  TFormMain form(settings, comm, services, MainWindowSeams{});
  form.RunCreationSteps();
  // The server's known password is remembered before ConnectToServer, so the login can use it
  // instead of asking for one.
  comm.SetRememberedPassword(QString::fromLatin1(RealServer::kPassword));
  form.ConnectToServer();
  QTest::qWait(2500);  // one value poll fills the bound addresses

  // Every Save result is folded in with &=, so a failed picture does not stop the others; it only
  // turns the exit code into 1.
  bool ok = true;
  TFormOptions dialog(settings, {}, &form);
  dialog.ShowServerIdentity(form.Connected());
  dialog.show();
  // The tab indexes used below follow the page order of these three tab widgets; renaming or
  // reordering a page means changing both the index and its picture name.
  auto* pages = dialog.findChild<QTabWidget*>(QStringLiteral("PageControl"));
  auto* smtp = dialog.findChild<QTabWidget*>(QStringLiteral("SMTPPages"));
  auto* sender = dialog.findChild<QTabWidget*>(QStringLiteral("SenderPages"));
  pages->setCurrentIndex(0);
  ok &= Save(&dialog, out, QStringLiteral("server-properties-general.png"));
  pages->setCurrentIndex(1);
  const char* smtpNames[] = {"general", "ip-filter"};
  // The loop counts of 2 here and 5 below must match the lengths of smtpNames and senderNames, or
  // the name lookup reads past the array.
  for (int i = 0; i < 2; ++i) {
    smtp->setCurrentIndex(i);
    ok &= Save(&dialog, out, QStringLiteral("server-properties-smtp-%1.png").arg(QLatin1String(smtpNames[i])));
  }
  pages->setCurrentIndex(2);
  const char* senderNames[] = {"general", "dns", "delivery", "fail", "rule"};
  for (int i = 0; i < 5; ++i) {
    sender->setCurrentIndex(i);
    ok &= Save(&dialog, out, QStringLiteral("server-properties-sender-%1.png").arg(QLatin1String(senderNames[i])));
  }
  pages->setCurrentIndex(3);
  dialog.findChild<QCheckBox*>(QStringLiteral("cbInsertSignature"))->setChecked(true);
  // The preview is opened before the capture so the signature picture shows it.
  dialog.findChild<QPushButton*>(QStringLiteral("btnPreview"))->click();
  ok &= Save(&dialog, out, QStringLiteral("server-properties-signature.png"));
  // The error report page is hidden in use; shown here only for its picture.
  pages->setTabVisible(4, true);
  pages->setCurrentIndex(4);
  ok &= Save(&dialog, out, QStringLiteral("server-properties-report-error.png"));
  // The tab is hidden again right after its picture, putting the dialog back as it is in use
  // before the later pages are shown.
  pages->setTabVisible(4, false);
  pages->setCurrentIndex(5);
  dialog.findChild<QCheckBox*>(QStringLiteral("cbUseProxy"))->setChecked(true);
  ok &= Save(&dialog, out, QStringLiteral("server-properties-proxy.png"));
  pages->setCurrentIndex(6);
  ok &= Save(&dialog, out, QStringLiteral("server-properties-message-service.png"));
  pages->setCurrentIndex(7);
  dialog.findChild<QCheckBox*>(QStringLiteral("cbDkimEnabled"))->setChecked(true);
  ok &= Save(&dialog, out, QStringLiteral("server-properties-dkim.png"));
  pages->setCurrentIndex(8);
  ok &= Save(&dialog, out, QStringLiteral("server-properties-limits.png"));

  TFormSMTP smtpDialog(&dialog);
  // The route is shown with an empty password; the login fields are then filled from an OAuth
  // route built with a preset.
  smtpDialog.SetRoute(QStringLiteral("smtp.office365.com"), 587, true, QStringLiteral("relay@office.example"),
                      QString());
  TSMTPList oauthRoute;
  oauthRoute.authmethod = "XOAUTH2";
  oauthRoute.clientid = "0b7f3c1e-5d2a-4c8e-9f61-2a4d7e9b3c10";
  oauthRoute.clientsecret = "not a real secret";
  ApplyOAuthPreset(oauthRoute, kMicrosoft365Preset, "office.example");
  smtpDialog.SetLogin(oauthRoute);
  smtpDialog.show();
  ok &= Save(&smtpDialog, out, QStringLiteral("smtp-server-dialog.png"));
  smtpDialog.close();

  TFormTessalineProperties service(&dialog);
  service.setWindowTitle(QStringLiteral("Add Tessaline Service"));
  service.SetAccount(QStringLiteral("office-account"), QStringLiteral("secret"));
  service.show();
  ok &= Save(&service, out, QStringLiteral("service-properties-dialog.png"));
  service.close();

  // Each kind gets its own editor on the stack, and Preview runs before Save so the picture shows
  // the preview open; the file name is picked by kind.
  for (NagTemplateKind kind : {NagTemplateKind::General, NagTemplateKind::AfterRetry}) {
    TFormCustNagMail editor(settings, kind, &dialog);
    editor.show();
    editor.Preview();
    ok &= Save(&editor, out,
               kind == NagTemplateKind::General ? QStringLiteral("template-editor-general.png")
                                                : QStringLiteral("template-editor-after-retry.png"));
    editor.close();
  }
  // The dialog is hidden and the monitor disconnects before main returns the accumulated result.
  dialog.hide();
  form.DisconnectFromServer();
  return ok ? 0 : 1;
}
