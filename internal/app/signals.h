#pragma once

// A queue of operating-system signals with room for one. While it is open, the registered
// signals no longer end the process: each one is put into the queue without blocking the
// sender, and dropped when the queue already holds a signal that has not been taken yet,
// unless the waiting one is replaceable (a hang-up must not hide a stop that follows it).
// Only one queue can be open in a process.
//
// The signals are blocked in the thread that opens the queue, and so in every thread it starts
// afterwards; one thread of the queue's own takes them with sigwait. Open it before starting
// other threads, or those threads keep the signals' default action. No handler runs inside
// whatever thread a signal happens to hit.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/error.h"

namespace vantrel::app {

class SignalQueue {
 public:
  // Registers signals on a new queue. A waiting signal of `replaceable` gives its place to
  // the next signal that is not. Fails when a queue is already open.
  static errors::Result<std::unique_ptr<SignalQueue>> Open(const std::vector<int>& signals,
                                                           const std::vector<int>& replaceable = {});
  // Restores the default action of the registered signals.
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until a signal is in the queue and takes it.
  int Wait();
  // Blocks until a signal is in the queue (taken and returned), Wake was called, or the
  // time has come; 0 in the last two cases.
  int WaitUntil(std::chrono::steady_clock::time_point until);
  // Ends the current and every later WaitUntil without a signal. Any thread.
  void Wake();
  // How many signals found the queue full.
  size_t Dropped();

 private:
  SignalQueue() = default;
  void Take();  // the waiting thread

  std::vector<int> signals_;
  std::vector<int> replaceable_;
  sigset_t set_{};       // the registered signals
  sigset_t previous_{};  // the opening thread's mask before Open
  std::thread waiter_;

  std::mutex mu_;
  std::condition_variable cv_;
  int slot_ = 0;          // guarded by mu_: the signal waiting to be taken, 0 for none
  size_t dropped_ = 0;    // guarded by mu_
  bool closing_ = false;  // guarded by mu_
  bool woken_ = false;    // guarded by mu_
};

// The signal's name as written in the signal line: "hangup", "interrupt", "terminated", "quit".
std::string SignalName(int sig);

}  // namespace vantrel::app
