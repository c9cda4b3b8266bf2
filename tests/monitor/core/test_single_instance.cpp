// One monitor per data folder: the first start holds the folder, a second
// start on the same folder (however spelt) asks it to come forward and is
// refused; another folder has a monitor of its own; a lock left by a
// monitor that died does not block the next start.
#include <QtTest>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "monitor/core/single_instance.h"

using namespace kovra::monitor;

class SingleInstanceTest : public QObject {
  Q_OBJECT
  QTemporaryDir runtime_;
  QTemporaryDir data_;

  // The second start runs on its own thread, as it would in its own
  // process: it waits for the first, whose answers need this thread's loop.
  static bool ClaimElsewhere(const QString& folder, const QString& runtime) {
    std::atomic<int> result{-1};
    std::thread other([&] {
      SingleInstance second(folder, runtime);
      result = second.Claim() ? 1 : 0;
    });
    QDeadlineTimer ceiling(60000);
    while (result == -1 && !ceiling.hasExpired()) QTest::qWait(10);
    other.join();
    return result == 1;
  }

 private slots:
  void secondStartOnTheSameFolderBringsTheFirstForward() {
    SingleInstance first(data_.path(), runtime_.path());
    QSignalSpy asked(&first, &SingleInstance::activationRequested);
    QVERIFY(first.Claim());
    // The same folder by another spelling.
    QVERIFY(!ClaimElsewhere(data_.path() + QStringLiteral("/./"), runtime_.path()));
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 30000);
    QVERIFY(!ClaimElsewhere(data_.path(), runtime_.path()));
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, 30000);
  }

  void anotherFolderHasItsOwnMonitor() {
    QTemporaryDir otherData;
    SingleInstance first(data_.path(), runtime_.path());
    QVERIFY(first.Claim());
    SingleInstance second(otherData.path(), runtime_.path());
    QVERIFY(second.Claim());
    QVERIFY(InstanceName(data_.path()) != InstanceName(otherData.path()));
  }

  void theFolderIsFreeAgainWhenTheFirstEnds() {
    {
      SingleInstance first(data_.path(), runtime_.path());
      QVERIFY(first.Claim());
    }
    SingleInstance next(data_.path(), runtime_.path());
    QVERIFY(next.Claim());
  }

  // A lock file naming a process that no longer runs is taken over.
  void aDeadMonitorsLockIsTakenOver() {
    const QString lock = QDir(runtime_.path()).filePath(InstanceName(data_.path()) + QStringLiteral(".lock"));
    QFile f(lock);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("999999999\nkovra-control\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    f.close();
    SingleInstance next(data_.path(), runtime_.path());
    QVERIFY(next.Claim());
  }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "test_single_instance.moc"
