/*
 * Stands in for the platform when a step runs offline: each lookup or save returns an error at
 * once and sends nothing. All methods build their text through Refused, so the refusals share one
 * prefix and name the call that was turned down.
 */
#include "internal/app/render/offline_platform.h"

#include <string>

namespace vantrel::app::render {

namespace {

// The text of every refusal, in the words of the lookups' own errors ("项目 [%s] ...").
errors::Error Refused(std::string_view what) {
  return errors::Error::Make("离线运行不查询平台: " + std::string(what));
}

// For FindTask with key 5 the text ends in "FindTask [5]".
errors::Error RefusedCall(std::string_view op, std::string_view arg) {
  return Refused(std::string(op) + " [" + std::string(arg) + "]");
}

}  // namespace

errors::Error OfflinePlatform::Reachable(std::string_view path) { return Refused("路径 [" + std::string(path) + "]"); }

errors::Result<flow::Task> OfflinePlatform::FindTask(const context::Context&, std::string_view, int64_t key) {
  // kMissing merely fills the value; the error beside it means that nothing was looked up, so
  // callers must test err first.
  return {flow::Task::kMissing, RefusedCall("FindTask", std::to_string(key))};
}
errors::Error OfflinePlatform::SaveTask(const context::Context&, std::string_view, const json::Value&) {
  return Refused("SaveTask");
}
errors::Result<std::optional<flow::SystemVariable>> OfflinePlatform::FindSystemVariable(const context::Context&,
                                                                                       std::string_view,
                                                                                       const std::string& uid) {
  return {std::nullopt, RefusedCall("FindSystemVariable", uid)};
}
errors::Result<json::Object> OfflinePlatform::FindRecord(const context::Context&, std::string_view, flow::Table table,
                                                         const std::string& id) {
  // Table and id are joined with a slash, so the message tells which record the step wanted.
  return {{}, RefusedCall("FindRecord", std::string(flow::TableName(table)) + "/" + id)};
}

}  // namespace vantrel::app::render
