/*
 * Sends log lines straight to a file descriptor, with no buffer in between, and returns failures
 * as error values. The two standard streams are shared instances that do not own their descriptor;
 * OpenAppend makes one that does, and its destructor closes it.
 */
#include "service/logger/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::logger {

std::shared_ptr<Output> Output::Stderr() {
  static const auto out = std::make_shared<Output>(STDERR_FILENO, "/dev/stderr", false);
  return out;
}

std::shared_ptr<Output> Output::Stdout() {
  static const auto out = std::make_shared<Output>(STDOUT_FILENO, "/dev/stdout", false);
  return out;
}

errors::Result<std::shared_ptr<Output>> Output::OpenAppend(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, errors::Error::Make("open " + path + ": " + std::strerror(errno))};
  return {std::make_shared<Output>(fd, path, true), {}};
}

Output::~Output() { Close(); }

errors::Error Output::Write(std::string_view line) {
  if (closed_) return errors::Error::Make("write " + name_ + ": file already closed");
  // The system may take fewer bytes than offered: if 60 of 100 are written, the next round sends
  // the other 40.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::Make("write " + name_ + ": " + std::strerror(errno));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Output::Close() {
  // Standard streams are not owned, so closing one changes nothing and later writes still go
  // through.
  if (closed_ || !owned_) return;
  closed_ = true;
  ::close(fd_);  // a failure to close is ignored: there is nothing left to do with it
}

}  // namespace vantrel::logger
