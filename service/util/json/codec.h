#pragma once

// The service's one JSON configuration: map keys sorted, "<", ">" and "&" escaped, shortest
// round-trip numbers, member names matched without regard to letter case, unknown members
// skipped, numbers read into dynamic values as doubles, nesting limited to kMaxDepth.

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/parser.h"
#include "service/util/json/record.h"
#include "service/util/json/value.h"
#include "service/util/json/writer.h"

namespace vantrel::json {

template <class T>
errors::Result<std::string> Marshal(const T& v) {
  Writer w;
  if (auto err = Encode(w, v, 0)) return {{}, err};
  return {w.Take(), {}};
}

template <class T>
errors::Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  Writer w(prefix, indent);
  if (auto err = Encode(w, v, 0)) return {{}, err};
  return {w.Take(), {}};
}

// Decodes an already parsed value into out with the codec's (strict) rules.
template <class T>
errors::Error FromValue(const Value& v, T* out) {
  DecodeState st;
  return Decode(v, *out, st, 0);
}

// A decoding target for a JSON answer that is only checked, not kept: it accepts and refuses
// exactly what decoding into an Object would, with the same errors, without building the
// map. hasMembers tells whether a decoded text was an object with at least one member.
struct ObjectCheck {
  bool hasMembers = false;
};

template <class T>
errors::Error Unmarshal(std::string_view text, T* out) {
  if constexpr (std::is_same_v<T, Value>) {
    return Parse(text, out);
  } else if constexpr (std::is_same_v<T, ObjectCheck>) {
    Value::Kind kind = Value::Kind::Null;
    bool members = false;
    if (auto err = Check(text, &kind, &members)) return err;
    if (kind != Value::Kind::Object && kind != Value::Kind::Null) {
      // The refusal a map gives for a value of this kind.
      const Value sample = kind == Value::Kind::Bool     ? Value(false)
                           : kind == Value::Kind::Number ? Value(0.0)
                           : kind == Value::Kind::String ? Value(std::string())
                                                         : Value(Array{});
      Object unused;
      return FromValue(sample, &unused);
    }
    out->hasMembers = out->hasMembers || members;
    return {};
  } else if constexpr (std::is_same_v<T, Object>) {
    Value v;
    if (auto err = Parse(text, &v)) return err;
    // The parsed object belongs to nobody else: into an empty map it is moved, not copied.
    if (v.is_object() && out->empty()) {
      *out = std::move(v.as_object());
      return {};
    }
    return FromValue(v, out);
  } else {
    // Typed fields: integers are read exactly (every digit of an int64 or uint64 kept, a
    // fraction or exponent refused) and members meet their fields in document order.
    KeyOrder order;
    Value v;
    if (auto err = Parse(text, &v, ParseOptions{true, &order})) return err;
    DecodeState st;
    st.exact = true;
    st.order = &order;
    return Decode(v, *out, st, 0);
  }
}

// Decoder reads successive JSON values from a byte source.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(in) {}
  template <class T>
  errors::Error Decode(T* out) {
    std::string text;
    if (auto err = Next(&text)) return err;
    return Unmarshal(text, out);
  }

 private:
  // Reads the text of the next value; "EOF" at a clean end of input.
  errors::Error Next(std::string* text);
  std::istream& in_;
};

// Encoder writes each value as one JSON text followed by a line end.
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out) {}
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  template <class T>
  errors::Error Encode(const T& v) {
    auto r = indent_.empty() && prefix_.empty() ? Marshal(v) : MarshalIndent(v, prefix_, indent_);
    if (r.err) return r.err;
    out_ << r.value << '\n';
    if (!out_) return errors::Error::Make("json: write failed");
    return {};
  }

 private:
  std::ostream& out_;
  std::string prefix_, indent_;
};

inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }
inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }

}  // namespace vantrel::json
