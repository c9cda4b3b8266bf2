/*
 * Keeps an INI file as a list of text lines and answers lookups by scanning them. Section and key
 * names match without regard to case, and a key belongs to the nearest section header above it.
 * Reads take the object's own mutex and use the lines from the last Reload or write. Every write
 * takes the process-wide write lock, re-reads the file, edits the lines and saves them all with
 * CRLF endings through WriteFileDurably, so comments, blank lines and keys not named in the write
 * are kept.
 */
#include "platform/ini_file.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable_write.h"

namespace kovra::platform {
namespace {

std::string TrimWs(const std::string& s) {
  // A line made only of spaces, tabs, CR or LF trims to empty.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Case is folded byte by byte with tolower, so only ASCII letters match across case.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// "[name]" -> name, or empty optional-like flag.
bool SectionName(const std::string& line, std::string& name) {
  std::string t = TrimWs(line);
  // Text after the first ']' is ignored, e.g. "[Main] ; note" gives "Main"; "[Main" with no ']' is
  // not a header.
  if (t.size() < 2 || t.front() != '[') return false;
  auto close = t.find(']');
  if (close == std::string::npos) return false;
  name = TrimWs(t.substr(1, close - 1));
  return true;
}

bool KeyValue(const std::string& line, std::string& key, std::string& value) {
  std::string t = TrimWs(line);
  // Comment lines starting with ';' or '#', and headers, never count as keys.
  if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[') return false;
  // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c".
  auto eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = TrimWs(t.substr(0, eq));
  value = TrimWs(t.substr(eq + 1));
  // One matching pair of outer quotes is stripped, e.g. "\"x\"" gives x; mismatched quotes stay.
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                            (value.front() == '\'' && value.back() == '\'')))
    value = value.substr(1, value.size() - 2);
  // A line like "=x" has an empty key and is not treated as a key line.
  return !key.empty();
}

}  // namespace

// A missing or unreadable file leaves lines_ empty, so every read returns its default.
IniFile::IniFile(std::string path) : path_(std::move(path)) { Reload(); }

// Every write re-reads the file and is serialised with the writes of every
// other IniFile object in the process, so two writers of one file (the id
// counter and the hosted relay address in Settings.ini, say) never undo each
// other's change, and a change another program made meanwhile is kept.
std::mutex& IniFile::WriteLock() {
  static std::mutex m;
  return m;
}

void IniFile::Reload() {
  std::lock_guard l(mu_);
  ReadLines();
}

void IniFile::ReadLines() {
  lines_.clear();
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A trailing CR is dropped, so CRLF and LF files read alike.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(line);
  }
}

// The first matching header wins; a later header with the same name is never found.
int IniFile::FindSection(const std::string& section) const {
  std::string name;
  for (size_t i = 0; i < lines_.size(); ++i)
    if (SectionName(lines_[i], name) && SameName(name, section)) return static_cast<int>(i);
  return -1;
}

int IniFile::FindKey(int sectionLine, const std::string& key) const {
  std::string k, v, name;
  // The scan ends at the next header; it returns the first matching key in the section.
  for (size_t i = static_cast<size_t>(sectionLine) + 1; i < lines_.size(); ++i) {
    if (SectionName(lines_[i], name)) break;
    if (KeyValue(lines_[i], k, v) && SameName(k, key)) return static_cast<int>(i);
  }
  return -1;
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
  std::lock_guard l(mu_);
  int s = FindSection(section);
  return s >= 0 && FindKey(s, key) >= 0;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& def) const {
  std::lock_guard l(mu_);
  int s = FindSection(section);
  if (s < 0) return def;
  int k = FindKey(s, key);
  if (k < 0) return def;
  std::string kk, v;
  KeyValue(lines_[static_cast<size_t>(k)], kk, v);
  return v;
}

long long IniFile::ReadInteger(const std::string& section, const std::string& key, long long def) const {
  // A missing key or an empty value gives def.
  if (!HasKey(section, key)) return def;
  std::string v = ReadString(section, key, "");
  if (v.empty()) return def;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // Any text after the digits, e.g. "12abc", or a value out of the long long range also gives def.
  if (errno != 0 || end == v.c_str() || *end != '\0') return def;
  return n;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  // Any non-zero number reads as true; a word such as "yes" is not a number and yields def.
  long long sentinel = def ? 1 : 0;
  return ReadInteger(section, key, sentinel) != 0;
}

