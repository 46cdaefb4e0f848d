#include "internal/app/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace app {

namespace {

// Shared with the signal handler: the one slot of the queue and the pipe that wakes Wait.
std::atomic<int> g_slot{0};
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_open{false};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free slot");

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  int empty = 0;
  if (g_slot.compare_exchange_strong(empty, sig)) {
    const char byte = 1;
    const int fd = g_write_fd.load();
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, &byte, 1);
      (void)ignored;
    }
  }
  errno = saved;
}

}  // namespace

errors::Result<std::unique_ptr<SignalQueue>> SignalQueue::Open(const std::vector<int>& signals) {
  bool expected = false;
  if (!g_open.compare_exchange_strong(expected, true)) {
    return {nullptr, errors::Error::Make("signal queue already open")};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_open = false;
    return {nullptr, errors::Error::Make(std::string("signal pipe: ") + std::strerror(errno))};
  }
  g_slot = 0;
  g_write_fd = fds[1];
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) ::sigaction(sig, &sa, nullptr);
  return {std::unique_ptr<SignalQueue>(new SignalQueue(signals, fds[0])), {}};
}

SignalQueue::~SignalQueue() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : signals_) ::sigaction(sig, &sa, nullptr);
  const int write_fd = g_write_fd.exchange(-1);
  ::close(write_fd);
  ::close(read_fd_);
  g_slot = 0;
  g_open = false;
}

int SignalQueue::Wait() {
  while (true) {
    char byte;
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n == 1) {
      const int sig = g_slot.exchange(0);
      if (sig != 0) return sig;
    }
    // n < 0 with EINTR: a handler ran on this thread; read again.
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace app
