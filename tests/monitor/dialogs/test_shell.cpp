// Deleting into the user's trash: the folder lands in the freedesktop.org
// trash with its contents and its .trashinfo record, and only a user without
// any possible trash gets a plain deletion.
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "monitor/dialogs/shell.h"

using namespace kovra::monitor;

namespace {

// QVERIFY inside this void helper only returns from the helper; the calling test goes on.
void WriteFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(data);
}

}  // namespace

// root_ lives as long as the test object, so every test function shares one temporary folder;
// init() points XDG_DATA_HOME at a data home inside it.
class ShellTest : public QObject {
  Q_OBJECT
  QTemporaryDir root_;
  QString dataHome_;
  QList<QUrl> opened_;

 public slots:
  // Registered as the URL handler for the tested schemes, so OpenDocument() records the URL
  // instead of launching anything.
  void Open(const QUrl& url) { opened_ << url; }

 private slots:
  // Web and mail addresses pass through as given; local paths become file URLs, so "#", "?" and
  // spaces end up in the path rather than being read as a fragment or query, and a relative path
  // is resolved against the current directory.
  void OpenDocumentHandsTheDesktopAnAddress_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QUrl>("url");
    QTest::newRow("web page") << "https://www.courvane.example/support/"
                              << QUrl("https://www.courvane.example/support/");
    QTest::newRow("mail") << "mailto:technology@courvane.example"
                          << QUrl("mailto:technology@courvane.example");
    QTest::newRow("file") << "/tmp/logs/relay.txt" << QUrl::fromLocalFile("/tmp/logs/relay.txt");
    QTest::newRow("file with # and space") << "/tmp/a #1/log?.txt"
                                           << QUrl::fromLocalFile("/tmp/a #1/log?.txt");
    QTest::newRow("relative path") << "Users/bob"
                                   << QUrl::fromLocalFile(QDir::currentPath() + "/Users/bob");
  }
  void OpenDocumentHandsTheDesktopAnAddress() {
    QFETCH(QString, target);
    QFETCH(QUrl, url);
    // The handlers are removed again after the comparison so later tests see the usual desktop
    // handling.
    for (const char* s : {"https", "mailto", "file"})
      QDesktopServices::setUrlHandler(QString::fromLatin1(s), this, "Open");
    opened_.clear();
    OpenDocument(target);
    QCOMPARE(opened_, QList<QUrl>{url});
    for (const char* s : {"https", "mailto", "file"})
      QDesktopServices::unsetUrlHandler(QString::fromLatin1(s));
  }

  // The freedesktop.org trash lives at $XDG_DATA_HOME/Trash, so setting the variable sends every
  // deletion into the temporary folder.
  void init() {
    dataHome_ = root_.path() + "/data-home";
    QVERIFY(QDir().mkpath(dataHome_));
    qputenv("XDG_DATA_HOME", dataHome_.toUtf8());
  }

  // The folder must reappear as Trash/files/<name> with its contents byte for byte, CR LF
  // included, plus Trash/info/<name>.trashinfo holding a Path= line.
  void FolderGoesToTheTrashWithItsContents() {
    const QString folder = root_.path() + "/Users/bob";
    QVERIFY(QDir().mkpath(folder + "/sub"));
    WriteFile(folder + "/relay.txt", "2026-12-13 10:00:00line\r\n");
    WriteFile(folder + "/sub/Rule.txt", "x");

    QVERIFY(DeleteToRecycleBin(folder));
    QVERIFY(!QFileInfo::exists(folder));
    const QString trashed = dataHome_ + "/Trash/files/bob";
    QVERIFY(QFileInfo(trashed).isDir());
    QFile log(trashed + "/relay.txt");
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), QByteArray("2026-12-13 10:00:00line\r\n"));
    QVERIFY(QFileInfo::exists(trashed + "/sub/Rule.txt"));
    QFile info(dataHome_ + "/Trash/info/bob.trashinfo");
    QVERIFY(info.open(QIODevice::ReadOnly));
    QVERIFY(info.readAll().contains("Path="));
  }

  // The same path is trashed twice; the second entry must get a different name, so two files
  // starting with "temp" remain.
  void SameNameTwiceKeepsBoth() {
    for (int i = 0; i < 2; ++i) {
      const QString file = root_.path() + "/temp.txt";
      WriteFile(file, QByteArray::number(i));
      QVERIFY(DeleteToRecycleBin(file));
      QVERIFY(!QFileInfo::exists(file));
    }
    QCOMPARE(QDir(dataHome_ + "/Trash/files").entryList({"temp*"}, QDir::Files).size(), 2);
  }

  // The current directory is switched to an empty temporary folder so a trash wrongly made
  // relative to it would show up as cwd/files.
  void AFreshDataHomeGetsItsTrashInsteadOfTheCurrentFolder() {
    // No data-home folder yet (a new user): the trash is made there, and
    // nothing lands in "files/" under the folder the monitor was started in.
    const QString fresh = root_.path() + "/fresh-home/share";
    qputenv("XDG_DATA_HOME", fresh.toUtf8());
    QTemporaryDir cwd;
    const QString before = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    const QString folder = root_.path() + "/Users/dave";
    QVERIFY(QDir().mkpath(folder));
    WriteFile(folder + "/relay.txt", "x");

    const bool moved = DeleteToRecycleBin(folder);
    // Restored before any QVERIFY so a failing check does not leave the process inside a temporary
    // folder that is about to be removed.
    QDir::setCurrent(before);
    QVERIFY(moved);
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(QFileInfo::exists(fresh + "/Trash/files/dave/relay.txt"));
    QVERIFY(!QFileInfo::exists(cwd.path() + "/files"));
    // A newly made trash folder must not be readable by group or others.
    QCOMPARE(QFileInfo(fresh + "/Trash").permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());
  }

  // Both a path that does not exist and an empty path return false.
  void MissingPathFails() {
    QVERIFY(!DeleteToRecycleBin(root_.path() + "/no-such-folder"));
    QVERIFY(!DeleteToRecycleBin(QString()));
  }

  // Since XDG_DATA_HOME sits under a regular file, no trash folder can be created; the folder is
  // then deleted outright and the call still returns true.
  void WithoutAnyTrashTheFolderIsDeleted() {
    // A data home under a plain file: no trash can ever be made there.
    const QString blocker = root_.path() + "/not-a-folder";
    WriteFile(blocker, "x");
    qputenv("XDG_DATA_HOME", (blocker + "/share").toUtf8());
    const QString folder = root_.path() + "/Users/carol";
    QVERIFY(QDir().mkpath(folder));
    WriteFile(folder + "/relay.txt", "x");

    QVERIFY(DeleteToRecycleBin(folder));
    QVERIFY(!QFileInfo::exists(folder));
  }
};

QTEST_MAIN(ShellTest)
#include "test_shell.moc"
