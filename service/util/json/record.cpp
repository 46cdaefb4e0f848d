/*
 * Turns one parsed JSON value into an integer, boolean or text for the typed decoder, and words
 * the error when that fails. Integers from literals and from text share one route: a sign and an
 * unsigned 64-bit magnitude are formed first, then fitted to the signed or unsigned target.
 * Doubles take a separate route with its own range test. The conversions report failure by
 * returning false, and the decoder then builds the message from its state, which holds the mode
 * and the field path.
 */
#include "service/util/json/record.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace vantrel::json {

const char* JsonTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

// Lenient messages also quote the value, with text cut to 64 bytes. For null, arrays and objects
// the quoted part stays empty.
errors::Error TypeError(const DecodeState& st, const Value& v, std::string_view type_name) {
  std::string field = st.path.empty() ? std::string("value") : "field " + st.path;
  if (st.mode == DecodeMode::Lenient) {
    std::string shown;
    if (v.is_string()) shown = v.as_string().substr(0, 64);
    else if (v.is_number() || v.is_bool()) {
      Writer w;
      (void)w.Write(v);
      shown = w.Take();
    }
    return errors::Error::Make("'" + st.path + "' expected type '" + std::string(type_name) +
                               "', got unconvertible type '" + JsonTypeName(v) + "', value: '" + shown + "'");
  }
  return errors::Error::Make("json: cannot unmarshal " + std::string(JsonTypeName(v)) + " into " + field +
                             " of type " + std::string(type_name));
}

namespace {

// Parses an integer in decimal or with a base prefix (0x, 0o, 0b; a leading 0 means octal),
// with an optional sign, into magnitude and sign.
bool ParseIntText(const std::string& s, bool* negative, uint64_t* magnitude) {
  size_t i = 0;
  *negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    *negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  // A lone "0" has no second character, so it stays decimal, while "017" drops its zero and is
  // read in base 8 as 15.
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') { base = 16; i += 2; }
    else if (p == 'o' || p == 'O') { base = 8; i += 2; }
    else if (p == 'b' || p == 'B') { base = 2; i += 2; }
    else { base = 8; i += 1; }
  }
  // Refuses empty text, a bare sign and a bare prefix such as "0x", which would otherwise pass as
  // zero.
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    // Tested before multiplying, since unsigned overflow wraps silently. At v =
    // 1844674407370955161 in base 10, a digit 5 still gives UINT64_MAX, but 6 is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *magnitude = v;
  return true;
}

// Writes just the output chosen by is_unsigned. Minus zero is accepted for an unsigned target.
bool FromMagnitude(bool negative, uint64_t m, bool is_unsigned, int64_t* i, uint64_t* u) {
  if (is_unsigned) {
    if (negative && m != 0) return false;
    *u = m;
    return true;
  }
  if (negative) {
    // The negative range reaches one further than the positive. Magnitude 2^63 maps straight to
    // INT64_MIN because it has no positive int64 to negate.
    if (m > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *i = m == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(m);
  } else {
    if (m > static_cast<uint64_t>(INT64_MAX)) return false;
    *i = static_cast<int64_t>(m);
  }
  return true;
}

}  // namespace

bool ParseInteger(const std::string& s, int64_t* out) {
  bool negative = false;
  uint64_t magnitude = 0;
  uint64_t unused = 0;
  return ParseIntText(s, &negative, &magnitude) && FromMagnitude(negative, magnitude, false, out, &unused);
}

namespace {

// Range is tested before the cast, as casting an out-of-range double is undefined. The upper
// bounds are exclusive: INT64_MAX has no exact double and would round up to 2^63.
bool FromDouble(double d, bool cut, bool is_unsigned, int64_t* i, uint64_t* u) {
  if (!std::isfinite(d)) return false;
  double whole = std::trunc(d);
  if (!cut && whole != d) return false;
  if (is_unsigned) {
    if (whole < 0 || whole >= 18446744073709551616.0) return false;
    *u = static_cast<uint64_t>(whole);
    return true;
  }
  if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return false;
  *i = static_cast<int64_t>(whole);
  return true;
}

}  // namespace

