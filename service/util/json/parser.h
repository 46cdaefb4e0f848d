#pragma once

#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/value.h"

namespace json {

// Parse reads one JSON document (white space around it allowed, nothing else) into a
// dynamic value: numbers become doubles, invalid UTF-8 in texts becomes U+FFFD, nesting
// deeper than kMaxDepth, numbers out of the double range and malformed input are errors.
errors::Error Parse(std::string_view text, Value* out);

}  // namespace json
