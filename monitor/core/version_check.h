// The start-up check for a newer version: a small text file of name=value
// lines fetched over HTTP from `versionFileUrl`. An empty address means no
// check and no network access at all.
//
// Thread: the GUI thread (it waits in a local event loop, so the splash keeps
// painting).
#pragma once

#include <QString>

namespace kovra::monitor {

// True when the file offers a newer version: its "KovraVer" differs from the
// version of the server this monitor belongs to (the build's version), or its
// "KovraCtrlVer" differs from `monitorVersion`. Any failure (no address, no
// server, a bad answer, `timeoutMs` passed) gives false; it never throws.
bool CheckNewVersion(const QString& versionFileUrl, const QString& monitorVersion, int timeoutMs = 15000);

}  // namespace kovra::monitor
