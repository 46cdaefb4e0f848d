#pragma once

// JSON path lookup straight over JSON text, without building a document. A path is cut at
// every "." into components applied from the root: on an object a component selects the
// member whose name equals it exactly (names may start with "#" or "$" and hold ","), on an
// array a component of decimal digits selects the element with that index. Anything that
// selects nothing, meets a scalar, or meets malformed text makes the result absent.
// Cost: one forward pass over the text at most, plus the path's length; no recursion.

#include <optional>
#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/value.h"

namespace vantrel::flow {

enum class Kind { Absent, Null, False, True, Number, String, JSON };

// LookupResult is what a path lookup finds. It owns its texts, so it outlives the
// searched document.
struct LookupResult {
  Kind kind = Kind::Absent;
  std::string raw;  // the value's JSON text exactly as written in the searched text
  std::string str;  // decoded text of a String
  double num = 0;   // value of a Number

  // Present means any kind but Absent: a member holding null is present.
  bool Exists() const { return kind != Kind::Absent; }

  // Textual form: empty for absent and null; "true"/"false"; an integer literal as written
  // and any other number in shortest decimal without exponent; a text decoded; an object or
  // array as its raw JSON text.
  std::string String() const;

  // Typed form: null, boolean, double, text, or a new object or list decoded from the raw
  // text (numbers as doubles). Fails only for a container whose text is not valid JSON.
  errors::Result<json::Value> Value() const;
};

LookupResult Lookup(std::string_view json_text, std::string_view path);

// What Lookup finds where the text holds the string s as the codec writes it: raw is s
// written (escaped, invalid UTF-8 as U+FFFD) and str that text read back, so a value already
// held answers without writing a document around it.
LookupResult WrittenString(std::string_view s);

// Lookup over a value already decoded: what Lookup gives over the text json::Marshal writes for
// root, found by walking root with the same path rules instead of writing and scanning that
// text. Only the value found is written, for its raw text (and a scalar read back from it as
// Lookup reads it). Declines (nullopt), and the caller looks in the written text instead, where
// the walk cannot tell the text's answer:
// - a path that is not valid UTF-8 or holds U+FFFD: the codec writes every invalid byte of a
//   member name as U+FFFD, so such a component may select a member under another name;
// - a found value the codec refuses to write (a number that is not finite, nesting beyond
//   json::kMaxDepth counted from root), where writing root fails.
// root as a whole must be writable, as every value the parser makes is: a value that fails to
// be written somewhere away from the path is not noticed.
std::optional<LookupResult> LookupValue(const json::Value& root, std::string_view path);

// What Lookup finds where the text holds v as the codec writes it, level containers deep (the
// depth limit counts them); nullopt where the codec refuses to write it there.
std::optional<LookupResult> WrittenValue(const json::Value& v, int level);

}  // namespace vantrel::flow
