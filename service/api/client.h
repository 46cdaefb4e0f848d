#pragma once

// The platform API client: one access token per project (read from the Redis hash
// "authToken" and cached), ten request executors, and one operation per platform
// resource and verb, each declared once below and defined once: the executors and the token
// lookup in client.cpp, the table-made operations one row each in resources.cpp, the three
// that make their own request in own_requests.cpp. The operations the flow task pipeline's
// platform calls come twice: with a header map, as every operation, and with a Call.
//
// Shared by every job thread: the token cache is guarded by mu_, which is never held across
// a Redis request; each project's reads take turns on that project's own lookup mutex, so
// one slow read delays only the jobs of its project. headers_, cfg_ and now_ are written once
// at construction and only read afterwards; the transport guards its own handle pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // The context of the calls made with a header map (the token's Redis lookup and the
  // request): cancelling it ends those in flight at once, and every later one fails with its
  // text. A call made with a Call runs under the Call's context instead.
  context::Context ctx = context::Context::Background();
  // Null: nothing is reported, at the cost of one branch per request.
  std::shared_ptr<ClientObserver> observer;
};

// Who one call is made for and what may cut it short, given by the caller of each call
// rather than written into a header map and read back out of it: the call uses project's
// token and sends project as the header x-request-project; cancelling ctx ends the call at
// once (the token's Redis read as well as the wait for the answer) with the context's text,
// as cancelling the client's own context ends a call made with a header map. Both are only
// borrowed for the call.
struct Call {
  const context::Context& ctx;
  std::string_view project;
};

// Every method may be called from any thread at once; a call writes only the caller's
// header map and the client's token cache (guarded inside the client).
class Client {
 public:
  Client(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& cfg() const { return cfg_; }
  const Headers& default_headers() const { return headers_; }

  // The access token of project, from the cache while it has at least 5 seconds left,
  // otherwise from Redis. A missing field gives the Redis nil error ("redis: nil"). ctx
  // cancels the Redis read; without it, the client's own context does.
  errors::Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project);
  errors::Result<std::shared_ptr<const AuthToken>> FindToken(const context::Context& ctx, const std::string& project);

  // The executors. Each sends one request with the project header (default "default"),
  // the project's token in Authorization and the default headers the caller has not set.
  // A JSON answer with a 2xx status other than 204 is decoded into result. The plain
  // executors fail on a status outside 200..204 with the trimmed answer body as the text;
  // the Resp variants give the response whatever its status.
  errors::Error Get(const URL& url, Headers& headers, const Target& result);
  errors::Result<Response> GetResp(const URL& url, Headers& headers, const Target& result);
  errors::Error Post(const URL& url, Headers& headers, const Body& data, const Target& result);
  errors::Result<Response> PostResp(const URL& url, Headers& headers, const Body& data,
                                    const Target& result);
  errors::Error Delete(const URL& url, Headers& headers, const Target& result);
  errors::Result<Response> DeleteResp(const URL& url, Headers& headers, const Target& result);
  errors::Error Put(const URL& url, Headers& headers, const Body& data, const Target& result);
  errors::Result<Response> PutResp(const URL& url, Headers& headers, const Body& data,
                                   const Target& result);
  errors::Error Patch(const URL& url, Headers& headers, const Body& data, const Target& result);
  errors::Result<Response> PatchResp(const URL& url, Headers& headers, const Body& data,
                                     const Target& result);

  // The resource operations, one REST request each: the service's endpoint, the method,
  // and a path whose "%s" take the caller's arguments as single path segments. Most
  // resources have six: FindXQuery (GET collection, the query as the URL parameter
  // "query"), FindXById (GET item), SaveX (POST collection), DelXById (DELETE item),
  // UpdateXById (PATCH item) and ReplaceXById (PUT item). The ext operations take the
  // table name right after the headers; the warning operations send archive as the URL
  // parameter "archive". Each is defined on one row of resources.cpp.
  // core/ext/<tableName>
  errors::Error FindExtQuery(Headers& headers, std::string_view tableName, const Query& query,
                             const Target& result);
  errors::Error FindExtById(Headers& headers, std::string_view tableName, std::string_view id,
                            const Target& result);
  errors::Error SaveExt(Headers& headers, std::string_view tableName, const Body& data,
                        const Target& result);
  errors::Error DelExtById(Headers& headers, std::string_view tableName, std::string_view id,
                           const Target& result);
  errors::Error UpdateExtById(Headers& headers, std::string_view tableName, std::string_view id,
                              const Body& data, const Target& result);
  errors::Error ReplaceExtById(Headers& headers, std::string_view tableName, std::string_view id,
                               const Body& data, const Target& result);

