#pragma once

// The platform API client: one access token per project (read from the Redis hash
// "authToken" and cached), ten request executors, and one operation per platform
// resource and verb. The rest of the system holds it only through Client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/api/arguments.h"
#include "service/api/auth_token.h"
#include "service/api/config.h"
#include "service/api/query_option.h"
#include "service/api/response.h"
#include "service/api/transport.h"
#include "service/api/url.h"
#include "service/errors/error.h"
#include "service/init/redisdb/client.h"
#include "service/util/context/context.h"
#include "service/util/json/value.h"

namespace vantrel::api {

// Every method may be called from any thread at once; a call writes only the caller's
// header map and the client's token cache (guarded inside the client).
class Client {
 public:
  virtual ~Client() = default;

  // The access token of project, from the cache while it has at least 5 seconds left,
  // otherwise from Redis. A missing field gives the Redis nil error ("redis: nil").
  virtual errors::Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) = 0;

  // The executors. Each sends one request with the project header (default "default"),
  // the project's token in Authorization and the default headers the caller has not set.
  // A JSON answer with a 2xx status other than 204 is decoded into result. The plain
  // executors fail on a status outside 200..204 with the trimmed answer body as the text;
  // the Resp variants give the response whatever its status.
  virtual errors::Error Get(const URL& url, Headers& headers, const Target& result) = 0;
  virtual errors::Result<Response> GetResp(const URL& url, Headers& headers, const Target& result) = 0;
  virtual errors::Error Post(const URL& url, Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Result<Response> PostResp(const URL& url, Headers& headers, const Body& data,
                                            const Target& result) = 0;
  virtual errors::Error Delete(const URL& url, Headers& headers, const Target& result) = 0;
  virtual errors::Result<Response> DeleteResp(const URL& url, Headers& headers, const Target& result) = 0;
  virtual errors::Error Put(const URL& url, Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Result<Response> PutResp(const URL& url, Headers& headers, const Body& data,
                                           const Target& result) = 0;
  virtual errors::Error Patch(const URL& url, Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Result<Response> PatchResp(const URL& url, Headers& headers, const Body& data,
                                             const Target& result) = 0;

  // The resource operations, one REST request each: the service's endpoint, the method,
  // and a path whose "%s" take the caller's arguments as single path segments. Most
  // resources have six: FindXQuery (GET collection, the query as the URL parameter
  // "query"), FindXById (GET item), SaveX (POST collection), DelXById (DELETE item),
  // UpdateXById (PATCH item) and ReplaceXById (PUT item). The ext operations take the
  // table name right after the headers; the warning operations send archive as the URL
  // parameter "archive". Each is defined on one row of resources.cpp.
  // core/ext/<tableName>
  virtual errors::Error FindExtQuery(Headers& headers, std::string_view tableName, const Query& query,
                                     const Target& result) = 0;
  virtual errors::Error FindExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                    const Target& result) = 0;
  virtual errors::Error SaveExt(Headers& headers, std::string_view tableName, const Body& data,
                                const Target& result) = 0;
  virtual errors::Error DelExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                   const Target& result) = 0;
  virtual errors::Error UpdateExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                      const Body& data, const Target& result) = 0;
  virtual errors::Error ReplaceExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                       const Body& data, const Target& result) = 0;

  // event/event
  virtual errors::Error FindEventQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindEventById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveEvent(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelEventById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateEventById(Headers& headers, std::string_view id, const Body& data,
                                        const Target& result) = 0;
  virtual errors::Error ReplaceEventById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) = 0;

  // event/eventHandler
  virtual errors::Error FindHandlerQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindHandlerById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveHandler(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelHandlerById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateHandlerById(Headers& headers, std::string_view id, const Body& data,
                                          const Target& result) = 0;
  virtual errors::Error ReplaceHandlerById(Headers& headers, std::string_view id, const Body& data,
                                           const Target& result) = 0;

  // core/model
  virtual errors::Error FindModelQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindModelById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveModel(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelModelById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateModelById(Headers& headers, std::string_view id, const Body& data,
                                        const Target& result) = 0;
  virtual errors::Error ReplaceModelById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) = 0;

  // core/node
  virtual errors::Error FindNodeQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindNodeById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveNode(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelNodeById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateNodeById(Headers& headers, std::string_view id, const Body& data,
                                       const Target& result) = 0;
  virtual errors::Error ReplaceNodeById(Headers& headers, std::string_view id, const Body& data,
                                        const Target& result) = 0;

  // core/setting
  virtual errors::Error FindSettingQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindSettingById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveSetting(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelSettingById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateSettingById(Headers& headers, std::string_view id, const Body& data,
                                          const Target& result) = 0;
  virtual errors::Error ReplaceSettingById(Headers& headers, std::string_view id, const Body& data,
                                           const Target& result) = 0;

  // core/table
  virtual errors::Error FindTableQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindTableById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveTable(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelTableById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateTableById(Headers& headers, std::string_view id, const Body& data,
                                        const Target& result) = 0;
  virtual errors::Error ReplaceTableById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) = 0;

  // core/user
  virtual errors::Error FindUserQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindUserById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveUser(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelUserById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateUserById(Headers& headers, std::string_view id, const Body& data,
                                       const Target& result) = 0;
  virtual errors::Error ReplaceUserById(Headers& headers, std::string_view id, const Body& data,
                                        const Target& result) = 0;

  // warning/warning
  virtual errors::Error FindWarnQuery(Headers& headers, bool archive, const Query& query, const Target& result) = 0;
  virtual errors::Error FindWarnById(Headers& headers, std::string_view id, bool archive, const Target& result) = 0;
  virtual errors::Error SaveWarn(Headers& headers, const Body& data, bool archive, const Target& result) = 0;
  virtual errors::Error DelWarnById(Headers& headers, std::string_view id, bool archive, const Target& result) = 0;
  virtual errors::Error UpdateWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                       const Target& result) = 0;
  virtual errors::Error ReplaceWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                        const Target& result) = 0;

  // gateway/gateway
  virtual errors::Error FindGatewayQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindGatewayById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveGateway(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelGatewayById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateGatewayById(Headers& headers, std::string_view id, const Body& data,
                                          const Target& result) = 0;
  virtual errors::Error ReplaceGatewayById(Headers& headers, std::string_view id, const Body& data,
                                           const Target& result) = 0;

  // core/log
  virtual errors::Error FindLogQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindLogById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveLog(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelLogById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateLogById(Headers& headers, std::string_view id, const Body& data,
                                      const Target& result) = 0;
  virtual errors::Error ReplaceLogById(Headers& headers, std::string_view id, const Body& data,
                                       const Target& result) = 0;

  // flow/flow
  virtual errors::Error FindFlowQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindFlowById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveFlow(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelFlowById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateFlowById(Headers& headers, std::string_view id, const Body& data,
                                       const Target& result) = 0;
  virtual errors::Error ReplaceFlowById(Headers& headers, std::string_view id, const Body& data,
                                        const Target& result) = 0;

  // core/systemVariable
  virtual errors::Error FindSystemVariableQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error FindSystemVariableById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error SaveSystemVariable(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelSystemVariableById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                                 const Target& result) = 0;
  virtual errors::Error ReplaceSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                                  const Target& result) = 0;

  // core/department
  virtual errors::Error FindDepartmentById(Headers& headers, std::string_view id, const Target& result) = 0;

  // flow/flowTask
  virtual errors::Error FindFlowTaskQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error SaveFlowTask(Headers& headers, const Body& data, const Target& result) = 0;
  virtual errors::Error DelFlowTaskById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error UpdateFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                           const Target& result) = 0;
  virtual errors::Error ReplaceFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                            const Target& result) = 0;

  // Operations of their own
  virtual errors::Error FindTagsById(Headers& headers, std::string_view id, const Target& result) = 0;
  virtual errors::Error FindGatewayByType(Headers& headers, std::string_view typeName, const Target& result) = 0;
  virtual errors::Error SaveManyExt(Headers& headers, std::string_view tableName, const Body& data,
                                    const Target& result) = 0;
  virtual errors::Error UpdateManyExt(Headers& headers, std::string_view tableName, const Query& query,
                                      const Body& data, const Target& result) = 0;
  virtual errors::Error DelManyExt(Headers& headers, std::string_view tableName, const Query& query,
                                   const Target& result) = 0;
  virtual errors::Error GetLatest(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error PostLatest(Headers& headers, const Body& query, const Target& result) = 0;
  virtual errors::Error GetQuery(Headers& headers, const Query& query, const Target& result) = 0;
  virtual errors::Error PostQuery(Headers& headers, const Body& query, const Target& result) = 0;
  virtual errors::Error ChangeCommand(Headers& headers, std::string_view id, const Body& data,
                                      const Target& result) = 0;

  // DELETE core/ext/<tableName>; a table name that is not text is written as its JSON text.
  virtual errors::Error DelExtAll(Headers& headers, const json::Value& tableName, const Target& result) = 0;

  // GET flow/flowTask/<id>. The status is always set: 400 when the token lookup or the
  // request failed (no answer, or an answer that does not decode), otherwise the answer's
  // status; the error is set for those failures and for statuses outside 200..204.
  virtual errors::Result<int> FindFlowTaskById(Headers& headers, std::string_view id, const Target& result) = 0;

  // GET driver/driver/<driverId>/<serviceId>/config, giving the raw answer body on status
  // 200 and the error "请求状态:%d,响应:%s" on any other status.
  virtual errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driverId,
                                                   std::string_view serviceId) = 0;

  // GET spm/project?query=... with the service-wide token "baseToken" and only the
  // caller's headers. Without a base token in Redis: 200, no error, nothing sent.
  // timeout 0: no time limit. Status 400 for an encoding or token failure, 500 when the
  // request failed, otherwise the answer's status (an error unless it is 200).
  virtual errors::Result<int> FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout, const Query& query,
                                               const Target& result) = 0;
};

