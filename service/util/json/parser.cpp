#include "service/util/json/parser.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/util/json/grammar.h"
#include "service/util/json/writer.h"
#include "service/util/strings/strings.h"
#include "service/util/strings/utf8.h"

namespace vantrel::json {

namespace {

std::string Quoted(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned char>(c));
    return buf;
  }
  return std::string("'") + c + "'";
}

// With build false the parser reads and checks the text as usual but makes no values: it
// notes only the kind of the top-level value and whether a top-level object has members.
class Parser {
 public:
  Parser(std::string_view t, bool build, ParseOptions opts = {}) : t_(t), build_(build), opts_(opts) {}

  errors::Error Document(Value* out) {
    SkipSpace();
    if (auto err = ParseValue(out)) return err;
    SkipSpace();
    if (i_ < t_.size()) return Invalid("after top-level value");
    return {};
  }

  Value::Kind top_kind() const { return kind_; }
  bool top_has_members() const { return top_has_members_; }

 private:
  errors::Error Invalid(const char* context) {
    if (i_ >= t_.size()) return errors::Error::Make("unexpected end of JSON input");
    return errors::Error::Make("invalid character " + Quoted(t_[i_]) + " " + context + " (offset " +
                               std::to_string(i_ + 1) + ")");
  }

  void SkipSpace() {
    while (i_ < t_.size() && IsSpace(t_[i_])) ++i_;
  }

  bool Literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // One container being read: its members so far and, in an object, the key of the member
  // whose value comes next.
  struct Open {
    bool is_object = false;
    Object obj;
    Array arr;
    std::string key;
    std::vector<std::string> order;  // member names in document order, when asked for
  };

  // Reads one value with an explicit stack of open containers instead of recursion, so deep
  // nesting costs heap, never the thread's stack.
  errors::Error ParseValue(Value* out) {
    std::vector<Open> stack;
    Value done;
    while (true) {
      // A value starts here: a scalar completes at once, a container opens.
      if (i_ >= t_.size()) return errors::Error::Make("unexpected end of JSON input");
      char c = t_[i_];
      bool completed = true;
      if (c == '{' || c == '[') {
        if (stack.size() + 1 > static_cast<size_t>(kMaxDepth)) return errors::Error::Make("exceeded max depth");
        ++i_;
        SkipSpace();
        const char close = c == '{' ? '}' : ']';
        if (i_ < t_.size() && t_[i_] == close) {
          ++i_;
          if (build_) done = c == '{' ? Value(Object{}) : Value(Array{});
          kind_ = c == '{' ? Value::Kind::Object : Value::Kind::Array;
        } else {
          stack.emplace_back();
          stack.back().is_object = c == '{';
          if (c == '{') {
            if (stack.size() == 1) top_has_members_ = true;
            if (auto err = ParseKey(&stack.back().key)) return err;
          }
          completed = false;
        }
      } else if (auto err = ParseScalar(&done)) {
        return err;
      }

      // Hand completed values to their containers, closing those that end here.
      while (completed) {
        if (stack.empty()) {
          *out = std::move(done);
          return {};
        }
        Open& top = stack.back();
        if (build_) {
          if (top.is_object) {
            if (opts_.keyOrder != nullptr) NoteKey(top);
            top.obj.insert_or_assign(std::move(top.key), std::move(done));  // the last repeat wins
          } else {
            top.arr.push_back(std::move(done));
          }
        }
        SkipSpace();
        if (i_ < t_.size() && t_[i_] == ',') {
          ++i_;
          if (top.is_object) {
            if (auto err = ParseKey(&top.key)) return err;
          } else {
            SkipSpace();
          }
          completed = false;
        } else if (i_ < t_.size() && t_[i_] == (top.is_object ? '}' : ']')) {
          ++i_;
          if (build_) {
            done = top.is_object ? Value(std::move(top.obj)) : Value(std::move(top.arr));
            // Every non-empty object is noted, so an entry left by an object that a repeated
            // member replaced (and whose address a later one reuses) is always overwritten.
            if (top.is_object && opts_.keyOrder != nullptr) {
              (*opts_.keyOrder)[&done.as_object()] = std::move(top.order);
            }
          }
          kind_ = top.is_object ? Value::Kind::Object : Value::Kind::Array;
          stack.pop_back();
        } else {
          return Invalid(top.is_object ? "after object key:value pair" : "after array element");
        }
      }
    }
  }

  // Records the member about to be stored at its place in document order; a repeated name
  // moves to its last place.
  static void NoteKey(Open& top) {
    if (top.obj.find(top.key) != top.obj.end()) {
      for (auto it = top.order.begin(); it != top.order.end(); ++it) {
        if (*it == top.key) {
          top.order.erase(it);
          break;
        }
      }
    }
    top.order.push_back(top.key);
  }

