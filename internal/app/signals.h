#pragma once

// A queue of operating-system signals with room for one. While it is open, the registered
// signals no longer end the process: each one is put into the queue without blocking the
// sender, and dropped when the queue already holds a signal that has not been taken yet.
// Only one queue can be open in a process.

#include <memory>
#include <string>
#include <vector>

#include "service/errors/error.h"

namespace app {

class SignalQueue {
 public:
  // Registers signals on a new queue. Fails when a queue is already open.
  static errors::Result<std::unique_ptr<SignalQueue>> Open(const std::vector<int>& signals);
  // Restores the default action of the registered signals.
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until a signal is in the queue and takes it.
  int Wait();

 private:
  SignalQueue(std::vector<int> signals, int read_fd) : signals_(std::move(signals)), read_fd_(read_fd) {}
  std::vector<int> signals_;
  int read_fd_;
};

// The signal's name as written in the signal line: "hangup", "interrupt", "terminated", "quit".
std::string SignalName(int sig);

}  // namespace app