  // event/event
  errors::Error FindEventQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindEventById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveEvent(Headers& headers, const Body& data, const Target& result);
  errors::Error DelEventById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateEventById(Headers& headers, std::string_view id, const Body& data,
                                const Target& result);
  errors::Error ReplaceEventById(Headers& headers, std::string_view id, const Body& data,
                                 const Target& result);

  // event/eventHandler
  errors::Error FindHandlerQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindHandlerById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveHandler(Headers& headers, const Body& data, const Target& result);
  errors::Error DelHandlerById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateHandlerById(Headers& headers, std::string_view id, const Body& data,
                                  const Target& result);
  errors::Error ReplaceHandlerById(Headers& headers, std::string_view id, const Body& data,
                                   const Target& result);

  // core/model
  errors::Error FindModelQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindModelById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveModel(Headers& headers, const Body& data, const Target& result);
  errors::Error DelModelById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateModelById(Headers& headers, std::string_view id, const Body& data,
                                const Target& result);
  errors::Error ReplaceModelById(Headers& headers, std::string_view id, const Body& data,
                                 const Target& result);

  // core/node
  errors::Error FindNodeQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindNodeById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveNode(Headers& headers, const Body& data, const Target& result);
  errors::Error DelNodeById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateNodeById(Headers& headers, std::string_view id, const Body& data,
                               const Target& result);
  errors::Error ReplaceNodeById(Headers& headers, std::string_view id, const Body& data,
                                const Target& result);

  // core/setting
  errors::Error FindSettingQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindSettingById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveSetting(Headers& headers, const Body& data, const Target& result);
  errors::Error DelSettingById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateSettingById(Headers& headers, std::string_view id, const Body& data,
                                  const Target& result);
  errors::Error ReplaceSettingById(Headers& headers, std::string_view id, const Body& data,
                                   const Target& result);

  // core/table
  errors::Error FindTableQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindTableById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveTable(Headers& headers, const Body& data, const Target& result);
  errors::Error DelTableById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateTableById(Headers& headers, std::string_view id, const Body& data,
                                const Target& result);
  errors::Error ReplaceTableById(Headers& headers, std::string_view id, const Body& data,
                                 const Target& result);

  // core/user
  errors::Error FindUserQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindUserById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveUser(Headers& headers, const Body& data, const Target& result);
  errors::Error DelUserById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateUserById(Headers& headers, std::string_view id, const Body& data,
                               const Target& result);
  errors::Error ReplaceUserById(Headers& headers, std::string_view id, const Body& data,
                                const Target& result);

