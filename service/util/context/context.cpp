#include "service/util/context/context.h"

#include <optional>

namespace context {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<std::type_index> key;
  std::any value;
  std::shared_ptr<std::atomic<bool>> cancelled;  // own switch, or null
  Clock::time_point deadline = Clock::time_point::max();
};

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

Context Context::WithValueImpl(std::type_index key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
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
  n->cancelled = std::make_shared<std::atomic<bool>>(false);
  n->deadline = node_->deadline;
  return Context(std::move(n));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  auto* n = const_cast<Node*>(c.node_.get());  // not yet shared with anyone
  n->deadline = std::min(deadline, node_->deadline);
  return c;
}

void Context::Cancel() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->cancelled) {
      n->cancelled->store(true, std::memory_order_release);
      return;
    }
  }
}

bool Context::Done() const {
  const Node* self = node_.get();
  if (self->deadline != Clock::time_point::max() && Clock::now() >= self->deadline) return true;
  for (const Node* n = self; n; n = n->parent.get()) {
    if (n->cancelled && n->cancelled->load(std::memory_order_acquire)) return true;
  }
  return false;
}

bool Context::HasDeadline() const { return node_->deadline != Clock::time_point::max(); }

Context::Clock::time_point Context::Deadline() const { return node_->deadline; }

}  // namespace context
