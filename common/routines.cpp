/*
 * Small helpers used across the programs: folder creation that ends the process on failure,
 * elapsed-time text, in-memory stream prepending, decoding of encoded header words, host name and
 * version text, local date formats, and byte-wise text tests. DecodeMimeHeader drives three
 * private decoders, one per encoding letter, and each turns the data of one encoded word into raw
 * bytes. The uuencode decoder can throw UUCodeError, which reaches the caller of DecodeMimeHeader.
 * The date texts all go through LocalTm, so each one reflects the process's local zone.
 */
#include "common/routines.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <unistd.h>

#include "kovra_version.h"
#include "platform/system.h"

namespace kovra {

void EnsureFolder(const std::string& path) {
  if (!platform::MakeFolders(path)) {
    std::fprintf(stderr, "Courvane Ruzuveraza: Error creating folder %s\n", path.c_str());
    // _exit skips stdio's own flushing and the atexit handlers, so the message must be flushed
    // here or it could be lost.
    std::fflush(stderr);
    ::_exit(1);
  }
}

// Whole days, hours and minutes are peeled off largest first, each part only when at least one
// unit is left. For example, 90061500 gives "1 day(s) 1 hour(s) 1 minute(s)     1.50 second(s)"
// once 1500 ms remain. Seconds appear only when more than 1000 ms are left.
std::string FormatElapsedTime(int64_t ms) {
  if (ms <= 0) return "none";
  std::string out;
  int64_t left = ms;
  auto part = [&](int64_t unit, const char* name) {
    if (left >= unit) {
      out += std::to_string(left / unit) + name;
      left %= unit;
    }
  };
  part(86400000, " day(s) ");
  part(3600000, " hour(s) ");
  part(60000, " minute(s) ");
  if (left > 1000) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%8.2f", static_cast<double>(left) / 1000.0);
    out += buf;
    out += " second(s)";
  }
  return out;
}

void PrependToStream(std::string& stream, std::string_view text) { stream.insert(0, text); }

void PrependLineToStream(std::string& stream, std::string_view line) {
  // The line and its CR LF are joined first, so the stream is shifted once and not twice.
  std::string l(line);
  l += "\r\n";
  stream.insert(0, l);
}

