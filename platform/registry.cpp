/*
 * Keeps registry-style values in an INI file, one section per key path and one entry per value
 * name. Reads reload the file first, so values that other processes wrote show at once. Writes and
 * deletes go straight to IniFile, which re-reads and rewrites the file itself.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/system.h"

namespace kovra::platform {

RegistryStore::RegistryStore(std::string path) : path_(std::move(path)) {
  auto parent = std::filesystem::path(path_).parent_path();
  // A bare file name has an empty parent, so no folder is made for it.
  if (!parent.empty()) MakeFolders(parent.string());
  ini_ = std::make_unique<IniFile>(path_);
  ini_->SetFileMode(0600);
}

std::string RegistryStore::DefaultMachinePath(const std::string& dataDir) {
  if (const char* p = std::getenv("KOVRA_MACHINE_REGISTRY"); p && *p) return p;
  // The shared folder is used only if it exists or can be made and is writable; otherwise a
  // dataDir of "/srv/k" gives "/srv/k/.registry.ini".
  if (MakeFolders("/var/lib/kovra") && ::access("/var/lib/kovra", W_OK) == 0) return "/var/lib/kovra/registry.ini";
  std::string d = dataDir;
  if (!d.empty() && d.back() != '/') d += '/';
  return d + ".registry.ini";
}

std::string RegistryStore::DefaultUserPath() {
  if (const char* p = std::getenv("KOVRA_USER_REGISTRY"); p && *p) return p;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else {
    base = "/tmp";
  }
  return base + "/kovra/registry.ini";
}

std::optional<std::string> RegistryStore::ReadString(const std::string& key, const std::string& name) const {
  // Other programs write the store while we run (the administrator password
  // set from the command line or by the monitor): every read is of the file.
  ini_->Reload();
  // HasKey separates a missing value, returned as nullopt, from one stored empty, which the empty
  // default alone could not show.
  if (!ini_->HasKey(key, name)) return std::nullopt;
  return ini_->ReadString(key, name, "");
}

bool RegistryStore::WriteString(const std::string& key, const std::string& name, const std::string& value) {
  return ini_->WriteString(key, name, value);
}

bool RegistryStore::DeleteValue(const std::string& key, const std::string& name) {
  return ini_->DeleteKey(key, name);
}

bool RegistryStore::DeleteKey(const std::string& key) { return ini_->EraseSection(key); }

bool RegistryStore::KeyExists(const std::string& key) const {
  ini_->Reload();
  // Names are compared without regard to case, as IniFile's lookups are, so "Software\A" finds a
  // section stored as "SOFTWARE\A".
  for (const auto& s : ini_->Sections())
    if (s.size() == key.size() && std::equal(s.begin(), s.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  return false;
}

}  // namespace kovra::platform
