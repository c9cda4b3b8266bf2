/*
 * Saves a widget's picture as a PNG. It takes the framed window from the screen when the window
 * has a decoration, and otherwise falls back to the widget's own rendering. Missing parent folders
 * are created before writing.
 */
#include "monitor/dialogs/screenshot.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace kovra::monitor {

bool SaveWidgetPicture(QWidget* widget, const QString& path) {
  if (!widget) return false;
  QPixmap picture;
  // A window manager draws the frame: only the screen holds it.
  if (widget->isWindow() && widget->isVisible() && widget->windowHandle()) {
    QScreen* screen = widget->windowHandle()->screen();
    const QRect frame = widget->frameGeometry();
    // Equal sizes mean there is no frame to capture, so the widget grab below serves instead.
    if (screen && frame.size() != widget->size())
      picture = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  }
  if (picture.isNull()) picture = widget->grab();
  if (picture.isNull()) return false;
  QDir().mkpath(QFileInfo(path).absolutePath());
  return picture.save(path, "PNG");
}

}  // namespace kovra::monitor
