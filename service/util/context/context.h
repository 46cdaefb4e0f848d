#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>

namespace vantrel::context {

struct CancelState;

// Context carries cancellation, an optional deadline and immutable values down a call
// chain. Copies share state: cancelling a context cancels every copy and every child.
//
// A blocking wait observes cancellation without polling: it registers a wake-up with
// OnCancel (close a socket, cancel a gRPC call, notify a condition variable) for as long as
// it waits. Deadlines are not pushed: a wait bounds its own time-out by Deadline().
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps a wake-up registered; destroying it removes the wake-up, waiting for it to finish
  // when it is running on another thread at that moment. Movable, not copyable.
  class Registration {
   public:
    Registration() = default;
    ~Registration();
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class Context;
    Registration(std::shared_ptr<CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    void Release();
    std::shared_ptr<CancelState> state_;
    uint64_t id_ = 0;
  };

  // The background context: never cancelled, no deadline, no values.
  static Context Background();

  // A child that carries value under the key type K (a private tag type of the caller).
  template <class K>
  Context WithValue(std::any value) const {
    return WithValueImpl(std::type_index(typeid(K)), std::move(value));
  }
  // The nearest value stored under K, or null.
  template <class K>
  const std::any* Value() const {
    return ValueImpl(std::type_index(typeid(K)));
  }

  // A child with its own cancel switch (Cancel on the child cancels only it and its children).
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  void Cancel() const;
  bool Cancelled() const;  // cancelled, by this context's switch or an ancestor's
  bool Done() const;       // cancelled or past its deadline
  bool HasDeadline() const;
  Clock::time_point Deadline() const;  // time_point::max() when none
  // "context deadline exceeded" past the deadline, otherwise "context canceled".
  std::string ErrText() const;

  // Runs wake once when the context is cancelled: at once on this thread when it already
  // is, otherwise on the cancelling thread. wake must be quick and must not block. A
  // context that can never be cancelled registers nothing.
  [[nodiscard]] Registration OnCancel(std::function<void()> wake) const;

  // Blocks until the context is done or until the given time; true when the context is done.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  Context WithValueImpl(std::type_index key, std::any value) const;
  const std::any* ValueImpl(std::type_index key) const;
  std::shared_ptr<const Node> node_;
};

}  // namespace vantrel::context
