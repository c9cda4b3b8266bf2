/*
 * Keeps one monitor per data folder. Claim takes a lock file named from a hash of the folder and,
 * on success, listens on a local socket beside that lock. A later Claim that finds the lock held
 * sends SHOW over the socket and returns false. The holder then emits activationRequested and
 * answers OK.
 */
#include "monitor/core/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

namespace kovra::monitor {

namespace {
constexpr int kAnswerMs = 5000;
const QByteArray kShow = QByteArrayLiteral("SHOW\n");
}  // namespace

QString InstanceName(const QString& dataFolder) {
  QString canonical = QFileInfo(dataFolder).canonicalFilePath();
  // canonicalFilePath is empty for a folder that does not exist yet, so the cleaned absolute path
  // stands in.
  if (canonical.isEmpty()) canonical = QDir::cleanPath(QFileInfo(dataFolder).absoluteFilePath());
  // The name keeps the first 24 hex characters of the SHA-256 of the path.
  const QByteArray hash = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
  return QStringLiteral("kovra-control-") + QString::fromLatin1(hash);
}

SingleInstance::SingleInstance(const QString& dataFolder, const QString& runtimeFolder, QObject* parent)
    : QObject(parent), name_(InstanceName(dataFolder)) {
  QString folder = runtimeFolder;
  if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  QDir().mkpath(folder);
  lockPath_ = QDir(folder).filePath(name_ + QStringLiteral(".lock"));
  // The socket sits beside the lock, so both share the folder's rights.
  name_ = QDir(folder).filePath(name_ + QStringLiteral(".socket"));
}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

bool SingleInstance::Claim() {
  lock_ = std::make_unique<QLockFile>(lockPath_);
  // A monitor that died leaves a stale lock; QLockFile takes it over when
  // its process is gone.
  lock_->setStaleLockTime(0);
  // With a zero timeout, a held lock fails at once instead of waiting.
  if (!lock_->tryLock(0)) {
    lock_.reset();
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (socket.waitForConnected(kAnswerMs)) {
      socket.write(kShow);
      socket.waitForBytesWritten(kAnswerMs);
      socket.waitForReadyRead(kAnswerMs);  // the first answers once it has come forward
      socket.disconnectFromServer();
    }
    // Returns false even when the other monitor could not be reached.
    return false;
  }
  // Clears any socket file a dead monitor left behind, which would otherwise make listen fail.
  QLocalServer::removeServer(name_);
  server_ = new QLocalServer(this);
  // Only the same user may connect.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->listen(name_);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // Data without SHOW is dropped and gets no reply. The OK reply is what ends the second
        // start's wait for an answer.
        if (!peer->readAll().contains(kShow)) return;
        emit activationRequested();
        peer->write("OK\n");
        peer->flush();
      });
    }
  });
  return true;
}

}  // namespace kovra::monitor
