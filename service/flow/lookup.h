#pragma once

// JSON path lookup straight over JSON text, without building a document. A path is cut at
// every "." into components applied from the root: on an object a component selects the
// member whose name equals it exactly (names may start with "#" or "$" and hold ","), on an
// array a component of decimal digits selects the element with that index. Anything that
// selects nothing, meets a scalar, or meets malformed text makes the result absent.
// Cost: one forward pass over the text at most, plus the path's length; no recursion.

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

}  // namespace vantrel::flow
