// The files Server Properties reads and writes itself besides Settings.ini
// and the text lists: the two signatures and the delivery engine table.
#pragma once

#include <string>

#include "monitor/core/engine_list.h"

namespace kovra::monitor {

class MonitorSettings;

// A signature file's text (lines joined by "\n"), or `fallback` when the
// file does not exist.
std::string LoadSignature(const std::string& path, const std::string& fallback);

// Save's file steps in their order: SMTPs.dat (always, an empty list as an
// empty table), the plain and HTML signatures, then SaveServerSettings. Every
// file is written durably and mode 0600. Throws SettingsWriteError naming
// the file that could not be written; the steps before it stay done.
void WriteServerProperties(MonitorSettings& settings, const DeliveryEngineList& engines,
                           const std::string& textSignature, const std::string& htmlSignature);

}  // namespace kovra::monitor