bool ToInteger(const Value& v, bool lenient, bool as_string, bool is_unsigned, int64_t* i, uint64_t* u,
               bool exact) {
  if (v.is_number() && !as_string) {
    if (v.is_integer()) {
      const int64_t n = v.as_int64();
      // Negating in unsigned arithmetic keeps INT64_MIN defined; its magnitude comes out as 2^63.
      return FromMagnitude(n < 0, n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n), is_unsigned, i, u);
    }
    if (v.is_uint64()) return FromMagnitude(false, v.as_uint64(), is_unsigned, i, u);
    if (exact && !lenient) return false;
    return FromDouble(v.as_double(), lenient, is_unsigned, i, u);
  }
  if (v.is_string() && (lenient || as_string)) {
    const std::string& s = v.as_string();
    // Handled here because ParseIntText refuses empty text.
    if (s.empty() && lenient) return FromMagnitude(false, 0, is_unsigned, i, u);
    bool negative;
    uint64_t m;
    if (as_string && !lenient) {
      // ",string" holds a JSON number in quotes.
      Value inner;
      char* end = nullptr;
      // strtod sets errno on a range error but does not clear it, so an old ERANGE would be
      // mistaken for a new one.
      errno = 0;
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) return false;
      // Plain decimal integers bypass the double, so "9007199254740993" keeps its last digit.
      // Leading zeros are kept off this path because ParseIntText would take them as octal.
      if (ParseIntText(s, &negative, &m) && s.find_first_of("xXoObB") == std::string::npos &&
          !(s.size() > 1 && s[0] == '0') && !(s.size() > 2 && s[0] == '-' && s[1] == '0'))
        return FromMagnitude(negative, m, is_unsigned, i, u);
      if (exact) return false;  // "1.0" in quotes is no integer either
      return FromDouble(d, false, is_unsigned, i, u);
    }
    if (!ParseIntText(s, &negative, &m)) return false;
    return FromMagnitude(negative, m, is_unsigned, i, u);
  }
  if (lenient && v.is_bool()) return FromMagnitude(false, v.as_bool() ? 1 : 0, is_unsigned, i, u);
  return false;
}

bool LenientString(const Value& v, std::string* out) {
  if (v.is_string()) {
    *out = v.as_string();
    return true;
  }
  if (v.is_bool()) {
    *out = v.as_bool() ? "1" : "0";
    return true;
  }
  if (v.is_number()) {
    if (v.is_integer()) {
      *out = std::to_string(v.as_int64());
      return true;
    }
    if (v.is_uint64()) {
      *out = std::to_string(v.as_uint64());
      return true;
    }
    // Formatted into a local first, so a failure leaves *out untouched.
    std::string text;
    if (Writer::AppendDouble(text, v.as_double())) return false;
    *out = std::move(text);
    return true;
  }
  return false;
}

void IntegersToDoubles(Value& v) {
  // An explicit work list replaces recursion, so deep nesting does not use up the call stack. The
  // stored pointers stay valid because no container is resized and just leaf numbers are
  // overwritten.
  std::vector<Value*> work{&v};
  while (!work.empty()) {
    Value* cur = work.back();
    work.pop_back();
    if (cur->is_integer() || cur->is_uint64()) {
      *cur = Value(cur->as_double());
    } else if (cur->is_array()) {
      for (Value& e : cur->as_array()) work.push_back(&e);
    } else if (cur->is_object()) {
      for (auto& [k, e] : cur->as_object()) work.push_back(&e);
    }
  }
}

bool LenientBool(const Value& v, bool* out) {
  if (v.is_bool()) {
    *out = v.as_bool();
    return true;
  }
  if (v.is_number()) {
    *out = v.as_double() != 0;
    return true;
  }
  // Spellings must match exactly: "tRUE" and "yes" fall through to false, meaning no conversion.
  // Empty text converts to a false boolean.
  if (v.is_string()) {
    static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False", ""};
    for (const char* t : kTrue) {
      if (v.as_string() == t) { *out = true; return true; }
    }
    for (const char* f : kFalse) {
      if (v.as_string() == f) { *out = false; return true; }
    }
  }
  return false;
}

}  // namespace vantrel::json
