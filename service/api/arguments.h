#pragma once

// The argument kinds the API client's calls share: the header map, the decoding target of
// an answer, the request body and the query value. Target, Body and Query are small
// type-erased holders so that callers can pass records, lists, maps or dynamic values.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/errors/error.h"
#include "service/util/json/codec.h"

namespace vantrel::api {

// Request headers, name to value. A call writes into the caller's map (project header,
// Authorization, default headers), so one map serves one call at a time.
using Headers = std::map<std::string, std::string>;

// Where a JSON answer is decoded. Holds a pointer to the caller's value, which must
// outlive the call. An empty Target decodes nothing.
class Target {
 public:
  Target() = default;
  Target(std::nullptr_t) {}
  template <class T>
    requires(!std::is_const_v<T>)
  Target(T* target)
      : target_(target),
        decode_([](void* t, std::string_view text) { return json::Unmarshal(text, static_cast<T*>(t)); }) {}

  bool empty() const { return target_ == nullptr; }
  errors::Error Decode(std::string_view text) const {
    if (target_ == nullptr) return {};
    return decode_(target_, text);
  }

 private:
  void* target_ = nullptr;
  errors::Error (*decode_)(void*, std::string_view) = nullptr;
};

template <class T>
concept JSONContainer = json::Record<T> || json::IsVector<T>::value || json::IsStringMap<T>::value;

// The body of a request: absent, raw text or bytes sent unchanged, or a record, map or
// list sent as JSON. A dynamic value counts by what it holds: null is absent, a text is
// raw, a list or object is JSON, and a number or boolean cannot be sent.
class Body {
 public:
  enum class Kind { kAbsent, kRaw, kJSON, kUnsupported };

  Body() = default;
  Body(std::nullptr_t) {}
  Body(std::string text) : kind_(Kind::kRaw), text_(std::move(text)) {}
  Body(std::string_view text) : kind_(Kind::kRaw), text_(text) {}
  Body(const char* text) : kind_(Kind::kRaw), text_(text) {}
  Body(const std::vector<uint8_t>& bytes) : kind_(Kind::kRaw), text_(bytes.begin(), bytes.end()) {}
  Body(const std::vector<char>& bytes) : kind_(Kind::kRaw), text_(bytes.begin(), bytes.end()) {}
  Body(const json::Value& v) {
    if (v.is_null()) return;
    if (v.is_string()) {
      kind_ = Kind::kRaw;
      text_ = v.as_string();
    } else if (v.is_array() || v.is_object()) {
      SetJSON(v);
    } else {
      kind_ = Kind::kUnsupported;
    }
  }
  template <JSONContainer T>
  Body(const T& v) {
    SetJSON(v);
  }
  template <class T>
  Body(const T* v) {
    if (v != nullptr) *this = Body(*v);
  }

  Kind kind() const { return kind_; }
  // The bytes to send (raw or JSON); empty for the other kinds.
  const std::string& text() const { return text_; }
  // The encoding failure of a JSON body.
  const errors::Error& err() const { return err_; }

 private:
  template <class T>
  void SetJSON(const T& v) {
    kind_ = Kind::kJSON;
    auto encoded = json::Marshal(v);
    text_ = std::move(encoded.value);
    err_ = encoded.err;
  }

  Kind kind_ = Kind::kAbsent;
  std::string text_;
  errors::Error err_;
};

// A query value, encoded with the service codec at once: a QueryOption, a dynamic value,
// a map or anything else the codec writes. Null (the default) is written as "null".
class Query {
 public:
  Query() : text_("null") {}
  Query(std::nullptr_t) : text_("null") {}
  Query(const char* text) : Query(std::string(text)) {}
  template <class T>
    requires(!std::is_pointer_v<T>)
  Query(const T& v) {
    auto encoded = json::Marshal(v);
    text_ = std::move(encoded.value);
    err_ = encoded.err;
  }
  template <class T>
  Query(const T* v) : Query() {
    if (v != nullptr) *this = Query(*v);
  }

  // The compact JSON text; meaningful when err() is empty.
  const std::string& text() const { return text_; }
  const errors::Error& err() const { return err_; }

 private:
  std::string text_;
  errors::Error err_;
};

}  // namespace vantrel::api
