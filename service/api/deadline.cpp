#include "service/api/deadline.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

namespace vantrel::api::wire {

std::string ErrnoText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
}

std::string TimedOut(const Deadline& dl, size_t received) {
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received", dl.ElapsedMs(), received);
}

// Sets the socket's send and receive time-outs; 0 means none. Kept on the connection so that
// a request with the usual limit makes no system call for it.
bool SetSocketTimeout(int fd, long* current_ms, long ms) {
  if (*current_ms == ms) return true;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return false;
  *current_ms = ms;
  return true;
}

bool BoundSocketTimeout(int fd, long* current_ms, const Deadline& dl) {
  const long left = dl.RemainingMs();
  if (left == 0) return false;
  // Only shrinking costs a system call: a socket time-out up to a second shorter than the
  // time left is kept, and a read that ends on it early is simply made again.
  if (*current_ms != 0 && *current_ms <= left && *current_ms > left - 1000) return true;
  return SetSocketTimeout(fd, current_ms, left);
}

}  // namespace vantrel::api::wire
