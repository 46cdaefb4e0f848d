#pragma once

// The comparison that proves a lookup built another way (on a value already held, or built
// directly) gives what the text lookup gives: every field of the result and both renderings
// the template takes from it, the textual one and the typed one.

#include <cstdio>
#include <cstring>
#include <string>

#include "service/flow/lookup.h"
#include "service/util/json/codec.h"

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

}  // namespace vantrel::flow::testing
