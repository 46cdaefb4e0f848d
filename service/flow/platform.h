#pragma once

// The platform calls the flow task pipeline makes, and nothing more: the flow service's
// existence check and save, and the core service's system variable query and the four
// record finds that placeholder lookups need. The pipeline holds the platform only through
// this interface, so it runs as well against an in-memory double as against the API client.
//
// The arguments are the API client's own kinds, so every call means exactly what the
// client's operation of the same name means (see api::Client): the header map is written by
// the call, an answer is decoded into the Target, a Body is encoded before it is sent.

#include <string_view>

#include "service/api/arguments.h"
#include "service/api/client.h"
#include "service/errors/error.h"

namespace vantrel::flow {

// May be called from any thread at once.
class Platform {
 public:
  virtual ~Platform() = default;

  // GET flow/flowTask/<id>: the status is always set (400 when no answer came or it did
  // not decode); the error is set for those failures and for statuses outside 200..204.
  virtual errors::Result<int> FindFlowTaskById(api::Headers& headers, std::string_view id,
                                               const api::Target& result) = 0;
  // POST flow/flowTask.
  virtual errors::Error SaveFlowTask(api::Headers& headers, const api::Body& data, const api::Target& result) = 0;

  // GET core/systemVariable?query=...
  virtual errors::Error FindSystemVariableQuery(api::Headers& headers, const api::Query& query,
                                                const api::Target& result) = 0;
  virtual errors::Error FindNodeById(api::Headers& headers, std::string_view id, const api::Target& result) = 0;
  virtual errors::Error FindUserById(api::Headers& headers, std::string_view id, const api::Target& result) = 0;
  virtual errors::Error FindModelById(api::Headers& headers, std::string_view id, const api::Target& result) = 0;
  virtual errors::Error FindDepartmentById(api::Headers& headers, std::string_view id,
                                           const api::Target& result) = 0;

  // Asked by the placeholder lookups right before a call they make to answer path. A platform
  // that answers no lookups at all (a dry run without one) refuses here, naming the path,
  // and the lookup fails with that error in place of the call's.
  virtual errors::Error Reachable(std::string_view /*path*/) { return {}; }
};

// The platform as the API client reaches it: each call goes to the client's operation of
// the same name. Holds a reference; the client must outlive it.
class ApiPlatform final : public Platform {
 public:
  explicit ApiPlatform(api::Client& client) : client_(client) {}

  errors::Result<int> FindFlowTaskById(api::Headers& headers, std::string_view id,
                                       const api::Target& result) override {
    return client_.FindFlowTaskById(headers, id, result);
  }
  errors::Error SaveFlowTask(api::Headers& headers, const api::Body& data, const api::Target& result) override {
    return client_.SaveFlowTask(headers, data, result);
  }
  errors::Error FindSystemVariableQuery(api::Headers& headers, const api::Query& query,
                                        const api::Target& result) override {
    return client_.FindSystemVariableQuery(headers, query, result);
  }
  errors::Error FindNodeById(api::Headers& headers, std::string_view id, const api::Target& result) override {
    return client_.FindNodeById(headers, id, result);
  }
  errors::Error FindUserById(api::Headers& headers, std::string_view id, const api::Target& result) override {
    return client_.FindUserById(headers, id, result);
  }
  errors::Error FindModelById(api::Headers& headers, std::string_view id, const api::Target& result) override {
    return client_.FindModelById(headers, id, result);
  }
  errors::Error FindDepartmentById(api::Headers& headers, std::string_view id, const api::Target& result) override {
    return client_.FindDepartmentById(headers, id, result);
  }

 private:
  api::Client& client_;
};

}  // namespace vantrel::flow
