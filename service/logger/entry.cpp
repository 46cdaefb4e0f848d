/*
 * Builds the field list of an entry from a context and forwards the package-level settings to the
 * logger that Std() returns. The version is read when the entry is made, so a later SetVersion
 * does not change entries that already exist.
 */
#include "service/logger/entry.h"

namespace vantrel::logger {

Fields ContextFields(const context::Context& ctx, std::string version) {
  Fields fields;
  fields.push_back({"version", std::move(version)});
  // An ID stored as empty text is dropped just like an absent one.
  if (auto v = FromTraceIDContext(ctx); !v.empty()) fields.push_back({"trace_id", std::move(v)});
  if (auto v = FromUserIDContext(ctx); !v.empty()) fields.push_back({"user_id", std::move(v)});
  if (auto v = FromTagContext(ctx); !v.empty()) fields.push_back({"tag", std::move(v)});
  // An error's readable rendering is its message with the causes it wraps.
  if (auto stack = FromStackContext(ctx)) fields.push_back({"stack", stack.message()});
  return fields;
}

Entry WithContext(const context::Context& ctx) { return Entry(Std(), ContextFields(ctx, Std().Version())); }

Entry WithContext() { return WithContext(context::Context::Background()); }

void SetVersion(std::string version) { Std().SetVersion(std::move(version)); }

void SetFormatter(std::string_view format) { Std().SetFormatter(format); }

}  // namespace vantrel::logger
