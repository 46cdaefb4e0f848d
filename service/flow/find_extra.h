#pragma once

// Answers the placeholder paths the job variables do not answer themselves: the current time
// ("#$time", "#$time,date"), a system variable of the project ("#$systemVariable.<uid>"), and a
// field of a platform record (node, user, model or department) that a variable refers to by
// its "id" and "_tableName" members. Makes at most one platform call per lookup, for the
// project the variable "#project" names.

#include <chrono>
#include <string_view>

#include "service/errors/error.h"
#include "service/flow/lookup.h"
#include "service/flow/platform.h"
#include "service/flow/variables.h"
#include "service/util/context/context.h"

namespace vantrel::flow {

// Looks path up in platform data; the project and the record references come from the
// variables. ctx is the platform call's: cancelling it ends the call's wait. Time paths read
// the clock in the machine's local time zone.
errors::Result<LookupResult> FindExtra(const context::Context& ctx, Platform& platform, std::string_view path,
                                       const Variables& variables);
// The same over the variables' text alone.
errors::Result<LookupResult> FindExtra(const context::Context& ctx, Platform& platform, std::string_view path,
                                       std::string_view variablesText);

// FindExtra with the current time given (a seam for tests).
errors::Result<LookupResult> FindExtraAt(const context::Context& ctx, Platform& platform, std::string_view path,
                                         const Variables& variables, std::chrono::system_clock::time_point now);
errors::Result<LookupResult> FindExtraAt(const context::Context& ctx, Platform& platform, std::string_view path,
                                         std::string_view variablesText, std::chrono::system_clock::time_point now);

}  // namespace vantrel::flow
