#include "internal/app/render/offline_platform.h"

#include <string>

namespace vantrel::app::render {

namespace {

// The text of every refusal, in the words of the lookups' own errors ("项目 [%s] ...").
errors::Error Refused(std::string_view what) {
  return errors::Error::Make("离线运行不查询平台: " + std::string(what));
}

errors::Error RefusedCall(std::string_view op, std::string_view arg) {
  return Refused(std::string(op) + " [" + std::string(arg) + "]");
}

}  // namespace

errors::Error OfflinePlatform::Reachable(std::string_view path) { return Refused("路径 [" + std::string(path) + "]"); }

errors::Result<int> OfflinePlatform::FindFlowTaskById(api::Headers&, std::string_view id, const api::Target&) {
  // The status the API client gives when no answer came.
  return {400, RefusedCall("FindFlowTaskById", id)};
}
errors::Error OfflinePlatform::SaveFlowTask(api::Headers&, const api::Body&, const api::Target&) {
  return Refused("SaveFlowTask");
}
errors::Error OfflinePlatform::FindSystemVariableQuery(api::Headers&, const api::Query& query, const api::Target&) {
  return RefusedCall("FindSystemVariableQuery", query.text());
}
errors::Error OfflinePlatform::FindNodeById(api::Headers&, std::string_view id, const api::Target&) {
  return RefusedCall("FindNodeById", id);
}
errors::Error OfflinePlatform::FindUserById(api::Headers&, std::string_view id, const api::Target&) {
  return RefusedCall("FindUserById", id);
}
errors::Error OfflinePlatform::FindModelById(api::Headers&, std::string_view id, const api::Target&) {
  return RefusedCall("FindModelById", id);
}
errors::Error OfflinePlatform::FindDepartmentById(api::Headers&, std::string_view id, const api::Target&) {
  return RefusedCall("FindDepartmentById", id);
}

}  // namespace vantrel::app::render
