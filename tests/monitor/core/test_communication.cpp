// The communication module against a real kovra-server: the login with the
// right and the wrong password, one AUTH LOGIN per command routine (counted
// in the server's status log), the lines of CHPW, ADDU, EDTU and DELU as the
// server takes and stores them, the warning while the Message Service is
// stopped, and a poll and GUI requests sharing the status connection
// without mixing their replies.
#include <QtTest>

#include <atomic>
#include <thread>

#include "common/routines.h"
#include "common/service_names.h"
#include "common/table.h"
#include "monitor/core/communication.h"
#include "monitor/core/service_client.h"
#include "support/kovra_server.h"

using kovra::TUsersList;
using kovra::monitor::ControlReply;
using kovra::monitor::MonitorSettings;
using kovra::monitor::TModuleCommunication;
using kovra::testing::TestServer;
using kovra::testing::WaitFor;

namespace {

// Records what the administrator would be shown and answers the login
// dialog with a given password.
class RecordingPrompts : public kovra::monitor::UserPrompts {
 public:
  void ShowWarning(const QString& text) override { warnings << text; }
  void ShowError(const QString& text) override { errors << text; }
  void ShowInformation(const QString& text) override { information << text; }
  std::optional<QString> AskPassword() override {
    ++asked;
    return answer;
  }
  std::optional<QString> answer;
  QStringList warnings, errors, information;
  int asked = 0;
};

std::optional<TUsersList> StoredUser(const TestServer& server, const std::string& login) {
  kovra::Table t(kovra::UserTableSchema());
  t.LoadFromFile((server.DataDir() + "User.dat").toStdString());
  for (size_t i = 0; i < t.rows.size(); ++i) {
    TUsersList u = kovra::RowToUser(t.rows[i]);
    if (u.loginname == login) return u;
  }
  return std::nullopt;
}

}  // namespace

class CommunicationTest : public QObject {
  Q_OBJECT

  TestServer server_;
  MonitorSettings settings_;

  // A module of its own per test, as each run of the monitor has one.
  struct Monitor {
    RecordingPrompts prompts;
    TModuleCommunication module;
    explicit Monitor(const MonitorSettings& s) : module(s, prompts) {}
  };

  // The status log is written a little after each command; a marker request
  // sent last shows when everything before it is in.
  int markers_ = 0;
  int AuthLoginsLogged() {
    Monitor m(settings_);
    m.module.SetRememberedPassword(server_.AdminPassword());
    int before = server_.CountStatusLines("Server Name is: ");
    if (!m.module.Login()) return -1;
    m.module.StatusRequest("RQST S");
    WaitFor([&] { return server_.CountStatusLines("Server Name is: ") > before; });
    m.module.Logout();
    // The markers' own logins are counted out.
    return server_.CountStatusLines("Command: [AUTH LOGIN]") - ++markers_;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(server_.Start(), qPrintable(server_.Error()));
    settings_.LoadMonitorSettings(server_.Environment());
    QCOMPARE(settings_.values.MessageServicePort, server_.ControlPort());
  }
  void cleanupTestCase() { server_.Stop(); }

  void loginWithTheWrongThenTheRightPassword() {
    Monitor m(settings_);
    m.prompts.answer = "not the password";
    QVERIFY(!m.module.Login());
    QCOMPARE(m.prompts.errors, QStringList{"Authentication Failed"});
    QVERIFY(m.module.RememberedPassword().isEmpty());

    m.prompts.answer = server_.AdminPassword();
    QVERIFY(m.module.Login());
    QCOMPARE(m.prompts.asked, 2);
    QCOMPARE(m.module.RememberedPassword(), server_.AdminPassword());
    QVERIFY(m.module.IsStatusConnected());
    QCOMPARE(m.module.StatusRequest("RQST H"), QString("Courvane Ruzuveraza"));

    // A reconnect uses the remembered password without asking.
    QVERIFY(m.module.Login());
    QCOMPARE(m.prompts.asked, 2);

    m.module.Logout();
    QVERIFY(!m.module.IsStatusConnected());
    QVERIFY(m.module.RememberedPassword().isEmpty());
    QVERIFY_THROWS_EXCEPTION(kovra::monitor::ControlConnectionError, m.module.StatusRequest("RQST H"));

    // A cancelled login dialog connects nothing.
    m.prompts.answer.reset();
    QVERIFY(!m.module.Login());
    QVERIFY(!m.module.IsStatusConnected());
    QCOMPARE(m.prompts.warnings, QStringList{});
  }

