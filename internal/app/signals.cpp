/*
 * Hands operating-system signals from a dedicated sigwait thread to whoever calls Wait or
 * WaitUntil, through a single slot guarded by mu_. Take fills the slot or counts a drop, and the
 * waiters empty it by setting it back to 0. g_open keeps a second queue out until the destructor
 * has joined the thread and restored the mask.
 */
#include "internal/app/signals.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace vantrel::app {

namespace {

std::atomic<bool> g_open{false};

}  // namespace

errors::Result<std::unique_ptr<SignalQueue>> SignalQueue::Open(const std::vector<int>& signals,
                                                                const std::vector<int>& replaceable) {
  bool expected = false;
  if (!g_open.compare_exchange_strong(expected, true)) {
    return {nullptr, errors::Error::Make("signal queue already open")};
  }
  std::unique_ptr<SignalQueue> q(new SignalQueue());
  q->signals_ = signals;
  q->replaceable_ = replaceable;
  sigemptyset(&q->set_);
  for (int sig : signals) sigaddset(&q->set_, sig);
  // The mask is set before the thread starts, because the thread inherits it and sigwait needs the
  // signals blocked.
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
    // Checked before the slot, so the signal the destructor sends as a wake-up is neither queued
    // nor counted as dropped.
    if (closing_) return;
    // With SIGHUP replaceable, SIGTERM displaces a waiting SIGHUP, but a second SIGHUP is dropped.
    const bool weak_waiting = slot_ != 0 && std::find(replaceable_.begin(), replaceable_.end(), slot_) != replaceable_.end() &&
                              std::find(replaceable_.begin(), replaceable_.end(), sig) == replaceable_.end();
    if (slot_ == 0 || weak_waiting) {
      if (weak_waiting) ++dropped_;  // the waiting one gives way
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
  // woken_ is not looked at here, so Wake does not end this wait.
  cv_.wait(lock, [&] { return slot_ != 0; });
  const int sig = slot_;
  slot_ = 0;
  return sig;
}

int SignalQueue::WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return slot_ != 0 || woken_; });
  // A waiting signal wins over a wake-up or a passed deadline.
  const int sig = slot_;
  slot_ = 0;
  return sig;
}

void SignalQueue::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_all();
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

}  // namespace vantrel::app
