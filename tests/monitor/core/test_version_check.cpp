// The start-up version check against a local HTTP server (Python's
// http.server on the loopback address, support/version_server.py) serving
// version files and recording the request headers.
#include <QtTest>

#include <QTcpSocket>

#include "common/routines.h"
#include "monitor/core/version_check.h"
#include "support/kovra_server.h"

using kovra::monitor::CheckNewVersion;

// Checks the start-up version check against a Python HTTP server that runs as a child process on a
// free loopback port and serves files from a temporary folder. Each case writes a version file
// with Serve, builds its address with Url and compares what CheckNewVersion returns with whether a
// newer version should be offered. initTestCase has to run before the other slots, because it
// starts the server and waits until the port accepts connections. cleanupTestCase stops the
// server. The header case reads headers.log from the served folder after a request.
class VersionCheckTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  QProcess http_;
  int port_ = 0;
  // The build's own version text. It is passed to CheckNewVersion as the local version, and it is
  // also written into files that are meant to match it.
  QString version_ = QString::fromStdString(kovra::GetFileVersionText(1));

  // Writes the content as UTF-8 into the served folder under the given name. A failed open makes
  // QVERIFY return from this helper only, with the failure still recorded for the running test.
  void Serve(const QString& name, const QString& content) {
    QFile f(dir_.path() + "/" + name);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content.toUtf8());
  }
  // Is only meaningful after initTestCase has set port_, which is 0 before then.
  QString Url(const QString& name) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(name); }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // The port is chosen before the server starts so that Url can build addresses without asking
    // the server.
    port_ = kovra::testing::FreePort();
    // Forwarding the channel lets the script's error output appear in the test log.
    http_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString script = qEnvironmentVariable("KOVRA_SOURCE_DIR") + "/tests/monitor/support/version_server.py";
    http_.start("/usr/bin/python3", {script, QString::number(port_), dir_.path()});
    QVERIFY(http_.waitForStarted());
    // waitForStarted only shows that the process launched, so the case polls until a TCP connect
    // succeeds. If WaitFor gives up, the whole case fails here.
    QVERIFY(kovra::testing::WaitFor([&] {
      QTcpSocket s;
      s.connectToHost("127.0.0.1", static_cast<quint16>(port_));
      return s.waitForConnected(500);
    }));
  }
  void cleanupTestCase() {
    // Stops the server so it does not outlive the test binary.
    http_.terminate();
    http_.waitForFinished();
  }

  void offersANewerVersion_data() {
    QTest::addColumn<QString>("content");  // "-": the file does not exist
    QTest::addColumn<bool>("offered");
    const QString v = version_;
    QTest::newRow("same versions") << "KovraVer=" + v + "\r\nKovraCtrlVer=" + v + "\r\n" << false;
    // Key names match whatever their case, and bare LF line ends are accepted as well as CRLF.
    QTest::newRow("names in other case, LF lines") << "kovraver=" + v + "\nKOVRACTRLVER=" + v + "\n" << false;
    // A missing key, or an empty file, counts as a newer version being offered. A missing file
    // does not.
    QTest::newRow("no KovraVer") << "KovraCtrlVer=" + v + "\r\n" << true;
    QTest::newRow("newer server") << "KovraVer=1.0.2.0\r\nKovraCtrlVer=" + v + "\r\n" << true;
    QTest::newRow("newer monitor") << "KovraVer=" + v + "\r\nKovraCtrlVer=1.0.1.81\r\n" << true;
    QTest::newRow("no KovraCtrlVer") << "KovraVer=" + v + "\r\n" << true;
    QTest::newRow("empty file") << "" << true;
    QTest::newRow("no such file") << "-" << false;
  }
  void offersANewerVersion() {
    QFETCH(QString, content);
    QFETCH(bool, offered);
    // Each row gets its own file, for example "names in other case, LF lines" becomes
    // names_in_other_case__LF_lines.txt.
    const QString name = QString(QTest::currentDataTag()).replace(' ', '_').replace(',', '_') + ".txt";
    // The "-" row writes nothing, so the request gets http.server's not-found reply.
    if (content != "-") Serve(name, content);
    QCOMPARE(CheckNewVersion(Url(name), version_), offered);
  }

  void asksAsABrowserWould() {
    // Removes any earlier log so that the comparison sees only the headers of this one request.
    QFile::remove(dir_.path() + "/headers.log");
    Serve("headers.txt", "KovraVer=" + version_ + "\r\nKovraCtrlVer=" + version_ + "\r\n");
    // The versions match, so no offer is expected; the request is made only for the headers it
    // sends.
    QVERIFY(!CheckNewVersion(Url("headers.txt"), version_));
    QFile log(dir_.path() + "/headers.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The comparison is exact, so an extra, missing or reordered header fails it.
    QCOMPARE(QString::fromUtf8(log.readAll()),
             QString("User-Agent: Mozilla/3.0 (compatible; Courvane Ruzuveraza Control Monitor)\n"
                     "Accept: text/html, */*\n"
                     "Content-Type: text/html\n"));
  }

  void noCheckWithoutAnAddressOrAServer() {
    // An empty, blank, non-HTTP or unparsable address must return false.
    QVERIFY(!CheckNewVersion("", version_));
    QVERIFY(!CheckNewVersion("   ", version_));
    QVERIFY(!CheckNewVersion("file:///etc/hostname", version_));
    QVERIFY(!CheckNewVersion("not a url at all", version_));
    // Nothing listens there: refused at once, no error raised.
    const int closed = kovra::testing::FreePort();
    QElapsedTimer t;
    t.start();
    // The port has no listener, so the connection is refused and the check returns false.
    QVERIFY(!CheckNewVersion(QStringLiteral("http://127.0.0.1:%1/version.txt").arg(closed), version_));
    // The elapsed time is only logged and is not checked.
    qInfo("refused check returned after %lld ms", static_cast<long long>(t.elapsed()));
  }
};

// The guiless main gives the test a QCoreApplication; no widgets are needed.
QTEST_GUILESS_MAIN(VersionCheckTest)
#include "test_version_check.moc"
