#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "service/errors/error.h"

namespace vantrel::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// Value is the dynamic, JSON-shaped value: null, boolean, number, text, list or object.
// Lists and objects are held by reference: copies of a Value share them, so a change in
// place is seen by every holder. Numbers decoded from JSON are doubles; integers that code
// puts in keep their exact 64-bit value.
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Releases nested lists and objects one level at a time, so a deep value never exhausts
  // the stack on its way out.
  ~Value();
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) {
    // An unsigned value above the int64 range keeps its own storage rather than wrapping.
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
      if (i > static_cast<uint64_t>(INT64_MAX)) {
        v_ = static_cast<uint64_t>(i);
        return;
      }
    }
    v_ = static_cast<int64_t>(i);
  }
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<json::Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<json::Object>(std::move(o))) {}

  static Value MakeArray() { return Value(json::Array{}); }
  static Value MakeObject() { return Value(json::Object{}); }

  Kind kind() const;
  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() == 2 || v_.index() == 3 || v_.index() == 7; }
  bool is_integer() const { return v_.index() == 3; }  // an exact int64 put in by code
  bool is_uint64() const { return v_.index() == 7; }   // an exact integer above the int64 range
  bool is_string() const { return v_.index() == 4; }
  bool is_array() const { return v_.index() == 5; }
  bool is_object() const { return v_.index() == 6; }

  bool as_bool() const { return std::get<1>(v_); }
  double as_double() const {
    if (is_integer()) return static_cast<double>(std::get<3>(v_));
    if (is_uint64()) return static_cast<double>(std::get<7>(v_));
    return std::get<2>(v_);
  }
  int64_t as_int64() const { return std::get<3>(v_); }
  uint64_t as_uint64() const { return std::get<7>(v_); }
  const std::string& as_string() const { return std::get<4>(v_); }
  // A change in place goes through a mutable Value; a const one only reads.
  const json::Array& as_array() const { return *std::get<5>(v_); }
  json::Array& as_array() { return *std::get<5>(v_); }
  const json::Object& as_object() const { return *std::get<6>(v_); }
  json::Object& as_object() { return *std::get<6>(v_); }

  // Object member lookup; null when this is not an object or has no such member.
  const Value* find(std::string_view key) const;
  // Object member access that inserts null; this must be an object.
  Value& operator[](const std::string& key) { return as_object()[key]; }

  // Same identity: both refer to the same list or object.
  bool SameRef(const Value& other) const;

  friend bool operator==(const Value& a, const Value& b);  // deep comparison

 private:
  // Index 7, uint64_t, holds only values above INT64_MAX; every other integer is an int64_t.
  using Storage = std::variant<std::monostate, bool, double, int64_t, std::string, std::shared_ptr<json::Array>,
                               std::shared_ptr<json::Object>, uint64_t>;
  static bool IsContainer(const Storage& v) { return v.index() == 5 || v.index() == 6; }
  // Moves the members of a list or object that only this storage holds into work.
  static void Detach(Storage& v, std::vector<Value>& work);

  Storage v_;
};

// A copy that shares nothing with v: every list and object is copied too, so the copy can be
// changed in place while v is read elsewhere. Walked with its own stack; a value nested
// deeper than kMaxDepth (or one that contains itself) is an error.
errors::Result<Value> DeepCopy(const Value& v);

}  // namespace vantrel::json
