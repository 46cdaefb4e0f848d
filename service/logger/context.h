#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/context/context.h"

namespace vantrel::logger {

// A child of ctx that carries the logging tag (the field "tag" of WithContext lines).
context::Context NewTagContext(const context::Context& ctx, std::string tag);
// Children that carry a trace ID, a user ID or a stack (an error); lines written through
// WithContext show them as trace_id, user_id and stack.
context::Context NewTraceIDContext(const context::Context& ctx, std::string trace_id);
context::Context NewUserIDContext(const context::Context& ctx, std::string user_id);
context::Context NewStackContext(const context::Context& ctx, errors::Error stack);

// The text stored under each key; empty when there is none or it is not text.
std::string FromTraceIDContext(const context::Context& ctx);
std::string FromUserIDContext(const context::Context& ctx);
std::string FromTagContext(const context::Context& ctx);
// The error stored as the stack; empty when there is none or it is not an error.
errors::Error FromStackContext(const context::Context& ctx);

}  // namespace vantrel::logger
