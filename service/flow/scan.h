#pragma once

// Scanning primitives over JSON text that step over values without building them. They
// trust nothing about the text: malformed input makes them give kNotFound, they never read
// past the end, and they keep nesting in a counter, so depth costs no stack.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/util/json/grammar.h"

namespace vantrel::flow::scan {

inline constexpr size_t kNotFound = std::string_view::npos;

using json::IsSpace;

// The first offset at or after pos that is not JSON white space (s.size() at the end).
inline size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

// pos is at an opening quote. Gives the offset just past the closing quote, or kNotFound
// when the text ends first; *escaped tells whether a backslash occurs inside.
size_t SkipString(std::string_view s, size_t pos, bool* escaped);

// Starting at pos, at nesting depth 0 inside an object or array and outside any string,
// gives the offset of the count-th ',' at that depth, or of the bracket that closes the
// enclosing container if it comes first; kNotFound when the text ends before either.
// count is at least 1; a count larger than any possible number of commas finds the close.
size_t FindSeparator(std::string_view s, size_t pos, uint64_t count);

// Appends the decoded body of a JSON string (the text between its quotes). Unknown escapes
// keep the escaped character; lone surrogates become U+FFFD. Raw bytes are copied as they are.
void AppendUnescaped(std::string& out, std::string_view body);

}  // namespace vantrel::flow::scan
