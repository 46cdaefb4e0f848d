#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "service/init/zeebe/job_slots.h"

namespace vantrel::zeebe {

// Tells a worker that is stuck: slots held by jobs while no job is queued or running, no
// poll is in flight and no slot is free. Only a fault leaves the count so, and such a worker
// would take no job again while it looks alive. A job passes from the queue to its handler
// in a moment in which it is in neither, so the state must last `after` to count. Used by one
// thread.
class StuckWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Change { kNone, kStuck, kFreed };

  explicit StuckWatch(std::chrono::milliseconds after) : after_(after) {}

  // One look at the count, the jobs queued and those running.
  Change Look(const JobSlots::Counts& c, size_t queued, int running, Clock::time_point now) {
    const bool heldForNoJob = c.free == 0 && c.reserved == 0 && c.held > 0 && queued == 0 && running == 0;
    if (!heldForNoJob) {
      since_.reset();
      if (!stuck_) return Change::kNone;
      stuck_ = false;
      return Change::kFreed;
    }
    if (!since_) since_ = now;
    if (stuck_ || now - *since_ < after_) return Change::kNone;
    stuck_ = true;
    return Change::kStuck;
  }

  // How long the count has been held for no job; 0 when it is not.
  std::chrono::milliseconds HeldFor(Clock::time_point now) const {
    return since_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *since_) : std::chrono::milliseconds(0);
  }

 private:
  const std::chrono::milliseconds after_;
  std::optional<Clock::time_point> since_;
  bool stuck_ = false;
};

}  // namespace vantrel::zeebe
