#pragma once

// The one description of a record: its fields with their names, tags and order. A record
// type lists them in a static Fields() function:
//
//   struct AuthToken {
//     std::string TokenType;
//     int64_t ExpiresAt = 0;
//     static constexpr auto Fields() {
//       return std::make_tuple(json::Field("TokenType", &AuthToken::TokenType, "tokenType"),
//                              json::Field("ExpiresAt", &AuthToken::ExpiresAt, "expiresAt"));
//     }
//   };
//
// The JSON writer and reader below, the configuration decoder and its printer all walk
// that description; no record has a serializer of its own.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "service/errors/error.h"
#include "service/util/json/parser.h"
#include "service/util/json/value.h"
#include "service/util/json/writer.h"
#include "service/util/strings/strings.h"

namespace vantrel::json {

template <class Rec, class M>
struct FieldDesc {
  std::string_view name;  // the field's own name
  M Rec::*member;
  std::string_view tag;  // the "json" tag: "name,omitempty", "-", ",string", ...
  using Record = Rec;
  using Member = M;
};

template <class Rec, class M>
constexpr FieldDesc<Rec, M> Field(std::string_view name, M Rec::*member, std::string_view tag = {}) {
  return {name, member, tag};
}

template <class T>
concept Record = requires { T::Fields(); };

// The parsed tag of one field.
struct TagInfo {
  std::string_view key;  // member name in JSON
  bool skip = false;     // "-"
  bool omitempty = false;
  bool asString = false;  // ",string": numbers and booleans written in quotes
};

constexpr TagInfo ParseTag(std::string_view name, std::string_view tag) {
  TagInfo info;
  info.key = name;
  if (tag == "-") {
    info.skip = true;
    return info;
  }
  size_t comma = tag.find(',');
  std::string_view head = tag.substr(0, comma);
  if (!head.empty()) info.key = head;
  while (comma != std::string_view::npos) {
    tag = tag.substr(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt == "omitempty") info.omitempty = true;
    if (opt == "string") info.asString = true;
  }
  return info;
}

// Calls f(desc) for every field description of Rec, in order.
template <Record Rec, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, Rec::Fields());
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C>
struct IsStringMap<std::map<std::string, T, C>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// A text field: std::string or a named text type derived from it (such as a kind word
// with its own tests), written and read as a JSON string.
template <class T>
inline constexpr bool kIsText = std::is_base_of_v<std::string, T>;

// ---- writing -------------------------------------------------------------------------

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (kIsText<T>) return v.empty();
  else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) return !v;
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, Value>) {
    // A dynamic value is empty only when absent: an empty list or object it holds is a
    // value of its own and is written.
    return v.is_null();
  } else return false;
}

template <class T>
errors::Error Encode(Writer& w, const T& v, int depth, bool asString = false);

template <Record Rec>
errors::Error EncodeRecord(Writer& w, const Rec& rec, int depth) {
  if (depth > kMaxDepth) return errors::Error::Make("json: exceeded max depth");
  errors::Error err;
  w.BeginObject();
  ForEachField<Rec>([&](const auto& d) {
    if (err) return;
    TagInfo tag = ParseTag(d.name, d.tag);
    if (tag.skip) return;
    const auto& member = rec.*(d.member);
    if (tag.omitempty && IsEmptyValue(member)) return;
    w.Key(tag.key);
    err = Encode(w, member, depth + 1, tag.asString);
  });
  if (err) return err;
  w.EndObject();
  return {};
}

template <class T>
errors::Error Encode(Writer& w, const T& v, int depth, bool asString) {
  if (depth > kMaxDepth) return errors::Error::Make("json: exceeded max depth");
  if constexpr (std::is_same_v<T, bool>) {
    if (asString) w.String(v ? "true" : "false");
    else w.Bool(v);
  } else if constexpr (kIsInteger<T>) {
    std::string text = std::is_signed_v<T> ? std::to_string(static_cast<int64_t>(v))
                                           : std::to_string(static_cast<uint64_t>(v));
    if (asString) w.String(text);
    else if constexpr (std::is_signed_v<T>) w.Int(static_cast<int64_t>(v));
    else w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (asString) {
      std::string text;
      if (auto err = Writer::AppendDouble(text, static_cast<double>(v))) return err;
      w.String(text);
    } else {
      return w.Double(static_cast<double>(v));
    }
  } else if constexpr (kIsText<T>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return w.Write(v, depth);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (!v) w.Null();
    else return Encode(w, *v, depth, asString);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) {
      if (auto err = Encode(w, e, depth + 1)) return err;
    }
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      if (auto err = Encode(w, e, depth + 1)) return err;
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    return EncodeRecord(w, v, depth);
  } else {
    static_assert(sizeof(T) == 0, "json: type has no JSON form");
  }
  return {};
}

// ---- reading -------------------------------------------------------------------------

