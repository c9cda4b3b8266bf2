// Small routines shared by several parts of both programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// Creates the folder and any missing parent. When it still does not exist,
// prints "Error creating folder <path>" (caption "Courvane Ruzuveraza") to
// stderr and ends the process.
void EnsureFolder(const std::string& path);

// "none" for <= 0, else "D day(s) H hour(s) M minute(s) %8.2f second(s)".
std::string FormatElapsedTime(int64_t ms);

// Stream helpers: the stream is a byte string held in memory.
void PrependToStream(std::string& stream, std::string_view text);
void PrependLineToStream(std::string& stream, std::string_view line);  // line + CR LF

// Raised by DecodeMimeHeader on a bad uuencoded word.
class UUCodeError : public std::runtime_error {
 public:
  UUCodeError() : std::runtime_error("UUCODE: Message format error") {}
};
// Decodes RFC 2047-style encoded words (B, Q, U; other letters count as Q).
std::string DecodeMimeHeader(std::string_view value);

// The computer's name (gethostname), at most 255 characters.
std::string GetLocalComputerName();
// kind 0: "major.minor"; kind 1: "major.minor.release.build".
std::string GetFileVersionText(int kind);

// Local date and time texts used in logs and records. The short date is
// "yyyy-mm-dd", the long time "hh:mm:ss".
std::string ShortDateText(std::chrono::system_clock::time_point t);
std::string LongTimeText(std::chrono::system_clock::time_point t);
// Short date, space, long time; the time is left out at exactly midnight.
std::string LogDateTimeText(std::chrono::system_clock::time_point t);
// RFC 5322 date with the local zone, e.g. "Sun, 13 Dec 2026 10:00:00 +0100".
std::string InternetDateText(std::chrono::system_clock::time_point t);

// Text helpers.
std::string Trim(std::string_view s);           // spaces, tabs, CR, LF
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);
std::vector<std::string> SplitLines(std::string_view text);  // LF or CR LF; last empty line dropped
std::string JoinLines(const std::vector<std::string>& lines, std::string_view sep = "\r\n");
// True when `s` holds a byte below 0x20 (CR, LF, NUL, tab ...) or DEL.
bool HasControlCharacters(std::string_view s);

// A name usable as one path component: not empty, no '/', '\\' or NUL, not
// "." or "..". Login and sender names that are not plain get no files.
bool IsPlainName(std::string_view name);

}  // namespace kovra
