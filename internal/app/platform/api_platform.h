#pragma once

// The flow task pipeline's platform (flow::Platform) as the platform's REST services answer
// it, through the API client: each call goes to the client's operation for it, made with the
// call's project and context (an api::Call), and the answer is read in the pipeline's words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/api/query_option.h"
#include "service/errors/error.h"
#include "service/flow/platform.h"
#include "service/util/context/context.h"
#include "service/util/json/value.h"

namespace vantrel::app::platform {

// The query that finds the system variable uid: filter {"uid": uid}, projection of uid, type
// and value.
api::QueryOption SystemVariableQuery(const std::string& uid);

// Holds a reference; the client must outlive it. May be called from any thread at once, as
// the client may. Errors are the client's, unchanged.
class ApiPlatform final : public flow::Platform {
 public:
  explicit ApiPlatform(api::Client& client) : client_(client) {}

  // GET flow/flowTask/<key>. Only an answer with members is a task saved; an empty object,
  // null, another status from 200 to 204 and 404 say there is none. Any other status, and no
  // answer or one that does not decode into an object, fail the lookup.
  errors::Result<flow::Task> FindTask(const context::Context& ctx, std::string_view project, int64_t key) override;
  // POST flow/flowTask; the answer must decode into an object.
  errors::Error SaveTask(const context::Context& ctx, std::string_view project, const json::Value& record) override;
  // GET core/systemVariable?query=<SystemVariableQuery(uid)>.
  errors::Result<std::optional<flow::SystemVariable>> FindSystemVariable(const context::Context& ctx,
                                                                         std::string_view project,
                                                                         const std::string& uid) override;
  // GET core/node/_id/<id>, core/user/<id>, core/model/<id> or core/department/<id>.
  errors::Result<json::Object> FindRecord(const context::Context& ctx, std::string_view project, flow::Table table,
                                          const std::string& id) override;

 private:
  api::Client& client_;
};

}  // namespace vantrel::app::platform
