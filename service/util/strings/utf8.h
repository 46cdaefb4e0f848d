#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::strings::utf8 {

inline constexpr uint32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at the start of s (s not empty). Gives the code point and
// its length, or kInvalid (length 1) for a malformed, overlong or surrogate sequence.
inline uint32_t Decode(std::string_view s, size_t* len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  *len = 1;
  unsigned c = p[0];
  if (c < 0x80) return c;
  uint32_t cp;
  size_t need;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; need = 1; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; need = 2; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; need = 3; min = 0x10000; }
  else return kInvalid;
  if (n < need + 1) return kInvalid;
  for (size_t k = 1; k <= need; ++k) {
    if ((p[k] & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  *len = need + 1;
  return cp;
}

inline void Append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// True when s is valid UTF-8 throughout.
inline bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    size_t len;
    if (Decode(s.substr(i), &len) == kInvalid) return false;
    i += len;
  }
  return true;
}

}  // namespace vantrel::strings::utf8
