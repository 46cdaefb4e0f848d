#pragma once

// client, the record behind Client. Shared by every job thread: the token cache is
// guarded by mu_ (held across the Redis request, so lookups take turns); headers_, cfg_
// and now_ are written once at construction and only read afterwards; the transport
// guards its own handle pool.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/api/client.h"
#include "service/api/transport.h"

namespace api {

class client final : public Client {
 public:
  client(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts);

  // The record's own mutex; only FindToken takes it.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  const Config& cfg() const { return cfg_; }
  const Headers& default_headers() const { return headers_; }

  errors::Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override;

  errors::Error Get(const URL& url, Headers& headers, const Target& result) override;
  errors::Result<Response> GetResp(const URL& url, Headers& headers, const Target& result) override;
  errors::Error Post(const URL& url, Headers& headers, const Body& data, const Target& result) override;
  errors::Result<Response> PostResp(const URL& url, Headers& headers, const Body& data, const Target& result) override;
  errors::Error Delete(const URL& url, Headers& headers, const Target& result) override;
  errors::Result<Response> DeleteResp(const URL& url, Headers& headers, const Target& result) override;
  errors::Error Put(const URL& url, Headers& headers, const Body& data, const Target& result) override;
  errors::Result<Response> PutResp(const URL& url, Headers& headers, const Body& data, const Target& result) override;
  errors::Error Patch(const URL& url, Headers& headers, const Body& data, const Target& result) override;
  errors::Result<Response> PatchResp(const URL& url, Headers& headers, const Body& data, const Target& result) override;

#define VANTREL_API_DECLARE_OVERRIDE(Name, S, E, P, Shape) errors::Error Name(VANTREL_API_PARAMS_##Shape) override;
  VANTREL_API_OPERATIONS(VANTREL_API_DECLARE_OVERRIDE)
#undef VANTREL_API_DECLARE_OVERRIDE

  errors::Error DelExtAll(Headers& headers, const json::Value& tableName, const Target& result) override;
  errors::Result<int> FindFlowTaskById(Headers& headers, std::string_view id, const Target& result) override;
  errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driverId,
                                           std::string_view serviceId) override;
  errors::Result<int> FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout, const Query& query,
                                       const Target& result) override;

 private:
  enum class Verb { kGet, kPost, kDelete, kPut, kPatch };

  // Where the arguments of one table-made operation go.
  struct Op {
    Service service;
    std::string_view path;  // format; "%s" takes seg1, then seg2
    std::string_view seg1, seg2;
    const Query* query = nullptr;  // sent as the URL query "query"
    std::optional<bool> archive;   // sent as the URL query "archive"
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
  errors::Error Send(std::string_view method, const URL& url, const Headers& headers, const Body* data,
                     std::chrono::milliseconds timeout, const Target& result, Response* resp);
  // The executors' common path; status_test selects the rule of the plain executors.
  errors::Result<Response> Execute(std::string_view method, const URL& url, Headers& headers, const Body* data,
                                   const Target& result, bool status_test);

  std::mutex mu_;
  const std::shared_ptr<redisdb::Client> cli_;
  const Headers headers_;
  const Config cfg_;
  const std::chrono::milliseconds timeout_;  // cfg_.Timeout; 0 when there is no limit
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens_;  // guarded by mu_
  const std::function<int64_t()> now_;
  const context::Context ctx_;  // every call's context (ClientOptions::ctx)
  Transport transport_;
};

}  // namespace api
