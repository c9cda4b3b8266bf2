// Saves what a window shows as a PNG file, for the documentation's pictures.
#pragma once

#include <QString>

class QWidget;

namespace kovra::monitor {

// Grabs `widget` (its whole frame when it is a top-level window shown on a
// screen that allows it, else its client area) into `path`. False when the
// picture could not be taken or written.
bool SaveWidgetPicture(QWidget* widget, const QString& path);

}  // namespace kovra::monitor
