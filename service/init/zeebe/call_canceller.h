#pragma once

#include <functional>
#include <mutex>

namespace zeebe {

// Lets one thread abort the call another thread is blocked in. The calling thread Arms
// the abort of the call it is about to make and Disarms it when the call is over; any
// thread may Cancel, which aborts the armed call and makes every later Arm fail.
class CallCanceller {
 public:
  // Returns false (and arms nothing) when already cancelled.
  bool Arm(std::function<void()> abort);
  void Disarm();
  void Cancel();
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;         // guarded by mu_
  std::function<void()> abort_;    // guarded by mu_; must not block
};

}  // namespace zeebe
