#pragma once

#include <string>
#include <string_view>

namespace vantrel::strings {

// AppendQuoted writes s in double quotes the way log readers expect from Go-style %q:
// quotes and backslashes escaped, control and other non-printable characters as \n, \t,
// \xNN, \uNNNN or \UNNNNNNNN, bytes that are not UTF-8 as \xNN, and printable non-ASCII
// text (Chinese messages, for instance) kept as it is.
void AppendQuoted(std::string& out, std::string_view s);

inline std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace vantrel::strings
