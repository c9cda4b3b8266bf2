// The one durable write of the whole tree: a temporary file beside the
// target, fsync, rename over the target, fsync of the folder. A crash at any
// moment leaves either the old file or the new one, never half of either.
// It lives here, below common/, so the INI files use it as well.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace kovra::platform {

// Returns false (and leaves the old file) when any step fails.
bool WriteFileDurably(const std::string& path, std::string_view data, mode_t mode = 0600);
// fsync of a folder, so a rename or a new file in it survives a power cut.
bool SyncFolder(const std::string& folder);

}  // namespace kovra::platform
