// INI files with the profile semantics the settings rely on: section and key
// names are case-insensitive, a missing or malformed integer gives the
// default, booleans are "1"/"0" and any non-zero integer reads true, and
// writing one key keeps every other line of the file. Writes are durable.
#pragma once

#include <mutex>
#include <string>
#include <vector>
#include <sys/types.h>

namespace kovra::platform {

struct IniValue {
  std::string section, key, value;
};

class IniFile {
 public:
  // Reads the file (a missing file is an empty one).
  explicit IniFile(std::string path);

  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  long long ReadInteger(const std::string& section, const std::string& key, long long def) const;
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;
  bool HasKey(const std::string& section, const std::string& key) const;
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(const std::string& section) const;

  // Each write re-reads the file, changes the one line and rewrites the file
  // at once (atomically).
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  bool WriteInteger(const std::string& section, const std::string& key, long long value);
  bool WriteBool(const std::string& section, const std::string& key, bool value);
  // Several keys in one re-read and one rewrite, applied in order; every
  // other line is kept as for a single write.
  bool WriteValues(const std::vector<IniValue>& values);
  bool DeleteKey(const std::string& section, const std::string& key);
  bool EraseSection(const std::string& section);

  // Mode used when the file is (re)written; 0600 for files with secrets.
  void SetFileMode(mode_t mode) { mode_ = mode; }
  const std::string& Path() const { return path_; }
  // Re-reads the file from disk.
  void Reload();

 private:
  bool Save();
  void ReadLines();
  void SetLine(const std::string& section, const std::string& key, const std::string& value);
  static std::mutex& WriteLock();
  int FindSection(const std::string& section) const;  // index of header line or -1
  int FindKey(int sectionLine, const std::string& key) const;
  std::string path_;
  std::vector<std::string> lines_;
  mode_t mode_ = 0600;
  mutable std::mutex mu_;
};

}  // namespace kovra::platform