  // An object member's key and its colon, leaving the position at the member's value.
  errors::Error ParseKey(std::string* key) {
    SkipSpace();
    if (i_ >= t_.size() || t_[i_] != '"') return Invalid("looking for beginning of object key string");
    key->clear();
    if (auto err = ParseString(build_ ? key : nullptr)) return err;
    SkipSpace();
    if (i_ >= t_.size() || t_[i_] != ':') return Invalid("after object key");
    ++i_;
    SkipSpace();
    return {};
  }

  errors::Error ParseScalar(Value* out) {
    char c = t_[i_];
    switch (c) {
      case '"': {
        kind_ = Value::Kind::String;
        if (!build_) return ParseString(nullptr);
        std::string s;
        if (auto err = ParseString(&s)) return err;
        *out = Value(std::move(s));
        return {};
      }
      case 't':
        if (Literal("true")) { kind_ = Value::Kind::Bool; if (build_) *out = Value(true); return {}; }
        break;
      case 'f':
        if (Literal("false")) { kind_ = Value::Kind::Bool; if (build_) *out = Value(false); return {}; }
        break;
      case 'n':
        if (Literal("null")) { kind_ = Value::Kind::Null; if (build_) *out = Value(); return {}; }
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          kind_ = Value::Kind::Number;
          return ParseNumber(out);
        }
        break;
    }
    return Invalid("looking for beginning of value");
  }

  // Reads a text literal into s; with s null, only checks it.
  errors::Error ParseString(std::string* s) {
    ++i_;  // opening quote
    while (true) {
      size_t start = i_;
      i_ = PlainRunEnd(t_, i_);
      if (s != nullptr) s->append(t_.data() + start, i_ - start);
      if (i_ >= t_.size()) return errors::Error::Make("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) {
        // A run of well-formed multi-byte characters is taken in one go; a malformed byte
        // stands for U+FFFD.
        const size_t run = i_;
        size_t len = 0;
        uint32_t cp = 0;
        while (i_ < t_.size() && static_cast<unsigned char>(t_[i_]) >= 0x80) {
          cp = strings::utf8::Decode(t_.substr(i_), &len);
          if (cp == strings::utf8::kInvalid) break;
          i_ += len;
        }
        if (s != nullptr) s->append(t_.data() + run, i_ - run);
        if (i_ < t_.size() && cp == strings::utf8::kInvalid && static_cast<unsigned char>(t_[i_]) >= 0x80) {
          if (s != nullptr) strings::utf8::Append(*s, 0xFFFD);
          i_ += 1;
        }
        continue;
      }
      // backslash escape
      ++i_;
      if (i_ >= t_.size()) return errors::Error::Make("unexpected end of JSON input");
      // A JSON text held in a text (a step configuration in a custom header) escapes each
      // of its quotes: those stand for themselves.
      if (const char e = t_[i_]; e == '"' || e == '\\') {
        if (s != nullptr) s->push_back(e);
        ++i_;
        continue;
      }
      const Escape esc = DecodeEscape(t_, i_);
      if (!esc.ok) {
        if (t_[i_] != 'u') return Invalid("in string escape code");
        ++i_;
        return Invalid("in \\u hexadecimal character escape");
      }
      if (s != nullptr) strings::utf8::Append(*s, esc.cp);
      i_ = esc.end;
    }
  }

  errors::Error ParseNumber(Value* out) {
    const size_t start = i_;
    const NumberScan scan = ScanNumber(t_, i_);
    i_ = scan.end;
    switch (scan.fault) {
      case NumberFault::kNone: break;
      case NumberFault::kDigit: return Invalid("in numeric literal");
      case NumberFault::kFraction: return Invalid("after decimal point in numeric literal");
      case NumberFault::kExponent: return Invalid("in exponent of numeric literal");
    }
    std::string_view text = t_.substr(start, i_ - start);
    if (opts_.exactIntegers && build_ && text.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), i).ec == std::errc()) {
        *out = Value(i);
        return {};
      }
      uint64_t u = 0;
      if (text[0] != '-' && std::from_chars(text.data(), text.data() + text.size(), u).ec == std::errc()) {
        *out = Value(u);
        return {};
      }
    }
    double d = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow too; only a magnitude beyond the double range is an error.
      std::string copy(text);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return errors::Error::Make("json: cannot unmarshal number " + copy + " into a float64 value");
    }
    if (build_) *out = Value(d);
    return {};
  }

  std::string_view t_;
  const bool build_;
  const ParseOptions opts_;
  size_t i_ = 0;
  Value::Kind kind_ = Value::Kind::Null;  // of the value completed last
  bool top_has_members_ = false;
};

}  // namespace

