#include "service/util/json/writer.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "service/util/json/grammar.h"
#include "service/util/strings/strings.h"
#include "service/util/strings/utf8.h"

namespace vantrel::json {

namespace {
void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  strings::AppendHex(out, cp, 4);
}
}  // namespace

void Writer::AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Copy the run of plain ASCII in one go.
      size_t start = i;
      i = PlainRunEnd</*html=*/true>(s, i);
      out.append(s.data() + start, i - start);
      if (i >= n) continue;
      c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) continue;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, c); break;
      }
      ++i;
      continue;
    }
    // A run of well-formed multi-byte characters is copied in one go; it ends at plain
    // ASCII, at a malformed byte or at U+2028/U+2029, which are escaped.
    size_t start = i;
    size_t len = 0;
    uint32_t cp = 0;
    while (i < n && static_cast<unsigned char>(s[i]) >= 0x80) {
      cp = strings::utf8::Decode(s.substr(i), &len);
      if (cp == strings::utf8::kInvalid || cp == 0x2028 || cp == 0x2029) break;
      i += len;
    }
    out.append(s.data() + start, i - start);
    if (i >= n || static_cast<unsigned char>(s[i]) < 0x80) continue;
    if (cp == strings::utf8::kInvalid) {
      out += "\\ufffd";
      i += 1;
    } else {
      AppendUnicodeEscape(out, cp);
      i += len;
    }
  }
  out += '"';
}

errors::Error Writer::AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) return errors::Error::Make("json: unsupported value: NaN");
  if (std::isinf(d)) return errors::Error::Make(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double abs = std::fabs(d);
  // Whole numbers below 2^53 (counts, quantities, keys read as numbers) are their integer's
  // digits, which the integer conversion gives for a fraction of the shortest-form search.
  // Zero keeps the search: -0 is written with its sign.
  if (abs < 9007199254740992.0 && abs != 0 && d == std::trunc(d)) {
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, res.ptr);
    return {};
  }
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // "1e-07" becomes "1e-7": a one-digit negative exponent has no leading zero.
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return {};
    }
  }
  out.append(text);
  return {};
}

void Writer::Newline() {
  if (!pretty_) return;
  out_ += '\n';
  out_ += prefix_;
  for (int i = 0; i < level_; ++i) out_ += indent_;
}

void Writer::Separator() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (level_ > 0) {
    if (!first_) out_ += ',';
    Newline();
  }
  first_ = false;
}

errors::Error Writer::Double(double d) {
  Separator();
  return AppendDouble(out_, d);
}

void Writer::Int(int64_t i) {
  Separator();
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t u) {
  Separator();
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, res.ptr);
}

void Writer::String(std::string_view s) {
  Separator();
  AppendString(out_, s);
}

void Writer::BeginObject() {
  Separator();
  out_ += '{';
  ++level_;
  first_ = true;
}

void Writer::Key(std::string_view k) {
  if (!first_) out_ += ',';
  Newline();
  first_ = false;
  AppendString(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::EndObject() {
  --level_;
  if (!first_) Newline();
  out_ += '}';
  first_ = false;
}

void Writer::BeginArray() {
  Separator();
  out_ += '[';
  ++level_;
  first_ = true;
}

void Writer::EndArray() {
  --level_;
  if (!first_) Newline();
  out_ += ']';
  first_ = false;
}

errors::Error Writer::Scalar(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: Null(); return {};
    case Value::Kind::Bool: Bool(v.as_bool()); return {};
    case Value::Kind::Number:
      if (v.is_integer()) {
        Int(v.as_int64());
        return {};
      }
      if (v.is_uint64()) {
        Uint(v.as_uint64());
        return {};
      }
      return Double(v.as_double());
    case Value::Kind::String: String(v.as_string()); return {};
    case Value::Kind::Array:
    case Value::Kind::Object: break;
  }
  return {};
}

errors::Error Writer::Write(const Value& v, int depth) {
  // Lists and objects are walked with an explicit stack of open containers, so a value
  // nested to the depth limit costs heap, never the thread's stack.
  struct Open {
    const Value* container;
    size_t next = 0;                // arrays: the index of the element to write next
    Object::const_iterator member;  // objects: the member to write next
  };
  std::vector<Open> stack;
  const Value* cur = &v;
  while (true) {
    if (cur != nullptr) {
      if (depth + static_cast<int>(stack.size()) > kMaxDepth) return errors::Error::Make("json: exceeded max depth");
      if (cur->is_array()) {
        BeginArray();
        stack.push_back(Open{cur, 0, {}});
      } else if (cur->is_object()) {
        BeginObject();  // std::map: keys come sorted
        stack.push_back(Open{cur, 0, cur->as_object().begin()});
      } else if (auto err = Scalar(*cur)) {
        return err;
      }
      cur = nullptr;
    }
    if (stack.empty()) return {};
    Open& top = stack.back();
    if (top.container->is_array()) {
      const Array& a = top.container->as_array();
      if (top.next < a.size()) {
        cur = &a[top.next++];
        continue;
      }
      EndArray();
    } else {
      if (top.member != top.container->as_object().end()) {
        Key(top.member->first);
        cur = &top.member->second;
        ++top.member;
        continue;
      }
      EndObject();
    }
    stack.pop_back();
  }
}

}  // namespace vantrel::json
