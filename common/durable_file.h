// Durable writes (platform/durable_write.h) and the small file routines built
// on them.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/durable_write.h"

namespace kovra {

using platform::SyncFolder;
using platform::WriteFileDurably;
// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string& out);
// Text lists: one entry per line; a missing file gives an empty list.
std::vector<std::string> LoadTextList(const std::string& path);
bool SaveTextList(const std::string& path, const std::vector<std::string>& lines);

}  // namespace kovra
