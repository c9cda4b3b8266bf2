// The main window's creation steps: the version check and its question
// against a local HTTP server, and the two seconds of splash without one.
#include <QtTest>

#include <QAbstractButton>
#include <QMessageBox>
#include <QProcess>
#include <QTcpSocket>

#include "dialogs/main_window_harness.h"
#include "monitor/dialogs/main_window.h"

using namespace kovra::monitor;
using namespace kovra::monitor::testing;

// Each test builds fresh settings that point the update check at a local Python HTTP server
// serving the temp www folder. It then runs the main window's creation steps while a polling timer
// answers any modal question box.
class MainWindowStartupTest : public QObject {
  Q_OBJECT

  QTemporaryDir tmp;
  // The port is picked once in initTestCase and used twice: it is passed to the server script and
  // built into the version URL by Settings(). It stays 0 until initTestCase runs, so Settings()
  // must not be called before then.
  int httpPort = 0;
  // The server process serves tmp/www; cleanupTestCase kills it and waits for it so it does not
  // outlive the run.
  QProcess http;

  // Runs the creation steps, answering a question box with `answer`;
  // returns whether the program goes on, with the question asked (if any).
  bool Start(MonitorSettings& settings, QMessageBox::StandardButton answer, QString& question) {
    // The prompts object and the communication module exist only for the form's constructor and
    // are destroyed when Start returns.
    RecordingPrompts prompts;
    TModuleCommunication comm(settings, prompts);
    ServiceClient services(settings.ProgramFolder(), settings.machineRegistryPath, ServerBinary().toStdString());
    TFormMain form(settings, comm, services, MainWindowSeams{});
    // The timer polls every 50 ms instead of firing once because RunCreationSteps blocks in the
    // question box's own event loop, and the box can appear at any point during creation.
    QTimer answerer;
    answerer.setInterval(50);
    // The lambda captures question and answer by reference; this holds because the timer is a
    // local and stops ticking when Start returns.
    connect(&answerer, &QTimer::timeout, this, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        question = box->text();
        // Clicking the chosen button ends the box's modal loop, so RunCreationSteps carries on
        // with that answer.
        box->button(answer)->click();
      }
    });
    answerer.start();
    // The result is RunCreationSteps' own decision. `question` is left untouched when no box
    // appeared.
    return form.RunCreationSteps();
  }

  // The file is served at /version.txt. Truncate makes sure a shorter text written by a later data
  // row leaves no tail from an earlier, longer one.
  void WriteVersionFile(const QString& text) {
    QFile f(tmp.path() + "/www/version.txt");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toLatin1());
  }

  std::unique_ptr<MonitorSettings> Settings() {
    auto s = std::make_unique<MonitorSettings>();
    // This needs the KOVRA_ variables set in initTestCase, so it must run after it.
    s->LoadMonitorSettings(ParseMonitorEnvironment({}));
    s->values.CheckUpdate = true;
    s->versionFileUrl = QStringLiteral("http://127.0.0.1:%1/version.txt").arg(httpPort).toStdString();
    s->downloadPageUrl.clear();  // nothing to open in a test
    return s;
  }

 private slots:
  void initTestCase() {
    QDir().mkpath(tmp.path() + "/data");
    QDir().mkpath(tmp.path() + "/www");
    // These variables are set before any Settings() call, so every settings object loads from the
    // temp folder.
    qputenv("KOVRA_DATA_DIR", (tmp.path() + "/data").toLocal8Bit());
    qputenv("KOVRA_MACHINE_REGISTRY", (tmp.path() + "/machine.ini").toLocal8Bit());
    qputenv("KOVRA_USER_REGISTRY", (tmp.path() + "/user.ini").toLocal8Bit());
    // The free port is chosen before the server starts, because the server has to be told which
    // port to listen on.
    httpPort = kovra::testing::FreeListenPort();
    http.start("/usr/bin/python3", {qEnvironmentVariable("KOVRA_SOURCE_DIR") + "/tests/monitor/support/version_server.py",
                                    QString::number(httpPort), tmp.path() + "/www"});
    QVERIFY(http.waitForStarted());
    // waitForStarted only means the process was launched. Retrying a TCP connect makes sure the
    // server is actually listening before any test asks for the version file.
    QVERIFY(WaitUntil([&] {
      QTcpSocket s;
      s.connectToHost("127.0.0.1", quint16(httpPort));
      return s.waitForConnected(200);
    }));
  }
  void cleanupTestCase() {
    http.kill();
    http.waitForFinished();
  }

  void versionQuestion_data() {
    QTest::addColumn<bool>("newer");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("goesOn");
    // Cancel declines the download and creation goes on. Ok accepts it, and RunCreationSteps then
    // reports that the program ends.
    QTest::newRow("newer, declined") << true << int(QMessageBox::Cancel) << true << true;
    QTest::newRow("newer, download") << true << int(QMessageBox::Ok) << true << false;
    QTest::newRow("same versions") << false << int(QMessageBox::Ok) << false << true;
  }
  void versionQuestion() {
    QFETCH(bool, newer);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, goesOn);
    auto settings = Settings();
    // The "same" row sets KovraCtrlVer to the running program's own versionText, so its
    // expectation of no question holds whatever version this build carries.
    WriteVersionFile(newer ? QStringLiteral("KovraVer=1.0.2.1\nKovraCtrlVer=1.0.2.1\n")
                           : QStringLiteral("KovraVer=1.0.1.80\nKovraCtrlVer=%1\n")
                                 .arg(QString::fromStdString(settings->versionText)));
    QString question;
    QCOMPARE(Start(*settings, QMessageBox::StandardButton(answer), question), goesOn);
    // The expected text is the box text exactly, line break included. An empty QString means the
    // answerer never saw a box.
    QCOMPARE(question, asked ? QString("There are new version of Courvane Ruzuveraza updated,\n"
                                       "Do you want to download it now?")
                             : QString());
  }

  void noCheckKeepsTheSplashTwoSeconds() {
    // The log is removed first so that a file left behind by versionQuestion's requests cannot
    // count. Its absence at the end then speaks only for this run.
    QFile::remove(tmp.path() + "/www/headers.log");
    auto settings = Settings();
    settings->values.CheckUpdate = false;
    QElapsedTimer t;
    t.start();
    QString question;
    QVERIFY(Start(*settings, QMessageBox::Ok, question));
    // With the update check off, the splash still holds for at least 2000 ms before creation
    // returns.
    QVERIFY(t.elapsed() >= 2000);
    QVERIFY(question.isEmpty());
    QVERIFY(!QFile::exists(tmp.path() + "/www/headers.log"));  // no request was made
  }
};

QTEST_MAIN(MainWindowStartupTest)
#include "test_main_window_startup.moc"