namespace {

// Only upper-case hex digits count. The -1 makes DecodeQ keep the '=' as text unless a line break
// follows it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '_' becomes a space and "=XX" becomes one byte. An '=' before CR LF, LF CR or a lone CR or LF is
// a soft break and is dropped together with the break; any other '=' is kept. Example: "a_b=41"
// gives "a bA".
std::string DecodeQ(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c != '=') {
      out += c;
    } else if (i + 1 == s.size()) {
      // a trailing '=' is dropped
    } else if (i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (i + 2 < s.size() && ((s[i + 1] == '\r' && s[i + 2] == '\n') ||
                                    (s[i + 1] == '\n' && s[i + 2] == '\r'))) {
      i += 2;
    } else if (s[i + 1] == '\r' || s[i + 1] == '\n') {
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each Base64 character adds six bits to acc. Whenever eight or more bits are pending, the top
// byte is emitted. The first '=' ends the data. Example: "QQ" gives 16 and 16, twelve bits, so one
// byte, 65 ('A'), and four leftover bits are discarded.
std::string DecodeB(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) continue;  // stray characters are skipped
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// '`' and space both mean zero, and any byte outside ' ' to '`' throws UUCodeError.
int UUValue(char c) {
  if (c == '`' || c == ' ') return 0;
  if (c < ' ' || c > '`') throw UUCodeError();
  return (c - 32) & 0x3F;
}

// The first character is the line's byte count, capped at 45. The rest is read six bits at a time
// until that many bytes are out or the text ends, so a short line yields fewer bytes.
std::string DecodeU(std::string_view s) {
  std::string out;
  if (s.empty()) return out;
  size_t count = std::min<size_t>(static_cast<size_t>(UUValue(s[0])), 45);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 1; i < s.size() && out.size() < count; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(UUValue(s[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string DecodeMimeHeader(std::string_view value) {
  // Only spaces are trimmed here, not tabs or line breaks.
  size_t b = value.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = value.find_last_not_of(' ');
  std::string text(value.substr(b, e - b + 1));

  size_t from = 0;
  for (;;) {
    size_t start = text.find("=?", from);
    if (start == std::string::npos) break;
    size_t charsetEnd = text.find('?', start + 2);
    if (charsetEnd == std::string::npos) break;
    size_t letter = charsetEnd + 1;
    size_t close = text.find("?=", letter);
    if (close == std::string::npos) break;
    size_t next = text.find('?', close + 1);
    // When the first "?=" is really the '?' after the letter followed by a data '=', the next '?'
    // followed by '=' ends the word instead. In "=?x?Q?=41?=" the first match sits right after Q,
    // close moves to the final '?', and the data "=41" decodes to "A".
    if (next != std::string::npos && next + 1 < text.size() && text[next + 1] == '=') close = next;

    char enc = 'Q';
    // The letter counts only when a '?' follows it; a missing or unknown letter falls back to Q.
    // dataBegin is capped at close, so the data view never starts past its end.
    if (letter + 1 < text.size() && text[letter + 1] == '?') {
      char up = static_cast<char>(std::toupper(static_cast<unsigned char>(text[letter])));
      if (up == 'B' || up == 'Q' || up == 'U') enc = up;
    }
    size_t dataBegin = std::min(letter + 2, close);
    std::string_view data(text.data() + dataBegin, close - dataBegin);
    std::string decoded = enc == 'B' ? DecodeB(data) : enc == 'U' ? DecodeU(data) : DecodeQ(data);
    // The whole word from "=?" through "?=" is swapped for its bytes. Text outside encoded words,
    // including spaces between adjacent words, is kept.
    text.replace(start, close + 2 - start, decoded);
    // Continue after the decoded bytes so they are never decoded a second time.
    from = start + decoded.size();
  }
  return text;
}

std::string GetLocalComputerName() {
  char buf[256] = {};
  // The buffer starts zeroed and one byte is kept back, so the name stays NUL-terminated even when
  // gethostname truncates it. A failure gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf).substr(0, 255);
}

std::string GetFileVersionText(int kind) {
  // Any kind other than 1 gives the two-part form.
  std::string v = std::to_string(KOVRA_VERSION_MAJOR) + "." + std::to_string(KOVRA_VERSION_MINOR);
  if (kind == 1) v += "." + std::to_string(KOVRA_VERSION_PATCH) + "." + std::to_string(KOVRA_VERSION_TWEAK);
  return v;
}

namespace {
// localtime_r fills a caller-owned tm, so concurrent callers do not share the C library's static
// result.
std::tm LocalTm(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}
}  // namespace

std::string ShortDateText(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string LongTimeText(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string LogDateTimeText(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(t);
  // At exactly 00:00:00, only the date is written.
  if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0) return ShortDateText(t);
  return ShortDateText(t) + " " + LongTimeText(t);
}

std::string InternetDateText(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTm(t);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_gmtoff is the zone's offset east of UTC in seconds. It becomes minutes and is printed as
  // sign, hours and minutes: 3600 gives "+0100", and -16200 gives "-0430".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                sign, off / 60, off % 60);
  return buf;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string ToUpper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first; after that, bytes are compared one by one after std::tolower.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Splits at LF and strips one CR before it. A final LF adds no empty line, but inner blank lines
// stay: "a\r\n\nb\n" gives "a", "", "b", and empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// The separator goes only between lines, so a single line comes back unchanged and an empty list
// gives empty text.
std::string JoinLines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

bool HasControlCharacters(std::string_view s) {
  for (unsigned char c : s) {
    // Tab counts as a control byte here; bytes from 0x80 up do not.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsPlainName(std::string_view name) {
  // Backslash is refused as well as slash, so the name stays one component under either separator.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

}  // namespace kovra
