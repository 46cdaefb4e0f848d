#include "service/util/json/value.h"

#include "service/util/json/writer.h"

namespace vantrel::json {

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3:
    case 7: return Kind::Number;
    case 4: return Kind::String;
    case 5: return Kind::Array;
    case 6: return Kind::Object;
    default: return Kind::Null;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& obj = as_object();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

bool Value::SameRef(const Value& other) const {
  if (is_array() && other.is_array()) return std::get<5>(v_) == std::get<5>(other.v_);
  if (is_object() && other.is_object()) return std::get<6>(v_) == std::get<6>(other.v_);
  return false;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::Number:
      if (a.is_integer() && b.is_integer()) return a.as_int64() == b.as_int64();
      if (a.is_uint64() || b.is_uint64()) {
        // Exact integers above the int64 range equal only themselves.
        if (a.is_uint64() && b.is_uint64()) return a.as_uint64() == b.as_uint64();
        if (a.is_integer() || b.is_integer()) return false;
      }
      return a.as_double() == b.as_double();
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::Array: return a.SameRef(b) || a.as_array() == b.as_array();
    case Value::Kind::Object: return a.SameRef(b) || a.as_object() == b.as_object();
  }
  return false;
}

void Value::Detach(Storage& v, std::vector<Value>& work) {
  // Only members that are lists or objects themselves can nest further; the others are
  // released where they are.
  auto take = [&work](Value& e) {
    if (IsContainer(e.v_)) work.push_back(std::move(e));
  };
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&v); a != nullptr && *a && a->use_count() == 1) {
    for (auto& e : **a) take(e);
    (*a)->clear();
  } else if (auto* o = std::get_if<std::shared_ptr<Object>>(&v); o != nullptr && *o && o->use_count() == 1) {
    for (auto& [k, e] : **o) take(e);
    (*o)->clear();
  }
}

Value::~Value() {
  if (!IsContainer(v_)) return;
  // The first levels of a value go the plain way, each member's destructor in turn, which
  // costs a job's values less than the walk below; from kPlainDepth levels down, a value is
  // taken apart one level at a time, so a deep one never exhausts the stack on its way out.
  constexpr int kPlainDepth = 32;
  thread_local int depth = 0;
  if (depth < kPlainDepth) {
    ++depth;
    v_.emplace<std::monostate>();
    --depth;
    return;
  }
  std::vector<Value> work;
  Detach(v_, work);
  while (!work.empty()) {
    Value next = std::move(work.back());
    work.pop_back();
    Detach(next.v_, work);
  }
}

errors::Result<Value> DeepCopy(const Value& v) {
  if (!v.is_array() && !v.is_object()) return {v, {}};
  // One frame per list or object being copied: where its members come from and go to. A
  // frame's target lives in its parent's copy, which is not touched while the frame is open.
  struct Frame {
    const Value* from;
    Value* to;
    size_t next = 0;                // lists: the element to copy next
    Object::const_iterator member;  // objects: the member to copy next
  };
  std::vector<Frame> stack;
  auto open = [&stack](const Value& from, Value* to) -> errors::Error {
    if (stack.size() >= static_cast<size_t>(kMaxDepth)) return errors::Error::Make("json: exceeded max depth");
    if (from.is_array()) {
      *to = Value::MakeArray();
      to->as_array().reserve(from.as_array().size());
      stack.push_back({&from, to, 0, {}});
    } else {
      *to = Value::MakeObject();
      stack.push_back({&from, to, 0, from.as_object().begin()});
    }
    return {};
  };
  Value out;
  if (auto err = open(v, &out)) return {{}, err};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Value* child = nullptr;
    Value* slot = nullptr;
    if (top.from->is_array()) {
      const Array& from = top.from->as_array();
      if (top.next == from.size()) {
        stack.pop_back();
        continue;
      }
      child = &from[top.next++];
      slot = &top.to->as_array().emplace_back();
    } else {
      if (top.member == top.from->as_object().end()) {
        stack.pop_back();
        continue;
      }
      child = &top.member->second;
      slot = &top.to->as_object().emplace_hint(top.to->as_object().end(), top.member->first, Value())->second;
      ++top.member;
    }
    if (child->is_array() || child->is_object()) {
      if (auto err = open(*child, slot)) return {{}, err};
    } else {
      *slot = *child;
    }
  }
  return {std::move(out), {}};
}

}  // namespace vantrel::json
