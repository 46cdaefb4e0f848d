#pragma once

// The pieces of JSON's grammar that both the parser and the path scanner read: white space,
// the extent of a number, and one escape sequence of a text. Inline: both callers sit on
// the path of every job's variables.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/util/strings/strings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::json {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

namespace detail {
// The bytes a plain run holds, one table load a byte for what the 16-byte steps leave.
inline constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
inline constexpr auto kPlainHtml = [] {
  std::array<bool, 256> t = kPlain;
  t['<'] = t['>'] = t['&'] = false;
  return t;
}();
}  // namespace detail

// The end of the run of bytes from pos that a text literal holds as they are, and that a
// writer copies as they are: printable ASCII other than the quote and the backslash, and,
// with html, other than '<', '>' and '&' too. Texts are most of what a job's documents
// hold, so the run is found 16 bytes a step where the machine has SSE2.
template <bool html = false>
inline size_t PlainRunEnd(std::string_view s, size_t pos) {
  const char* base = s.data();
  const size_t n = s.size();
  size_t i = pos;
#if defined(__SSE2__)
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    // Signed, bytes from 0x80 up are below 0x20 too: they end the run as controls do.
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if constexpr (html) {
      stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    const auto hits = static_cast<uint32_t>(_mm_movemask_epi8(stop));
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits));
    i += 16;
  }
#endif
  const auto& plain = html ? detail::kPlainHtml : detail::kPlain;
  while (i < n && plain[static_cast<unsigned char>(base[i])]) ++i;
  return i;
}

// Where a number's grammar broke: no digit at the start (after a '-'), none after the
// decimal point, none in the exponent.
enum class NumberFault { kNone, kDigit, kFraction, kExponent };

struct NumberScan {
  size_t end = 0;  // just past the number; at the offending byte when fault is set
  NumberFault fault = NumberFault::kNone;
};

// Reads -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? from s[pos]. What follows the number
// is the caller's business.
inline NumberScan ScanNumber(std::string_view s, size_t pos) {
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  size_t i = pos;
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return {i, NumberFault::kDigit};
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return {i, NumberFault::kFraction};
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return {i, NumberFault::kExponent};
    while (digit(i)) ++i;
  }
  return {i, NumberFault::kNone};
}

struct Escape {
  bool ok = false;
  size_t end = 0;    // just past the sequence
  uint32_t cp = 0;   // the code point it stands for
};

namespace detail {
// Four hex digits at s[at]; -1 when they are not there.
inline int32_t Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = strings::HexValue(s[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}
}  // namespace detail

// Decodes the escape whose letter is s[pos] (the byte after a backslash). A \u escape
// of a high surrogate takes a following \u low surrogate with it; a surrogate without its
// partner stands for U+FFFD. Not ok for an unknown letter or a \u without four hex digits.
inline Escape DecodeEscape(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {};
  switch (s[pos]) {
    case '"': return {true, pos + 1, '"'};
    case '\\': return {true, pos + 1, '\\'};
    case '/': return {true, pos + 1, '/'};
    case 'b': return {true, pos + 1, '\b'};
    case 'f': return {true, pos + 1, '\f'};
    case 'n': return {true, pos + 1, '\n'};
    case 'r': return {true, pos + 1, '\r'};
    case 't': return {true, pos + 1, '\t'};
    case 'u': break;
    default: return {};
  }
  const int32_t hi = detail::Hex4(s, pos + 1);
  if (hi < 0) return {};
  size_t end = pos + 5;
  uint32_t cp = static_cast<uint32_t>(hi);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    const int32_t lo = s.substr(end, 2) == "\\u" ? detail::Hex4(s, end + 2) : -1;
    if (lo >= 0xDC00 && lo <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
      end += 6;
    } else {
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  return {true, end, cp};
}

}  // namespace vantrel::json
