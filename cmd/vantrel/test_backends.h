#pragma once

// The backends the binary's tests run it against: a real redis-server holding project p1's
// access token, the platform stand-in expecting that token, and the gateway stand-in; and the
// service itself, started on a configuration file in a temporary folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/util/json/codec.h"
#include "testing/gateway/gateway.h"
#include "testing/platform/fake_platform.h"
#include "testing/process/process.h"
#include "testing/redis/redis_server.h"

namespace vantrel {

// s as a JSON string, for writing configurations and headers by hand.
inline std::string Quote(const std::string& s) { return json::Marshal(json::Value(s)).value; }

class BackendsTest : public ::testing::Test {
 protected:
  // Project p1's token in Redis, the platform stand-in expecting it and, with gateway, the
  // gateway stand-in. A test that needs a gateway of its own (behind a proxy, say) asks for none.
  void StartBackends(bool gateway) {
    ASSERT_TRUE(redis.ok()) << redis.error();
    auto p = testing::platform::FakePlatform::Start();
    ASSERT_FALSE(p.err) << p.err.message();
    platform = std::move(p.value);
    auto r = redis.Command({"HSET", "authToken", "p1",
                            R"({"tokenType":"Bearer","accessToken":"tok1","expiresAt":4102444800})"});
    ASSERT_TRUE(r.ok) << r.text;
    platform->ExpectAuthorization("p1", "Bearer tok1");
    if (!gateway) return;
    auto g = testing::gateway::Gateway::Start();
    ASSERT_FALSE(g.err) << g.err.message();
    gw = std::move(g.value);
  }

  // The service's configuration as JSON: debug run mode, job type "approve", log level 5 on
  // standard error, and the given gateway, Redis and platform addresses.
  std::string ServiceConfig(const std::string& gateway, bool plaintext, const std::string& redisAddr,
                            const std::string& apiHost, int apiTimeout) const {
    return R"({"RunMode":"debug","FlowTypeName":"approve","Log":{"Level":5,"Format":"text","Output":"stderr"},)"
           R"("Zeebe":{"GatewayAddress":)" + Quote(gateway) + R"(,"UsePlaintextConnection":)" +
           (plaintext ? "true" : "false") + R"(},)"
           R"("Redis":{"Addrs":[)" + Quote(redisAddr) + R"(]},)"
           R"("API":{"Host":)" + Quote(apiHost) + R"(,"Timeout":)" + std::to_string(apiTimeout) + "}}";
  }

  // Writes config as the service's configuration file and starts the binary on it.
  std::unique_ptr<testing::process::Process> StartServiceWith(const std::string& config,
                                                              std::map<std::string, std::string> env = {}) {
    const std::string path = dir.Write("conf/vantrel.json", config);
    return std::make_unique<testing::process::Process>(
        std::vector<std::string>{testing::process::ServiceBinary(), "--conf", path}, std::move(env));
  }

  // A job of type "approve" in project p1 whose configuration's title is the variable
  // order.name ("pump"); headers, when given, stand in for its custom headers.
  static testing::gateway::Job MakeJob(int64_t key, const std::string& headers = "") {
    testing::gateway::Job job;
    job.key = key;
    job.type = "approve";
    job.customHeaders = headers.empty() ? R"({"config":)" + Quote(R"({"title":"${order.name}"})") + "}" : headers;
    job.variables = R"({"#project":"p1","order":{"name":"pump"}})";
    job.retries = 3;
    job.bpmnProcessId = "order-approval";
    job.elementId = "approve-step";
    job.processInstanceKey = 2251799813685249;
    return job;
  }

  testing::redis::RedisServer redis;
  std::unique_ptr<testing::platform::FakePlatform> platform;
  std::unique_ptr<testing::gateway::Gateway> gw;
  testing::process::TempDir dir;
};

}  // namespace vantrel
