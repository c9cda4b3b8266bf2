/*
 * Reads the two date forms found in mail records. ParseInternetDate walks the text with a Scanner
 * that skips spaces and parenthesised comments before each token, reads weekday, day, month, year,
 * time and zone in that order, checks the ranges, and converts through timegm, moving the result
 * to UTC by the zone offset. ParseShortDate reads "yyyy-mm-dd[ hh:mm:ss]" with sscanf as local
 * time through mktime.
 */
#include "common/internet_date.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/routines.h"

namespace kovra {

namespace {

struct Scanner {
  std::string_view s;
  size_t p = 0;
  void SkipSpace() {
    for (;;) {
      while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
      // Comments such as "(UTC)" carry nothing we need.
      if (p < s.size() && s[p] == '(') {
        size_t close = s.find(')', p);
        // An unclosed "(" swallows the rest of the text.
        p = close == std::string_view::npos ? s.size() : close + 1;
        continue;
      }
      return;
    }
  }
  std::string_view Word() {
    SkipSpace();
    size_t b = p;
    while (p < s.size() && std::isalpha(static_cast<unsigned char>(s[p]))) ++p;
    return s.substr(b, p - b);
  }
  // Stops after maxDigits even when more digits follow; with too few digits it returns nullopt
  // with p already past them.
  std::optional<int> Number(size_t minDigits, size_t maxDigits) {
    SkipSpace();
    size_t b = p;
    int v = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])) && p - b < maxDigits)
      v = v * 10 + (s[p++] - '0');
    if (p - b < minDigits) return std::nullopt;
    return v;
  }
  bool Eat(char c) {
    SkipSpace();
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return p >= s.size();
  }
};

int MonthIndex(std::string_view w) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                "jul", "aug", "sep", "oct", "nov", "dec"};
  if (w.size() < 3) return -1;
  // Only the first three letters count, in any case, so "December" and "DEC" both give 11.
  std::string lw = ToLower(w.substr(0, 3));
  for (int i = 0; i < 12; ++i)
    if (lw == names[i]) return i;
  return -1;
}

std::optional<int> NamedZoneMinutes(std::string_view w) {
  std::string u = ToUpper(w);
  if (u == "UT" || u == "UTC" || u == "GMT" || u == "Z") return 0;
  if (u == "EST") return -300;
  if (u == "EDT") return -240;
  if (u == "CST") return -360;
  if (u == "CDT") return -300;
  if (u == "MST") return -420;
  if (u == "MDT") return -360;
  if (u == "PST") return -480;
  if (u == "PDT") return -420;
  // Any other single letter reads as UTC.
  if (u.size() == 1) return 0;  // military zones carry no reliable meaning
  return std::nullopt;
}

}  // namespace

std::optional<TimePoint> ParseInternetDate(std::string_view text) {
  Scanner sc{text};
  // A leading word is the weekday; its comma may lack the space after it.
  if (!sc.Word().empty()) sc.Eat(',');
  auto day = sc.Number(1, 2);
  if (!day) return std::nullopt;
  int month = MonthIndex(sc.Word());
  if (month < 0) return std::nullopt;
  sc.SkipSpace();
  size_t yb = sc.p;
  auto year = sc.Number(2, 4);
  if (!year) return std::nullopt;
  size_t ydigits = sc.p - yb;
  // "99" gives 1999 and "26" gives 2026; three digits count from 1900, so "126" gives 2026.
  if (ydigits == 2) *year += *year < 50 ? 2000 : 1900;
  else if (ydigits == 3) *year += 1900;
  auto hour = sc.Number(1, 2);
  if (!hour || !sc.Eat(':')) return std::nullopt;
  auto minute = sc.Number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (sc.Eat(':')) {
    auto sec = sc.Number(2, 2);
    if (!sec) return std::nullopt;
    second = *sec;
  }
  int zone = 0;
  sc.SkipSpace();
  if (sc.p < text.size() && (text[sc.p] == '+' || text[sc.p] == '-')) {
    int sign = text[sc.p] == '-' ? -1 : 1;
    ++sc.p;
    auto hhmm = sc.Number(4, 4);
    if (!hhmm) return std::nullopt;
    // "+0130" gives 90 minutes and "-0500" gives -300.
    zone = sign * ((*hhmm / 100) * 60 + *hhmm % 100);
  } else if (!sc.AtEnd()) {
    auto named = NamedZoneMinutes(sc.Word());
    if (!named) return std::nullopt;
    zone = *named;
  }
  // A second of 60 is let through for a leap second.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = second;
  time_t t = timegm(&tm);
  // timegm returns -1 both on failure and for the last second of 1969, so -1 is refused only in
  // other years.
  if (t == static_cast<time_t>(-1) && *year != 1969) return std::nullopt;
  // Subtracting the offset gives UTC: 10:00 at +0100 becomes 09:00 UTC.
  return std::chrono::system_clock::from_time_t(t - static_cast<time_t>(zone) * 60);
}

std::optional<TimePoint> ParseShortDate(std::string_view text) {
  std::string t = Trim(text);
  int y, mo, d, h = 0, mi = 0, s = 0;
  char tail = 0;
  int n = std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
  // 3 fields is a date alone and 6 a full time; a time without seconds (5) or any trailing
  // character (7) is refused.
  if (n != 3 && n != 6) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime work out whether daylight saving was in force on that date.
  tm.tm_isdst = -1;
  time_t r = std::mktime(&tm);
  if (r == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(r);
}

}  // namespace kovra
