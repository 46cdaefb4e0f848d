/*
 * Trims text, changes or ignores case, and converts hex digits. Case is handled byte by byte,
 * while TrimSpace decodes UTF-8 to recognise spaces outside ASCII. Trim returns a view into its
 * input, so that storage must outlive the result.
 */
#include "service/util/strings/strings.h"

#include "service/util/strings/utf8.h"

namespace vantrel::strings {

namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = 0;
    const uint32_t r = utf8::Decode(s.substr(begin), &n);
    if (r == utf8::kInvalid || !IsSpaceRune(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) >> 6) == 0x2 && end - start < 4) --start;
    size_t n = 0;
    const uint32_t r = utf8::Decode(s.substr(start, end - start), &n);
    // The decoded character must fill the whole span: in "a \x80" the step back lands on the
    // space, which decodes as 1 byte of 2, so trimming stops and the stray byte stays.
    if (r == utf8::kInvalid || n != end - start || !IsSpaceRune(r)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// Matches single bytes, so a multi-byte character in cutset counts as several separate bytes.
std::string_view Trim(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, uint32_t v, int digits, const char* alphabet) {
  // Highest digit first, zero-padded: 0xA0 with 4 digits uses shifts 12, 8, 4, 0 for digits 0, 0,
  // 10, 0. More than 8 digits would shift 32 bits or further, which is undefined.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += alphabet[(v >> shift) & 0xF];
}

}  // namespace vantrel::strings
