// The real binary with its metrics endpoint on: the counts reach a real Prometheus, promtool
// accepts the page, the probes follow the gateway and Redis, a bad address stops the start, and
// without the address nothing listens.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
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

  // The service; under prlimit when nofile ("soft:hard") is given, which execs it in place.
  std::unique_ptr<testing::process::Process> StartService(std::map<std::string, std::string> env,
                                                          const std::string& nofile = "") {
    const std::string config = ServiceConfig(gw->address(), true, redis.addr(), platform->host(), 10);
    if (nofile.empty()) return StartServiceWith(config, std::move(env));
    return std::make_unique<testing::process::Process>(
        std::vector<std::string>{"/usr/bin/prlimit", "--nofile=" + nofile, "--", testing::process::ServiceBinary(), "--conf",
                                 dir.Write("conf/vantrel.json", config)},
        std::move(env));
  }

  // The service serving on metricsPort, up once /healthz answers. The port was free when it
  // was picked, but another process may take it first: the service then stops at once, and
  // is started again on another port.
  std::unique_ptr<testing::process::Process> StartServing(std::map<std::string, std::string> env = {},
                                                          const std::string& nofile = "") {
    for (int attempt = 1;; ++attempt) {
      env["VANTREL_METRICS_ADDRESS"] = MetricsAddress();
      auto svc = StartService(env, nofile);
      const auto deadline = Clock::now() + 20s;
      while (Clock::now() < deadline && Get("/healthz").first != 200 && svc->Wait(0ms) == -1) {
        std::this_thread::sleep_for(50ms);
      }
      if (attempt == 3 || svc->Stderr().find("metrics: cannot listen on") == std::string::npos) return svc;
      svc->Wait(5s);
      metricsPort = testing::redis::FreePort();
    }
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

  int metricsPort = 0;
};

// Jobs flow; Prometheus, scraping the service every second, comes to read as many saved jobs
// as the platform received; the page counts the failure, the task found saved and the
// platform requests, and promtool finds nothing wrong with it.
TEST_F(MetricsTest, CountsReachPrometheusAndThePageIsValid) {
  auto svc = StartServing();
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
  EXPECT_EQ(prom.WaitForValue(R"(vantrel_jobs_activated_total{source="poll"})", kSaved + 2, 30s), kSaved + 2);
  EXPECT_EQ(prom.WaitForValue(R"(vantrel_jobs_activated_total{source="stream"})", 0, 30s), 0);
  EXPECT_EQ(prom.WaitForValue("vantrel_job_stream_open", 0, 30s), 0);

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

// With a job stream, the page counts the pushed jobs apart and shows the stream open, and
// /readyz names its state: closed while the gateway is away, without making the service unready
// for it alone.
TEST_F(MetricsTest, TheJobStreamIsShownOnThePageAndInReadiness) {
  auto svc = StartServing({{"VANTREL_JOB_STREAM", "1"}, {"VANTREL_METRICS_GATEWAY_WINDOW", "1"}});
  auto ready = WaitFor("/readyz", 200, R"({"gateway":"up","redis":"up","stream":"open"})", 20s);
  ASSERT_EQ(ready.first, 200) << ready.second << "\n" << svc->Stderr();
  ASSERT_TRUE(gw->WaitFor([&] { return gw->OpenStreams("approve") == 1; }, 20s));
  for (int i = 0; i < 3; ++i) gw->AddJob(MakeJob(9500 + i));
  ASSERT_TRUE(platform->WaitForSaves(3, 30s)) << svc->Stderr();
  const auto page = Get("/metrics");
  ASSERT_EQ(page.first, 200);
  EXPECT_EQ(SampleValue(page.second, R"(vantrel_jobs_activated_total{source="stream"})"), 3) << page.second;
  EXPECT_EQ(SampleValue(page.second, "vantrel_job_stream_open"), 1);

  gw->Stop();
  ready = WaitFor("/readyz", 503, R"({"gateway":"down","redis":"up","stream":"closed"})", 20s);
  EXPECT_EQ(ready.first, 503) << ready.second;
  EXPECT_EQ(SampleValue(Get("/metrics").second, "vantrel_job_stream_open"), 0);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0);
}