  // warning/warning
  errors::Error FindWarnQuery(Headers& headers, bool archive, const Query& query, const Target& result);
  errors::Error FindWarnById(Headers& headers, std::string_view id, bool archive, const Target& result);
  errors::Error SaveWarn(Headers& headers, const Body& data, bool archive, const Target& result);
  errors::Error DelWarnById(Headers& headers, std::string_view id, bool archive, const Target& result);
  errors::Error UpdateWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                               const Target& result);
  errors::Error ReplaceWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                const Target& result);

  // gateway/gateway
  errors::Error FindGatewayQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindGatewayById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveGateway(Headers& headers, const Body& data, const Target& result);
  errors::Error DelGatewayById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateGatewayById(Headers& headers, std::string_view id, const Body& data,
                                  const Target& result);
  errors::Error ReplaceGatewayById(Headers& headers, std::string_view id, const Body& data,
                                   const Target& result);

  // core/log
  errors::Error FindLogQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindLogById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveLog(Headers& headers, const Body& data, const Target& result);
  errors::Error DelLogById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateLogById(Headers& headers, std::string_view id, const Body& data,
                              const Target& result);
  errors::Error ReplaceLogById(Headers& headers, std::string_view id, const Body& data,
                               const Target& result);

  // flow/flow
  errors::Error FindFlowQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindFlowById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveFlow(Headers& headers, const Body& data, const Target& result);
  errors::Error DelFlowById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateFlowById(Headers& headers, std::string_view id, const Body& data,
                               const Target& result);
  errors::Error ReplaceFlowById(Headers& headers, std::string_view id, const Body& data,
                                const Target& result);

  // core/systemVariable
  errors::Error FindSystemVariableQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error FindSystemVariableById(Headers& headers, std::string_view id, const Target& result);
  errors::Error SaveSystemVariable(Headers& headers, const Body& data, const Target& result);
  errors::Error DelSystemVariableById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result);
  errors::Error ReplaceSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                          const Target& result);

  // core/department
  errors::Error FindDepartmentById(Headers& headers, std::string_view id, const Target& result);

  // flow/flowTask
  errors::Error FindFlowTaskQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error SaveFlowTask(Headers& headers, const Body& data, const Target& result);
  errors::Error DelFlowTaskById(Headers& headers, std::string_view id, const Target& result);
  errors::Error UpdateFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                   const Target& result);
  errors::Error ReplaceFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                    const Target& result);

  // Operations of their own
  errors::Error FindTagsById(Headers& headers, std::string_view id, const Target& result);
  errors::Error FindGatewayByType(Headers& headers, std::string_view typeName, const Target& result);
  errors::Error SaveManyExt(Headers& headers, std::string_view tableName, const Body& data,
                            const Target& result);
  errors::Error UpdateManyExt(Headers& headers, std::string_view tableName, const Query& query,
                              const Body& data, const Target& result);
  errors::Error DelManyExt(Headers& headers, std::string_view tableName, const Query& query,
                           const Target& result);
  errors::Error GetLatest(Headers& headers, const Query& query, const Target& result);
  errors::Error PostLatest(Headers& headers, const Body& query, const Target& result);
  errors::Error GetQuery(Headers& headers, const Query& query, const Target& result);
  errors::Error PostQuery(Headers& headers, const Body& query, const Target& result);
  errors::Error ChangeCommand(Headers& headers, std::string_view id, const Body& data,
                              const Target& result);

  // DELETE core/ext/<tableName>; a table name that is not text is written as its JSON text.
  errors::Error DelExtAll(Headers& headers, const json::Value& tableName, const Target& result);

  // GET flow/flowTask/<id>. The status is always set: 400 when the token lookup or the
  // request failed (no answer, or an answer that does not decode), otherwise the answer's
  // status; the error is set for those failures and for statuses outside 200..204.
  errors::Result<int> FindFlowTaskById(Headers& headers, std::string_view id, const Target& result);

  // GET driver/driver/<driverId>/<serviceId>/config, giving the raw answer body on status
  // 200 and the error "请求状态:%d,响应:%s" on any other status.
  errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driverId,
                                           std::string_view serviceId);

  // GET spm/project?query=... with the service-wide token "baseToken" and only the
  // caller's headers. Without a base token in Redis: 200, no error, nothing sent.
  // timeout 0: no time limit. Status 400 for an encoding or token failure, 500 when the
  // request failed, otherwise the answer's status (an error unless it is 200).
  errors::Result<int> FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout, const Query& query,
                                       const Target& result);

  // The operations the flow task pipeline needs, with the project and the context of each
  // call given as a Call. Each sends what its twin above sends for a header map holding only
  // x-request-project with call.project, and answers as the twin does.
  errors::Result<int> FindFlowTaskById(const Call& call, std::string_view id, const Target& result);
  errors::Error SaveFlowTask(const Call& call, const Body& data, const Target& result);
  errors::Error FindSystemVariableQuery(const Call& call, const Query& query, const Target& result);
  errors::Error FindNodeById(const Call& call, std::string_view id, const Target& result);
  errors::Error FindUserById(const Call& call, std::string_view id, const Target& result);
  errors::Error FindModelById(const Call& call, std::string_view id, const Target& result);
  errors::Error FindDepartmentById(const Call& call, std::string_view id, const Target& result);

 private:
  // The cached token of project while it has more than the refresh margin left; null otherwise.
  std::shared_ptr<const AuthToken> FreshToken(const std::string& project);  // requires mu_

  enum class Verb { kGet, kPost, kDelete, kPut, kPatch };

  // Where the arguments of one table-made operation go.
  // Every member has a default so that a row names only the arguments its operation takes.
  struct Op {
    Service service{};
    std::string_view path{};  // format; "%s" takes seg1, then seg2
    std::string_view seg1{};
    std::string_view seg2{};
    const Query* query = nullptr;   // sent as the URL query "query"
    std::optional<bool> archive{};  // sent as the URL query "archive"
    const Body* data = nullptr;
  };
  // What one request runs under: its context, and the project whose token it takes when the
  // caller named one (null: the project header of the caller's map, "default" without one).
  struct Scope {
    const context::Context& ctx;
    const std::string* project = nullptr;
  };
  // The scope of a call made with a header map: the client's own context.
  Scope MapScope() const { return Scope{ctx_}; }
  // The header map of a call made with a Call: x-request-project alone.
  static Headers CallHeaders(const std::string& project);

  // One table-made operation: with a header map under the client's context, with a Call
  // under its own, or under the scope given.
  errors::Error Run(Verb verb, const Op& op, Headers& headers, const Target& result);
  errors::Error Run(const Call& call, Verb verb, const Op& op, const Target& result);
  errors::Error RunIn(const Scope& scope, Verb verb, const Op& op, Headers& headers, const Target& result);
  errors::Result<int> FindFlowTask(const Scope& scope, Headers& headers, std::string_view id, const Target& result);

  // How the own-request operations treat the default headers.
  enum class Defaults { kAddMissing, kReplace, kNone };
  // Steps shared by every request before it is sent: headers checked, project header
  // (default "default"), token, Authorization and default headers. project overrides
  // the project header (a Call's project, the base token).
  errors::Error PrepareHeaders(const context::Context& ctx, Headers& headers, Defaults defaults,
                               const std::string* project = nullptr);
  // Sends one request and decodes a JSON 2xx (not 204) answer into result. The error is
  // the transport's or the decoder's; resp holds whatever arrived.
  // operation is the path pattern reported to the observer (ClientObserver::RequestDone).
  errors::Error Send(const context::Context& ctx, std::string_view method, const URL& url, const Headers& headers,
                     const Body* data, std::chrono::milliseconds timeout, const Target& result, Response* resp,
                     std::string_view operation = {});
  // The executors' common path; status_test selects the rule of the plain executors.
  errors::Result<Response> Execute(const Scope& scope, std::string_view method, const URL& url, Headers& headers,
                                   const Body* data, const Target& result, bool status_test,
                                   std::string_view operation = {});

  std::mutex mu_;
  const std::shared_ptr<redisdb::Client> cli_;
  const Headers headers_;
  const Config cfg_;
  const std::chrono::milliseconds timeout_;                         // cfg_.Timeout; 0 when there is no limit
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens_;  // guarded by mu_
  // One per project ever looked up, never removed (as the cache's entries): held across that
  // project's Redis read.
  std::map<std::string, std::shared_ptr<std::mutex>> lookups_;  // guarded by mu_
  const std::function<int64_t()> now_;
  const context::Context ctx_;  // the context of the calls made with a header map (ClientOptions::ctx)
  const std::shared_ptr<ClientObserver> observer_;  // may be null
  Transport transport_;
};

// A client on the Redis connector cli (shared, owned by the assembly) and cfg: an empty
// Schema becomes "http", Timeout 0 becomes 60 seconds, Host stays as given. Makes no
// network request.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts = {});

}  // namespace vantrel::api
