#include "service/api/http_rules.h"

#include <cstdint>

#include "service/errors/errors.h"

namespace api {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the UTF-8 character starting at text[i]; gives its length, or 0 when malformed.
size_t DecodeRune(std::string_view text, size_t i, uint32_t* r) {
  auto b = static_cast<unsigned char>(text[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  uint32_t v = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c >> 6) != 0x2) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  *r = v;
  return n;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsJSONContentType(std::string_view content_type) {
  std::string media;
  for (char c : content_type.substr(0, content_type.find(';'))) {
    if (c != ' ' && c != '\t') media += Lower(c);
  }
  size_t slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(media).substr(0, slash);
  std::string_view sub = std::string_view(media).substr(slash + 1);
  return (type == "application" || type == "text") && sub.find("json") != std::string_view::npos;
}

std::string TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t r = 0;
    size_t n = DecodeRune(text, begin, &r);
    if (n == 0 || !IsSpaceRune(r)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) >> 6) == 0x2 && end - start < 4) --start;
    uint32_t r = 0;
    size_t n = DecodeRune(text, start, &r);
    if (n != end - start || !IsSpaceRune(r)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

const std::string* FindHeaderFold(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

void SetHeaderFold(Headers& headers, std::string_view name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (EqualFold(it->first, name)) it = headers.erase(it);
    else ++it;
  }
  headers.emplace(std::string(name), std::move(value));
}

errors::Error CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return errors::New("api: refused a header with an empty name");
    for (unsigned char c : name) {
      if (!IsTokenChar(c)) return errors::New("api: refused a header name holding a character not allowed in names");
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return errors::New("api: refused header " + name + ": its value holds a CR, LF or NUL character");
    }
  }
  return {};
}

}  // namespace api
