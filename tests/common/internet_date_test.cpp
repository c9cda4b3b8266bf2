// Dates of mail records as the expiry pass reads them.
#include <gtest/gtest.h>

#include "common/internet_date.h"

namespace kovra {
namespace {

// Turns a parsed time into seconds since the epoch, with -1 standing for no result so failures fit
// in the same table.
int64_t Epoch(std::optional<TimePoint> t) {
  return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() : -1;
}

// Every accepted text is the same instant. A numeric offset or a zone name shifts the clock time.
// A missing zone counts as UTC and missing seconds as zero. A trailing comment in parentheses is
// ignored, and "26" reads as 2026.
TEST(InternetDateTest, ReadsZonesAndVariants) {
  // 2026-12-13 09:00:00 UTC
  constexpr int64_t kT = 1797152400;
  struct Case {
    const char* text;
    int64_t epoch;
  } cases[] = {
      {"Sun, 13 Dec 2026 10:00:00 +0100", kT},
      {"Sun,13 Dec 2026 10:00:00 +0100", kT},
      {"13 Dec 2026 10:00:00 +0100", kT},
      {"Sun, 13 Dec 2026 04:00:00 -0500", kT},
      {"Sun, 13 Dec 2026 04:00:00 EST", kT},
      {"Sun, 13 Dec 2026 09:00:00 GMT", kT},
      {"Sun, 13 Dec 2026 09:00 UT", kT},
      {"Sun, 13 Dec 2026 09:00:00", kT},
      {"Sun, 13 Dec 2026 09:00:00 +0000 (UTC)", kT},
      {"  Sun, 13 december 2026 09:00:00 z  ", kT},
      {"Sun, 13 Dec 26 09:00:00 +0000", kT},
      {"", -1},
      {"yesterday", -1},
      {"Sun, 32 Dec 2026 09:00:00 +0000", -1},
      {"Sun, 13 Foo 2026 09:00:00 +0000", -1},
      {"Sun, 13 Dec 2026 25:00:00 +0000", -1},
      {"Sun, 13 Dec 2026 09:00:00 +01", -1},
      {"Sun, 13 Dec 2026 09:00:00 Mars", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Epoch(ParseInternetDate(c.text)), c.epoch) << c.text;
}

TEST(InternetDateTest, ShortDateFallback) {
  EXPECT_TRUE(ParseShortDate("2026-12-13"));
  EXPECT_TRUE(ParseShortDate("2026-12-13 10:11:12"));
  // The two differ by ten hours, 36000 seconds, so a date alone is read as midnight.
  EXPECT_EQ(Epoch(ParseShortDate("2026-12-13 10:00:00")) - Epoch(ParseShortDate("2026-12-13")),
            36000);
  EXPECT_FALSE(ParseShortDate("13/12/2026"));
  EXPECT_FALSE(ParseShortDate("2026-13-01"));
  // A time needs its seconds, so "10:00" alone is refused.
  EXPECT_FALSE(ParseShortDate("2026-12-13 10:00"));
}

}  // namespace
}  // namespace kovra