std::vector<std::string> IniFile::Sections() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  std::string name;
  for (const auto& line : lines_)
    if (SectionName(line, name)) out.push_back(name);
  return out;
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  int s = FindSection(section);
  if (s < 0) return out;
  std::string k, v, name;
  for (size_t i = static_cast<size_t>(s) + 1; i < lines_.size(); ++i) {
    if (SectionName(lines_[i], name)) break;
    if (KeyValue(lines_[i], k, v)) out.push_back(k);
  }
  return out;
}

bool IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  return WriteValues({{section, key, value}});
}

bool IniFile::WriteValues(const std::vector<IniValue>& values) {
  // Writers lock WriteLock before mu_, the same order as DeleteKey and EraseSection; reads take
  // only mu_.
  std::lock_guard w(WriteLock());
  std::lock_guard l(mu_);
  // The lines are re-read so that changes made to the file since the last read are kept.
  ReadLines();
  // Values are applied in order, so a later entry for the same key wins.
  for (const auto& v : values) SetLine(v.section, v.key, v.value);
  return Save();
}

void IniFile::SetLine(const std::string& section, const std::string& key, const std::string& value) {
  int s = FindSection(section);
  if (s < 0) {
    // A new section goes at the end, after one blank line unless the file is empty or already ends
    // in a blank line.
    if (!lines_.empty() && !TrimWs(lines_.back()).empty()) lines_.push_back("");
    lines_.push_back("[" + section + "]");
    lines_.push_back(key + "=" + value);
    return;
  }
  int k = FindKey(s, key);
  if (k >= 0) {
    // The key keeps its spelling from the file, and the line is rewritten without spaces or
    // quotes, e.g. "Port = 25" set to 26 becomes "Port=26".
    std::string oldKey, oldValue;
    KeyValue(lines_[static_cast<size_t>(k)], oldKey, oldValue);
    lines_[static_cast<size_t>(k)] = oldKey + "=" + value;
    return;
  }
  // Insert after the last non-blank line of the section.
  size_t insertAt = static_cast<size_t>(s) + 1;
  std::string name;
  // For example, a header at index 3, keys at 4 and 5, a blank line at 6 and the next header at 7
  // give insertAt 6, so the new key goes before the blank line.
  for (size_t i = static_cast<size_t>(s) + 1; i < lines_.size(); ++i) {
    if (SectionName(lines_[i], name)) break;
    if (!TrimWs(lines_[i]).empty()) insertAt = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<long>(insertAt), key + "=" + value);
}

bool IniFile::WriteInteger(const std::string& section, const std::string& key, long long value) {
  return WriteString(section, key, std::to_string(value));
}

bool IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}

bool IniFile::DeleteKey(const std::string& section, const std::string& key) {
  std::lock_guard w(WriteLock());
  std::lock_guard l(mu_);
  ReadLines();
  int s = FindSection(section);
  // A missing section or key counts as success, and nothing is saved.
  if (s < 0) return true;
  int k = FindKey(s, key);
  if (k < 0) return true;
  // Only the first matching key line goes; a repeated key further down stays.
  lines_.erase(lines_.begin() + k);
  return Save();
}

bool IniFile::EraseSection(const std::string& section) {
  std::lock_guard w(WriteLock());
  std::lock_guard l(mu_);
  ReadLines();
  int s = FindSection(section);
  if (s < 0) return true;
  // The section is removed up to the next header, including its comments and blank lines.
  size_t end = static_cast<size_t>(s) + 1;
  std::string name;
  while (end < lines_.size() && !SectionName(lines_[end], name)) ++end;
  lines_.erase(lines_.begin() + s, lines_.begin() + static_cast<long>(end));
  return Save();
}

bool IniFile::Save() {
  // Each line, the last one too, ends in CRLF; with no lines the saved file is empty.
  std::string text;
  for (const auto& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return WriteFileDurably(path_, text, mode_);
}

}  // namespace kovra::platform
