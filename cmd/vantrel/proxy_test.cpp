// The real binary behind a real nginx: the platform's REST services behind a reverse proxy
// that closes idle and well-used kept connections, and the Zeebe gateway behind a TLS
// terminating gRPC proxy.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/util/json/codec.h"
#include "testing/gateway/gateway.h"
#include "testing/net/pki.h"
#include "testing/nginx/nginx_server.h"
#include "testing/platform/fake_platform.h"
#include "testing/process/process.h"
#include "testing/redis/redis_server.h"
#include "cmd/vantrel/test_backends.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

class ProxyTest : public BackendsTest {
 protected:
  // Each test puts its own gateway stand-in behind its proxy.
  void SetUp() override { StartBackends(false); }
};

TEST_F(ProxyTest, PlatformBehindNginxThatClosesKeptConnections) {
  // nginx closes a client connection after one idle second and after 20 requests, and keeps
  // its own connections to the platform open. Bursts of jobs with longer pauses between them
  // meet kept connections that nginx has closed in the meantime: every job must still be
  // saved exactly once and none may fail.
  testing::nginx::Nginx proxy(R"(
    upstream platform {
      server )" + platform->host() + R"(;
      keepalive 8;
    }
    log_format conns '$connection $connection_requests';
    server {
      listen 127.0.0.1:@PORT@;
      access_log @DIR@/connections.log conns;
      keepalive_timeout 1s;
      keepalive_requests 20;
      location / {
        proxy_pass http://platform;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_set_header Host $host;
      }
    }
  )");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto g = testing::gateway::Gateway::Start();
  ASSERT_FALSE(g.err) << g.err.message();
  auto gw = std::move(g.value);

  auto svc = StartServiceWith(ServiceConfig(gw->address(), true, redis.addr(), proxy.addr(), 10));
  constexpr int kBursts = 4;
  constexpr int kPerBurst = 25;
  std::vector<int64_t> keys;
  for (int burst = 0; burst < kBursts; ++burst) {
    if (burst > 0) {
      // The pause is the point of the test: longer than nginx's keep-alive time-out, so the
      // worker's idle connections are closed by the proxy before the next burst.
      std::this_thread::sleep_for(1500ms);
    }
    for (int i = 0; i < kPerBurst; ++i) keys.push_back(gw->AddJob(MakeJob(7000 + burst * 100 + i)));
    ASSERT_TRUE(platform->WaitForSaves(keys.size(), 30s))
        << "burst " << burst << ": " << platform->SaveCount() << " saves\n"
        << svc->Stderr() << "\nnginx:\n"
        << proxy.ErrorLog();
  }
  for (int64_t key : keys) EXPECT_EQ(platform->SaveCount(std::to_string(key)), 1u) << key;
  EXPECT_EQ(platform->SaveCount(), keys.size());
  EXPECT_TRUE(gw->Fails().empty()) << (gw->Fails().empty() ? "" : gw->Fails().front().errorMessage);
  // nginx's log shows that its limits were met: the requests came over several client
  // connections, none of which carried more than 20.
  // nginx logs a request after its answer went out, so the last lines may lag a little.
  std::map<std::string, int> per_connection;
  size_t logged = 0;
  const auto log_deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    per_connection.clear();
    logged = 0;
    std::istringstream log(testing::process::ReadFile(proxy.dir() + "/connections.log"));
    std::string connection;
    int requests = 0;
    while (log >> connection >> requests) {
      per_connection[connection] = std::max(per_connection[connection], requests);
      ++logged;
    }
    if (logged >= platform->server().RequestCount() || std::chrono::steady_clock::now() > log_deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(logged, platform->server().RequestCount());
  EXPECT_GE(per_connection.size(), static_cast<size_t>(kBursts));
  for (const auto& [c, n] : per_connection) EXPECT_LE(n, 20) << "connection " << c;
  // Every request went through the proxy, with the project and its token.
  for (const auto& req : platform->server().Requests()) {
    EXPECT_EQ(req.Header("x-request-project"), "p1") << req.path;
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok1") << req.path;
  }
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0);
}

TEST_F(ProxyTest, GatewayBehindTlsTerminatingGrpcProxy) {
  // nginx speaks TLS and HTTP/2 to the worker and plaintext gRPC to the gateway stand-in.
  // Its read time-outs are longer than the worker's 10 s long poll, which must pass through
  // whole; jobs flow both ways (activation and fail commands).
  testing::net::TestPki pki;
  ASSERT_TRUE(pki.ok()) << "openssl could not make the certificates";
  auto g = testing::gateway::Gateway::Start();
  ASSERT_FALSE(g.err) << g.err.message();
  auto gw = std::move(g.value);
  testing::nginx::Nginx proxy(R"(
    server {
      listen 127.0.0.1:@PORT@ ssl http2;
      ssl_certificate )" + pki.certFile + R"(;
      ssl_certificate_key )" + pki.keyFile + R"(;
      keepalive_timeout 120s;
      http2_idle_timeout 120s;
      client_body_timeout 60s;
      location / {
        grpc_pass grpc://)" + gw->address() + R"(;
        grpc_connect_timeout 5s;
        grpc_read_timeout 60s;
        grpc_send_timeout 60s;
      }
    }
  )");
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  auto svc = StartServiceWith(ServiceConfig(proxy.addr(), false, redis.addr(), platform->host(), 10),
                          {{"ZEEBE_CA_CERTIFICATE_PATH", pki.caFile}});

  // A long poll with nothing to hand out runs its whole 10 s and ends well.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(gw->WaitFor(
      [&] {
        for (const auto& a : gw->Activations()) {
          if (a.finished && a.status == 0 && a.requestTimeout == 10000 && a.jobKeys.empty()) return true;
        }
        return false;
      },
      40s))
      << svc->Stderr() << "\nnginx:\n"
      << proxy.ErrorLog();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s) << "the long poll ended early";

  // A job added while a poll waits is handed out through the proxy and saved; one that
  // cannot become a task is failed through it.
  ASSERT_TRUE(gw->WaitFor([&] { return gw->PendingLongPolls() >= 1; }, 20s));
  const int64_t good = gw->AddJob(MakeJob(8001));
  testing::gateway::Job bad = MakeJob(8002);
  bad.customHeaders = R"({"other":"x"})";
  bad.retries = 1;  // one failure makes an incident: the job is not handed out again
  const int64_t failing = gw->AddJob(bad);
  ASSERT_TRUE(platform->WaitForSaves(1, 20s)) << svc->Stderr();
  EXPECT_EQ(platform->SaveCount(std::to_string(good)), 1u);
  ASSERT_TRUE(gw->WaitFor([&] { return gw->FailCount() >= 1; }, 20s)) << svc->Stderr();
  ASSERT_EQ(gw->Fails().size(), 1u);
  EXPECT_EQ(gw->Fails()[0].jobKey, failing);
  EXPECT_EQ(gw->Fails()[0].errorMessage, "未找到配置字段");

  // No call through the proxy ended badly.
  for (const auto& a : gw->Activations()) {
    if (a.finished) {
      EXPECT_EQ(a.status, 0) << "an activation through the proxy failed";
    }
  }
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0);
}

}  // namespace
}  // namespace vantrel