// What the client reports for counting, when given in ClientOptions. Called on the calling
// thread, FindToken's report with the token cache's lock held: keep both cheap (no I/O).
class ClientObserver {
 public:
  virtual ~ClientObserver() = default;
  // One request's end. operation is the resource operation's path pattern as its row gives
  // it ("flow/flowTask/%s"), empty for a request made through the plain executors; both
  // views point at text that lives as long as the program. status is the answer's HTTP
  // status, 0 when no answer came (connection, time limit, size limit).
  virtual void RequestDone(std::string_view method, std::string_view operation, int status, double seconds) = 0;
  // A token lookup: true when the cache answered, false when Redis was asked.
  virtual void TokenLookup(bool cached) = 0;
};

// Test and benchmark seams; the defaults are what the service runs with.
struct ClientOptions {
  // Wall-clock seconds since the Unix epoch, for the token cache's expiry test.
  std::function<int64_t()> now;
  TransportOptions transport;
  // The context of every call the client makes (the token's Redis lookup and the request):
  // cancelling it ends the calls in flight at once, and every later one fails with its text.
  context::Context ctx = context::Context::Background();
  // Null: nothing is reported, at the cost of one branch per request.
  std::shared_ptr<ClientObserver> observer;
};

// A client on the Redis connector cli (shared, owned by the assembly) and cfg: an empty
// Schema becomes "http", Timeout 0 becomes 60 seconds, Host stays as given. Makes no
// network request.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts = {});

}  // namespace vantrel::api
