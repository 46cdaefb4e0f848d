#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/errors/error.h"
#include "service/util/json/value.h"

namespace vantrel::json {

// Parse reads one JSON document (white space around it allowed, nothing else) into a
// dynamic value: numbers become doubles, invalid UTF-8 in texts becomes U+FFFD, nesting
// deeper than kMaxDepth, numbers out of the double range and malformed input are errors.
errors::Error Parse(std::string_view text, Value* out);

// The member names of each parsed object in document order; a name given more than once
// stands at its last place, whose value the object holds.
using KeyOrder = std::unordered_map<const Object*, std::vector<std::string>>;

// What reading into typed fields needs beyond a dynamic value.
struct ParseOptions {
  // Integer literals (no fraction, no exponent) that fit an int64 or a uint64 are kept as
  // exact integers; every other number stays a double.
  bool exactIntegers = false;
  // When set, receives the member order of every non-empty object.
  KeyOrder* keyOrder = nullptr;
};
errors::Error Parse(std::string_view text, Value* out, const ParseOptions& opts);

// Check reads a document as Parse does, with the same errors, but makes no value: it gives
// the kind of the top-level value and, for an object, whether it has any member.
errors::Error Check(std::string_view text, Value::Kind* kind, bool* hasMembers);

}  // namespace vantrel::json
