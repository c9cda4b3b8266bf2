// The SMTP server dialog on the offscreen screen: the login boxes and their
// masking, the presets, and the Test button against a real local token
// endpoint and relay host (tests/peers/), which runs while the window goes on
// answering and shows every step without a secret.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "monitor/dialogs/smtp_server_dialog.h"
#include "tests/support/free_port.h"

using namespace kovra;
using namespace kovra::monitor;

namespace {

// A python peer of tests/peers/ that prints READY once it listens.
class Peer {
 public:
  Peer(const QString& script, const QStringList& args) {
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(QStringLiteral("/usr/bin/python3"),
               QStringList{qEnvironmentVariable("KOVRA_SOURCE_DIR") + QStringLiteral("/tests/peers/") + script} + args);
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && !log.contains("READY") && proc.state() != QProcess::NotRunning) {
      proc.waitForReadyRead(100);
      log += proc.readAll();
    }
    ok = log.contains("READY");
  }
  ~Peer() {
    proc.terminate();
    if (!proc.waitForFinished(5000)) proc.kill();
  }
  QProcess proc;
  QByteArray log;
  bool ok = false;
};

const char* const kSecret = "dialog-Secret-8812";

}  // namespace

class SmtpServerDialogTest : public QObject {
  Q_OBJECT

