#pragma once

// The platform of a dry run without one: it answers nothing. Placeholder lookups that would
// call it are refused before the call with an error naming the placeholder's path; what the
// variables, the clock and the configuration answer still resolves. The pipeline is run with
// it without the existence check, so the flow service's calls are never made; should one
// come anyway, it fails as the lookups do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/flow/platform.h"

namespace vantrel::app::render {

// Stateless: may be called from any thread at once.
class OfflinePlatform final : public flow::Platform {
 public:
  // "离线运行不查询平台: 路径 [<path>]"
  errors::Error Reachable(std::string_view path) override;

  errors::Result<flow::Task> FindTask(const context::Context& ctx, std::string_view project, int64_t key) override;
  errors::Error SaveTask(const context::Context& ctx, std::string_view project, const json::Value& record) override;
  errors::Result<std::optional<flow::SystemVariable>> FindSystemVariable(const context::Context& ctx,
                                                                         std::string_view project,
                                                                         const std::string& uid) override;
  errors::Result<json::Object> FindRecord(const context::Context& ctx, std::string_view project, flow::Table table,
                                          const std::string& id) override;
};

}  // namespace vantrel::app::render
