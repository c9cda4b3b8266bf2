// The monitor's pictures by name. Toolbar and menu icons come from the
// desktop's icon theme when it has them, else from the bundled SVGs
// (":/icons/<name>.svg"); greyed states come from Qt's disabled icon mode.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kovra::monitor {

enum class MonitorIcon {
  Start, Stop, Restart,
  Connect, Reconnect, Disconnect,
  MailList, Logs, Properties, Accounts, Help,
  Tray,  // always the bundled one: it is the program's own mark
};

QIcon Icon(MonitorIcon which);
// The bundled file of an icon, e.g. ":/icons/start.svg".
QString IconResource(MonitorIcon which);

// Bundled pictures: the square logo, the 350x200 splash picture (its bottom
// 30 pixels are a lighter band for the status line) and the About banner.
QString LogoResource();
QString SplashResource();
QString BannerResource();
// An SVG picture rendered at `size` device-independent pixels.
QPixmap RenderPicture(const QString& resource, QSize size);

// Registers the bundled pictures; the accessors above call it themselves.
void InitMonitorResources();

}  // namespace kovra::monitor