  template <typename T>
  T* Child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QLatin1String(name));
    if (!c) qFatal("no control %s", name);
    return c;
  }

 private slots:
  void loginBoxesRoundTripMaskedAndPresetsFill() {
    // A round trip through the login boxes: SetRoute fills host, port, the auth box and the user,
    // SetLogin fills the token fields, and Route() must read all of them back into an equal row.
    TFormSMTP d;
    TSMTPList row;
    row.host = "smtp.gmail.com";
    row.port = 587;
    row.auth = true;
    row.username = "relay@office.test";
    row.authmethod = "XOAUTH2";
    row.oauthflow = kFlowRefreshToken;
    row.tokenurl = kGooglePreset.tokenUrl;
    row.clientid = "1234.apps.googleusercontent.com";
    row.clientsecret = kSecret;
    row.scope = kGooglePreset.scope;
    row.refreshtoken = "1//refresh";
    d.SetRoute(QStringLiteral("smtp.gmail.com"), 587, true, QStringLiteral("relay@office.test"), QString());
    d.SetLogin(row);
    TSMTPList back = d.Route();
    QCOMPARE(back, row);
    // Each box that can hold a secret must mask what is typed into it, whether or not it is
    // enabled.
    for (const char* secret : {"edtClientSecret", "edtRefreshToken", "edtPassword"})
      QCOMPARE(Child<QLineEdit>(&d, secret)->echoMode(), QLineEdit::Password);
    QVERIFY(!Child<QLineEdit>(&d, "edtPassword")->isEnabled());  // XOAUTH2 needs no password
    QVERIFY(Child<QLineEdit>(&d, "edtRefreshToken")->isEnabled());

    // Index 0 of cbMethod is LOGIN. Choosing it turns the token fields off and the password on,
    // and Route() then drops the token URL that the row had.
    Child<QComboBox>(&d, "cbMethod")->setCurrentIndex(0);  // LOGIN
    QVERIFY(!Child<QLineEdit>(&d, "edtTokenUrl")->isEnabled());
    QVERIFY(Child<QLineEdit>(&d, "edtPassword")->isEnabled());
    QCOMPARE(d.Route().tokenurl, std::string());  // a LOGIN row keeps no token source

    // While LOGIN is chosen the preset buttons are off, so the test switches to index 3 before it
    // clicks one.
    QVERIFY(!Child<QPushButton>(&d, "btnMicrosoft")->isEnabled());  // presets belong to the token methods
    Child<QComboBox>(&d, "cbMethod")->setCurrentIndex(3);               // Auto
    // The btnMicrosoft preset sets the method to XOAUTH2, the flow to index 0 and the scope. It
    // leaves the {tenant} part of the token URL selected so that typing replaces it. With flow 0
    // the refresh-token box is off.
    QTest::mouseClick(Child<QPushButton>(&d, "btnMicrosoft"), Qt::LeftButton);
    QCOMPARE(Child<QComboBox>(&d, "cbMethod")->currentText(), QStringLiteral("XOAUTH2"));
    QCOMPARE(Child<QComboBox>(&d, "cbFlow")->currentIndex(), 0);
    QCOMPARE(Child<QLineEdit>(&d, "edtScope")->text(), QStringLiteral("https://outlook.office365.com/.default"));
    QCOMPARE(Child<QLineEdit>(&d, "edtTokenUrl")->selectedText(), QStringLiteral("{tenant}"));
    QVERIFY(!Child<QLineEdit>(&d, "edtRefreshToken")->isEnabled());
    // The btnGoogle preset then sets its own token URL and flow index 1. The client secret typed
    // earlier stays in its box.
    QTest::mouseClick(Child<QPushButton>(&d, "btnGoogle"), Qt::LeftButton);
    QCOMPARE(Child<QLineEdit>(&d, "edtTokenUrl")->text(), QStringLiteral("https://oauth2.googleapis.com/token"));
    QCOMPARE(Child<QComboBox>(&d, "cbFlow")->currentIndex(), 1);
    QCOMPARE(Child<QLineEdit>(&d, "edtClientSecret")->text(), QString::fromLatin1(kSecret));

    // Unchecking cbAuth turns off the method box and every login field.
    QCheckBox* auth = Child<QCheckBox>(&d, "cbAuth");
    auth->setChecked(false);
    QVERIFY(!Child<QComboBox>(&d, "cbMethod")->isEnabled());
    QVERIFY(!Child<QLineEdit>(&d, "edtClientSecret")->isEnabled());
  }

  void testButtonShowsEachStepWhileTheWindowAnswers() {
    QTemporaryDir dir;
    // One temporary folder holds the self-signed certificate, its key and the folder where the
    // endpoint puts the tokens it issues. The relay host reads that folder through --token-dir.
    const QString cert = dir.filePath("c.pem"), key = dir.filePath("k.pem"), tokens = dir.filePath("tokens");
    QProcess openssl;
    openssl.setStandardErrorFile(QProcess::nullDevice());
    openssl.start(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                              cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                              "subjectAltName=IP:127.0.0.1"});
    // Generating an RSA 2048 key can be slow, so the wait allows up to 60 s.
    QVERIFY(openssl.waitForFinished(60000));
    QCOMPARE(openssl.exitCode(), 0);
    const int epPort = kovra::testing::FreeListenPort(), smtpPort = kovra::testing::FreeListenPort();
    // The endpoint accepts only client "app" with kSecret. It issues tokens that last 3600 s and
    // writes them into the tokens folder.
    Peer endpoint(QStringLiteral("token_endpoint.py"),
                  {"--port", QString::number(epPort), "--cert", cert, "--key", key, "--dir", tokens, "--client",
                   QStringLiteral("app:") + kSecret, "--expires-in", "3600"});
    QVERIFY(endpoint.ok);
    Peer host(QStringLiteral("smtp_sink.py"),
              {"--host", "127.0.0.1", "--port", QString::number(smtpPort), "--out", dir.filePath("out"),
               "--tls-cert", cert, "--tls-key", key, "--xoauth2", "relay@office.test", "--token-dir", tokens,
               "--delay", "0.3"});
    QVERIFY(host.ok);

    struct Case {
      const char* name;
      const char* secret;
      QStringList expected;
      const char* verdict;
    };
    // For the wrong secret only the failed token step and the endpoint's invalid_client are
    // required; the steps after it are not checked.
    const Case cases[] = {
        {"good secret", kSecret,
         {"ok    token -> Token received", "ok    (connect) -> 220", "ok    STARTTLS -> 220",
          "ok    AUTH XOAUTH2 (token) -> 235", "ok    QUIT -> 221"},
         "Route test passed."},
        {"wrong secret", "wrong", {"FAIL  token -> ", "invalid_client"}, "Route test failed."},
    };
    for (const Case& c : cases) {
      // A fresh dialog per case, so no transcript or button state carries over from the case
      // before.
      TFormSMTP d;
      RouteTestSettings s;
      s.extraCaFile = cert.toStdString();
      s.timeoutMs = 20000;
      d.SetTestSettings(s);
      Child<QLineEdit>(&d, "edtHost")->setText(QStringLiteral("127.0.0.1"));
      TSMTPList row;
      row.auth = true;
      row.authmethod = "XOAUTH2";
      row.oauthflow = kFlowClientCredentials;
      row.tokenurl = "https://127.0.0.1:" + std::to_string(epPort) + "/token";
      row.clientid = "app";
      row.clientsecret = c.secret;
      row.scope = "https://outlook.office365.com/.default";
      d.SetRoute(QStringLiteral("127.0.0.1"), smtpPort, true, QStringLiteral("relay@office.test"), QString());
      d.SetLogin(row);
      // The dialog is shown so that the simulated click on btnTest reaches a visible window.
      d.show();
      QTest::mouseClick(Child<QPushButton>(&d, "btnTest"), Qt::LeftButton);
      // c.verdict is a char pointer, so it is compared through std::string; comparing it with a
      // literal directly would compare addresses.
      if (c.verdict == std::string("Route test passed.")) {
        // The host answers each command after 0.3 s: the steps show one by
        // one while the test still runs, so the window kept taking events.
        QTRY_VERIFY_WITH_TIMEOUT(d.TestTranscript().contains(QLatin1String("(connect) -> 220")), 60000);
        // At this point (connect) is listed but QUIT is not and the button is still off: the
        // transcript grows while the test runs.
        QVERIFY(!d.TestTranscript().contains(QLatin1String("QUIT")));
        QVERIFY(!Child<QPushButton>(&d, "btnTest")->isEnabled());
      }
      QTRY_VERIFY_WITH_TIMEOUT(d.TestTranscript().contains(QLatin1String(c.verdict)), 60000);
      // The button comes back once a verdict is written, so another test can be started.
      QVERIFY(Child<QPushButton>(&d, "btnTest")->isEnabled());
      const QString t = d.TestTranscript();
      for (const QString& e : c.expected) QVERIFY2(t.contains(e), qPrintable(QString(c.name) + ": " + t));
      // Neither the client secret nor any token the endpoint issued may appear in the transcript.
      QVERIFY(!t.contains(QLatin1String(kSecret)));
      QFile issued(tokens + "/tokens.txt");
      // If tokens.txt cannot be opened, the token check is skipped. Otherwise each non-empty line
      // of it is one issued token.
      if (issued.open(QIODevice::ReadOnly))
        for (const QByteArray& tok : issued.readAll().split('\n'))
          if (!tok.isEmpty()) QVERIFY(!t.contains(QString::fromLatin1(tok)));
    }
  }

  void closingDuringATestDoesNotWaitItOut() {
    // A relay host that never answers: the dialog goes at once, its test ended.
    QTcpServer silent;
    // This server accepts connections but never writes to them, so the dialog's test waits for a
    // greeting that never comes.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    auto d = std::make_unique<TFormSMTP>();
    d->SetRoute(QStringLiteral("127.0.0.1"), silent.serverPort(), false, QString(), QString());
    RouteTestSettings s;
    // The 600 s timeout leaves closing the dialog as the only thing that can end this test within
    // the test's own limits.
    s.timeoutMs = 600000;
    d->SetTestSettings(s);
    // StartTest runs the route test directly, without a click and without showing the dialog.
    d->StartTest();
    // The wait ends once the dialog's test has connected to the silent server.
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections() || silent.waitForNewConnection(100), 20000);
    QTcpSocket* probe = silent.nextPendingConnection();
    QVERIFY(probe);
    // Destroying the dialog must stop its test and close its socket, which the accepted probe sees
    // as a disconnect within 30 s.
    d.reset();
    // The test's connection is gone with the dialog, long before its 600 s wait.
    QVERIFY(probe->state() == QAbstractSocket::UnconnectedState || probe->waitForDisconnected(30000));
  }
};

QTEST_MAIN(SmtpServerDialogTest)
#include "test_smtp_server_dialog.moc"
