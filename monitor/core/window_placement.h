// Where a window opens: sizes and places worked out from the screen's free
// area, so no window starts partly off-screen or hidden under its owner's
// corner, whatever the screen. Pure geometry, tested without a screen.
#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>
#include <string>

namespace kovra::monitor {

// The part of a screen's free area a window's client area may use: room is
// left for the frame and caption a window manager draws around it, so that
// a client rect inside it keeps the whole frame on the screen.
QRect ClientArea(const QRect& screenArea);

// The frame moved (and, when larger than the area, shrunk) so that it lies
// wholly inside `area`.
QRect FitInside(const QRect& frame, const QRect& area);
// A frame of `size` centred on `owner`, then fitted inside `area`.
QRect CentredOn(const QRect& owner, const QSize& size, const QRect& area);

// A window's remembered placement or column widths, kept as Base64 text
// under the monitor's key in the user store (empty when none or no store).
QByteArray ReadPlacement(const std::string& userRegistryPath, const char* value);
void WritePlacement(const std::string& userRegistryPath, const char* value, const QByteArray& data);

}  // namespace kovra::monitor