errors::Error Parse(std::string_view text, Value* out) {
  Value v;
  Parser p(text, /*build=*/true);
  if (auto err = p.Document(&v)) return err;
  *out = std::move(v);
  return {};
}

errors::Error Parse(std::string_view text, Value* out, const ParseOptions& opts) {
  Value v;
  Parser p(text, /*build=*/true, opts);
  if (auto err = p.Document(&v)) return err;
  *out = std::move(v);
  return {};
}

namespace {

// A quick pass over a well-formed document, for Check: true with the kind of the top-level
// value and whether a top-level object has members, or false for anything it does not take
// on itself: every error, and the cases that need the parser's care (nesting deeper than
// its own small stack, a number with an exponent or of 300 digits or more, which may lie
// outside the double range). Check then reads the text with the parser, which gives the
// error text. It takes nothing that the parser refuses.
class QuickCheck {
 public:
  explicit QuickCheck(std::string_view t) : t_(t) {}

  bool Document(Value::Kind* kind, bool* hasMembers) {
    Space();
    while (true) {
      if (!OneValue()) return false;
      // Close the containers that end here; go on at the next member or element.
      while (true) {
        Space();
        if (depth_ == 0) {
          *kind = kind_;
          *hasMembers = topHasMembers_;
          return i_ == t_.size();
        }
        if (i_ >= t_.size()) return false;
        const bool object = open_[depth_ - 1] == '{';
        if (t_[i_] == ',') {
          ++i_;
          Space();
          if (!object) break;  // a list's next element
          if (!Key()) return false;
          continue;  // the member's value is read: a comma or the close comes next
        }
        if (t_[i_] != (object ? '}' : ']')) return false;
        ++i_;
        --depth_;
        kind_ = object ? Value::Kind::Object : Value::Kind::Array;
      }
    }
  }

 private:
  static constexpr size_t kDepth = 64;

  void Space() {
    while (i_ < t_.size() && IsSpace(t_[i_])) ++i_;
  }

  // One value: a scalar completes; a container opens (and an empty one completes).
  bool OneValue() {
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      ++i_;
      Space();
      const char close = c == '{' ? '}' : ']';
      if (i_ < t_.size() && t_[i_] == close) {
        ++i_;
        kind_ = c == '{' ? Value::Kind::Object : Value::Kind::Array;
        return true;
      }
      if (depth_ == kDepth) return false;
      open_[depth_++] = c;
      if (c == '[') return OneValue();
      if (depth_ == 1) topHasMembers_ = true;
      return Key();
    }
    if (c == '"') {
      kind_ = Value::Kind::String;
      return String();
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      kind_ = Value::Kind::Number;
      const NumberScan scan = ScanNumber(t_, i_);
      if (scan.fault != NumberFault::kNone || scan.end - i_ >= 300) return false;
      for (; i_ < scan.end; ++i_) {
        if (t_[i_] == 'e' || t_[i_] == 'E') return false;
      }
      return true;
    }
    for (const std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (t_.substr(i_, word.size()) == word) {
        i_ += word.size();
        kind_ = word == "null" ? Value::Kind::Null : Value::Kind::Bool;
        return true;
      }
    }
    return false;
  }

  // An object member's key and its colon; then its value.
  bool Key() {
    if (i_ >= t_.size() || t_[i_] != '"' || !String()) return false;
    Space();
    if (i_ >= t_.size() || t_[i_] != ':') return false;
    ++i_;
    Space();
    return OneValue();
  }

  bool String() {
    ++i_;  // the opening quote
    while (true) {
      i_ = PlainRunEnd(t_, i_);
      if (i_ >= t_.size()) return false;
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c >= 0x80) {  // malformed sequences read as U+FFFD: any byte is taken
        ++i_;
        continue;
      }
      if (c < 0x20) return false;
      const Escape esc = DecodeEscape(t_, i_ + 1);
      if (!esc.ok) return false;
      i_ = esc.end;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  char open_[kDepth] = {};  // the open containers, '{' or '['
  size_t depth_ = 0;
  Value::Kind kind_ = Value::Kind::Null;  // of the value completed last
  bool topHasMembers_ = false;
};

}  // namespace

errors::Error Check(std::string_view text, Value::Kind* kind, bool* hasMembers) {
  if (QuickCheck(text).Document(kind, hasMembers)) return {};
  Value unused;
  Parser p(text, /*build=*/false);
  if (auto err = p.Document(&unused)) return err;
  *kind = p.top_kind();
  *hasMembers = p.top_has_members();
  return {};
}

}  // namespace vantrel::json
