// Placeholder conversion. The input is the job variables on the first line, then the step's
// configuration. The configuration is converted as a JSON document when it parses, and as
// one text in any case. Platform calls reach an API client whose Redis answers every command
// with an error, so a lookup that needs a token fails at once and nothing leaves the process.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/flow/template.h"
#include "service/init/redisdb/client.h"
#include "service/util/context/context.h"
#include "service/util/json/codec.h"

namespace {

errors::Error Down() { return errors::Error::Make("dial tcp 127.0.0.1:1: connect: connection refused"); }

class DownPipeliner : public redisdb::Pipeliner {
 public:
  void Queue(std::vector<std::string>) override {}
  errors::Result<std::vector<redisdb::Reply>> Exec(const context::Context&) override { return {{}, Down()}; }
};

// A Redis that is never reachable.
class DownRedis : public redisdb::Client {
 public:
  errors::Result<int64_t> Del(const context::Context&, const std::vector<std::string>&) override { return {0, Down()}; }
  errors::Result<int64_t> Exists(const context::Context&, const std::vector<std::string>&) override {
    return {0, Down()};
  }
  errors::Result<std::string> Get(const context::Context&, const std::string&) override { return {{}, Down()}; }
  errors::Result<int64_t> HDel(const context::Context&, const std::string&, const std::vector<std::string>&) override {
    return {0, Down()};
  }
  errors::Result<std::string> HGet(const context::Context&, const std::string&, const std::string&) override {
    return {{}, Down()};
  }
  errors::Result<std::map<std::string, std::string>> HGetAll(const context::Context&, const std::string&) override {
    return {{}, Down()};
  }
  errors::Result<std::vector<std::optional<std::string>>> HMGet(const context::Context&, const std::string&,
                                                                const std::vector<std::string>&) override {
    return {{}, Down()};
  }
  errors::Result<bool> HMSet(const context::Context&, const std::string&, const std::vector<redisdb::Arg>&) override {
    return {false, Down()};
  }
  errors::Result<int64_t> HSet(const context::Context&, const std::string&, const std::vector<redisdb::Arg>&) override {
    return {0, Down()};
  }
  errors::Result<bool> HSetNX(const context::Context&, const std::string&, const std::string&,
                              const redisdb::Arg&) override {
    return {false, Down()};
  }
  std::unique_ptr<redisdb::Pipeliner> Pipeline() override { return std::make_unique<DownPipeliner>(); }
  errors::Result<std::string> Set(const context::Context&, const std::string&, const redisdb::Arg&,
                                  redisdb::Duration) override {
    return {{}, Down()};
  }
  errors::Result<bool> SetNX(const context::Context&, const std::string&, const redisdb::Arg&,
                             redisdb::Duration) override {
    return {false, Down()};
  }
  std::unique_ptr<redisdb::Pipeliner> TxPipeline() override { return std::make_unique<DownPipeliner>(); }
};

flow::Platform& ApiClient() {
  static std::shared_ptr<api::Client> client = [] {
    api::Config cfg;
    cfg.Host = "127.0.0.1:1";
    cfg.Timeout = 1;
    return api::NewClient(std::make_shared<DownRedis>(), cfg);
  }();
  static flow::ApiPlatform platform(*client);
  return platform;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view variables = input.substr(0, nl);
  std::string_view config = input.substr(nl + 1);
  const context::Context ctx = context::Context::Background();

  auto text = flow::TemplateVariableFlowBytes(ctx, ApiClient(), config, variables);
  if (!text.err) (void)json::Marshal(text.value);

  json::Value doc;
  if (json::Unmarshal(config, &doc)) return 0;
  auto converted = flow::ConvertVariable(ctx, ApiClient(), variables, doc);
  if (!converted.err) {
    // The converted configuration is what the job's request carries: it must encode.
    auto out = json::Marshal(converted.value);
    if (out.err) {
      std::fprintf(stderr, "a converted configuration does not encode: %s\n", out.err.message().c_str());
      std::abort();
    }
  }
  return 0;
}