  void eachCommandRoutineLogsInOnce() {
    Monitor m(settings_);
    m.prompts.answer = server_.AdminPassword();
    QVERIFY(m.module.Login());
    const int before = AuthLoginsLogged();
    QVERIFY(before >= 1);

    QString out;
    QVERIFY(m.module.RequestResend(true, 424242, out));
    QCOMPARE(out, QString("OK"));
    out.clear();
    QVERIFY(m.module.RequestRetry(true, 424242, out));
    QCOMPARE(out, QString("OK"));
    out.clear();
    QVERIFY(m.module.RequestDelete(true, 424242, out));
    QCOMPARE(out, QString("OK"));
    QVERIFY(m.module.ChangeAdminPassword(true, server_.AdminPassword(), server_.AdminPassword(), out));
    TUsersList u;
    u.loginname = "routine-user";
    u.password = "pw";
    m.module.AddAccount(true, u);
    m.module.EditAccount(true, u);
    m.module.DeleteAccount(true, u);

    QCOMPARE(AuthLoginsLogged(), before + 7);
    for (const char* line : {"Command: [RESD 424242]", "Command: [RETY 424242]", "Command: [DELE 424242]",
                             "Command: [CHPW]", "Command: [ADDU]", "Command: [EDTU]", "Command: [DELU]"})
      QVERIFY2(server_.CountStatusLines(line) >= 1, line);
    QCOMPARE(m.prompts.errors + m.prompts.warnings + m.prompts.information, QStringList{});
  }

  void nothingIsSentWhileNotConnected() {
    Monitor m(settings_);
    m.prompts.answer = server_.AdminPassword();
    QVERIFY(m.module.Login());
    const int before = AuthLoginsLogged();
    QString out = "unchanged";
    QVERIFY(!m.module.RequestResend(false, 1, out));
    QCOMPARE(out, QString("Please connect to server first."));
    out.clear();
    QVERIFY(!m.module.ChangeAdminPassword(false, "", "whatever1", out));
    QCOMPARE(out, QString("Please connect to server first."));
    TUsersList u;
    u.loginname = "never-added";
    m.module.AddAccount(false, u);
    m.module.DeleteAccount(false, u);
    QCOMPARE(AuthLoginsLogged(), before);

    // Connected, but no password remembered (logged out meanwhile).
    Monitor fresh(settings_);
    out = "unchanged";
    QVERIFY(!fresh.module.RequestDelete(true, 1, out));
    QCOMPARE(out, QString("unchanged"));
    QCOMPARE(fresh.prompts.information,
             QStringList{"There are something wrong in connection. Please re-connect to server."});
    QCOMPARE(AuthLoginsLogged(), before);
  }

  void blankOldPasswordIsSentAsDash() {
    Monitor m(settings_);
    m.prompts.answer = server_.AdminPassword();
    QVERIFY(m.module.Login());
    QString out;
    // A wrong old password is refused with the server's text.
    QVERIFY(!m.module.ChangeAdminPassword(true, "not the old one", "Another pass 3", out));
    QCOMPARE(out, QString("Password fail changed"));
    // Only "-" lets the server change it without the old one; an empty
    // base64 line would be compared with the stored password and refused.
    QVERIFY(m.module.ChangeAdminPassword(true, "  ", "Another pass 3", out));
    QCOMPARE(out, QString("OK"));
    QCOMPARE(m.module.RememberedPassword(), QString("Another pass 3"));
    // The following routines log in with the new password.
    QVERIFY(m.module.RequestResend(true, 1, out));
    Monitor other(settings_);
    other.prompts.answer = "Another pass 3";
    QVERIFY(other.module.Login());
    QVERIFY(m.module.ChangeAdminPassword(true, "Another pass 3", server_.AdminPassword(), out));
    QCOMPARE(m.prompts.errors, QStringList{});
  }

