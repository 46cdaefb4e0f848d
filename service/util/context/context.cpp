#include "service/util/context/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vantrel::context {

// One cancel switch with the wake-ups registered on it. A child's switch is linked to its
// parent's by a wake-up that cancels the child, so cancelling reaches every descendant
// before Cancel returns.
struct CancelState {
  std::mutex mu;
  std::condition_variable ran;  // a wake-up finished running
  std::atomic<bool> cancelled{false};
  uint64_t next_id = 1;                                // guarded by mu
  std::map<uint64_t, std::function<void()>> wakes;     // guarded by mu
  uint64_t running = 0;                                // guarded by mu: the wake-up running now
  std::thread::id runner;                              // guarded by mu: the thread running it
  // Declared last, so it is removed from the parent first, while the rest is still alive.
  Context::Registration parent;
};

namespace {

void CancelState_Cancel(CancelState& s) {
  std::unique_lock lock(s.mu);
  if (s.cancelled.load(std::memory_order_relaxed)) return;
  s.cancelled.store(true, std::memory_order_release);
  s.runner = std::this_thread::get_id();
  // Each wake-up runs outside the lock, so it may register or release others.
  while (!s.wakes.empty()) {
    auto it = s.wakes.begin();
    s.running = it->first;
    std::function<void()> wake = std::move(it->second);
    s.wakes.erase(it);
    lock.unlock();
    wake();
    lock.lock();
    s.running = 0;
    s.ran.notify_all();
  }
}

}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<std::type_index> key;
  std::any value;
  std::shared_ptr<CancelState> cancel;  // the nearest switch, own or inherited; null: never cancelled
  Clock::time_point deadline = Clock::time_point::max();
};

Context::Registration::~Registration() { Release(); }

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

void Context::Registration::Release() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    // Not found: it ran already, or it is running now. A wake-up running on another
    // thread may still touch what it was given, so wait for it to end.
    if (state_->wakes.erase(id_) == 0 && state_->running == id_ && state_->runner != std::this_thread::get_id()) {
      state_->ran.wait(lock, [&] { return state_->running != id_; });
    }
  }
  state_.reset();
}

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

Context Context::WithValueImpl(std::type_index key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->cancel = node_->cancel;
  n->deadline = node_->deadline;
  return Context(std::move(n));
}

const std::any* Context::ValueImpl(std::type_index key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = std::make_shared<CancelState>();
  CancelState* own = n->cancel.get();
  // Cancels at once when the parent already is.
  n->cancel->parent = OnCancel([own] { CancelState_Cancel(*own); });
  return Context(std::move(n));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  auto* n = const_cast<Node*>(c.node_.get());  // not yet shared with anyone
  n->deadline = std::min(deadline, node_->deadline);
  return c;
}

void Context::Cancel() const {
  if (node_->cancel) CancelState_Cancel(*node_->cancel);
}

bool Context::Cancelled() const { return node_->cancel && node_->cancel->cancelled.load(std::memory_order_acquire); }

bool Context::Done() const {
  if (Cancelled()) return true;
  return node_->deadline != Clock::time_point::max() && Clock::now() >= node_->deadline;
}

bool Context::HasDeadline() const { return node_->deadline != Clock::time_point::max(); }

Context::Clock::time_point Context::Deadline() const { return node_->deadline; }

std::string Context::ErrText() const {
  if (HasDeadline() && Clock::now() >= node_->deadline) return "context deadline exceeded";
  return "context canceled";
}

Context::Registration Context::OnCancel(std::function<void()> wake) const {
  const std::shared_ptr<CancelState>& s = node_->cancel;
  if (!s) return {};
  {
    std::lock_guard lock(s->mu);
    if (!s->cancelled.load(std::memory_order_relaxed)) {
      const uint64_t id = s->next_id++;
      s->wakes.emplace(id, std::move(wake));
      return Registration(s, id);
    }
  }
  wake();
  return {};
}

bool Context::WaitUntil(Clock::time_point until) const {
  const Clock::time_point end = std::min(until, node_->deadline);
  if (!node_->cancel) {
    std::this_thread::sleep_until(end);
    return Done();
  }
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
  } waiter;
  // Registered before the lock is taken and released after it is dropped: a wake-up
  // running on another thread needs the lock to finish.
  Registration reg = OnCancel([&waiter] {
    std::lock_guard lock(waiter.mu);
    waiter.woken = true;
    waiter.cv.notify_all();
  });
  {
    std::unique_lock lock(waiter.mu);
    waiter.cv.wait_until(lock, end, [&] { return waiter.woken; });
  }
  return Done();
}

}  // namespace vantrel::context
