/*
 * Decides which headers may go out or are added, and how an answer's media type and status are
 * judged. Header names are compared with strings::EqualFold, so letter case does not matter.
 * ImpliedAccept builds on FindHeaderFold and IsJSONContentType, CheckHeaders on IsTokenChar and
 * BreaksHeaderLine. Nothing is kept between calls; a pointer returned here leads into the caller's
 * Headers and holds only while that entry stays there.
 */
#include "service/api/http_rules.h"

#include <cstdint>

#include "service/errors/errors.h"
#include "service/util/strings/strings.h"

namespace vantrel::api {

namespace {

// A colon, a blank, a control character and any byte above 0x7E fall to the default and are
// refused.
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

}  // namespace

bool IsJSONContentType(std::string_view contentType) {
  // Blanks skipped and letters lowered on the way; on the stack for the usual lengths, since
  // this runs for every answer.
  const std::string_view given = contentType.substr(0, contentType.find(';'));
  char buffer[128];
  std::string longer;
  char* media = buffer;
  // Blanks are only dropped, so n never passes given.size(), and exactly 128 characters still fit
  // the stack buffer.
  if (given.size() > sizeof buffer) {
    longer.resize(given.size());
    media = longer.data();
  }
  size_t n = 0;
  for (char c : given) {
    if (c != ' ' && c != '\t') media[n++] = strings::ToLower(c);
  }
  const std::string_view text(media, n);
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = text.substr(0, slash);
  std::string_view sub = text.substr(slash + 1);
  // "Application/Problem+JSON; charset=utf-8" arrives here as "application" and "problem+json" and
  // passes; "image/json" fails on its type.
  return (type == "application" || type == "text") && sub.find("json") != std::string_view::npos;
}

const std::string* FindHeaderFold(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// name must not view a key held in headers: the loop may erase that key before the last line
// copies name.
void SetHeaderFold(Headers& headers, std::string_view name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (strings::EqualFold(it->first, name)) it = headers.erase(it);
    else ++it;
  }
  headers.emplace(std::string(name), std::move(value));
}

bool BreaksHeaderLine(std::string_view value) {
  // A plain loop: find_first_of with a set searches the set once for every byte.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

errors::Error CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return errors::New("api: refused a header with an empty name");
    for (unsigned char c : name) {
      if (!IsTokenChar(c)) return errors::New("api: refused a header name holding a character not allowed in names");
    }
    if (BreaksHeaderLine(value)) {
      // The name can be quoted because the loop above has already limited it to token characters.
      return errors::New("api: refused header " + name + ": its value holds a CR, LF or NUL character");
    }
  }
  return {};
}

bool IsFramingHeader(std::string_view name) {
  return strings::EqualFold(name, "Content-Length") || strings::EqualFold(name, "Transfer-Encoding");
}

const std::string* ImpliedAccept(const Headers& headers) {
  if (FindHeaderFold(headers, "Accept") != nullptr) return nullptr;
  const std::string* contentType = FindHeaderFold(headers, "Content-Type");
  return contentType != nullptr && IsJSONContentType(*contentType) ? contentType : nullptr;
}

// Both ends count: 500 and 599 give kTransport, 499 and 600 give kPlain.
errors::Error StatusError(int status, std::string text) {
  return errors::Error::Make(std::move(text), status >= 500 && status <= 599 ? errors::Kind::kTransport
                                                                             : errors::Kind::kPlain);
}

}  // namespace vantrel::api
