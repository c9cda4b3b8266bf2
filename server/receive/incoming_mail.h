// Turning an accepted message into a stored message file: the trace header,
// a fresh Message-ID and a free random file name. Internal to the receive module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace kovra {

// "Received: from <helo> ([<ip>]) by <host> with ...; <date>".
std::string ReceivedHeader(std::string_view heloName, std::string_view peerIP,
                           std::string_view hostName, std::chrono::system_clock::time_point now);
// "<yyyymmddhhnnss.HEX.HEX@computer>".
std::string NewMessageId(std::chrono::system_clock::time_point now, std::mt19937& rng,
                         std::string_view computerName);
// Writes `text` to "<folder><n>.eml" (data synced) with n drawn at random in
// 0..99999998 until the name is free. The name is claimed atomically, so two
// connections storing at the same instant never share a file. Returns the
// path, or an empty string when the file could not be written.
std::string StoreMessageFile(const std::string& folder, std::string_view text,
                             const std::function<uint32_t()>& random);

}  // namespace kovra
