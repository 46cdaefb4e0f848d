#include "service/util/strings/quote.h"

#include <cstdint>

#include "service/util/strings/strings.h"
#include "service/util/strings/utf8.h"

namespace vantrel::strings {

namespace {

// Code points outside ASCII that are not printable: C1 controls, spaces other than the
// ASCII one, line and paragraph separators, format characters, private use and
// noncharacters. Anything else that decodes is shown as it is.
bool PrintableNonASCII(uint32_t cp) {
  if (cp < 0xA0) return false;                                    // C1 controls
  if (cp == 0xA0 || cp == 0xAD) return false;                     // no-break space, soft hyphen
  if (cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x0600 && cp <= 0x0605) return false;
  if (cp == 0x061C || cp == 0x06DD || cp == 0x070F) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;                 // spaces, zero width, marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;                 // separators, embedding
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;                      // noncharacters
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;                 // private use
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;               // tags
  if (cp >= 0xF0000) return false;                                // supplementary private use
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    const uint32_t cp = utf8::Decode(s.substr(i), &len);
    if (cp == utf8::kInvalid) {
      out += "\\x";
      AppendHex(out, c, 2);
      i += 1;
      continue;
    }
    if (PrintableNonASCII(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      out += "\\u";
      AppendHex(out, cp, 4);
    } else {
      out += "\\U";
      AppendHex(out, cp, 8);
    }
    i += len;
  }
  out += '"';
}

}  // namespace vantrel::strings
