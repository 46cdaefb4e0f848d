#include "service/init/zeebe/call_canceller.h"

#include <utility>

namespace zeebe {

bool CallCanceller::Arm(std::function<void()> abort) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  abort_ = std::move(abort);
  return true;
}

void CallCanceller::Disarm() {
  std::lock_guard lock(mu_);
  abort_ = nullptr;
}

void CallCanceller::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // Aborting under the lock keeps the call's context alive: Disarm waits for us.
  if (abort_) abort_();
}

bool CallCanceller::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

}  // namespace zeebe
