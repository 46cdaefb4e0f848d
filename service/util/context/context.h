#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <typeindex>

namespace context {

// Context carries cancellation, an optional deadline and immutable values down a call
// chain. Copies share state: cancelling a context cancels every copy and every child.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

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
  bool Done() const;  // cancelled or past its deadline
  bool HasDeadline() const;
  Clock::time_point Deadline() const;  // time_point::max() when none

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  Context WithValueImpl(std::type_index key, std::any value) const;
  const std::any* ValueImpl(std::type_index key) const;
  std::shared_ptr<const Node> node_;
};

}  // namespace context
