/*
 * Resolves a path on the decoded value if it can, else in the text.
 */
#include "service/flow/variables.h"

#include <optional>
#include <utility>

namespace vantrel::flow {

LookupResult Variables::Lookup(std::string_view path) const {
  if (value_ != nullptr) {
    if (std::optional<LookupResult> found = LookupValue(*value_, path)) return std::move(*found);
  }
  // Unqualified, Lookup would name this member and not compile.
  return flow::Lookup(text_, path);
}

}  // namespace vantrel::flow
