/*
 * Records each of the three services under `kServicesKey` in the registry store, with fixed start
 * values and an ImagePath of the executable plus `--data-dir`. Where a unit folder is found, it
 * also writes a systemd unit built from a template. Uninstall first checks that every service key
 * exists and fails without changing anything if one is missing; only then does it delete the keys
 * and the unit file.
 */
#include "server/host/service_install.h"

#include <cstdlib>
#include <filesystem>

#include "common/durable_file.h"
#include "kovra_unit_template.h"
#include "common/service_names.h"
#include "server/host/server_host.h"

namespace kovra {
namespace {

struct ServiceEntry {
  const char* name;
  const char* displayName;
};

const ServiceEntry kServices[] = {
    {kServiceKovraSMTPName, kServiceKovraSMTPDisplayName},
    {kServiceKovraDeliveryName, kServiceKovraDeliveryDisplayName},
    {kServiceKovraControlMessageName, kServiceKovraControlMessageDisplayName},
};

const char* kUnitName = "kovra-server.service";

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string SystemdUnitText(const std::string& exePath, const std::string& dataDir) {
  std::string unit = kSystemdUnitTemplate;
  // Replaces every occurrence of the token. The search resumes after the inserted value, so a
  // value that contains the token is not expanded again.
  auto put = [&unit](const std::string& token, const std::string& value) {
    for (size_t at = unit.find(token); at != std::string::npos; at = unit.find(token, at + value.size()))
      unit.replace(at, token.size(), value);
  };
  put("@KOVRA_UNIT_EXEC@", exePath);
  put("@KOVRA_UNIT_DATA_DIR@", dataDir);
  return unit;
}

std::string SystemdUnitFolder() {
  if (const char* d = std::getenv("KOVRA_SYSTEMD_DIR"); d && *d) return d;
  // /run/systemd/system exists only when systemd is the running init; otherwise no unit is
  // written.
  if (std::filesystem::is_directory("/run/systemd/system")) return "/etc/systemd/system";
  return {};
}

InstallResult InstallServices(platform::RegistryStore& registry, const std::string& exePath,
                              const std::string& dataDir) {
  for (const auto& s : kServices) {
    std::string key = std::string(kServicesKey) + s.name;
    // Start type automatic (2), own process (16), error severity normal (1).
    bool ok = registry.WriteString(key, "DisplayName", s.displayName) &&
              registry.WriteString(key, "Start", "2") && registry.WriteString(key, "Type", "16") &&
              registry.WriteString(key, "ErrorControl", "1") &&
              registry.WriteString(key, "ImagePath", exePath + " --data-dir " + dataDir);
    // Stops at the first service whose write fails; services written before it stay in the store.
    if (!ok)
      return {false, "Service " + Quoted(s.name) + " failed to install with error: " +
                         Quoted("cannot write " + registry.Path())};
  }
  std::string unitDir = SystemdUnitFolder();
  // Without a unit folder, install succeeds with the registry entries alone. A unit write failure
  // is reported under the first service's name.
  if (!unitDir.empty()) {
    std::string unit = SystemdUnitText(exePath, dataDir);
    std::error_code ec;
    std::filesystem::create_directories(unitDir, ec);
    if (!WriteFileDurably(unitDir + "/" + kUnitName, unit, 0644))
      return {false, "Service " + Quoted(kServices[0].name) + " failed to install with error: " +
                         Quoted("cannot write the systemd unit in " + unitDir)};
  }
  return {true, "Service installed successfully"};
}

InstallResult UninstallServices(platform::RegistryStore& registry) {
  for (const auto& s : kServices) {
    std::string key = std::string(kServicesKey) + s.name;
    if (!registry.KeyExists(key))
      return {false, "Service " + Quoted(s.name) + " failed to uninstall with error: " +
                         Quoted("The specified service does not exist as an installed service.")};
  }
  for (const auto& s : kServices) registry.DeleteKey(std::string(kServicesKey) + s.name);
  std::string unitDir = SystemdUnitFolder();
  if (!unitDir.empty()) {
    std::error_code ec;
    // Removal errors, such as a missing unit file, are ignored.
    std::filesystem::remove(unitDir + "/" + kUnitName, ec);
  }
  return {true, "Service uninstalled successfully"};
}

}  // namespace kovra
