// Adds the server's signature to a message before it is sent: TextSign.txt to
// every text/plain part, HTMLSign.txt to every text/html part (its local
// images attached inline under fresh content ids). Everything else of the
// message is kept.
#pragma once

#include <string>

#include "server/engine/message_source.h"

namespace kovra::engine {

// `folder` holds TextSign.txt and HTMLSign.txt (read afresh at every call; a
// missing file is skipped). Throws std::runtime_error on any failure (a
// message that does not parse, an image that cannot be read).
std::string AddSignature(const std::string& message, const std::string& folder,
                         const std::string& computerName);
// The same for the message file at `path`, written to a private unnamed file
// beside it and read from there: neither copy is held in memory.
MessageSource AddSignatureToFile(const std::string& path, const std::string& folder,
                                 const std::string& computerName);

}  // namespace kovra::engine
