#include "internal/app/signals.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace app {

namespace {

std::atomic<bool> g_open{false};

}  // namespace

errors::Result<std::unique_ptr<SignalQueue>> SignalQueue::Open(const std::vector<int>& signals) {
  bool expected = false;
  if (!g_open.compare_exchange_strong(expected, true)) {
    return {nullptr, errors::Error::Make("signal queue already open")};
  }
  std::unique_ptr<SignalQueue> q(new SignalQueue());
  q->signals_ = signals;
  sigemptyset(&q->set_);
  for (int sig : signals) sigaddset(&q->set_, sig);
  if (int rc = pthread_sigmask(SIG_BLOCK, &q->set_, &q->previous_); rc != 0) {
    g_open = false;
    return {nullptr, errors::Error::Make(std::string("signal mask: ") + std::strerror(rc))};
  }
  SignalQueue* self = q.get();
  q->waiter_ = std::thread([self] { self->Take(); });
  return {std::move(q), {}};
}

void SignalQueue::Take() {
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    std::lock_guard lock(mu_);
    if (closing_) return;
    if (slot_ == 0) {
      slot_ = sig;
      cv_.notify_one();
    } else {
      ++dropped_;  // a signal that finds the slot taken is dropped
    }
  }
}

SignalQueue::~SignalQueue() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // Wake the waiting thread with one of its own signals; it sees closing_ and ends.
  if (!signals_.empty()) pthread_kill(waiter_.native_handle(), signals_.front());
  waiter_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  g_open = false;
}

int SignalQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_ != 0; });
  const int sig = slot_;
  slot_ = 0;
  return sig;
}

size_t SignalQueue::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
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