// /readyz answers 503 naming what is down while the gateway or Redis is away, and 200 again
// once it is back; /healthz stays 200 throughout. The window for the gateway's last answer
// is shortened to a second so the test need not wait out the 30 s of the default.
TEST_F(MetricsTest, ReadinessFollowsTheGatewayAndRedis) {
  auto svc = StartServing({{"VANTREL_METRICS_GATEWAY_WINDOW", "1"}});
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

// A TCP connection to 127.0.0.1:port, or -1. The caller closes it.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The descriptors a process has open.
size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Clients that start a request and send one more header line each second: the probes made
// meanwhile are answered within a second, and the stop ends within VANTREL_STOP_TIMEOUT
// while they are still connected.
TEST_F(MetricsTest, SlowClientsNeitherStarveTheProbesNorHoldTheStop) {
  auto svc = StartServing({{"VANTREL_STOP_TIMEOUT", "5"}});
  ASSERT_EQ(WaitFor("/healthz", 200, "ok\n", 20s).first, 200) << svc->Stderr();
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(ConnectLoopback(metricsPort));
    ASSERT_GE(slow.back(), 0);
    const std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    ::send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL);
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (int tick = 0; trickling.load(); ++tick) {
      if (tick % 10 == 0) {
        for (int fd : slow) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    const auto asked = Clock::now();
    EXPECT_EQ(Get("/healthz").first, 200);
    EXPECT_LT(Clock::now() - asked, 1s);
    std::this_thread::sleep_for(300ms);
  }
  const auto stopped = Clock::now();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(60s), 0) << svc->Stderr();
  EXPECT_LT(Clock::now() - stopped, 5s);
  trickling = false;
  trickle.join();
  for (int fd : slow) ::close(fd);
}

// Under a limit of 256 open files, 400 connections to the endpoint that send nothing leave
// the descriptors the jobs need: the endpoint keeps few of them, and the job is saved.
TEST_F(MetricsTest, IdleConnectionsLeaveTheDescriptorsJobsNeed) {
  auto svc = StartServing({}, "256:256");
  ASSERT_EQ(WaitFor("/healthz", 200, "ok\n", 20s).first, 200) << svc->Stderr();
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    const int fd = ConnectLoopback(metricsPort);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 400u);
  std::this_thread::sleep_for(500ms);  // the endpoint has taken what it takes of them
  EXPECT_LT(OpenDescriptors(svc->pid()), 200u);

  gw->AddJob(MakeJob(9500));
  EXPECT_TRUE(platform->WaitForSaves(1, 30s)) << svc->Stderr();
  EXPECT_TRUE(gw->Fails().empty()) << gw->Fails().front().errorMessage;
  EXPECT_EQ(Get("/healthz").first, 200);

  for (int fd : idle) ::close(fd);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0) << svc->Stderr();
}

// The soft limit of open files is raised to the hard one before anything starts.
TEST_F(MetricsTest, TheOpenFilesLimitIsRaisedToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GT(mine.rlim_max, 256u);
  const std::string hard = std::to_string(mine.rlim_max);
  const size_t polls = gw->Activations().size();
  auto svc = StartService({}, "256:" + hard);
  ASSERT_TRUE(gw->WaitFor([&] { return gw->Activations().size() > polls; }, 20s)) << svc->Stderr();
  const std::string limits = testing::process::ReadFile("/proc/" + std::to_string(svc->pid()) + "/limits");
  std::string line;
  for (size_t at = limits.find("Max open files"); at != std::string::npos && at < limits.size() && limits[at] != '\n';
       ++at) {
    line += limits[at];
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, max;
  fields >> soft >> max;
  EXPECT_EQ(max, hard) << limits;
  EXPECT_EQ(soft, hard) << limits;
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0) << svc->Stderr();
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

// The TCP ports a process listens on: the inodes of its sockets looked up among the
// listening sockets of its network namespace (state 0A in /proc/PID/net/tcp and tcp6).
std::vector<int> ListeningPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(testing::process::ReadFile(proc + table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode) != 0) ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Without the address nothing listens: no endpoint is made. With it, the one listener is the
// metrics port.
TEST_F(MetricsTest, TheEndpointListensOnlyWithTheAddress) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "with the address" : "without the address");
    const size_t polls = gw->Activations().size();
    auto svc = on ? StartServing() : StartService({});
    // Running: the worker asks for jobs (and, with the address, the endpoint answers).
    ASSERT_TRUE(gw->WaitFor([&] { return gw->Activations().size() > polls; }, 20s)) << svc->Stderr();
    if (on) {
      ASSERT_EQ(WaitFor("/healthz", 200, "ok\n", 20s).first, 200) << svc->Stderr();
    }
    EXPECT_EQ(ListeningPorts(svc->pid()), on ? std::vector<int>{metricsPort} : std::vector<int>{});
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(15s), 0) << svc->Stderr();
  }
}

}  // namespace
}  // namespace vantrel
