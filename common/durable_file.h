// The one helper for every durable write: a temporary file beside the target,
// fsync, rename over the target, fsync of the folder. A crash at any moment
// leaves either the old file or the new one, never half of either.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kovra {

// Returns false (and leaves the old file) when any step fails.
bool WriteFileDurably(const std::string& path, std::string_view data, mode_t mode = 0600);
// fsync of a folder, so a rename or a new file in it survives a power cut.
bool SyncFolder(const std::string& folder);
// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string& out);
// Text lists: one entry per line; a missing file gives an empty list.
std::vector<std::string> LoadTextList(const std::string& path);
bool SaveTextList(const std::string& path, const std::vector<std::string>& lines);

}  // namespace kovra
