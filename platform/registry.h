// The registry stand-in: two small key/value stores kept as INI files of mode
// 0600, one section per key path. The machine store replaces HKEY_LOCAL_MACHINE,
// the user store HKEY_CURRENT_USER.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ini_file.h"

namespace kovra::platform {

// The product key under which Rootpath and AdminPassword live.
inline constexpr const char* kProductKey = "SOFTWARE\\Tarnwell\\Courvane Ruzuveraza";

class RegistryStore {
 public:
  explicit RegistryStore(std::string path);
  // Machine store location: $KOVRA_MACHINE_REGISTRY, else /var/lib/kovra/registry.ini
  // when writable, else <dataDir>/.registry.ini.
  static std::string DefaultMachinePath(const std::string& dataDir);
  // User store location: $KOVRA_USER_REGISTRY, else $XDG_CONFIG_HOME (or ~/.config)/kovra/registry.ini.
  static std::string DefaultUserPath();

  // Reads go to the file each time, so a value another process wrote counts at once.
  std::optional<std::string> ReadString(const std::string& key, const std::string& name) const;
  bool WriteString(const std::string& key, const std::string& name, const std::string& value);
  bool DeleteValue(const std::string& key, const std::string& name);
  bool DeleteKey(const std::string& key);
  bool KeyExists(const std::string& key) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<IniFile> ini_;
};

}  // namespace kovra::platform
