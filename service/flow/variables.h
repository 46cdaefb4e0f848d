#pragma once

// The job's variables as the placeholder lookups read them. Every path rule is Lookup's over the
// variables' text as the codec writes it; where the decoded value is at hand, a lookup walks it
// instead (LookupValue) and scans the text only for a path the walk declines. Holds references:
// the value and the text must outlive it.

#include <string_view>

#include "service/flow/lookup.h"
#include "service/util/json/value.h"

namespace vantrel::flow {

class Variables {
 public:
  // Only the text: every lookup scans it.
  explicit Variables(std::string_view text) : text_(text) {}
  // The decoded value and the text the codec wrote for it (so the value can be written whole).
  Variables(const json::Value& value, std::string_view text) : value_(&value), text_(text) {}

  LookupResult Lookup(std::string_view path) const;

 private:
  const json::Value* value_ = nullptr;
  std::string_view text_;
};

}  // namespace vantrel::flow
