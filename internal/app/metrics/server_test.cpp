#include "internal/app/metrics/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "service/errors/errors.h"
#include "testing/redis/redis_server.h"

namespace vantrel::app::metrics {
namespace {

using namespace std::chrono_literals;

TEST(ListenAddress, Parses) {
  struct Row {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
    const char* why;  // part of the refusal
  } rows[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100, nullptr},
      {":9100", "0.0.0.0", 9100, nullptr},
      {"localhost:1", "localhost", 1, nullptr},
      {"[::1]:65535", "::1", 65535, nullptr},
      {"127.0.0.1", nullptr, 0, "not host:port"},
      {"127.0.0.1:", nullptr, 0, "port is not a number"},
      {"127.0.0.1:0", nullptr, 0, "port is not a number from 1 to 65535"},
      {"127.0.0.1:65536", nullptr, 0, "port is not a number from 1 to 65535"},
      {"127.0.0.1:91a0", nullptr, 0, "port is not a number"},
      {"127.0.0.1:-1", nullptr, 0, "port is not a number"},
      {"127.0.0.1:000009100", nullptr, 0, "port is not a number"},
      {"::1:9100", nullptr, 0, "in brackets"},
      {"[::1:9100", nullptr, 0, "closing ]"},
      {"[]:9100", nullptr, 0, "closing ]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto parsed = ParseListenAddress(r.text);
    if (r.host == nullptr) {
      ASSERT_TRUE(parsed.err);
      EXPECT_NE(parsed.err.message().find(r.why), std::string::npos) << parsed.err.message();
      EXPECT_NE(parsed.err.message().find(std::string("VANTREL_METRICS_ADDRESS=") + r.text), std::string::npos)
          << parsed.err.message();
      continue;
    }
    ASSERT_FALSE(parsed.err) << parsed.err.message();
    EXPECT_EQ(parsed.value.host, r.host);
    EXPECT_EQ(parsed.value.port, r.port);
  }
}

TEST(Readiness, StatusAndBody) {
  struct Row {
    bool gateway, redis;
    int status;
    const char* body;
  } rows[] = {
      {true, true, 200, R"({"gateway":"up","redis":"up"})"},
      {false, true, 503, R"({"gateway":"down","redis":"up"})"},
      {true, false, 503, R"({"gateway":"up","redis":"down"})"},
      {false, false, 503, R"({"gateway":"down","redis":"down"})"},
  };
  for (const auto& r : rows) {
    Readiness ready{r.gateway, r.redis};
    EXPECT_EQ(ready.Status(), r.status) << r.body;
    EXPECT_EQ(ready.Body(), r.body);
  }
}

// Probes whose answers a test sets.
struct FakeProbes {
  std::atomic<bool> connected{false};
  std::atomic<bool> redisUp{true};
  std::atomic<int> pings{0};
  std::atomic<bool> boundSeen{false};  // every ping came with a bound within the configured one

