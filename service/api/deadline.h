#pragma once

// The one time limit of a request on the own client, counted from its start, and the socket
// time-outs that keep each blocking read and write within it.

#include <chrono>
#include <cstddef>
#include <string>

namespace vantrel::api::wire {

using Clock = std::chrono::steady_clock;

// The time limit of one request, counted from its start; a limit of 0 is none.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : start_(Clock::now()), limited_(limit.count() > 0) {
    if (limited_) end_ = start_ + limit;
  }
  bool limited() const { return limited_; }
  Clock::time_point end() const { return limited_ ? end_ : Clock::time_point::max(); }
  long ElapsedMs() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }
  // Milliseconds left, rounded up; 0 once the time is up. Only for a limited deadline.
  long RemainingMs() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<long>(left) : 0;
  }

 private:
  Clock::time_point start_;
  Clock::time_point end_{};
  bool limited_;
};

// "Operation timed out after N milliseconds with M bytes received", as libcurl says it.
std::string TimedOut(const Deadline& dl, size_t received);

// Sets the socket's send and receive time-outs to ms (0: none) unless *current_ms already
// says so; *current_ms follows the socket.
bool SetSocketTimeout(int fd, long* current_ms, long ms);

// Bounds the socket's time-outs by the time dl has left, setting them only when they would
// outlast it or fall more than a second short of it. False once the time is up.
bool BoundSocketTimeout(int fd, long* current_ms, const Deadline& dl);

// The text of an errno value.
std::string ErrnoText(int err);

}  // namespace vantrel::api::wire
