/*
 * Turns points in time into text, either in fixed UTC+8 by chrono arithmetic alone or in the
 * machine's own zone through localtime_r. GetLocalTimeNow only pairs the instant with a zone name
 * and offset. The shift is made when Format runs, so the stored instant stays in UTC.
 */
#include "service/util/timex/timex.h"

#include <time.h>

#include <cstdio>
#include <string>

namespace vantrel::timex {

namespace {
constexpr int32_t kChinaOffset = 8 * 3600;
}

std::string ZonedTime::Format() const {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, where a duration_cast would round up towards
  // zero. Adding the offset before the split into days moves the date too: 16:30 UTC plus 28800 s
  // is 00:30 of the next day.
  auto local = floor<seconds>(instant) + seconds(offsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  // Every record carries one: the digits by hand cost a fraction of general formatting. The
  // clock's nanoseconds span the years 1677 to 2262: four digits each.
  char text[] = "0000-00-00 00:00:00";
  // Fills the field from its last digit back, so short values keep leading zeros: put(5, 7, 2)
  // writes '7' at 6 and '0' at 5.
  auto put = [&text](size_t at, unsigned value, size_t digits) {
    for (size_t i = digits; i > 0; --i, value /= 10) text[at + i - 1] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, static_cast<unsigned>(hms.hours().count()), 2);
  put(14, static_cast<unsigned>(hms.minutes().count()), 2);
  put(17, static_cast<unsigned>(hms.seconds().count()), 2);
  // sizeof counts the closing zero byte, which must not become part of the string.
  return std::string(text, sizeof text - 1);
}

ZonedTime GetLocalTimeNow(std::chrono::system_clock::time_point t) { return ZonedTime{t, "CST", kChinaOffset}; }

std::string MachineZoneText(std::chrono::system_clock::time_point now, bool dateOnly) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  const int n = dateOnly ? std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)
                         : std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace vantrel::timex
