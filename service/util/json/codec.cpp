#include "service/util/json/codec.h"

#include "service/util/json/grammar.h"

namespace vantrel::json {

errors::Error Decoder::Next(std::string* text) {
  // Read exactly one value's text: a bracketed value up to its closing bracket (with texts
  // and escapes tracked), a text up to its closing quote, or a scalar up to a delimiter.
  int c;
  while ((c = in_.peek()) != EOF && IsSpace(static_cast<char>(c))) in_.get();
  if (c == EOF) return errors::Error::Make("EOF");
  if (c != '{' && c != '[' && c != '"') {
    while ((c = in_.peek()) != EOF && !IsSpace(static_cast<char>(c)) && c != '{' && c != '[' && c != '"' && c != ',') {
      text->push_back(static_cast<char>(in_.get()));
    }
    return {};
  }
  int depth = 0;
  bool in_string = false, escape = false;
  while ((c = in_.get()) != EOF) {
    char ch = static_cast<char>(c);
    text->push_back(ch);
    if (in_string) {
      if (escape) escape = false;
      else if (ch == '\\') escape = true;
      else if (ch == '"') {
        in_string = false;
        if (depth == 0) return {};
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      if (++depth > kMaxDepth) return errors::Error::Make("exceeded max depth");
    } else if (ch == '}' || ch == ']') {
      if (--depth == 0) return {};
    }
  }
  return {};  // truncated input: the parser reports it
}

}  // namespace vantrel::json
