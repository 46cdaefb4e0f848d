#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Named timeutil: glibc already declares a `struct timex` in the global namespace.
namespace vantrel::timex {

// A point in time shown in a fixed zone: its UTC instant, the zone's name and offset.
struct ZonedTime {
  std::chrono::system_clock::time_point instant;
  std::string zone;
  int32_t offset_seconds = 0;

  // "2006-01-02 15:04:05" in the zone.
  std::string Format() const;
};

// The same point in time in the fixed zone "CST", UTC+8 with no daylight saving, whatever
// the machine's own zone is.
ZonedTime GetLocalTimeNow(std::chrono::system_clock::time_point t);

}  // namespace vantrel::timex
