#pragma once

// The comparison that proves a lookup built another way (on a value already held, or built
// directly) gives what the text lookup gives: every field of the result and both renderings
// the template takes from it, the textual one and the typed one.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "service/flow/lookup.h"
#include "service/util/json/codec.h"
#include "service/util/strings/utf8.h"

namespace vantrel::flow::testing {

inline std::string DescribeResult(const LookupResult& r) {
  auto typed = r.Value();
  std::string typedText = typed.err ? "<" + typed.err.message() + ">" : json::Marshal(typed.value).value;
  char num[64];
  std::snprintf(num, sizeof num, "%a", r.num);
  return "kind " + std::to_string(static_cast<int>(r.kind)) + ", raw [" + r.raw + "], str [" + r.str + "], num " +
         num + ", String [" + r.String() + "], Value " + typedText;
}

// Empty when got and want are the same in every field and rendering; otherwise both described.
inline std::string Difference(const LookupResult& got, const LookupResult& want) {
  auto gotTyped = got.Value();
  auto wantTyped = want.Value();
  const bool same = got.kind == want.kind && got.raw == want.raw && got.str == want.str &&
                    std::memcmp(&got.num, &want.num, sizeof got.num) == 0 && got.String() == want.String() &&
                    static_cast<bool>(gotTyped.err) == static_cast<bool>(wantTyped.err) &&
                    gotTyped.err.message() == wantTyped.err.message() && gotTyped.value == wantTyped.value &&
                    gotTyped.value.kind() == wantTyped.value.kind();
  if (same) return {};
  return "got  " + DescribeResult(got) + "\nwant " + DescribeResult(want);
}

// Whether LookupValue must decline path whatever the value: a path the codec's writing of
// member names could match under another name.
inline bool PathNeedsText(std::string_view path) {
  return !strings::utf8::Valid(path) || path.find("\xEF\xBF\xBD") != std::string_view::npos;
}

// Compares LookupValue over root with Lookup over root as the codec writes it. Empty when they
// agree; otherwise what differs. A decline is no difference, but only a path that needs the text
// may be declined here: root must be writable, and a value written whole can be written in part.
// *declined, when given, tells whether the value lookup declined.
inline std::string RoadsDiffer(const json::Value& root, std::string_view path, bool* declined = nullptr) {
  const std::optional<LookupResult> onValue = LookupValue(root, path);
  if (declined != nullptr) *declined = !onValue;
  auto written = json::Marshal(root);
  if (written.err) return "the root cannot be written: " + written.err.message();
  if (!onValue) return PathNeedsText(path) ? "" : "declined a path the value answers";
  return Difference(*onValue, Lookup(written.value, path));
}

// v as code might build it rather than the parser: whole numbers as exact integers (int64, or
// uint64 above its range), and every U+FFFD of a text or member name as the invalid byte 0xFF
// the codec would write as U+FFFD. nullopt when v nests deeper than depth (walked recursively).
inline std::optional<json::Value> AsBuiltInCode(const json::Value& v, int depth) {
  if (depth < 0) return std::nullopt;
  auto invalidate = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      if (s.compare(i, 3, "\xEF\xBF\xBD") == 0) {
        out += '\xFF';
        i += 3;
      } else {
        out += s[i++];
      }
    }
    return out;
  };
  if (v.is_string()) return json::Value(invalidate(v.as_string()));
  if (v.is_number() && !v.is_integer() && !v.is_uint64()) {
    const double d = v.as_double();
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return json::Value(static_cast<int64_t>(d));
    }
    if (d == std::trunc(d) && d >= 9223372036854775808.0 && d < 18446744073709551616.0) {
      return json::Value(static_cast<uint64_t>(d));
    }
    return v;
  }
  if (v.is_array()) {
    json::Array out;
    for (const json::Value& e : v.as_array()) {
      auto built = AsBuiltInCode(e, depth - 1);
      if (!built) return std::nullopt;
      out.push_back(std::move(*built));
    }
    return json::Value(std::move(out));
  }
  if (v.is_object()) {
    json::Object out;
    for (const auto& [name, member] : v.as_object()) {
      auto built = AsBuiltInCode(member, depth - 1);
      if (!built) return std::nullopt;
      out.insert_or_assign(invalidate(name), std::move(*built));
    }
    return json::Value(std::move(out));
  }
  return v;
}

}  // namespace vantrel::flow::testing
