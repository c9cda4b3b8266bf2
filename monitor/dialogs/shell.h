// What the desktop does for the monitor: opening documents and links with
// their default program, and moving files into the user's trash.
#pragma once

#include <QString>

namespace kovra::monitor {

// Opens a file, folder or link (an address with a scheme, or "mailto:...")
// with the desktop's default action. Failures are ignored.
void OpenDocument(const QString& target);

// Moves a file or a whole folder into the freedesktop.org trash of the user,
// without asking. Only when no trash exists for the user (none can be found
// or created) is the path deleted outright instead. False on any failure;
// a path that is not there counts as a failure.
bool DeleteToRecycleBin(const QString& path);

}  // namespace kovra::monitor