// How values are converted when read into record fields.
enum class DecodeMode {
  Strict,   // the codec: a member of the wrong JSON type is an error
  Lenient,  // the configuration decoder: texts, numbers and booleans convert into each other
};

struct DecodeState {
  DecodeMode mode = DecodeMode::Strict;
  std::string path;  // field path for error texts, such as "Redis.PoolSize"
  // Set when the value was parsed with exact integers (ParseOptions::exactIntegers): an
  // integer field then takes only an integer literal, and dynamic values get doubles back.
  bool exact = false;
  // The member order of the parsed objects, so that members meet their fields in document
  // order and of two names for one field the later one wins.
  const KeyOrder* order = nullptr;
};

// Turns the exact integers in v (and in everything it holds) into doubles, in place: a
// dynamic value read from JSON holds numbers as doubles.
void IntegersToDoubles(Value& v);

const char* JsonTypeName(const Value& v);

// Conversions behind the decoder. Each gives false when v cannot become the target type.
// Lenient: texts, numbers and booleans convert into each other as the configuration allows
// (integers from decimal or 0x/0o/0b/leading-0 text, fractions cut; booleans from 1, t, true,
// 0, f, false in lower, capitalised or upper case). asString: the ",string" tag option.
// Parses an integer in decimal or with a base prefix (0x, 0o, 0b; a leading 0 means octal),
// with an optional sign. False when the text is no such integer or does not fit.
bool ParseInteger(const std::string& s, int64_t* out);

// exact: the value comes from a parse with exact integers, so a double in it was written with
// a fraction or an exponent ("1.0", "1e3") and is refused, as Go's encoding/json refuses it.
bool ToInteger(const Value& v, bool lenient, bool asString, bool is_unsigned, int64_t* i, uint64_t* u,
               bool exact = false);
bool LenientString(const Value& v, std::string* out);
bool LenientBool(const Value& v, bool* out);

errors::Error TypeError(const DecodeState& st, const Value& v, std::string_view type_name);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (kIsText<T>) return "string";
  else if constexpr (IsVector<T>::value) return "slice";
  else if constexpr (IsStringMap<T>::value) return "map";
  else return "struct";
}

template <class T>
errors::Error Decode(const Value& v, T& out, DecodeState& st, int depth, bool asString = false);

// One DecodeKind overload per kind of field. Decode checks the depth and, for the kinds
// that are not themselves nullable, what null does, then hands the value to its kind.

inline errors::Error DecodeKind(const Value& v, Value& out, DecodeState& st, int, bool) {
  out = v;
  if (st.exact) IntegersToDoubles(out);
  return {};
}

template <class T>
errors::Error DecodeKind(const Value& v, std::optional<T>& out, DecodeState& st, int depth, bool asString) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto err = Decode(v, inner, st, depth, asString)) return err;
  out = std::move(inner);
  return {};
}

template <class T>
errors::Error DecodeKind(const Value& v, std::shared_ptr<T>& out, DecodeState& st, int depth, bool asString) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto inner = std::make_shared<T>();
  if (auto err = Decode(v, *inner, st, depth, asString)) return err;
  out = std::move(inner);
  return {};
}

inline errors::Error DecodeKind(const Value& v, bool& out, DecodeState& st, int, bool asString) {
  if (v.is_bool()) {
    out = v.as_bool();
    return {};
  }
  if (asString && v.is_string() && (v.as_string() == "true" || v.as_string() == "false")) {
    out = v.as_string() == "true";
    return {};
  }
  if (st.mode == DecodeMode::Lenient && LenientBool(v, &out)) return {};
  return TypeError(st, v, TypeName<bool>());
}

template <class T>
  requires kIsInteger<T>
errors::Error DecodeKind(const Value& v, T& out, DecodeState& st, int, bool asString) {
  int64_t i = 0;
  uint64_t u = 0;
  if (!ToInteger(v, st.mode == DecodeMode::Lenient, asString, std::is_unsigned_v<T>, &i, &u, st.exact)) {
    return TypeError(st, v, TypeName<T>());
  }
  if constexpr (std::is_signed_v<T>) {
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return TypeError(st, v, TypeName<T>());
    out = static_cast<T>(i);
  } else {
    if (u > std::numeric_limits<T>::max()) return TypeError(st, v, TypeName<T>());
    out = static_cast<T>(u);
  }
  return {};
}

template <class T>
  requires std::is_floating_point_v<T>
errors::Error DecodeKind(const Value& v, T& out, DecodeState& st, int, bool asString) {
  const bool lenient = st.mode == DecodeMode::Lenient;
  if (v.is_number()) {
    out = static_cast<T>(v.as_double());
    return {};
  }
  if ((lenient || asString) && v.is_string()) {
    char* end = nullptr;
    const std::string& s = v.as_string();
    double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) {
      out = static_cast<T>(d);
      return {};
    }
  }
  if (lenient && v.is_bool()) {
    out = v.as_bool() ? 1 : 0;
    return {};
  }
  return TypeError(st, v, TypeName<T>());
}

