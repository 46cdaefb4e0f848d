#pragma once

// Answers the placeholder paths the job variables do not answer themselves: the current time
// ("#$time", "#$time,date"), a system variable of the project ("#$systemVariable.<uid>"), and a
// field of a platform record (node, user, model or department) that a variable refers to by
// its "id" and "_tableName" members. Makes at most one platform call per lookup, each with the
// project header "x-request-project" taken from the variable "#project".

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "service/api/query_option.h"
#include "service/errors/error.h"
#include "service/flow/lookup.h"
#include "service/flow/platform.h"
#include "service/flow/variables.h"
#include "service/util/context/context.h"
#include "service/util/json/record.h"
#include "service/util/json/value.h"

namespace vantrel::flow {

// A project's system variable as the core service stores it.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  json::Value Value;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Uid", &SystemVariable::Uid, "uid"),
                           json::Field("Type", &SystemVariable::Type, "type"),
                           json::Field("Value", &SystemVariable::Value, "value"));
  }
};

// The query that finds the system variable uid: filter {"uid": uid}, projection of uid, type
// and value.
api::QueryOption SystemVariableQuery(const std::string& uid);

// Looks path up in platform data; the project and the record references come from the
// variables. The context is not used. Time paths read the clock in the machine's local time zone.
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
