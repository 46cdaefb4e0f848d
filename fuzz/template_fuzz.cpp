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

#include "internal/app/platform/api_platform.h"
#include "service/api/client.h"
#include "service/flow/template.h"
#include "service/init/redisdb/client.h"
#include "service/util/context/context.h"
#include "service/util/json/codec.h"

namespace {

// The single failure that the stubs below return. It is only a made-up error value: no socket is
// opened, so each call fails at once and the same way for a given input.
vantrel::errors::Error Down() { return vantrel::errors::Error::Make("dial tcp 127.0.0.1:1: connect: connection refused"); }

// Queued commands are dropped, so Exec returns an empty reply list however many were queued. A
// caller has to look at the error before it indexes the replies.
class DownPipeliner : public vantrel::redisdb::Pipeliner {
 public:
  void Queue(std::vector<std::string>) override {}
  vantrel::errors::Result<std::vector<vantrel::redisdb::Reply>> Exec(const vantrel::context::Context&) override { return {{}, Down()}; }
};

// A Redis that is never reachable.
class DownRedis : public vantrel::redisdb::Client {
 public:
  // As in the other overrides, the zero or empty value beside the error is only a filler. Zero
  // deleted keys here means the call failed, not that the keys were absent.
  vantrel::errors::Result<int64_t> Del(const vantrel::context::Context&, const std::vector<std::string>&) override { return {0, Down()}; }
  vantrel::errors::Result<int64_t> Exists(const vantrel::context::Context&, const std::vector<std::string>&) override {
    return {0, Down()};
  }
  vantrel::errors::Result<std::string> Ping(const vantrel::context::Context&) override { return {{}, Down()}; }
  vantrel::errors::Result<std::string> Get(const vantrel::context::Context&, const std::string&) override { return {{}, Down()}; }
  vantrel::errors::Result<int64_t> HDel(const vantrel::context::Context&, const std::string&, const std::vector<std::string>&) override {
    return {0, Down()};
  }
  vantrel::errors::Result<std::string> HGet(const vantrel::context::Context&, const std::string&, const std::string&) override {
    return {{}, Down()};
  }
  vantrel::errors::Result<std::map<std::string, std::string>> HGetAll(const vantrel::context::Context&, const std::string&) override {
    return {{}, Down()};
  }
  vantrel::errors::Result<std::vector<std::optional<std::string>>> HMGet(const vantrel::context::Context&, const std::string&,
                                                                const std::vector<std::string>&) override {
    return {{}, Down()};
  }
  vantrel::errors::Result<bool> HMSet(const vantrel::context::Context&, const std::string&, const std::vector<vantrel::redisdb::Arg>&) override {
    return {false, Down()};
  }
  vantrel::errors::Result<int64_t> HSet(const vantrel::context::Context&, const std::string&, const std::vector<vantrel::redisdb::Arg>&) override {
    return {0, Down()};
  }
  vantrel::errors::Result<bool> HSetNX(const vantrel::context::Context&, const std::string&, const std::string&,
                              const vantrel::redisdb::Arg&) override {
    return {false, Down()};
  }
  std::unique_ptr<vantrel::redisdb::Pipeliner> Pipeline() override { return std::make_unique<DownPipeliner>(); }
  vantrel::errors::Result<std::string> Set(const vantrel::context::Context&, const std::string&, const vantrel::redisdb::Arg&,
                                  vantrel::redisdb::Duration) override {
    return {{}, Down()};
  }
  vantrel::errors::Result<bool> SetNX(const vantrel::context::Context&, const std::string&, const vantrel::redisdb::Arg&,
                             vantrel::redisdb::Duration) override {
    return {false, Down()};
  }
  // The transactional form gets the same stub as Pipeline, a new object owned by the caller, so no
  // queue is shared between calls.
  std::unique_ptr<vantrel::redisdb::Pipeliner> TxPipeline() override { return std::make_unique<DownPipeliner>(); }
};

// Built on the first call and kept for all later inputs, so whatever state the client holds
// carries over from one input to the next. The platform is made from *client, so client must be
// declared first; statics are destroyed in reverse order, which ends the platform before it.
vantrel::flow::Platform& ApiClient() {
  static std::shared_ptr<vantrel::api::Client> client = [] {
    vantrel::api::Config cfg;
    cfg.Host = "127.0.0.1:1";
    cfg.Timeout = 1;
    return vantrel::api::NewClient(std::make_shared<DownRedis>(), cfg);
  }();
  static vantrel::app::platform::ApiPlatform platform(*client);
  return platform;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A view, not a copy: variables and config below point into the fuzzer's buffer and are valid
  // only during this call.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Only the first break separates. For {"a":1}, a break, then "${a}", nl is 7: variables is the
  // first 7 bytes and config the rest, which may hold further breaks.
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view variables = input.substr(0, nl);
  std::string_view config = input.substr(nl + 1);
  const vantrel::context::Context ctx = vantrel::context::Context::Background();

  // Runs before config is parsed, so text that is not JSON is converted too. Config comes before
  // variables here, but after them in ConvertVariable below.
  auto text = vantrel::flow::TemplateVariableFlowBytes(ctx, ApiClient(), config, variables);
  if (!text.err) (void)vantrel::json::Marshal(text.value);

  vantrel::json::Value doc;
  // A true result is a parse error; such input ends here, with its text conversion already done.
  if (vantrel::json::Unmarshal(config, &doc)) return 0;
  auto converted = vantrel::flow::ConvertVariable(ctx, ApiClient(), variables, doc);
  // A conversion error is an accepted outcome, as variables may be malformed and lookups can fail.
  if (!converted.err) {
    // The converted configuration is what the job's request carries: it must encode.
    auto out = vantrel::json::Marshal(converted.value);
    if (out.err) {
      std::fprintf(stderr, "a converted configuration does not encode: %s\n", out.err.message().c_str());
      // Aborting makes the fuzzer record the input as a crash; a plain return would count it as
      // passed.
      std::abort();
    }
  }
  return 0;
}
