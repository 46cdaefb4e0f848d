// The environment overlay: a leaf of the document replaced by the variable named after its
// path.

#include "internal/app/config/environment.h"

#include <cstdlib>

#include "service/util/strings/strings.h"

namespace vantrel::app::config {

namespace {

void ApplyEnvironmentAt(json::Value& obj, const std::string& prefix, const LoadEnv& env) {
  for (auto& [key, value] : obj.as_object()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) {
      ApplyEnvironmentAt(value, path, env);
      continue;
    }
    std::optional<std::string> v = LookupVariable(env, strings::ToUpper(path));
    if (v && !v->empty()) value = json::Value(*v);
  }
}

}  // namespace

std::optional<std::string> LookupVariable(const LoadEnv& env, const std::string& name) {
  if (env.lookup) return env.lookup(name);
  if (const char* raw = std::getenv(name.c_str())) return std::string(raw);
  return std::nullopt;
}

void ApplyEnvironment(json::Value& doc, const LoadEnv& env) {
  if (doc.is_object()) ApplyEnvironmentAt(doc, "", env);
}

// Drops members that hold null: a key without a value leaves its field at its zero value.
void DropNulls(json::Value& obj) {
  auto& members = obj.as_object();
  for (auto it = members.begin(); it != members.end();) {
    if (it->second.is_null()) {
      it = members.erase(it);
      continue;
    }
    if (it->second.is_object()) DropNulls(it->second);
    ++it;
  }
}

}  // namespace vantrel::app::config
