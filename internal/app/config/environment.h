#pragma once

// The environment overlay on a parsed configuration document.

#include <functional>
#include <optional>
#include <string>

#include "service/util/json/value.h"

namespace vantrel::app::config {

// What the loader reads from its surroundings.
struct LoadEnv {
  // Environment lookup; nullopt when the variable is not set. The process environment when empty.
  std::function<std::optional<std::string>(const std::string& name)> lookup;
  // Base of relative directories; the current working directory when empty.
  std::string cwd;
};

// The variable's value: from env.lookup, or from the process environment when lookup is empty.
std::optional<std::string> LookupVariable(const LoadEnv& env, const std::string& name);

// Replaces every leaf of doc (a value that is not an object, keyed by its dotted path) with the
// environment variable named by that path in upper case, when that variable is set and not empty.
void ApplyEnvironment(json::Value& doc, const LoadEnv& env);

// Drops members that hold null, at every depth: a key without a value leaves its field at
// its zero value.
void DropNulls(json::Value& doc);

}  // namespace vantrel::app::config
