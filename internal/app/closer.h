#pragma once

// The step that closes something start-up opened (a connector's cleanup, the job worker's
// closing, the log file's release), held so that it runs exactly once: at Close, or when its
// owner is destroyed. Members of an owner are destroyed in reverse order of declaration, so
// the steps of an owner run in reverse order of opening.

#include <functional>
#include <utility>

namespace vantrel::app {

class Closer {
 public:
  Closer() = default;
  explicit Closer(std::function<void()> close) : close_(std::move(close)) {}
  Closer(Closer&& other) noexcept : close_(std::exchange(other.close_, nullptr)) {}
  Closer& operator=(Closer&& other) noexcept {
    if (this != &other) {
      Close();
      close_ = std::exchange(other.close_, nullptr);
    }
    return *this;
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() { Close(); }

  // Runs the step now, if it has not run yet. Not for two threads at once.
  void Close() {
    if (std::function<void()> close = std::exchange(close_, nullptr)) close();
  }

  // Drops the step unrun: what it would close stays open until the process ends.
  void Keep() { close_ = nullptr; }

 private:
  std::function<void()> close_;
};

}  // namespace vantrel::app
