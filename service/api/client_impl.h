/*
 * Declares the client through which jobs reach the platform. A resource operation describes its
 * arguments as an Op row, and Run turns that row into one request; operations with needs of their
 * own, such as a different token or time limit, prepare their headers separately. On either route
 * the project's token has to be found before anything is sent, so a failed lookup ends the call
 * without an HTTP request. Send then performs the exchange through the transport and decodes JSON
 * into the caller's target. The caller's header map is changed along the way.
 */
#pragma once

// RestClient: Client over the platform's REST services, with the project tokens read from
// Redis. Shared by every job thread: the token cache is guarded by mu_, which is never held
// across a Redis request; each project's reads take turns on that project's own lookup
// mutex, so one slow read delays only the jobs of its project. headers_, cfg_ and now_ are
// written once at construction and only read afterwards; the transport guards its own handle
// pool.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/api/client.h"
#include "service/api/transport.h"

namespace vantrel::api {

// Neither copyable nor movable, because it holds mutexes and const members; share it by pointer.
// Threads may share the client but not a Headers map, since calls write to the map they are given.
class RestClient final : public Client {
 public:
  // Fills gaps in cfg before storing it: an empty Schema becomes "http" and a Timeout of 0 becomes
  // 60, while 5 or -1 is kept as given. An empty Host stays empty, which later selects each
  // service's default endpoint.
  RestClient(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts);

  // The record's own mutex (the token cache's).
  void Lock() { mu_.lock(); }
  // Must be called by the thread that called Lock(). The mutex is not recursive, so a thread
  // already holding it must not lock it again.
  void Unlock() { mu_.unlock(); }

  // The configuration after defaults were filled in, so it can differ from what the constructor
  // was given. The reference is valid as long as the client lives, and reading it needs no lock.
  const Config& cfg() const { return cfg_; }
  const Headers& default_headers() const { return headers_; }

  // Uses the cached token while now <= ExpiresAt - 5, otherwise reads Redis: a token with 5
  // seconds left is reused, one with 4 is read again. A token just read is returned even if
  // already expired, so an expired one costs a read on each call. A missing key gives the Redis
  // nil error and bad JSON a parse error, neither counted as a transport failure; an unreachable
  // Redis is one. Failures are not cached, so a token written later is found.
  errors::Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override;
  // The cached token of project while it has more than the refresh margin left; null otherwise.
  std::shared_ptr<const AuthToken> FreshToken(const std::string& project);  // requires mu_

  // The status decides the error: 200, 201, 202 and 204 succeed, while 205, 206, 301 or 404 fail
  // with the trimmed body as error text, which may be empty. Test the error itself, therefore, not
  // its message. A 5xx counts as a transport failure. A JSON 206 is still decoded into result
  // although the call fails. headers gains the project, Authorization and missing default entries;
  // names match regardless of letter case.
  errors::Error Get(const URL& url, Headers& headers, const Target& result) override;
  // Here the status is not judged: the caller must look at StatusCode. An error means that the
  // request could not be prepared or sent, or that the answer could not be read or decoded.
  errors::Result<Response> GetResp(const URL& url, Headers& headers, const Target& result) override;
  // Text and bytes go out unchanged, structs and maps as JSON, and a null body as zero bytes. A
  // bare number such as 3.5, a NaN, or a struct under Content-Type text/plain fails before
  // anything is sent. Content-Length comes from the real body: a caller's "999" with body "abc"
  // goes out as 3, because a wrong length would put a kept connection out of step.
  errors::Error Post(const URL& url, Headers& headers, const Body& data, const Target& result) override;
  errors::Result<Response> PostResp(const URL& url, Headers& headers, const Body& data, const Target& result) override;
  errors::Error Delete(const URL& url, Headers& headers, const Target& result) override;
  // A 404 with body " gone " comes back without an error, and the body keeps its spaces, unlike
  // the trimmed error text of Delete.
  errors::Result<Response> DeleteResp(const URL& url, Headers& headers, const Target& result) override;
  errors::Error Put(const URL& url, Headers& headers, const Body& data, const Target& result) override;
  // When decoding fails, the response is still filled in beside the error: a 200 with body "{oops"
  // gives a decoding error together with status 200 and that body.
  errors::Result<Response> PutResp(const URL& url, Headers& headers, const Body& data, const Target& result) override;
  errors::Error Patch(const URL& url, Headers& headers, const Body& data, const Target& result) override;
  errors::Result<Response> PatchResp(const URL& url, Headers& headers, const Body& data, const Target& result) override;

  // The resource operations (client.h), defined in resources.cpp.
  // core/ext/<tableName>
  errors::Error FindExtQuery(Headers& headers, std::string_view tableName, const Query& query,
                             const Target& result) override;
  // The table comes before the id in the path: "orders" and "7" give core/ext/orders/7.
  errors::Error FindExtById(Headers& headers, std::string_view tableName, std::string_view id,
                            const Target& result) override;
  errors::Error SaveExt(Headers& headers, std::string_view tableName, const Body& data, const Target& result) override;
  errors::Error DelExtById(Headers& headers, std::string_view tableName, std::string_view id,
                           const Target& result) override;
  errors::Error UpdateExtById(Headers& headers, std::string_view tableName, std::string_view id, const Body& data,
                              const Target& result) override;
  errors::Error ReplaceExtById(Headers& headers, std::string_view tableName, std::string_view id, const Body& data,
                               const Target& result) override;

