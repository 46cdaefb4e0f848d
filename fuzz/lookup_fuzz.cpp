// Path lookup over JSON text. The input is a path, a line break, then the text searched.
// Any text: the lookup must not fail. Text that parses: its canonical encoding is searched
// too, and the answer must be what walking the parsed value along the path gives.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/flow/lookup.h"
#include "service/util/json/codec.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view path, std::string_view text) {
  std::fprintf(stderr, "%s\n path: %.*s\n text: %.*s\n", what, static_cast<int>(path.size()), path.data(),
               static_cast<int>(text.size() > 2000 ? 2000 : text.size()), text.data());
  std::abort();
}

enum class Walk { Found, Absent, Unknown };

// Follows path through v. Unknown for components whose reading on a list is not settled here
// (leading zeros, indexes too long for the check).
Walk WalkPath(const vantrel::json::Value& root, std::string_view path, vantrel::json::Value* out) {
  vantrel::json::Value cur = root;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view comp = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur.is_object()) {
      const vantrel::json::Value* next = cur.find(comp);
      if (next == nullptr) return Walk::Absent;
      vantrel::json::Value copy = *next;
      cur = copy;
    } else if (cur.is_array()) {
      if (comp.empty() || comp.find_first_not_of("0123456789") != std::string_view::npos) return Walk::Absent;
      if (comp.size() > 1 && comp[0] == '0') return Walk::Unknown;
      if (comp.size() > 9) return Walk::Unknown;
      size_t index = std::stoul(std::string(comp));
      if (index >= cur.as_array().size()) return Walk::Absent;
      vantrel::json::Value copy = cur.as_array()[index];
      cur = copy;
    } else {
      return Walk::Absent;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  *out = cur;
  return Walk::Found;
}

void CheckShape(const vantrel::flow::LookupResult& r, std::string_view path, std::string_view text) {
  if (!r.Exists()) return;
  if (r.raw.empty()) Fail("a present value without raw text", path, text);
  (void)r.String();
  auto v = r.Value();
  if (r.kind != vantrel::flow::Kind::JSON && v.err) Fail("a scalar without a typed value", path, text);
  if (r.kind == vantrel::flow::Kind::String && !(v.err) && !(v.value.is_string() && v.value.as_string() == r.str)) {
    Fail("a text whose typed value differs", path, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view path = input.substr(0, nl);
  std::string_view text = input.substr(nl + 1);

  vantrel::flow::LookupResult raw = vantrel::flow::Lookup(text, path);
  CheckShape(raw, path, text);

  vantrel::json::Value doc;
  if (vantrel::json::Unmarshal(text, &doc)) return 0;
  auto canonical = vantrel::json::Marshal(doc);
  if (canonical.err) return 0;
  vantrel::flow::LookupResult r = vantrel::flow::Lookup(canonical.value, path);
  CheckShape(r, path, canonical.value);
  if (path.empty()) return 0;

  vantrel::json::Value expected;
  switch (WalkPath(doc, path, &expected)) {
    case Walk::Unknown: return 0;
    case Walk::Absent:
      if (r.Exists()) Fail("found a value the document does not hold", path, canonical.value);
      return 0;
    case Walk::Found: break;
  }
  if (!r.Exists()) Fail("missed a value the document holds", path, canonical.value);
  auto got = r.Value();
  if (got.err) Fail("a value of valid JSON does not decode", path, canonical.value);
  if (!(got.value == expected)) Fail("found another value than the document holds", path, canonical.value);
  return 0;
}
