#pragma once

#include <chrono>
#include <functional>

// The clocks code reads through a function, so a test can set the time. Two of them, for two
// uses: the wall clock for a time that is shown or kept (a log line, a saved record, a
// token's expiry as the token endpoint dates it), the steady clock for a time that is
// measured (how long a job has waited), which a step of the wall clock must not move.
namespace vantrel::timex {

using WallNow = std::function<std::chrono::system_clock::time_point()>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// now, or the real clock when now is empty.
inline WallNow OrSystemClock(WallNow now) {
  return now ? std::move(now) : WallNow([] { return std::chrono::system_clock::now(); });
}
inline SteadyNow OrSteadyClock(SteadyNow now) {
  return now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); });
}

}  // namespace vantrel::timex
