/*
 * Maps each MonitorIcon to a bundled SVG name and an optional desktop theme name, and builds icons
 * and rendered pictures from them. Icon prefers the theme's icon and falls back to the bundled
 * SVG, while entries without a theme name always use the bundle. Icon and RenderPicture first call
 * InitMonitorResources, which registers the compiled resources once per process.
 */
#include "monitor/dialogs/icons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitKovraQrc() { Q_INIT_RESOURCE(kovra); }

namespace kovra::monitor {

namespace {

struct IconEntry {
  const char* file;
  const char* themeName;  // freedesktop.org name, or nullptr to always bundle
};

IconEntry Entry(MonitorIcon which) {
  switch (which) {
    case MonitorIcon::Start: return {"start", "media-playback-start"};
    case MonitorIcon::Stop: return {"stop", "media-playback-stop"};
    case MonitorIcon::Restart: return {"restart", "view-refresh"};
    case MonitorIcon::Connect: return {"connect", "network-connect"};
    case MonitorIcon::Reconnect: return {"reconnect", nullptr};
    case MonitorIcon::Disconnect: return {"disconnect", "network-disconnect"};
    case MonitorIcon::MailList: return {"maillist", "mail-queue"};
    case MonitorIcon::Logs: return {"logs", "text-x-generic"};
    case MonitorIcon::Properties: return {"properties", "document-properties"};
    case MonitorIcon::Accounts: return {"accounts", "system-users"};
    case MonitorIcon::Help: return {"help", "help-contents"};
    case MonitorIcon::Tray: return {"tray", nullptr};
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return {"help", nullptr};
}

}  // namespace

void InitMonitorResources() {
  // A function-local static is initialised once, even with concurrent first callers, so the
  // resources are registered a single time.
  static const bool once = (InitKovraQrc(), true);
  (void)once;
}

QString IconResource(MonitorIcon which) {
  return QStringLiteral(":/icons/%1.svg").arg(QLatin1String(Entry(which).file));
}

QIcon Icon(MonitorIcon which) {
  InitMonitorResources();
  const IconEntry e = Entry(which);
  QIcon bundled(IconResource(which));
  if (!e.themeName) return bundled;
  // The bundled icon is the fallback whenever the theme has no icon of that name.
  return QIcon::fromTheme(QLatin1String(e.themeName), bundled);
}

QString LogoResource() { return QStringLiteral(":/logo.svg"); }
QString SplashResource() { return QStringLiteral(":/splash.svg"); }
QString BannerResource() { return QStringLiteral(":/banner.svg"); }

QPixmap RenderPicture(const QString& resource, QSize size) {
  InitMonitorResources();
  // Example: a 350x200 size at ratio 2 gives a 700x400 pixmap that still lays out as 350x200;
  // without an application the ratio is 1.
  const qreal ratio = qApp ? qGuiApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(size * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // A new QPixmap's contents are undefined, so areas the SVG leaves undrawn must be cleared to
  // transparent.
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(resource);
  QPainter painter(&pixmap);
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  return pixmap;
}

}  // namespace kovra::monitor
