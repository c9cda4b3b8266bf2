/*
 * Pure rectangle arithmetic for placing windows, plus reading and writing a placement blob as
 * Base64 under the monitor's user key.
 */
#include "monitor/core/window_placement.h"

#include <algorithm>

#include "monitor/core/monitor_settings.h"
#include "platform/registry.h"

namespace kovra::monitor {

QRect ClientArea(const QRect& screenArea) {
  if (!screenArea.isValid()) return screenArea;
  // Example: a 1920x1080 area at the origin gives the rectangle from 8,32 to 1911,1071, that is
  // 1904x1040.
  return screenArea.marginsRemoved(QMargins(8, 32, 8, 8));
}

QRect FitInside(const QRect& frame, const QRect& area) {
  if (!area.isValid()) return frame;
  QRect r(frame.topLeft(), QSize(std::min(frame.width(), area.width()), std::min(frame.height(), area.height())));
  // The size was clamped first, so these moves always leave the frame inside. For example, a
  // 300-wide frame at x 1800 in a 1920-wide area moves to x 1620.
  if (r.right() > area.right()) r.moveRight(area.right());
  if (r.bottom() > area.bottom()) r.moveBottom(area.bottom());
  if (r.left() < area.left()) r.moveLeft(area.left());
  if (r.top() < area.top()) r.moveTop(area.top());
  return r;
}

QRect CentredOn(const QRect& owner, const QSize& size, const QRect& area) {
  QRect r(QPoint(0, 0), size);
  r.moveCenter(owner.isValid() ? owner.center() : area.center());
  return FitInside(r, area);
}

QByteArray ReadPlacement(const std::string& userRegistryPath, const char* value) {
  if (userRegistryPath.empty()) return {};
  const auto stored = platform::RegistryStore(userRegistryPath).ReadString(kMonitorUserKey, value);
  if (!stored || stored->empty()) return {};
  // An empty path, a missing value or an empty stored value all give an empty array.
  return QByteArray::fromBase64(QByteArray::fromStdString(*stored));
}

void WritePlacement(const std::string& userRegistryPath, const char* value, const QByteArray& data) {
  if (userRegistryPath.empty()) return;
  platform::RegistryStore(userRegistryPath).WriteString(kMonitorUserKey, value, data.toBase64().toStdString());
}

}  // namespace kovra::monitor
