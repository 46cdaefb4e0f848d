#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The two clocks' faces the service shows. They differ on purpose: a saved record's times are
// always China's (GetLocalTimeNow, despite its name), while the "#$time" placeholder shows the
// machine's own zone (MachineZoneText).
namespace vantrel::timex {

// A point in time shown in a fixed zone: its UTC instant, the zone's name and offset.
struct ZonedTime {
  std::chrono::system_clock::time_point instant;
  std::string zone;
  int32_t offsetSeconds = 0;

  // "2006-01-02 15:04:05" in the zone.
  std::string Format() const;
};

// The same point in time in the fixed zone "CST", UTC+8 with no daylight saving, whatever
// the machine's own zone is.
ZonedTime GetLocalTimeNow(std::chrono::system_clock::time_point t);

// "2006-01-02", or "2006-01-02 15:04:05" unless dateOnly, in the machine's own zone (TZ).
std::string MachineZoneText(std::chrono::system_clock::time_point t, bool dateOnly);

}  // namespace vantrel::timex
