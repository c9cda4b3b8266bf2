#include "monitor/dialogs/shell.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

namespace kovra::monitor {

void OpenDocument(const QString& target) {
  if (target.isEmpty()) return;
  // An address names its scheme ("https://", "mailto:"); anything else is a
  // path, taken literally even when it holds '#' or '?'.
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
  const QUrl url = scheme.match(target).hasMatch()
                       ? QUrl(target)
                       : QUrl::fromLocalFile(QFileInfo(target).absoluteFilePath());
  if (url.isValid()) QDesktopServices::openUrl(url);
}

namespace {

// The user's home trash, created when missing; empty when it cannot exist.
QString HomeTrash() {
  const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (dataHome.isEmpty()) return {};
  const QString trash = dataHome + QStringLiteral("/Trash");
  if (!QDir().mkpath(trash + QStringLiteral("/files")) ||
      !QDir().mkpath(trash + QStringLiteral("/info")))
    return {};
  // The trash holds other people's deleted mail folders: the owner's alone.
  for (const QString& f : {trash, trash + QStringLiteral("/files"), trash + QStringLiteral("/info")})
    QFile::setPermissions(f, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return trash;
}

bool DeleteOutright(const QString& path) {
  const QFileInfo info(path);
  if (info.isDir() && !info.isSymLink()) return QDir(path).removeRecursively();
  return QFile::remove(path);
}

}  // namespace

bool DeleteToRecycleBin(const QString& path) {
  const QFileInfo info(path);
  if (path.isEmpty() || (!info.exists() && !info.isSymLink())) return false;
  // The home trash is made first: with no trash folder yet, Qt's move puts
  // the item into "files/" under the current folder and reports success.
  if (HomeTrash().isEmpty()) return DeleteOutright(path);
  // A trash that exists but refused the move (another file system, no
  // rights) must not turn into a deletion the user cannot undo.
  return QFile::moveToTrash(path);
}

}  // namespace kovra::monitor