  Probes Make(std::chrono::milliseconds bound) {
    Probes p;
    p.gatewayConnected = [this] { return connected.load(); };
    p.redisPing = [this, bound](std::chrono::milliseconds given) {
      ++pings;
      boundSeen = given > std::chrono::milliseconds::zero() && given <= bound;
      return redisUp.load() ? errors::Error() : errors::New("dial tcp: connection refused");
    };
    return p;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(std::chrono::milliseconds window) {
    ServerOptions opts;
    opts.address = {"127.0.0.1", testing::redis::FreePort()};
    opts.gatewayWindow = window;
    opts.redisBound = 1000ms;
    auto s = Server::Start(opts, metrics, probes.Make(opts.redisBound));
    ASSERT_FALSE(s.err) << s.err.message();
    server = std::move(s.value);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }

  // GET path: status and body; status -1 when no answer came.
  std::pair<int, std::string> Get(const std::string& path) {
    auto res = client->Get(path);
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }

  // Waits until GET path answers status, with a deadline.
  bool WaitStatus(const std::string& path, int status, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Get(path).first == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>("v3.1.0");
  FakeProbes probes;
  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ServerTest, MetricsPage) {
  StartServer(30s);
  metrics->JobStarted();
  metrics->JobDone(flow::Outcome::kHandled, flow::Step::kSaved, 0.1);
  auto res = client->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(res->body, metrics->Page());
  EXPECT_NE(res->body.find("\nvantrel_jobs_saved_total 1\n"), std::string::npos) << res->body;
  EXPECT_EQ(Get("/nothing").first, 404);
}

TEST_F(ServerTest, HealthUntilTheWorkerStops) {
  StartServer(30s);
  EXPECT_EQ(Get("/healthz"), std::make_pair(200, std::string("ok\n")));
  server->WorkerStopped();
  EXPECT_EQ(Get("/healthz"), std::make_pair(503, std::string(R"({"worker":"stopped"})")));
}

// The gateway counts as up while its channel is READY or an activation ended well within
// the window; Redis must answer each probe's own PING within the bound.
TEST_F(ServerTest, ReadinessFollowsTheGatewayAndRedis) {
  StartServer(300ms);
  EXPECT_EQ(Get("/readyz"), std::make_pair(503, std::string(R"({"gateway":"down","redis":"up"})")));

  probes.connected = true;
  EXPECT_EQ(Get("/readyz"), std::make_pair(200, std::string(R"({"gateway":"up","redis":"up"})")));

  probes.connected = false;
  metrics->ActivationEnded(0, 0);
  EXPECT_EQ(Get("/readyz").first, 200);
  // The answer ages out of the window.
  EXPECT_TRUE(WaitStatus("/readyz", 503, 5s));
  EXPECT_EQ(Get("/readyz").second, R"({"gateway":"down","redis":"up"})");
  metrics->ActivationEnded(14, 0);  // a failed call is no answer
  EXPECT_EQ(Get("/readyz").first, 503);

  probes.connected = true;
  probes.redisUp = false;
  const int before = probes.pings.load();
  EXPECT_EQ(Get("/readyz"), std::make_pair(503, std::string(R"({"gateway":"up","redis":"down"})")));
  EXPECT_EQ(probes.pings.load(), before + 1) << "one PING per probe";
  EXPECT_TRUE(probes.boundSeen.load());
  probes.redisUp = true;
  EXPECT_EQ(Get("/readyz").first, 200);
}

TEST_F(ServerTest, AddressInUseIsAnError) {
  StartServer(30s);
  ServerOptions again;
  again.address = {"127.0.0.1", server->port()};
  auto second = Server::Start(again, metrics, {});
  ASSERT_TRUE(second.err);
  EXPECT_NE(second.err.message().find("metrics: cannot listen on 127.0.0.1:" + std::to_string(server->port())),
            std::string::npos)
      << second.err.message();
  // The first one still serves.
  EXPECT_EQ(Get("/healthz").first, 200);
}

TEST_F(ServerTest, StopReleasesThePort) {
  StartServer(30s);
  const int port = server->port();
  server->Stop();
  server->Stop();  // idempotent
  EXPECT_EQ(Get("/healthz").first, -1);
  ServerOptions again;
  again.address = {"127.0.0.1", port};
  auto next = Server::Start(again, metrics, {});
  ASSERT_FALSE(next.err) << next.err.message();
  next.value->Stop();
}

TEST(MetricsEnvironment, Settings) {
  struct Row {
    const char* address;  // nullptr: unset
    const char* window;
    bool enabled;
    int windowMs;
    const char* error;  // part of the error, nullptr: none
  } rows[] = {
      {nullptr, nullptr, false, 30000, nullptr},
      {"", nullptr, false, 30000, nullptr},
      {"127.0.0.1:9100", nullptr, true, 30000, nullptr},
      {"127.0.0.1:9100", "1.5", true, 1500, nullptr},
      {"127.0.0.1:9100", "0", false, 0, "VANTREL_METRICS_GATEWAY_WINDOW=0"},
      {"127.0.0.1:9100", "soon", false, 0, "VANTREL_METRICS_GATEWAY_WINDOW=soon"},
      {"nine", nullptr, false, 0, "VANTREL_METRICS_ADDRESS=nine: not host:port"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.address ? r.address : "<unset>") + " " + (r.window ? r.window : "<unset>"));
    if (r.address) ::setenv("VANTREL_METRICS_ADDRESS", r.address, 1);
    else ::unsetenv("VANTREL_METRICS_ADDRESS");
    if (r.window) ::setenv("VANTREL_METRICS_GATEWAY_WINDOW", r.window, 1);
    else ::unsetenv("VANTREL_METRICS_GATEWAY_WINDOW");
    auto got = SettingsFromEnvironment();
    if (r.error) {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err.message().find(r.error), std::string::npos) << got.err.message();
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.enabled, r.enabled);
    EXPECT_EQ(got.value.options.gatewayWindow.count(), r.windowMs);
  }
  ::unsetenv("VANTREL_METRICS_ADDRESS");
  ::unsetenv("VANTREL_METRICS_GATEWAY_WINDOW");
}

}  // namespace
}  // namespace vantrel::app::metrics
