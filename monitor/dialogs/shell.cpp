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
  if (QFile::moveToTrash(path)) return true;
  // A trash that exists but refused the move (another file system, no
  // rights) must not turn into a deletion the user cannot undo.
  if (!HomeTrash().isEmpty()) return false;
  return DeleteOutright(path);
}

}  // namespace kovra::monitor
