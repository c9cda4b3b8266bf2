// INSTALL and UNINSTALL: the three services recorded in (or removed from) the
// machine store, plus a systemd unit for the host where systemd runs.
#pragma once

#include <string>

#include "platform/registry.h"

namespace kovra {

struct InstallResult {
  bool ok = false;
  std::string message;  // the text reported to the user
};

// Unit file folder: $KOVRA_SYSTEMD_DIR, else /etc/systemd/system when systemd
// is running, else none.
std::string SystemdUnitFolder();
// The unit that runs kovra-server in the foreground on `dataDir`; systemd
// restarts it after a failure and its journal takes the console lines.
std::string SystemdUnitText(const std::string& exePath, const std::string& dataDir);

InstallResult InstallServices(platform::RegistryStore& registry, const std::string& exePath,
                              const std::string& dataDir);
InstallResult UninstallServices(platform::RegistryStore& registry);

}  // namespace kovra
