#pragma once

#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/value.h"

namespace json {

// Parse reads one JSON document (white space around it allowed, nothing else) into a
// dynamic value: numbers become doubles, invalid UTF-8 in texts becomes U+FFFD, nesting
// deeper than kMaxDepth, numbers out of the double range and malformed input are errors.
errors::Error Parse(std::string_view text, Value* out);

// Check reads a document as Parse does, with the same errors, but makes no value: it gives
// the kind of the top-level value and, for an object, whether it has any member.
errors::Error Check(std::string_view text, Value::Kind* kind, bool* has_members);

}  // namespace json
