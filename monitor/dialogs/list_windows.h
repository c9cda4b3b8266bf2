// Plugs the mail list, the account manager and the first-use wizard into the
// main window's seams. Their commands go through the main window's command
// routines, asked with the main window's connected flag at each call.
#pragma once

#include "monitor/dialogs/main_window.h"

namespace kovra::monitor {

class MonitorSettings;
class TModuleCommunication;

// `settings` and `comm` must outlive every window opened through the seams.
void PlugListWindows(MainWindowSeams& seams, MonitorSettings& settings, TModuleCommunication& comm);

}  // namespace kovra::monitor
