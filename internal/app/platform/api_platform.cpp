/*
 * Answers the flow code's lookups and saves by calling the API client, client_. Each method wraps
 * the caller's context and project in an api::Call, makes one client call and translates the
 * outcome. FindTask and FindSystemVariable report an absent item as a normal result without an
 * error, so callers must look at the value as well as the error. FindRecord has no such result and
 * passes on whatever error the client gives.
 */
#include "internal/app/platform/api_platform.h"

#include <utility>
#include <vector>

#include "service/util/json/codec.h"

namespace vantrel::app::platform {

api::QueryOption SystemVariableQuery(const std::string& uid) {
  api::QueryOption q;
  q.Filter = {{"uid", json::Value(uid)}};
  q.Project = {{"uid", json::Value(1)}, {"type", json::Value(1)}, {"value", json::Value(1)}};
  return q;
}

errors::Result<flow::Task> ApiPlatform::FindTask(const context::Context& ctx, std::string_view project,
                                                 int64_t key) {
  // The answer is read only for whether it is an object with members: checked without building it.
  json::ObjectCheck task;
  auto found = client_.FindFlowTaskById(api::Call{ctx, project}, std::to_string(key), &task);
  // Status 200 alone is not enough: an answer of {} has no members and ends as kMissing below.
  if (found.value == 200 && task.hasMembers) return {flow::Task::kFound, {}};
  // 400 is the client's own status for no answer, or one that does not decode.
  if (found.value != 200 && found.value != 404 && found.err) return {flow::Task::kMissing, found.err};
  return {flow::Task::kMissing, {}};
}

errors::Error ApiPlatform::SaveTask(const context::Context& ctx, std::string_view project,
                                    const json::Value& record) {
  // The answer is only checked to decode into a map.
  json::ObjectCheck answer;
  return client_.SaveFlowTask(api::Call{ctx, project}, record, &answer);
}

errors::Result<std::optional<flow::SystemVariable>> ApiPlatform::FindSystemVariable(const context::Context& ctx,
                                                                                   std::string_view project,
                                                                                   const std::string& uid) {
  std::vector<flow::SystemVariable> listed;
  if (auto err = client_.FindSystemVariableQuery(api::Call{ctx, project}, SystemVariableQuery(uid), &listed)) {
    return {std::nullopt, err};
  }
  // An empty list means no variable has this uid, which is not an error; if several come back, the
  // first is used.
  if (listed.empty()) return {std::nullopt, {}};
  return {std::move(listed.front()), {}};
}

errors::Result<json::Object> ApiPlatform::FindRecord(const context::Context& ctx, std::string_view project,
                                                     flow::Table table, const std::string& id) {
  const api::Call call{ctx, project};
  json::Object record;
  errors::Error err;
  // There is no default case: a new table needs its own, or err stays unset and the caller gets an
  // empty record as a success.
  switch (table) {
    case flow::Table::kNode:
      err = client_.FindNodeById(call, id, &record);
      break;
    case flow::Table::kUser:
      err = client_.FindUserById(call, id, &record);
      break;
    case flow::Table::kModel:
      err = client_.FindModelById(call, id, &record);
      break;
    case flow::Table::kDepartment:
      err = client_.FindDepartmentById(call, id, &record);
      break;
  }
  if (err) return {{}, err};
  return {std::move(record), {}};
}

}  // namespace vantrel::app::platform
