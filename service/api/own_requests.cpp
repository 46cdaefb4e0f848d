// The three operations that carry out their own request and report its outcome in their
// own way: FindFlowTaskById (with a header map or a Call), DriverConfig and FindProjectQuery.

#include <fmt/format.h>

#include "service/api/client.h"
#include "service/api/http_rules.h"
#include "service/errors/errors.h"
#include "service/util/strings/strings.h"

namespace vantrel::api {

// Works on the caller's own map, so whatever PrepareHeaders changes in it stays visible to the
// caller.
errors::Result<int> Client::FindFlowTaskById(Headers& headers, std::string_view id, const Target& result) {
  return FindFlowTask(MapScope(), headers, id, result);
}

// Headers and project are locals that live until FindFlowTask returns, which the pointer in Scope
// relies on.
errors::Result<int> Client::FindFlowTaskById(const Call& call, std::string_view id, const Target& result) {
  const std::string project(call.project);
  Headers headers = CallHeaders(project);
  return FindFlowTask(Scope{call.ctx, &project}, headers, id, result);
}

// The shared body of both FindFlowTaskById forms. A 400 may come from here without any answer from
// the server, when preparing the headers or sending failed; otherwise the int is the server's
// status.
errors::Result<int> Client::FindFlowTask(const Scope& scope, Headers& headers, std::string_view id,
                                         const Target& result) {
  URL url = BuildURL(cfg_, Service::kFlow, FormatPath("flow/flowTask/%s", {id}));
  if (auto err = PrepareHeaders(scope.ctx, headers, Defaults::kAddMissing, scope.project)) return {400, err};
  Response resp;
  if (auto err = Send(scope.ctx, "GET", url, headers, nullptr, timeout_, result, &resp, "flow/flowTask/%s")) {
    return {400, err};
  }
  const int status = resp.StatusCode;
  // 204 returns without an error, while 206 is reported as one, with the trimmed body as its text.
  if (status >= 200 && status <= 204) return {status, {}};
  return {status, StatusError(status, strings::TrimSpace(resp.Body))};
}

// Hands back the body as text, so Send gets an empty Target. Unlike FindFlowTask it accepts 200
// alone: a 204 becomes an error.
errors::Result<std::string> Client::DriverConfig(Headers& headers, std::string_view driverId,
                                                 std::string_view serviceId) {
  if (auto err = PrepareHeaders(ctx_, headers, Defaults::kReplace)) return {{}, err};
  URL url = BuildURL(cfg_, Service::kDriver, FormatPath("driver/driver/%s/%s/config", {driverId, serviceId}));
  Response resp;
  if (auto err = Send(ctx_, "GET", url, headers, nullptr, timeout_, Target(), &resp, "driver/driver/%s/%s/config")) {
    return {{}, err};
  }
  if (resp.StatusCode == 200) return {std::move(resp.Body), {}};
  return {{}, StatusError(resp.StatusCode,
                          fmt::format("请求状态:{},响应:{}", resp.StatusCode, strings::TrimSpace(resp.Body)))};
}

// A bad query is refused before the headers are touched. timeout replaces the client's timeout_
// for this request: 500 microseconds become 1 ms, and a negative value becomes 0.
errors::Result<int> Client::FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout, const Query& query,
                                             const Target& result) {
  if (query.err()) return {400, query.err()};
  URL url = BuildURL(cfg_, Service::kProject, "spm/project", {{"query", query.text()}});
  // Passed by address in the place where FindFlowTask gives its project; being static, it outlives
  // every call.
  static const std::string kBaseToken = "baseToken";
  if (auto err = PrepareHeaders(ctx_, headers, Defaults::kNone, &kBaseToken)) {
    // A nil from redisdb counts as success: the caller gets 200 and no error, although no request
    // was sent and result was not handed to Send.
    if (redisdb::IsNil(err)) return {200, {}};
    return {400, err};
  }
  // Rounded up, so that a time-out below a millisecond still limits the request.
  auto limit = std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, std::chrono::nanoseconds(0)));
  Response resp;
  // A failed send gives 500 here, not the 400 of FindFlowTask, so it differs from a failed
  // preparation.
  if (auto err = Send(ctx_, "GET", url, headers, nullptr, limit, result, &resp, "spm/project")) return {500, err};
  if (resp.StatusCode == 200) return {200, {}};
  return {resp.StatusCode, StatusError(resp.StatusCode, strings::TrimSpace(resp.Body))};
}

}  // namespace vantrel::api
