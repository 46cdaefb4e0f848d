#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vantrel::zeebe {

// A bounded FIFO between the poller and the job stream (producers) and the handler threads
// (consumers). Close wakes both sides; items still queued are dropped, and kept with those
// pushed after the close for TakeLeft (the worker hands them back to the engine).
template <class T>
class JobQueue {
 public:
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

  // Blocks while full. Returns false (item dropped, kept for TakeLeft) once closed.
  bool Push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) {
      left_.push_back(std::move(item));
      return false;
    }
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks while empty. Returns nullopt once closed, even if items remain.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  // Returns how many items were dropped.
  std::size_t Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    const std::size_t dropped = items_.size();
    for (T& item : items_) left_.push_back(std::move(item));
    items_.clear();
    notFull_.notify_all();
    notEmpty_.notify_all();
    return dropped;
  }

  // The items dropped by Close and pushed after it, in that order; each is given out once.
  std::deque<T> TakeLeft() {
    std::lock_guard lock(mu_);
    return std::exchange(left_, {});
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;  // guarded by mu_
  std::deque<T> left_;   // guarded by mu_: dropped by Close or pushed after it
  bool closed_ = false;  // guarded by mu_
};

}  // namespace vantrel::zeebe
