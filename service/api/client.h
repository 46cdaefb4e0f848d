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
#include "service/api/resources.h"
#include "service/api/response.h"
#include "service/api/transport.h"
#include "service/api/url.h"
#include "service/errors/error.h"
#include "service/init/redisdb/client.h"
#include "service/util/context/context.h"
#include "service/util/json/value.h"

namespace api {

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

#define VANTREL_API_DECLARE_PURE(Name, S, E, P, Shape) virtual errors::Error Name(VANTREL_API_PARAMS_##Shape) = 0;
  VANTREL_API_OPERATIONS(VANTREL_API_DECLARE_PURE)
#undef VANTREL_API_DECLARE_PURE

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
  virtual errors::Result<int> FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout,
                                               const Query& query, const Target& result) = 0;
};

// Test and benchmark seams; the defaults are what the service runs with.
struct ClientOptions {
  // Wall-clock seconds since the Unix epoch, for the token cache's expiry test.
  std::function<int64_t()> now;
  TransportOptions transport;
  // The context of every call the client makes (the token's Redis lookup and the request):
  // cancelling it ends the calls in flight at once, and every later one fails with its text.
  context::Context ctx = context::Context::Background();
};

// A client on the Redis connector cli (shared, owned by the assembly) and cfg: an empty
// Schema becomes "http", Timeout 0 becomes 60 seconds, Host stays as given. Makes no
// network request.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts = {});

}  // namespace api
