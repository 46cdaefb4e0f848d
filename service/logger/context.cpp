/*
 * Attaches logging values to a context and reads them back. Each New function stores its value
 * under a private key type through WithValue, and the matching From function looks up that same
 * type, so both halves of a pair must name the same key. An absent value and one of an unexpected
 * type both come back empty, so callers cannot tell the two apart.
 */
#include "service/logger/context.h"

#include <any>

namespace vantrel::logger {

namespace {
// Private key types: nobody outside this file can read or shadow these values.
struct traceIDKey {};
struct userIDKey {};
struct tagKey {};
struct stackKey {};

template <class K>
std::string TextValue(const context::Context& ctx) {
  const std::any* v = ctx.Value<K>();
  if (v == nullptr) return {};
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, and it matches
  // the exact type: a stored const char* would read as empty.
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}
}  // namespace

context::Context NewTagContext(const context::Context& ctx, std::string tag) {
  return ctx.WithValue<tagKey>(std::move(tag));
}
context::Context NewTraceIDContext(const context::Context& ctx, std::string trace_id) {
  return ctx.WithValue<traceIDKey>(std::move(trace_id));
}
context::Context NewUserIDContext(const context::Context& ctx, std::string user_id) {
  return ctx.WithValue<userIDKey>(std::move(user_id));
}
context::Context NewStackContext(const context::Context& ctx, errors::Error stack) {
  return ctx.WithValue<stackKey>(std::move(stack));
}

std::string FromTraceIDContext(const context::Context& ctx) { return TextValue<traceIDKey>(ctx); }
std::string FromUserIDContext(const context::Context& ctx) { return TextValue<userIDKey>(ctx); }
std::string FromTagContext(const context::Context& ctx) { return TextValue<tagKey>(ctx); }

errors::Error FromStackContext(const context::Context& ctx) {
  const std::any* v = ctx.Value<stackKey>();
  if (v == nullptr) return {};
  if (const auto* e = std::any_cast<errors::Error>(v)) return *e;
  return {};
}

}  // namespace vantrel::logger
