#pragma once

// The platform as the flow task pipeline needs it, in the pipeline's own words: whether the
// flow service holds the task of a job, the save of one, a project's system variable, and
// the platform records that placeholder lookups refer to. Every call names the project it is
// made for and the context whose cancelling ends it, so nothing reaches the platform on the
// side: the pipeline runs as well against an in-memory double as against the platform's REST
// services (internal/app/platform adapts the API client to it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "service/errors/error.h"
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

// What the flow service holds under a job's key.
enum class Task {
  kMissing,  // no task: the job is still to be saved
  kFound,    // a task saved by an earlier delivery of the job
};

// The platform records a placeholder may refer to (by the "_tableName" of a variable).
enum class Table { kNode, kUser, kModel, kDepartment };

// May be called from any thread at once. Cancelling a call's ctx ends the call's wait at once
// with the context's error. A call's error is the platform's, unchanged: it keeps what it says
// of itself (errors::IsTransport for a failed way to the platform).
class Platform {
 public:
  virtual ~Platform() = default;

  // Whether a task is saved under the job key. An answer that says neither (no answer, one
  // that is not an object, a refusal) is an error.
  virtual errors::Result<Task> FindTask(const context::Context& ctx, std::string_view project, int64_t key) = 0;
  // Saves record as a flow task of the project.
  virtual errors::Error SaveTask(const context::Context& ctx, std::string_view project, const json::Value& record) = 0;

  // The project's system variable uid: the first one the platform lists, none when it lists none.
  virtual errors::Result<std::optional<SystemVariable>> FindSystemVariable(const context::Context& ctx,
                                                                           std::string_view project,
                                                                           const std::string& uid) = 0;
  // The record id of table, as the platform answers it.
  virtual errors::Result<json::Object> FindRecord(const context::Context& ctx, std::string_view project, Table table,
                                                  const std::string& id) = 0;

  // Asked by the placeholder lookups right before a call they make to answer path. A platform
  // that answers no lookups at all (a dry run without one) refuses here, naming the path,
  // and the lookup fails with that error in place of the call's.
  virtual errors::Error Reachable(std::string_view /*path*/) { return {}; }
};

// The lower-case name a variable gives table by ("node", "user", "model", "department").
const char* TableName(Table table);

}  // namespace vantrel::flow
