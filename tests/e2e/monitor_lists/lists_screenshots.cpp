// Takes the documentation's pictures of the mail list (mails in every state),
// the accounts manager, the account dialog, the IP List dialog on each range
// type and every page of the first-use wizard, over a furnished data folder.
// Run by scripts/screenshots.sh on an X server; not a test.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include "common/durable_file.h"
#include "common/routines.h"
#include "common/table.h"
#include "monitor/core/monitor_commands.h"
#include "monitor/core/monitor_settings.h"
#include "monitor/dialogs/account_dialog.h"
#include "monitor/dialogs/account_manager.h"
#include "monitor/dialogs/first_use_wizard.h"
#include "monitor/dialogs/ip_address_edit.h"
#include "monitor/dialogs/ip_list_dialog.h"
#include "monitor/dialogs/ip_range_editor.h"
#include "monitor/dialogs/mail_list_window.h"
#include "monitor/dialogs/mail_view_dialog.h"
#include "monitor/dialogs/screenshot.h"

using namespace kovra;
using namespace kovra::monitor;

namespace {

// Nothing is sent: the pictures only show the windows.
struct NoCommands : MailCommands, AccountCommands {
  // Every request reports failure and the account calls do nothing, so the windows show only what
  // Furnish wrote.
  bool RequestResend(long long, QString&) override { return false; }
  bool RequestRetry(long long, QString&) override { return false; }
  bool RequestDelete(long long, QString&) override { return false; }
  void AddAccount(const TUsersList&) override {}
  void EditAccount(const TUsersList&) override {}
  void DeleteAccount(const TUsersList&) override {}
  void SetAccountLimits(const TUsersList&) override {}
};

// Waits 400 ms with the event loop running so the widget is painted, then writes the file and logs
// the outcome.
bool Save(QWidget* w, const QString& folder, const QString& name) {
  QTest::qWait(400);
  const bool ok = SaveWidgetPicture(w, folder + QLatin1Char('/') + name);
  qInfo("%s %s", ok ? "saved" : "FAILED", qPrintable(name));
  return ok;
}

// Builds a mail with one recipient: to holds the address with the suffix "?0", and to1 holds the
// bare address. Retry is allowed, and the priority defaults to 3.
TMailList Mail(long long id, int stat, const char* from, const char* to, const char* subject, const char* date,
               long long size, const char* sender, const char* ip, int priority = 3) {
  TMailList m;
  m.id = id;
  m.stat = stat;
  m.from = from;
  m.to = {std::string(to) + "?0"};
  m.to1 = to;
  m.subject = subject;
  m.date = date;
  m.size = size;
  m.sender = sender;
  m.senderip = ip;
  m.priority = priority;
  m.canretry = true;
  return m;
}

// Every account gets the same password and limits, and custdns follows supervisor. The last-mail
// time and IP are set only when sent > 0, so an account that has sent nothing shows them empty.
TUsersList Account(const char* login, const char* description, const char* name, const char* department,
                   int sent, bool locked, bool own, bool supervisor) {
  TUsersList u;
  u.loginname = login;
  u.password = "secret1";
  u.description = description;
  u.fullname = name;
  u.department = department;
  u.maxsndlog = 100;
  u.maxmailsize = 10240;
  u.sendmails = sent;
  u.locked = locked;
  u.hisowncomputer = own;
  u.supervisor = supervisor;
  u.custdns = supervisor;
  u.adddate = "2026-11-02 09:14:05";
  if (sent > 0) {
    u.lastmail = "2026-12-13 08:41:17";
    u.lastip = "192.168.1.23";
  }
  return u;
}

// Writes the mail table and the user table, each with mode 0600, to the paths in the settings.
// main calls it before any window is built.
void Furnish(const MonitorSettings& s) {
  TableWriter mails(MailTableSchema());
  for (const TMailList& m : {
           Mail(1041, 2, "anna@office.example", "orders@supplier.example", "Order 2026-118",
                "Sun, 13 Dec 2026 08:02:11 +0100", 18432, "anna", "192.168.1.23"),
           Mail(1042, 2, "ben@office.example", "info@customer.example", "Quotation for the new site",
                "Sun, 13 Dec 2026 08:15:40 +0100", 734, "ben", "192.168.1.31"),
           Mail(1043, 3, "ben@office.example", "j.smith@unknown.example", "Meeting on Tuesday",
                "Sun, 13 Dec 2026 08:17:02 +0100", 2211, "ben", "192.168.1.31"),
           Mail(1044, 2, "postmaster@office.example", "ben@office.example", "Undeliverable Message.",
                "Sun, 13 Dec 2026 08:17:09 +0100", 1630, "Mail Server", "Localhost", 2),
           Mail(1045, 4, "carla@office.example", "nobody@customer.example", "Invoice 5521",
                "Sun, 13 Dec 2026 08:31:55 +0100", 96120, "carla", "192.168.1.40"),
           Mail(1046, 1, "anna@office.example", "team@partner.example", "Weekly report",
                "Sun, 13 Dec 2026 08:40:30 +0100", 40960, "anna", "192.168.1.23"),
           Mail(1047, 0, "dora@office.example", "sales@partner.example", "Price list 2027",
                "Sun, 13 Dec 2026 08:41:17 +0100", 512000, "dora", "192.168.1.52"),
       })
  {
    // The range's elements are const, so each mail is copied before it is changed.
    TMailList mm = m;
    // Only mail 1043 gets two recipients with different states, a retry count and a message file;
    // it is the mail main later opens in the mail view.
    if (mm.id == 1043) {
      // Two recipients: one delivered, one the next server refused.
      mm.to = {"j.smith@unknown.example?3", "office@customer.example?1"};
      mm.retry = 2;
      EnsureFolder(s.paths.mailsFolder);
      // The path is joined with no separator, so it relies on mailsFolder ending in one.
      mm.filename = s.paths.mailsFolder + "1043.eml";
      WriteFileDurably(mm.filename,
                     "Received: from ben-laptop (192.168.1.31) by SMTP 1\r\n"
                     "From: Ben Cole <ben@office.example>\r\n"
                     "To: j.smith@unknown.example, office@customer.example\r\n"
                     "Subject: Meeting on Tuesday\r\n"
                     "Date: Sun, 13 Dec 2026 08:17:02 +0100\r\n"
                     "MIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                     "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                     "Hello John,\r\n\r\nshall we meet on Tuesday at ten? The agenda is attached.\r\n\r\nBen\r\n"
                     "--b1\r\nContent-Type: application/pdf; name=\"agenda.pdf\"\r\n"
                     "Content-Disposition: attachment; filename=\"agenda.pdf\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n"
                     "JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoKdHJhaWxlcgo8PD4+CiUlRU9GCg==\r\n"
                     "--b1--\r\n");
    }
    // Each row goes through MailToRow, the same conversion for every mail.
    mails.AddRow(MailToRow(mm));
  }
  // Saving replaces whatever mailsDat held before.
  mails.SaveToFile(s.paths.mailsDat, 0600);

  TableWriter users(UserTableSchema());
  for (const TUsersList& u : {
           Account("anna", "Front desk", "Anna Berg", "Reception", 214, false, false, false),
           Account("ben", "Sales laptop", "Ben Cole", "Sales", 87, false, true, false),
           Account("carla", "Accounts", "Carla Diaz", "Finance", 9, false, false, true),
           Account("dora", "Warehouse PC", "Dora Ek", "Logistics", 10, true, true, false),
       })
    users.AddRow(UserToRow(u));
  users.SaveToFile(s.paths.userDat, 0600);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    qCritical("usage: lists_screenshots OUTPUT_FOLDER");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QTemporaryDir dir;
  MonitorEnvironment env;
  // Every path lies inside the temporary directory, which is removed when dir goes out of scope at
  // the end of main.
  env.dataDir = dir.path().toStdString() + "/data";
  env.machineRegistry = dir.path().toStdString() + "/machine-registry.ini";
  env.userRegistry = dir.path().toStdString() + "/user-registry.ini";
  env.resolvConf = dir.path().toStdString() + "/resolv.conf";
  MonitorSettings settings;
  settings.LoadMonitorSettings(env);
  // These are set after LoadMonitorSettings so they replace the loaded values.
  settings.serverName = "SMTP 1";
  settings.allowedIPList = {"192.168.1.0:255.255.255.0", "10.0.*.*"};
  Furnish(settings);
  NoCommands commands;
  bool ok = true;

  {
    // As it opens: sized to its columns, inside the screen.
    TFormMailList list(settings, commands);
    list.show();
    // Row 2 is counted in the proxy's current sort order, so it is the third row as shown.
    list.View()->setCurrentIndex(list.Proxy()->index(2, 1));
    list.View()->selectionModel()->select(list.Proxy()->index(2, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ok &= Save(&list, out, QStringLiteral("mail-list.png"));
    // Finding the failed mails of one recipient.
    list.SearchBox()->setText(QStringLiteral("customer"));
    // The state is chosen by its text. If "Failed" is not found, findText gives -1, which leaves
    // the combo with no current item.
    list.StateBox()->setCurrentIndex(list.StateBox()->findText(QStringLiteral("Failed")));
    ok &= Save(&list, out, QStringLiteral("mail-list-search.png"));
    list.SearchBox()->clear();
    // Index 0 puts the state filter back to its first entry before the mail is opened.
    list.StateBox()->setCurrentIndex(0);
    list.OpenMail(1043);
    TFormMailView* view = list.findChild<TFormMailView*>();
    if (view) {
      // Polls up to 100 times at 50 ms, so about 5 seconds for the mail to load. The picture is
      // saved even if it never loads.
      for (int i = 0; i < 100 && !view->Loaded(); ++i) QTest::qWait(50);
      ok &= Save(view, out, QStringLiteral("mail-view.png"));
      view->close();
    } else {
      // A missing mail view counts as a failed picture.
      ok = false;
    }
  }
  {
    TFormSMTPAccount manager(settings, commands);
    manager.show();
    // The second row in the proxy's order is selected, so the manager shows a highlighted account.
    manager.View()->selectionModel()->select(manager.Proxy()->index(1, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ok &= Save(&manager, out, QStringLiteral("account-manager.png"));

    // The edit dialog gets the same values as ben's row in the furnished table.
    TFormAddAccount account(TFormAddAccount::Mode::Edit, &manager);
    account.SetAccount(Account("ben", "Sales laptop", "Ben Cole", "Sales", 87, false, true, false));
    account.show();
    ok &= Save(&account, out, QStringLiteral("account-dialog.png"));
  }
  {
    // second is nullptr for the Single and Wide types, which take one address.
    struct Page {
      IPRangeType type;
      const char* first;
      const char* second;
      const char* name;
    } pages[] = {{IPRangeType::Standard, "192.168.2.0", "255.255.255.0", "standard"},
                 {IPRangeType::Single, "192.168.1.23", nullptr, "single"},
                 {IPRangeType::Wide, "10.1.*.*", nullptr, "wide"},
                 {IPRangeType::Special, "192.168.5.10", "192.168.5.60", "special"}};
    // One entry in each range format: network with mask, single address, wildcard, and
    // first-to-last range.
    TFormUserIPList ipList({"192.168.1.0:255.255.255.0", "192.168.3.17", "10.0.*.*", "172.16.0.10-172.16.0.40"});
    ipList.show();
    for (const Page& p : pages) {
      ipList.Editor()->SetRangeType(p.type);
      ipList.Editor()->FirstBox()->setText(QLatin1String(p.first));
      // For the types without a second value, the second box is left as SetRangeType leaves it.
      if (p.second) ipList.Editor()->SecondBox()->setText(QLatin1String(p.second));
      ok &= Save(&ipList, out, QStringLiteral("ip-list-%1.png").arg(QLatin1String(p.name)));
    }
  }
  {
    // Both callbacks do nothing, so finishing the wizard here would store no password.
    TFormFirstUseWizard wizard(settings, {}, [](QWidget*) {});
    wizard.show();
    const char* names[] = {"1-welcome", "2-server-name", "3-password", "4-authentication", "5-ip-filter",
                           "6-finish"};
    // Each picture is taken before next(), so picture n shows page n. The password is typed on the
    // third page before its picture, so the two boxes show matching input.
    for (int n = 0; n < 6; ++n) {
      if (n == 2) {
        wizard.findChild<QLineEdit*>("edtPassword")->setText(QStringLiteral("a secret"));
        wizard.findChild<QLineEdit*>("edtConfirm")->setText(QStringLiteral("a secret"));
      }
      ok &= Save(&wizard, out, QStringLiteral("wizard-%1.png").arg(QLatin1String(names[n])));
      wizard.next();
    }
  }
  return ok ? 0 : 1;
}
