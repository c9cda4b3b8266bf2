// Reading the dates kept in mail records: the expiry pass and the monitor's mail list.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kovra {

using TimePoint = std::chrono::system_clock::time_point;

// An Internet message date ("Sun, 13 Dec 2026 10:00:00 +0100"): optional
// weekday (with or without a space after its comma), day, month name, two- or
// four-digit year, hh:mm[:ss], and a numeric or named zone (none means GMT).
std::optional<TimePoint> ParseInternetDate(std::string_view text);
// The fallback: the short date format ("yyyy-mm-dd"), optionally followed by
// the long time ("hh:mm:ss"), in local time.
std::optional<TimePoint> ParseShortDate(std::string_view text);

}  // namespace kovra
