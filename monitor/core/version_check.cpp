/*
 * Fetches the version file once and blocks the caller in a local event loop until the reply
 * finishes or the transfer timeout passes. It then compares two name=value entries with this
 * build's versions.
 */
#include "monitor/core/version_check.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "common/routines.h"

namespace kovra::monitor {
namespace {

// The value of the first "name=value" line with that name (any case); empty
// when there is none.
QString ValueOf(const QList<QByteArray>& lines, const QString& name) {
  for (QByteArray line : lines) {
    // Splitting on '\n' leaves the '\r' of CRLF lines; dropping it keeps it out of the value.
    if (line.endsWith('\r')) line.chop(1);
    int eq = line.indexOf('=');
    if (eq < 0) continue;
    // Only the text before the first '=' is the name, so a value may itself contain '='.
    if (QString::fromUtf8(line.left(eq)).compare(name, Qt::CaseInsensitive) == 0)
      return QString::fromUtf8(line.mid(eq + 1));
  }
  return {};
}

}  // namespace

bool CheckNewVersion(const QString& versionFileUrl, const QString& monitorVersion, int timeoutMs) {
  try {
    QUrl url(versionFileUrl.trimmed());
    if (versionFileUrl.trimmed().isEmpty() || !url.isValid() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
      return false;
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Mozilla/3.0 (compatible; Courvane Ruzuveraza Control Monitor)"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/html"));
    request.setRawHeader("Accept", "text/html, */*");
    request.setTransferTimeout(timeoutMs);
    QNetworkReply* reply = manager.get(request);
    // A reply that has already finished would never emit finished again, so the loop runs only
    // while the reply is pending. User input is held back meanwhile.
    if (!reply->isFinished()) {
      QEventLoop loop;
      QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
      loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A timed-out or refused transfer reports an error, so every such failure ends here as no new
    // version.
    if (reply->error() != QNetworkReply::NoError || status != 200) return false;
    QList<QByteArray> lines = reply->readAll().split('\n');
    if (ValueOf(lines, QStringLiteral("KovraVer")) != QString::fromStdString(GetFileVersionText(1))) return true;
    return ValueOf(lines, QStringLiteral("KovraCtrlVer")) != monitorVersion;
  } catch (...) {
    return false;
  }
}

}  // namespace kovra::monitor
