#include "service/util/timex/timex.h"

#include <fmt/format.h>

namespace vantrel::timex {

namespace {
constexpr int32_t kChinaOffset = 8 * 3600;
}

std::string ZonedTime::Format() const {
  using namespace std::chrono;
  auto local = floor<seconds>(instant) + seconds(offset_seconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

ZonedTime GetLocalTimeNow(std::chrono::system_clock::time_point t) { return ZonedTime{t, "CST", kChinaOffset}; }

}  // namespace vantrel::timex