  void accountFieldLines() {
    TUsersList u;
    u.loginname = "bob";
    u.password = "pw";
    u.fullname = "Bob";
    u.maxsndlog = 20;
    u.supervisor = true;
    u.locked = true;
    u.maxmailsize = 300;
    u.sendmails = 4;
    const QStringList add = TModuleCommunication::AccountFieldLines(u, false);
    const QStringList expectedAdd = {"bob",  "pw",    "NONE", "Bob",  "NONE", "20",   "FALSE",
                                     "FALSE", "FALSE", "FALSE", "TRUE", "NONE", "FALSE", "NONE",
                                     "4",    "NONE",  "NONE", "TRUE", "300"};
    QCOMPARE(add, expectedAdd);
    const QStringList edit = TModuleCommunication::AccountFieldLines(u, true);
    QCOMPARE(edit.size(), 16);
    QCOMPARE(edit.mid(0, 14), expectedAdd.mid(0, 14));
    QCOMPARE(edit.mid(14), (QStringList{"TRUE", "300"}));
    // A line break inside a field cannot start a line of its own.
    u.description = "two\r\nlines";
    QCOMPARE(TModuleCommunication::AccountFieldLines(u, false).at(2), QString("two  lines"));
  }

  void accountsAreStoredAsSent() {
    Monitor m(settings_);
    m.prompts.answer = server_.AdminPassword();
    QVERIFY(m.module.Login());
    TUsersList u;
    u.loginname = "alice";
    u.password = "Alice pw";
    u.fullname = "  Alice Smith";  // leading blanks are kept
    u.maxsndlog = 50;
    u.custdns = true;
    u.custrule = true;
    u.supervisor = true;
    u.addpicinemail = true;
    u.sendmails = 5;
    u.lastip = "127.0.0.9";
    u.locked = true;
    u.maxmailsize = 2048;
    m.module.AddAccount(true, u);

    std::optional<TUsersList> stored;
    QVERIFY(WaitFor([&] { return (stored = StoredUser(server_, "alice")).has_value(); }));
    QCOMPARE(stored->password, u.password);
    QCOMPARE(stored->description, std::string());  // sent as NONE
    QCOMPARE(stored->department, std::string());
    QCOMPARE(stored->piccode, std::string());
    QCOMPARE(stored->lastmail, std::string());
    QCOMPARE(stored->fullname, u.fullname);
    QCOMPARE(stored->lastip, u.lastip);
    QVERIFY(!stored->adddate.empty() && stored->adddate != "NONE");  // the server's date
    QCOMPARE(stored->maxsndlog, 50);
    QCOMPARE(stored->sendmails, 5);
    QCOMPARE(stored->maxmailsize, 2048);
    QVERIFY(stored->locked && stored->custdns && !stored->custsmtp && stored->custrule);
    QVERIFY(!stored->hisowncomputer && stored->supervisor && stored->addpicinemail);

    TUsersList edited = *stored;
    edited.fullname = "Alice B";
    edited.locked = false;
    edited.sendmails = 0;  // EDTU does not carry it: the stored count stays
    m.module.EditAccount(true, edited);
    QVERIFY(WaitFor([&] {
      stored = StoredUser(server_, "alice");
      return stored && stored->fullname == "Alice B";
    }));
    QVERIFY(!stored->locked);
    QCOMPARE(stored->sendmails, 5);

    m.module.DeleteAccount(true, edited);
    QVERIFY(WaitFor([&] { return !StoredUser(server_, "alice").has_value(); }));
    QCOMPARE(m.prompts.errors + m.prompts.warnings, QStringList{});
  }

