#pragma once

// The platform of a dry run without one: it answers nothing. Placeholder lookups that would
// call it are refused before the call with an error naming the placeholder's path; what the
// variables, the clock and the configuration answer still resolves. The pipeline is run with
// it without the existence check, so the flow service's calls are never made; should one
// come anyway, it fails as the lookups do.

#include <string_view>

#include "service/errors/error.h"
#include "service/flow/platform.h"

namespace vantrel::app::render {

// Stateless: may be called from any thread at once.
class OfflinePlatform final : public flow::Platform {
 public:
  // "离线运行不查询平台: 路径 [<path>]"
  errors::Error Reachable(std::string_view path) override;

  errors::Result<int> FindFlowTaskById(api::Headers& headers, std::string_view id,
                                       const api::Target& result) override;
  errors::Error SaveFlowTask(api::Headers& headers, const api::Body& data, const api::Target& result) override;
  errors::Error FindSystemVariableQuery(api::Headers& headers, const api::Query& query,
                                        const api::Target& result) override;
  errors::Error FindNodeById(api::Headers& headers, std::string_view id, const api::Target& result) override;
  errors::Error FindUserById(api::Headers& headers, std::string_view id, const api::Target& result) override;
  errors::Error FindModelById(api::Headers& headers, std::string_view id, const api::Target& result) override;
  errors::Error FindDepartmentById(api::Headers& headers, std::string_view id, const api::Target& result) override;
};

}  // namespace vantrel::app::render
