#pragma once

// Byte-string helpers shared by the HTTP layer, the logger, the codec and the configuration
// loader. Letter case is ASCII only: header names, keys and flags are ASCII, and a
// locale must never change how they compare.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::strings {

// True when a and b are equal with ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// s with ASCII letters in lower or upper case; every other byte as it is.
inline char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// s without leading and trailing white space: the ASCII spaces and the Unicode ones
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view s);

// s without the leading and trailing bytes that occur in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
int HexValue(char c);

// Appends the low digits*4 bits of v as that many hexadecimal digits.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";
void AppendHex(std::string& out, uint32_t v, int digits, const char* alphabet = kHexLower);

}  // namespace vantrel::strings