  void pollAndRequestsShareTheStatusConnectionWithoutMixing() {
    Monitor m(settings_);
    m.prompts.answer = server_.AdminPassword();
    QVERIFY(m.module.Login());
    const QString version = QString::fromStdString(kovra::GetFileVersionText(1));
    const QString name = m.module.StatusRequest("RQST S");
    QVERIFY(!name.isEmpty());
    const QMap<QString, QString> expected = {
        {"RQST H", "Courvane Ruzuveraza"}, {"RQST S", name}, {"RQST V", version}, {"RQST Z", ""}};

    QStringList lines;
    for (int i = 0; i < 4; ++i) lines << "RQST H" << "RQST S" << "RQST V" << "RQST Z";
    std::optional<QList<ControlReply>> polled;
    QObject context;
    m.module.PollAsync(lines, &context, [&](QList<ControlReply> r) { polled = std::move(r); });

    // Meanwhile a background thread and the GUI ask on the same connection,
    // and a command routine runs on the other one.
    QStringList fromThread;
    std::atomic<bool> threadDone{false};
    std::thread worker([&] {
      for (int i = 0; i < 4; ++i) fromThread << m.module.StatusRequest(i % 2 ? "RQST V" : "RQST H");
      threadDone = true;
    });
    // The window keeps painting while a call waits.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    QStringList fromGui;
    for (int i = 0; i < 3; ++i) fromGui << m.module.StatusRequest(i % 2 ? "RQST H" : "RQST S");
    QString out;
    QVERIFY(m.module.RequestResend(true, 77, out));
    QVERIFY(ticks > 0);

    QVERIFY(WaitFor([&] { return polled.has_value() && threadDone; }, 60000));
    worker.join();
    QCOMPARE(polled->size(), lines.size());
    for (int i = 0; i < lines.size(); ++i) {
      QVERIFY((*polled)[i].ok);
      QCOMPARE((*polled)[i].code, 250);
      QCOMPARE((*polled)[i].text, expected[lines[i]]);
    }
    QCOMPARE(fromThread, (QStringList{"Courvane Ruzuveraza", version, "Courvane Ruzuveraza", version}));
    QCOMPARE(fromGui, (QStringList{name, "Courvane Ruzuveraza", name}));

    // An asynchronous request whose receiver is gone is dropped quietly.
    bool called = false;
    {
      QObject gone;
      m.module.StatusRequestAsync("RQST H", &gone, [&](ControlReply) { called = true; });
    }
    std::optional<ControlReply> last;
    m.module.StatusRequestAsync("RQST H", &context, [&](ControlReply r) { last = r; });
    QVERIFY(WaitFor([&] { return last.has_value(); }));
    QVERIFY(!called);
    QCOMPARE(last->text, QString("Courvane Ruzuveraza"));
  }

  void logoutEndsAPollInFlight() {
    QStringList lines;
    for (int i = 0; i < 30; ++i) lines << "RQST H";
    std::optional<QList<ControlReply>> polled;
    QObject context;
    {
      Monitor m(settings_);
      m.prompts.answer = server_.AdminPassword();
      QVERIFY(m.module.Login());
      m.module.PollAsync(lines, &context, [&](QList<ControlReply> r) { polled = std::move(r); });
      QTest::qWait(250);
      m.module.Logout();
      QVERIFY(WaitFor([&] { return polled.has_value(); }));
      QVERIFY(polled->size() < lines.size());
      QVERIFY(!polled->last().ok);
      for (int i = 0; i + 1 < polled->size(); ++i) QCOMPARE((*polled)[i].text, QString("Courvane Ruzuveraza"));

      // A module that goes away with a poll in flight ends it quietly.
      polled.reset();
      QVERIFY(m.module.Login());
      m.module.PollAsync(lines, &context, [&](QList<ControlReply> r) { polled = std::move(r); });
      QTest::qWait(150);
    }
    // The module waited for its workers as it went; what they had posted by
    // then is handled now.
    QCoreApplication::sendPostedEvents();
    QVERIFY(!polled.has_value());
  }

  // Last: it stops and restarts the Message Service.
  void stoppedMessageServiceGivesTheWarning() {
    kovra::monitor::ServiceClient services(server_.DataDir().toStdString(), server_.MachineRegistry().toStdString(),
                                           server_.ServerExecutable().toStdString());
    Monitor m(settings_);
    m.prompts.answer = server_.AdminPassword();
    QVERIFY(m.module.Login());
    QVERIFY(services.Stop(kovra::kServiceKovraControlMessageName).ok);

    // The open status connection ends with the service.
    QVERIFY_THROWS_EXCEPTION(kovra::monitor::ControlConnectionError, m.module.StatusRequest("RQST H"));
    QVERIFY(!m.module.IsStatusConnected());
    const QString warning =
        "Can not connect to the Message Server, please check if you have started the Message Service.";
    QString out = "unchanged";
    QVERIFY(!m.module.RequestResend(true, 1, out));
    QCOMPARE(out, QString("unchanged"));
    QCOMPARE(m.prompts.warnings, QStringList{warning});
    QVERIFY(!m.module.Login());
    QCOMPARE(m.prompts.warnings, (QStringList{warning, warning}));
    QCOMPARE(m.prompts.errors, QStringList{});

    QVERIFY(services.Start(kovra::kServiceKovraControlMessageName).ok);
    QVERIFY(m.module.Login());
    QCOMPARE(m.module.StatusRequest("RQST H"), QString("Courvane Ruzuveraza"));
  }
};

QTEST_GUILESS_MAIN(CommunicationTest)
#include "test_communication.moc"
