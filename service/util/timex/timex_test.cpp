/*
 * Formats one table of instants under three settings of the process's TZ and expects the same
 * China time from each.
 */
#include "service/util/timex/timex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vantrel::timex {
namespace {

// Reads the calendar fields as UTC; sys_days counts days from 1970 and never looks at TZ.
std::chrono::system_clock::time_point Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(GetLocalTimeNow, FixedChinaZoneWhateverTheMachineZone) {
  struct Row {
    std::chrono::system_clock::time_point t;
    const char* want;
  };
  // The day changes at 16:00 UTC, so 15:59:59 and 16:00:00 on 31 December fall in different years.
  // Other rows reach a leap day and instants before 1970, where the count is negative.
  const Row rows[] = {
      {Utc(2026, 12, 15, 16, 30, 0), "2026-12-16 00:30:00"},
      {Utc(2026, 12, 31, 15, 59, 59), "2026-12-31 23:59:59"},
      {Utc(2026, 12, 31, 16, 0, 0), "2027-01-01 00:00:00"},
      {Utc(2024, 2, 28, 20, 5, 9), "2024-02-29 04:05:09"},
      {Utc(1970, 1, 1, 0, 0, 0), "1970-01-01 08:00:00"},
      {Utc(1969, 12, 31, 15, 59, 59), "1969-12-31 23:59:59"},
      {Utc(1700, 3, 4, 1, 2, 3), "1700-03-04 09:02:03"},
      {Utc(2262, 1, 1, 0, 0, 0), "2262-01-01 08:00:00"},
  };
  for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ value before the rows are formatted.
    tzset();
    for (const auto& row : rows) {
      ZonedTime z = GetLocalTimeNow(row.t);
      EXPECT_EQ(z.Format(), row.want) << tz;
      EXPECT_EQ(z.zone, "CST");
      EXPECT_EQ(z.offsetSeconds, 28800);
    }
  }
}

}  // namespace
}  // namespace vantrel::timex
