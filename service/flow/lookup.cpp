#include "service/flow/lookup.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "service/flow/scan.h"
#include "service/util/json/codec.h"
#include "service/util/json/writer.h"
#include "service/util/strings/utf8.h"

namespace vantrel::flow {

namespace {

using scan::kNotFound;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when a scalar may end at pos: end of text, white space or a structural character.
bool AtDelimiter(std::string_view s, size_t pos) {
  if (pos >= s.size()) return true;
  const char c = s[pos];
  return scan::IsSpace(c) || c == ',' || c == '}' || c == ']';
}

// Offset just past a JSON number starting at pos, or kNotFound when it is malformed.
size_t NumberEnd(std::string_view s, size_t pos) {
  const json::NumberScan number = json::ScanNumber(s, pos);
  if (number.fault != json::NumberFault::kNone) return kNotFound;
  return AtDelimiter(s, number.end) ? number.end : kNotFound;
}

// Offset just past the value starting at pos, for stepping over an object member's value.
// Containers end at their closing bracket; other values at the next delimiter, leniently.
size_t ValueEnd(std::string_view s, size_t pos) {
  if (pos >= s.size()) return kNotFound;
  const char c = s[pos];
  if (c == '"') {
    bool escaped = false;
    return scan::SkipString(s, pos, &escaped);
  }
  if (c == '{' || c == '[') {
    const size_t close = scan::FindSeparator(s, pos + 1, std::numeric_limits<uint64_t>::max());
    return close == kNotFound ? kNotFound : close + 1;
  }
  while (pos < s.size() && !AtDelimiter(s, pos)) ++pos;
  return pos;
}

bool KeyEquals(std::string_view raw_key, bool escaped, std::string_view name) {
  if (!escaped) return raw_key == name;
  if (raw_key.size() < name.size()) return false;  // escapes only ever shorten a key
  std::string key;
  scan::AppendUnescaped(key, raw_key);
  return key == name;
}

// pos just after '{'. Gives the offset of the value of the first member named name.
size_t FindMember(std::string_view s, size_t pos, std::string_view name) {
  for (;;) {
    pos = scan::SkipSpace(s, pos);
    if (pos >= s.size() || s[pos] != '"') return kNotFound;
    bool escaped = false;
    const size_t key_end = scan::SkipString(s, pos, &escaped);
    if (key_end == kNotFound) return kNotFound;
    const bool match = KeyEquals(s.substr(pos + 1, key_end - pos - 2), escaped, name);
    pos = scan::SkipSpace(s, key_end);
    if (pos >= s.size() || s[pos] != ':') return kNotFound;
    pos = scan::SkipSpace(s, pos + 1);
    if (match) return pos < s.size() ? pos : kNotFound;
    pos = ValueEnd(s, pos);
    if (pos == kNotFound) return kNotFound;
    pos = scan::SkipSpace(s, pos);
    if (pos >= s.size() || s[pos] != ',') return kNotFound;
    ++pos;
  }
}

// pos just after '['. Gives the offset of element index.
size_t FindElement(std::string_view s, size_t pos, uint64_t index) {
  pos = scan::SkipSpace(s, pos);
  if (pos >= s.size() || s[pos] == ']') return kNotFound;
  if (index > 0) {
    const size_t sep = scan::FindSeparator(s, pos, index);
    if (sep == kNotFound || s[sep] != ',') return kNotFound;
    pos = scan::SkipSpace(s, sep + 1);
    if (pos >= s.size() || s[pos] == ']' || s[pos] == ',') return kNotFound;
  }
  return pos;
}

// A decimal index that fits in 64 bits, or false.
bool ParseIndex(std::string_view component, uint64_t* index) {
  if (component.empty()) return false;
  for (char c : component) {
    if (!IsDigit(c)) return false;
  }
  auto [end, ec] = std::from_chars(component.data(), component.data() + component.size(), *index);
  return ec == std::errc() && end == component.data() + component.size();
}

// Reads the value at pos into a result; absent when it is malformed.
LookupResult ReadValue(std::string_view s, size_t pos) {
  LookupResult r;
  const char c = s[pos];
  auto literal = [&](std::string_view word, Kind kind) {
    if (s.substr(pos, word.size()) == word && AtDelimiter(s, pos + word.size())) {
      r.kind = kind;
      r.raw = word;
    }
  };
  switch (c) {
    case '{':
    case '[': {
      const size_t close = scan::FindSeparator(s, pos + 1, std::numeric_limits<uint64_t>::max());
      if (close == kNotFound || s[close] != (c == '{' ? '}' : ']')) return r;
      r.kind = Kind::JSON;
      r.raw = s.substr(pos, close - pos + 1);
      return r;
    }
    case '"': {
      bool escaped = false;
      const size_t end = scan::SkipString(s, pos, &escaped);
      if (end == kNotFound || !AtDelimiter(s, end)) return r;
      r.kind = Kind::String;
      r.raw = s.substr(pos, end - pos);
      std::string_view body = s.substr(pos + 1, end - pos - 2);
      if (escaped) {
        scan::AppendUnescaped(r.str, body);
      } else {
        r.str = body;
      }
      return r;
    }
    case 't': literal("true", Kind::True); return r;
    case 'f': literal("false", Kind::False); return r;
    case 'n': literal("null", Kind::Null); return r;
    default: {
      const size_t end = NumberEnd(s, pos);
      if (end == kNotFound) return r;
      double d = 0;
      auto [ptr, ec] = std::from_chars(s.data() + pos, s.data() + end, d);
      // A literal beyond the double range has no value to give.
      if (ec != std::errc() || ptr != s.data() + end) return r;
      r.kind = Kind::Number;
      r.raw = s.substr(pos, end - pos);
      r.num = d;
      return r;
    }
  }
}

}  // namespace

LookupResult Lookup(std::string_view s, std::string_view path) {
  size_t pos = scan::SkipSpace(s, 0);
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    const std::string_view component = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (pos >= s.size()) return {};
    if (s[pos] == '{') {
      pos = FindMember(s, pos + 1, component);
    } else if (s[pos] == '[') {
      uint64_t index = 0;
      if (!ParseIndex(component, &index)) return {};
      pos = FindElement(s, pos + 1, index);
    } else {
      return {};
    }
    if (pos == kNotFound) return {};
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ReadValue(s, pos);
}

LookupResult WrittenString(std::string_view s) {
  // As ReadValue reads a string: the codec escapes every quote inside, so the written text ends
  // at its own closing quote, and a backslash in it is the escape that calls for decoding.
  LookupResult r;
  r.kind = Kind::String;
  json::Writer::AppendString(r.raw, s);
  const std::string_view body = std::string_view(r.raw).substr(1, r.raw.size() - 2);
  if (body.find('\\') != std::string_view::npos) {
    scan::AppendUnescaped(r.str, body);
  } else {
    r.str = body;
  }
  return r;
}

std::optional<LookupResult> WrittenValue(const json::Value& v, int level) {
  if (v.is_object() || v.is_array()) {
    json::Writer w;
    if (w.Write(v, level)) return std::nullopt;
    // The codec writes a container compactly and whole: its text is the raw text Lookup cuts out.
    LookupResult r;
    r.kind = Kind::JSON;
    r.raw = w.Take();
    return r;
  }
  // A scalar is written as json::Writer writes it, without a writer's buffer; the writer
  // refuses one nested deeper than its limit.
  if (level > json::kMaxDepth) return std::nullopt;
  LookupResult r;
  switch (v.kind()) {
    case json::Value::Kind::Null:
      r.kind = Kind::Null;
      r.raw = "null";
      return r;
    case json::Value::Kind::Bool:
      r.kind = v.as_bool() ? Kind::True : Kind::False;
      r.raw = v.as_bool() ? "true" : "false";
      return r;
    case json::Value::Kind::String: return WrittenString(v.as_string());
    case json::Value::Kind::Number: {
      std::string text;
      if (v.is_integer() || v.is_uint64()) {
        char buf[32];
        auto res = v.is_integer() ? std::to_chars(buf, buf + sizeof buf, v.as_int64())
                                  : std::to_chars(buf, buf + sizeof buf, v.as_uint64());
        text.assign(buf, res.ptr);
      } else if (json::Writer::AppendDouble(text, v.as_double())) {
        return std::nullopt;
      }
      // Read back as Lookup reads a number: its value is the double the text spells.
      return ReadValue(text, 0);
    }
    case json::Value::Kind::Array:
    case json::Value::Kind::Object: break;
  }
  return std::nullopt;
}

std::optional<LookupResult> LookupValue(const json::Value& root, std::string_view path) {
  if (!strings::utf8::Valid(path) || path.find("\xEF\xBF\xBD") != std::string_view::npos) return std::nullopt;
  // Member names are unique in a decoded object, and any other name the codec could write
  // as this component differs from it only where the check above declines: so the member
  // found by its name is the one Lookup finds.
  const json::Value* cur = &root;
  int level = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    const std::string_view component = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (cur->is_object()) {
      cur = cur->find(component);
      if (cur == nullptr) return LookupResult{};
    } else if (cur->is_array()) {
      uint64_t index = 0;
      const json::Array& elements = cur->as_array();
      if (!ParseIndex(component, &index) || index >= elements.size()) return LookupResult{};
      cur = &elements[index];
    } else {
      return LookupResult{};
    }
    ++level;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return WrittenValue(*cur, level);
}

std::string LookupResult::String() const {
  switch (kind) {
    case Kind::Absent:
    case Kind::Null: return {};
    case Kind::False: return "false";
    case Kind::True: return "true";
    case Kind::String: return str;
    case Kind::JSON: return raw;
    case Kind::Number: {
      const size_t digits = raw.find_first_not_of("0123456789", raw[0] == '-' ? 1 : 0);
      if (digits == std::string::npos) return raw;
      // Shortest fixed notation that reads back as the same double: 1.50 -> 1.5, 1e3 -> 1000.
      char buf[512];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, num, std::chars_format::fixed);
      if (ec != std::errc()) return raw;
      return std::string(buf, end);
    }
  }
  return {};
}

errors::Result<json::Value> LookupResult::Value() const {
  switch (kind) {
    case Kind::Absent:
    case Kind::Null: return {json::Value(), {}};
    case Kind::False: return {json::Value(false), {}};
    case Kind::True: return {json::Value(true), {}};
    case Kind::Number: return {json::Value(num), {}};
    case Kind::String: return {json::Value(str), {}};
    case Kind::JSON: {
      json::Value v;
      if (auto err = json::Unmarshal(raw, &v)) return {{}, errors::Prefix("变量值不是有效的JSON", err)};
      return {std::move(v), {}};
    }
  }
  return {};
}

}  // namespace vantrel::flow
