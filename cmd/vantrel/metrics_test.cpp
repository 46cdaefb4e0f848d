// The real binary with its metrics endpoint on: the counts reach a real Prometheus, promtool
// accepts the page, the probes follow the gateway and Redis, and a bad address stops the start.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/util/json/codec.h"
#include "testing/gateway/gateway.h"
#include "testing/platform/fake_platform.h"
#include "testing/process/process.h"
#include "testing/prometheus/prometheus_server.h"
#include "testing/redis/redis_server.h"
#include "cmd/vantrel/test_backends.h"

namespace vantrel {
namespace {

using testing::prometheus::SampleValue;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MetricsTest : public BackendsTest {
 protected:
  void SetUp() override {
    StartBackends(true);
    metricsPort = testing::redis::FreePort();
  }

  std::string MetricsAddress() const { return "127.0.0.1:" + std::to_string(metricsPort); }

  std::unique_ptr<testing::process::Process> StartService(std::map<std::string, std::string> env) {
    return StartServiceWith(ServiceConfig(gw->address(), true, redis.addr(), platform->host(), 10), std::move(env));
  }

  // GET path on the metrics address: status and body; -1 when nothing answered.
  std::pair<int, std::string> Get(const std::string& path) const {
    httplib::Client cli("127.0.0.1", metricsPort);
    cli.set_connection_timeout(1);
    cli.set_read_timeout(5);
    auto res = cli.Get(path);
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }

  // Waits until GET path answers status (and body, when given); the last answer.
  std::pair<int, std::string> WaitFor(const std::string& path, int status, const std::string& body,
                                      std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    std::pair<int, std::string> last;
    while (true) {
      last = Get(path);
      if (last.first == status && (body.empty() || last.second == body)) return last;
      if (Clock::now() >= deadline) return last;
      std::this_thread::sleep_for(50ms);
    }
  }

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

  int metricsPort = 0;
};

// Jobs flow; Prometheus, scraping the service every second, comes to read as many saved jobs
// as the platform received; the page counts the failure, the task found saved and the
// platform requests, and promtool finds nothing wrong with it.
TEST_F(MetricsTest, CountsReachPrometheusAndThePageIsValid) {
  auto svc = StartService({{"VANTREL_METRICS_ADDRESS", MetricsAddress()}});
  ASSERT_EQ(WaitFor("/healthz", 200, "ok\n", 20s).first, 200) << svc->Stderr();
  testing::prometheus::Prometheus prom(MetricsAddress());
  ASSERT_TRUE(prom.ok()) << prom.error();

  constexpr int kSaved = 12;
  for (int i = 0; i < kSaved; ++i) gw->AddJob(MakeJob(9100 + i));
  platform->PutFlowTask("9200", R"({"id":"9200","type":"approve"})");
  gw->AddJob(MakeJob(9200));  // found saved already
  testing::gateway::Job failing = MakeJob(9300, R"({"other":"x"})");  // no "config" header: failed
  failing.retries = 1;  // its last retry: failed once, never handed out again
  gw->AddJob(failing);
  ASSERT_TRUE(platform->WaitForSaves(kSaved, 30s)) << svc->Stderr();
  ASSERT_TRUE(gw->WaitFor([&] { return gw->Fails().size() == 1; }, 30s)) << svc->Stderr();

  EXPECT_EQ(prom.WaitForValue("vantrel_jobs_saved_total", kSaved, 30s), kSaved) << prom.Log();
  EXPECT_EQ(prom.WaitForValue(R"(vantrel_jobs_failed_total{reason="config"})", 1, 30s), 1);
  EXPECT_EQ(prom.WaitForValue("vantrel_jobs_existing_total", 1, 30s), 1);
  EXPECT_EQ(prom.WaitForValue("vantrel_jobs_activated_total", kSaved + 2, 30s), kSaved + 2);

  const auto page = Get("/metrics");
  ASSERT_EQ(page.first, 200);
  EXPECT_EQ(SampleValue(page.second, R"(vantrel_platform_requests_total{code="200",operation="POST flow/flowTask"})"),
            kSaved)
      << page.second;
  // Every job asked whether its task exists: the saved ones were not found, one was.
  EXPECT_EQ(SampleValue(page.second, R"(vantrel_platform_requests_total{code="404",operation="GET flow/flowTask/*"})"),
            kSaved);
  EXPECT_EQ(SampleValue(page.second, R"(vantrel_platform_requests_total{code="200",operation="GET flow/flowTask/*"})"), 1);
  // A token lookup per platform call: two per saved job, one for the task found saved. The
  // first reads Redis; the rest wait for it under the cache's lock and find the token cached.
  EXPECT_EQ(SampleValue(page.second, R"(vantrel_token_cache_total{result="miss"})"), 1) << page.second;
  EXPECT_EQ(SampleValue(page.second, R"(vantrel_token_cache_total{result="hit"})"), 2 * kSaved + 1 - 1) << page.second;
  EXPECT_EQ(SampleValue(page.second, "vantrel_job_duration_seconds_count"), kSaved + 2);
  EXPECT_EQ(SampleValue(page.second, "vantrel_jobs_in_flight"), 0);
  EXPECT_EQ(SampleValue(page.second, R"(vantrel_build_info{version="v3.1.0"})"), 1);
  EXPECT_GE(SampleValue(page.second, R"(vantrel_activation_requests_total{result="ok"})"), 1);

  const auto check = testing::prometheus::CheckMetrics(page.second);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0);
}

// /readyz answers 503 naming what is down while the gateway or Redis is away, and 200 again
// once it is back; /healthz stays 200 throughout. The window for the gateway's last answer
// is shortened to a second so the test need not wait out the 30 s of the default.
TEST_F(MetricsTest, ReadinessFollowsTheGatewayAndRedis) {
  auto svc = StartService({{"VANTREL_METRICS_ADDRESS", MetricsAddress()}, {"VANTREL_METRICS_GATEWAY_WINDOW", "1"}});
  const std::string up = R"({"gateway":"up","redis":"up"})";
  auto ready = WaitFor("/readyz", 200, up, 20s);
  ASSERT_EQ(ready.first, 200) << ready.second << "\n" << svc->Stderr();

  gw->Stop();
  ready = WaitFor("/readyz", 503, R"({"gateway":"down","redis":"up"})", 20s);
  EXPECT_EQ(ready.first, 503) << ready.second << "\n" << svc->Stderr();
  EXPECT_EQ(Get("/healthz").first, 200);
  ASSERT_FALSE(gw->Restart());
  ready = WaitFor("/readyz", 200, up, 20s);
  EXPECT_EQ(ready.first, 200) << ready.second << "\n" << svc->Stderr();

  ASSERT_TRUE(redis.Stop());
  ready = WaitFor("/readyz", 503, R"({"gateway":"up","redis":"down"})", 20s);
  EXPECT_EQ(ready.first, 503) << ready.second << "\n" << svc->Stderr();
  ASSERT_TRUE(redis.Restart()) << redis.error();
  ready = WaitFor("/readyz", 200, up, 20s);
  // The restarted server starts empty: the project's token again.
  auto token = redis.Command({"HSET", "authToken", "p1",
                              R"({"tokenType":"Bearer","accessToken":"tok1","expiresAt":4102444800})"});
  ASSERT_TRUE(token.ok) << token.text;
  EXPECT_EQ(ready.first, 200) << ready.second << "\n" << svc->Stderr();

  // Jobs still flow after both came back.
  gw->AddJob(MakeJob(9400));
  EXPECT_TRUE(platform->WaitForSaves(1, 30s)) << svc->Stderr();

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0);
}

// An address that does not parse, or that cannot be bound, ends the start with status 1 and
// a line that names it.
TEST_F(MetricsTest, BadAddressIsAStartFailure) {
  httplib::Server busy;
  const int busyPort = testing::redis::FreePort();
  ASSERT_TRUE(busy.bind_to_port("127.0.0.1", busyPort));
  std::thread serving([&] { busy.listen_after_bind(); });
  while (!busy.is_running()) std::this_thread::sleep_for(1ms);

  struct Row {
    std::string address;
    std::string line;
  } rows[] = {
      {"nonsense", "VANTREL_METRICS_ADDRESS=nonsense: not host:port"},
      {"127.0.0.1:http", "VANTREL_METRICS_ADDRESS=127.0.0.1:http: the port is not a number from 1 to 65535"},
      {"127.0.0.1:" + std::to_string(busyPort), "metrics: cannot listen on 127.0.0.1:" + std::to_string(busyPort)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    auto svc = StartService({{"VANTREL_METRICS_ADDRESS", r.address}});
    EXPECT_EQ(svc->Wait(20s), 1) << svc->Stderr();
    EXPECT_NE(svc->Stderr().find(r.line), std::string::npos) << svc->Stderr();
  }
  busy.stop();
  serving.join();

  // No jobs were taken by the services that failed to start.
  EXPECT_TRUE(gw->Activations().empty());
}

}  // namespace
}  // namespace vantrel