template <class T>
  requires kIsText<T>
errors::Error DecodeKind(const Value& v, T& out, DecodeState& st, int, bool) {
  std::string& text = out;
  if (v.is_string()) {
    text = v.as_string();
    return {};
  }
  if (st.mode == DecodeMode::Lenient && LenientString(v, &text)) return {};
  return TypeError(st, v, TypeName<T>());
}

// The lenient reading of a value that is not a list into a list: null gives an empty list,
// a text for a list of texts is split at every comma (empty text, empty list), anything else
// is the list's only item.
template <class T>
errors::Error DecodeLenientList(const Value& v, std::vector<T>& out, DecodeState& st, int depth) {
  std::vector<T> items;
  if (v.is_null()) {
    out = std::move(items);
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      const std::string& s = v.as_string();
      if (!s.empty()) {
        size_t start = 0;
        while (true) {
          size_t comma = s.find(',', start);
          items.push_back(s.substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      out = std::move(items);
      return {};
    }
  }
  items.emplace_back();
  if (auto err = Decode(v, items.back(), st, depth + 1)) return err;
  out = std::move(items);
  return {};
}

template <class T>
errors::Error DecodeKind(const Value& v, std::vector<T>& out, DecodeState& st, int depth, bool) {
  if (v.is_array()) {
    std::vector<T> items;
    items.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      items.emplace_back();
      if (auto err = Decode(e, items.back(), st, depth + 1)) return err;
    }
    out = std::move(items);
    return {};
  }
  if (st.mode == DecodeMode::Lenient) return DecodeLenientList(v, out, st, depth);
  return TypeError(st, v, TypeName<std::vector<T>>());
}

template <class T, class C>
errors::Error DecodeKind(const Value& v, std::map<std::string, T, C>& out, DecodeState& st, int depth, bool) {
  if (!v.is_object()) return TypeError(st, v, TypeName<std::map<std::string, T, C>>());
  for (const auto& [k, e] : v.as_object()) {
    T item{};
    if (auto err = Decode(e, item, st, depth + 1)) return err;
    out[k] = std::move(item);
  }
  return {};
}

template <Record Rec>
errors::Error DecodeRecord(const Value& v, Rec& rec, DecodeState& st, int depth) {
  if (!v.is_object()) return TypeError(st, v, "struct");
  errors::Error err;
  const std::string base = st.path;
  const Object& object = v.as_object();
  // Members in document order when the parse noted it (a note is used only when it names
  // exactly this object's members), otherwise in the map's order.
  const std::vector<std::string>* order = nullptr;
  if (st.order != nullptr) {
    auto it = st.order->find(&object);
    if (it != st.order->end() && it->second.size() == object.size()) {
      order = &it->second;
      for (const std::string& name : *order) {
        if (object.find(name) == object.end()) {
          order = nullptr;
          break;
        }
      }
    }
  }
  const size_t count = object.size();
  auto next = object.begin();
  for (size_t n = 0; n < count; ++n) {
    Object::const_iterator member = next;
    if (order != nullptr) {
      member = object.find((*order)[n]);
    } else {
      ++next;
    }
    // Named references rather than a structured binding: clang 14 cannot capture bindings.
    const std::string& key = member->first;
    const Value& member_value = member->second;
    bool matched = false;
    // An exact name wins over a match that ignores letter case.
    for (int pass = 0; pass < 2 && !matched && !err; ++pass) {
      ForEachField<Rec>([&](const auto& d) {
        if (matched || err) return;
        TagInfo tag = ParseTag(d.name, d.tag);
        if (tag.skip) return;
        bool hit = pass == 0 ? tag.key == key : strings::EqualFold(tag.key, key);
        if (!hit) return;
        matched = true;
        st.path = base.empty() ? std::string(d.name) : base + "." + std::string(d.name);
        err = Decode(member_value, rec.*(d.member), st, depth + 1, tag.asString);
        st.path = base;
      });
    }
    if (err) return err;
  }
  return {};
}

template <Record Rec>
errors::Error DecodeKind(const Value& v, Rec& out, DecodeState& st, int depth, bool) {
  if (st.mode == DecodeMode::Lenient && v.is_null()) return {};
  return DecodeRecord(v, out, st, depth);
}

template <class T>
errors::Error Decode(const Value& v, T& out, DecodeState& st, int depth, bool asString) {
  if (depth > kMaxDepth) return errors::Error::Make("json: exceeded max depth");
  if constexpr (!std::is_same_v<T, Value> && !IsOptional<T>::value && !IsSharedPtr<T>::value) {
    if (v.is_null() && st.mode != DecodeMode::Lenient) {
      // null empties a list or map, and leaves every other field as it was.
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return {};
    }
  }
  return DecodeKind(v, out, st, depth, asString);
}

}  // namespace vantrel::json