  // event/event
  errors::Error FindEventQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error FindEventById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveEvent(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelEventById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateEventById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;
  errors::Error ReplaceEventById(Headers& headers, std::string_view id, const Body& data,
                                 const Target& result) override;

  // event/eventHandler
  errors::Error FindHandlerQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error FindHandlerById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveHandler(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelHandlerById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateHandlerById(Headers& headers, std::string_view id, const Body& data,
                                  const Target& result) override;
  errors::Error ReplaceHandlerById(Headers& headers, std::string_view id, const Body& data,
                                   const Target& result) override;

  // core/model
  errors::Error FindModelQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error FindModelById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveModel(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelModelById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateModelById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;
  errors::Error ReplaceModelById(Headers& headers, std::string_view id, const Body& data,
                                 const Target& result) override;

  // core/node
  errors::Error FindNodeQuery(Headers& headers, const Query& query, const Target& result) override;
  // Unlike the other lookups by id, this path has an extra segment: id "n1" is asked for at
  // core/node/_id/n1.
  errors::Error FindNodeById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveNode(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelNodeById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateNodeById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;
  errors::Error ReplaceNodeById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;

  // core/setting
  errors::Error FindSettingQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error FindSettingById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveSetting(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelSettingById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateSettingById(Headers& headers, std::string_view id, const Body& data,
                                  const Target& result) override;
  errors::Error ReplaceSettingById(Headers& headers, std::string_view id, const Body& data,
                                   const Target& result) override;

  // core/table
  errors::Error FindTableQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error FindTableById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveTable(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelTableById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateTableById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;
  errors::Error ReplaceTableById(Headers& headers, std::string_view id, const Body& data,
                                 const Target& result) override;

  // core/user
  errors::Error FindUserQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error FindUserById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveUser(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelUserById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateUserById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;
  errors::Error ReplaceUserById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;

  // warning/warning
  errors::Error FindWarnQuery(Headers& headers, bool archive, const Query& query, const Target& result) override;
  errors::Error FindWarnById(Headers& headers, std::string_view id, bool archive, const Target& result) override;
  // Mind the argument order: archive follows data here, but precedes it in UpdateWarnById and
  // ReplaceWarnById.
  errors::Error SaveWarn(Headers& headers, const Body& data, bool archive, const Target& result) override;
  errors::Error DelWarnById(Headers& headers, std::string_view id, bool archive, const Target& result) override;
  errors::Error UpdateWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                               const Target& result) override;
  errors::Error ReplaceWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                const Target& result) override;

  // gateway/gateway
  errors::Error FindGatewayQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error FindGatewayById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveGateway(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelGatewayById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateGatewayById(Headers& headers, std::string_view id, const Body& data,
                                  const Target& result) override;
  errors::Error ReplaceGatewayById(Headers& headers, std::string_view id, const Body& data,
                                   const Target& result) override;

  // core/log
  errors::Error FindLogQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error FindLogById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveLog(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelLogById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateLogById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;
  errors::Error ReplaceLogById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;

  // flow/flow
  errors::Error FindFlowQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error FindFlowById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveFlow(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelFlowById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateFlowById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;
  errors::Error ReplaceFlowById(Headers& headers, std::string_view id, const Body& data, const Target& result) override;

  // core/systemVariable
  errors::Error FindSystemVariableQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error FindSystemVariableById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error SaveSystemVariable(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelSystemVariableById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) override;
  errors::Error ReplaceSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                          const Target& result) override;

  // core/department
  errors::Error FindDepartmentById(Headers& headers, std::string_view id, const Target& result) override;

  // flow/flowTask
  errors::Error FindFlowTaskQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error SaveFlowTask(Headers& headers, const Body& data, const Target& result) override;
  errors::Error DelFlowTaskById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Error UpdateFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                   const Target& result) override;
  errors::Error ReplaceFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                    const Target& result) override;

  // Operations of their own
  errors::Error FindTagsById(Headers& headers, std::string_view id, const Target& result) override;
  // The type follows a fixed segment, gateway/gateway/type/<typeName>, which keeps it apart from a
  // lookup by id.
  errors::Error FindGatewayByType(Headers& headers, std::string_view typeName, const Target& result) override;
  errors::Error SaveManyExt(Headers& headers, std::string_view tableName, const Body& data,
                            const Target& result) override;
  errors::Error UpdateManyExt(Headers& headers, std::string_view tableName, const Query& query, const Body& data,
                              const Target& result) override;
  errors::Error DelManyExt(Headers& headers, std::string_view tableName, const Query& query,
                           const Target& result) override;
  errors::Error GetLatest(Headers& headers, const Query& query, const Target& result) override;
  errors::Error PostLatest(Headers& headers, const Body& query, const Target& result) override;
  errors::Error GetQuery(Headers& headers, const Query& query, const Target& result) override;
  errors::Error PostQuery(Headers& headers, const Body& query, const Target& result) override;
  // Goes to the driver service, with the id in the middle of the path: "d1" gives
  // driver/driver/d1/command.
  errors::Error ChangeCommand(Headers& headers, std::string_view id, const Body& data, const Target& result) override;

  // Sends DELETE to core/ext/<tableName> with no id segment, so the request addresses the table as
  // a whole.
  errors::Error DelExtAll(Headers& headers, const json::Value& tableName, const Target& result) override;
  // The observer is told the pattern flow/flowTask/%s, not the path with the id, so ids do not
  // multiply the reported operations.
  errors::Result<int> FindFlowTaskById(Headers& headers, std::string_view id, const Target& result) override;
  // The defaults replace the caller's entries here: a "content-type" of text/plain becomes
  // Content-Type application/json, in any spelling. Elsewhere the caller's value would win.
  errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driverId,
                                           std::string_view serviceId) override;
  // Authorizes with the token stored under "baseToken", not that of the caller's project, and adds
  // neither a project header nor the defaults: an empty map ends up with Authorization alone.
  // timeout is in nanoseconds while Send takes milliseconds, a conversion chrono requires to be
  // explicit.
  errors::Result<int> FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout, const Query& query,
                                       const Target& result) override;

 private:
  enum class Verb { kGet, kPost, kDelete, kPut, kPatch };

  // Where the arguments of one table-made operation go.
  // Every member has a default so that a row names only the arguments its operation takes.
  struct Op {
    // Selects the endpoint when cfg_.Host is empty, for example warning-service:9000 for warnings.
    Service service{};
    std::string_view path{};  // format; "%s" takes seg1, then seg2
    // A view, like path and seg2: the caller's strings must outlive the Op, which therefore should
    // not be kept beyond the call.
    std::string_view seg1{};
    std::string_view seg2{};
    // Borrowed; null leaves the parameter out. An empty JSON object is still sent, as
    // ?query=%7B%7D.
    const Query* query = nullptr;   // sent as the URL query "query"
    // Optional so that false, a real value for the warning operations, stays distinct from an
    // operation that has no such parameter.
    std::optional<bool> archive{};  // sent as the URL query "archive"
    const Body* data = nullptr;
  };
  errors::Error Run(Verb verb, const Op& op, Headers& headers, const Target& result);

  // How the own-request operations treat the default headers.
  enum class Defaults { kAddMissing, kReplace, kNone };
  // Steps shared by every request before it is sent: headers checked, project header
  // (default "default"), token, Authorization and default headers. project overrides
  // the project header (the base token).
  errors::Error PrepareHeaders(Headers& headers, Defaults defaults, const std::string* project = nullptr);
  // Sends one request and decodes a JSON 2xx (not 204) answer into result. The error is
  // the transport's or the decoder's; resp holds whatever arrived.
  // operation is the path pattern reported to the observer (ClientObserver::RequestDone).
  errors::Error Send(std::string_view method, const URL& url, const Headers& headers, const Body* data,
                     std::chrono::milliseconds timeout, const Target& result, Response* resp,
                     std::string_view operation = {});
  // The executors' common path; status_test selects the rule of the plain executors.
  errors::Result<Response> Execute(std::string_view method, const URL& url, Headers& headers, const Body* data,
                                   const Target& result, bool status_test, std::string_view operation = {});

  // Taken only briefly. Waiting for a project's lookup mutex while holding this one would make
  // every project wait for that project's Redis read.
  std::mutex mu_;
  const std::shared_ptr<redisdb::Client> cli_;
  // Content-Type application/json and Request-Type service.
  const Headers headers_;
  const Config cfg_;
  // Declared after cfg_, and members are initialized in declaration order, so it can be computed
  // from the stored configuration.
  const std::chrono::milliseconds timeout_;                         // cfg_.Timeout; 0 when there is no limit
  // Keyed by the exact project name; the empty name is a key of its own, not "default". Tokens are
  // shared and const, so a caller's token stays valid and unchanged when a refresh replaces the
  // entry. ExpiresAt may be anywhere in the int64 range, so the margin test must not overflow near
  // the minimum.
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens_;  // guarded by mu_
  // One per project ever looked up, never removed (as the cache's entries): held across that
  // project's Redis read.
  std::map<std::string, std::shared_ptr<std::mutex>> lookups_;  // guarded by mu_
  // Current time in seconds, the unit of ExpiresAt. It can be replaced through ClientOptions, and
  // job threads may call it concurrently.
  const std::function<int64_t()> now_;
  const context::Context ctx_;  // every call's context (ClientOptions::ctx)
  // Called from the job threads, so an implementation must do its own locking. A cache miss is
  // reported before the Redis read finishes, and a request that got no answer is reported with
  // status 0.
  const std::shared_ptr<ClientObserver> observer_;  // may be null
  // Declared last and so destroyed first, while the members above still exist.
  Transport transport_;
};

}  // namespace vantrel::api
