// The real binary under faults: Redis, the platform and the gateway going away and coming
// back while jobs flow, and jobs whose input is hostile. After each fault the process is
// still running, every job ended one of the allowed ways (saved once, failed with a message
// naming the cause, or left to the engine to hand out again) and new jobs are saved again.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/util/json/codec.h"
#include "testing/gateway/gateway.h"
#include "testing/net/fault_relay.h"
#include "testing/net/loopback.h"
#include "testing/platform/fake_platform.h"
#include "testing/process/process.h"
#include "testing/redis/redis_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

std::string Quote(const std::string& s) { return json::Marshal(json::Value(s)).value; }

using Relay = testing::net::FaultRelay;

// A Redis stand-in that answers PING and meets any other command by closing the connection
// while the client is still writing it: a FIN first, then a reset for the unread rest. The
// client's next write then meets a broken pipe, which must be an error, not SIGPIPE.
class BreakingRedis {
 public:
  BreakingRedis() {
    const testing::net::Listener listener = testing::net::ListenLoopback(16);
    fd_ = listener.fd;
    if (!listener.ok() || pipe2(wake_, O_CLOEXEC) != 0) return;
    port_ = listener.port;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~BreakingRedis() {
    if (acceptor_.joinable()) {
      char c = 0;
      (void)!write(wake_[1], &c, 1);
      acceptor_.join();
    }
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    if (fd_ >= 0) close(fd_);
    for (int f : wake_) {
      if (f >= 0) close(f);
    }
  }
  BreakingRedis(const BreakingRedis&) = delete;
  BreakingRedis& operator=(const BreakingRedis&) = delete;

  bool ok() const { return port_ != 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int broken() const { return broken_.load(); }

 private:
  void AcceptLoop() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      open_.insert(client);
      threads_.emplace_back([this, client] { Serve(client); });
    }
  }

  void Serve(int client) {
    static const std::string kPing = "*1\r\n$4\r\nPING\r\n";
    std::string in;
    char buf[4096];
    while (true) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      while (in.size() >= kPing.size() && in.compare(0, kPing.size(), kPing) == 0) {
        in.erase(0, kPing.size());
        send(client, "+PONG\r\n", 7, MSG_NOSIGNAL);
      }
      if (in.size() >= kPing.size() || (!in.empty() && kPing.compare(0, in.size(), in) != 0)) {
        shutdown(client, SHUT_WR);
        ++broken_;
        break;  // closed below with the rest unread: a reset follows the FIN
      }
    }
    std::lock_guard lock(mu_);
    open_.erase(client);
    close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::atomic<int> broken_{0};
  std::mutex mu_;
  std::set<int> open_;                // guarded by mu_
  std::vector<std::thread> threads_;  // added by the acceptor; joined once it has ended
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.ok()) << redis.error();
    auto p = testing::platform::FakePlatform::Start();
    ASSERT_FALSE(p.err) << p.err.message();
    platform = std::move(p.value);
    relay = std::make_unique<Relay>(platform->server().port());
    ASSERT_TRUE(relay->Listen());
    StartGateway({});
    auto r = redis.Command({"HSET", "authToken", "p1", Token("tok1")});
    ASSERT_TRUE(r.ok) << r.text;
    platform->ExpectAuthorization("p1", "Bearer tok1");
  }

  void TearDown() override {
    // A service still running at the end is stopped the way an operator would stop it.
    if (svc) {
      svc->Signal(SIGTERM);
      EXPECT_EQ(svc->Wait(30s), 0) << Tail();
    }
  }

  void StartGateway(testing::gateway::Options opts) {
    auto g = testing::gateway::Gateway::Start(opts);
    ASSERT_FALSE(g.err) << g.err.message();
    gw = std::move(g.value);
  }

  static std::string Token(const std::string& access) {
    return R"({"tokenType":"Bearer","accessToken":)" + Quote(access) + R"(,"expiresAt":4102444800})";
  }

  void StartService(int apiTimeoutSeconds = 5, int logLevel = 5, const std::string& redisAddr = "",
                    std::map<std::string, std::string> env = {}) {
    std::string conf = R"({"RunMode":"debug","FlowTypeName":"approve","Log":{"Level":)" + std::to_string(logLevel) +
                       R"(,"Format":"text","Output":"stderr"},)"
                       R"("Zeebe":{"GatewayAddress":)" + Quote(gw->address()) + R"(,"UsePlaintextConnection":true},)"
                       R"("Redis":{"Addrs":[)" + Quote(redisAddr.empty() ? redis.addr() : redisAddr) + R"(]},)"
                       R"("API":{"Host":)" + Quote(relay->host()) + R"(,"Timeout":)" +
                       std::to_string(apiTimeoutSeconds) + "}}";
    std::string path = dir.Write("conf/vantrel.json", conf);
    svc = std::make_unique<testing::process::Process>(
        std::vector<std::string>{testing::process::ServiceBinary(), "--conf", path}, std::move(env));
  }

  static testing::gateway::Job MakeJob(int64_t key, const std::string& project, int32_t retries = 3) {
    testing::gateway::Job job;
    job.key = key;
    job.type = "approve";
    job.customHeaders = R"({"config":)" + Quote(R"({"title":"${order.name}","count":"${order.count}"})") + "}";
    job.variables = R"({"#project":)" + Quote(project) + R"(,"order":{"name":"pump","count":)" +
                    std::to_string(key % 1000) + "}}";
    job.retries = retries;
    job.bpmnProcessId = "order-approval";
    job.elementId = "approve-step";
    job.processInstanceKey = 2251799813685249;
    return job;
  }

  std::vector<int64_t> AddJobs(int64_t first, int n, const std::string& project) {
    std::vector<int64_t> keys;
    for (int64_t k = first; k < first + n; ++k) keys.push_back(gw->AddJob(MakeJob(k, project)));
    return keys;
  }

  bool Alive() { return svc && svc->Wait(0ms) == -1; }

  // The last lines of the service's log above debug level, for failure messages.
  std::string Tail() const {
    std::vector<std::string> lines;
    std::istringstream in(svc ? svc->Stderr() : "");
    for (std::string line; std::getline(in, line);) {
      if (line.find("level=debug") == std::string::npos) lines.push_back(line.substr(0, 500));
    }
    std::string out;
    for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }

  bool Settled(int64_t key) const {
    if (platform->SaveCount(std::to_string(key)) > 0) return true;
    auto info = gw->GetJob(key);
    return info && info->state == testing::gateway::JobState::kIncident;
  }

  // Waits until each job was saved or has run out of retries, then checks how each ended:
  // saved at most once, and every fail command sent for it names one of the causes.
  void ExpectSettled(const std::vector<int64_t>& keys, const std::vector<std::string>& causes) {
    ASSERT_TRUE(gw->WaitFor(
        [&] {
          for (int64_t k : keys) {
            if (!Settled(k)) return false;
          }
          return true;
        },
        60s))
        << Tail();
    std::set<int64_t> ours(keys.begin(), keys.end());
    for (int64_t k : keys) EXPECT_LE(platform->SaveCount(std::to_string(k)), 1u) << "job " << k;
    for (const auto& f : gw->Fails()) {
      if (ours.count(f.jobKey) == 0) continue;
      bool known = false;
      for (const auto& c : causes) known = known || f.errorMessage.rfind(c, 0) == 0;
      EXPECT_TRUE(known) << "job " << f.jobKey << " failed with: " << f.errorMessage;
    }
  }

  // The process still runs, and new jobs are saved once each without a failure.
  void ExpectJobsFlow(int64_t first, int n) {
    ASSERT_TRUE(Alive()) << Tail();
    auto keys = AddJobs(first, n, "p1");
    ASSERT_TRUE(gw->WaitFor(
        [&] {
          for (int64_t k : keys) {
            if (platform->SaveCount(std::to_string(k)) == 0) return false;
          }
          return true;
        },
        60s))
        << Tail();
    std::set<int64_t> fresh(keys.begin(), keys.end());
    for (int64_t k : keys) EXPECT_EQ(platform->SaveCount(std::to_string(k)), 1u) << "job " << k;
    for (const auto& f : gw->Fails()) EXPECT_EQ(fresh.count(f.jobKey), 0u) << f.errorMessage;
    EXPECT_TRUE(Alive()) << Tail();
  }

  size_t FailsNaming(const std::string& cause) const {
    size_t n = 0;
    for (const auto& f : gw->Fails()) n += f.errorMessage.rfind(cause, 0) == 0 ? 1 : 0;
    return n;
  }

  testing::redis::RedisServer redis;
  std::unique_ptr<testing::platform::FakePlatform> platform;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<testing::gateway::Gateway> gw;
  testing::process::TempDir dir;
  std::unique_ptr<testing::process::Process> svc;
};

const char* const kFindFailed = "根据jobKey查询任务错误: ";
const char* const kSaveFailed = "保存任务错误: ";

TEST_F(FaultTest, RedisStoppedAndRestartedWhileJobsFlow) {
  // Each job has a project of its own, so every job reads its token from Redis.
  const int n = 400;
  std::vector<std::string> hset = {"HSET", "authToken", "p1", Token("tok1")};
  for (int i = 0; i < n; ++i) {
    hset.push_back("r" + std::to_string(i));
    hset.push_back(Token("t" + std::to_string(i)));
  }
  ASSERT_TRUE(redis.Command(hset).ok);
  platform->SetSaveDelay(5ms);
  std::vector<int64_t> keys;
  for (int i = 0; i < n; ++i) keys.push_back(gw->AddJob(MakeJob(10000 + i, "r" + std::to_string(i))));

  StartService();
  ASSERT_TRUE(platform->WaitForSaves(40, 30s)) << Tail();
  ASSERT_TRUE(redis.Stop());
  // Jobs of projects not seen yet cannot get their token now.
  ASSERT_TRUE(gw->WaitFor([&] { return FailsNaming(kFindFailed) >= 5; }, 30s)) << Tail();
  ASSERT_TRUE(Alive()) << Tail();
  ASSERT_TRUE(redis.Restart()) << redis.error();
  ASSERT_TRUE(redis.Command(hset).ok);  // the restarted server starts empty

  ExpectSettled(keys, {kFindFailed, kSaveFailed});
  ExpectJobsFlow(20000, 20);
}

TEST_F(FaultTest, PlatformFaultsFailTheJobsAndTheServiceRecovers) {
  struct Case {
    std::string name;
    std::function<bool(Relay&)> start;
    std::function<bool(Relay&)> end;
    std::string detail;  // what the fail message of a job that met the fault tells
  };
  auto pass = [](Relay& r) {
    r.SetMode(Relay::Mode::kPass);
    return true;
  };
  const std::vector<Case> cases = {
      {"answers 500",
       [](Relay& r) {
         r.SetMode(Relay::Mode::kError);
         return true;
       },
       pass, R"({"code":500,"message":"internal error"})"},
      {"refuses connections",
       [](Relay& r) {
         r.Stop();
         return true;
       },
       [](Relay& r) { return r.Listen(); }, "Couldn't connect to server"},
      // Held past the one-second time-out of the service's configuration.
      {"answers too late",
       [](Relay& r) {
         r.SetMode(Relay::Mode::kHold, 2500ms);
         return true;
       },
       pass, "Operation timed out after"},
  };
  StartService(/*apiTimeoutSeconds=*/1);
  ExpectJobsFlow(1, 5);
  int64_t next = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t failsBefore = gw->FailCount();
    ASSERT_TRUE(c.start(*relay));
    auto keys = AddJobs(next, 8, "p1");
    next += 100;
    // As many failures as jobs before the fault ends.
    ASSERT_TRUE(gw->WaitFor([&] { return gw->FailCount() >= failsBefore + keys.size(); }, 60s)) << Tail();
    ASSERT_TRUE(Alive()) << Tail();
    ASSERT_TRUE(c.end(*relay));
    ExpectSettled(keys, {kFindFailed, kSaveFailed});
    for (const auto& f : gw->Fails()) {
      if (f.jobKey >= keys.front() && f.jobKey <= keys.back()) {
        EXPECT_EQ(f.errorMessage.rfind(kFindFailed, 0), 0u) << f.errorMessage;
        EXPECT_NE(f.errorMessage.find(c.detail), std::string::npos) << f.errorMessage;
        break;
      }
    }
    ExpectJobsFlow(next, 5);
    next += 100;
  }
}

// With VANTREL_RETRY_BACKOFF a job failed for want of the platform or Redis is handed out
// again only after the back-off, so a restart of a few seconds does not spend its retries; a
// job failed on its own input is handed out again at once, since it would fail the same way.
// Without the setting no job waits.
TEST_F(FaultTest, RetryBackOffOnlyAfterTransportFailures) {
  constexpr int64_t kBackOffMs = 30000;  // beyond the test: a job that waits is not seen again
  ASSERT_TRUE(redis.Command({"HSET", "authToken", "p4", Token("stale")}).ok);
  platform->ExpectAuthorization("p4", "Bearer fresh");
  auto withConfig = [](const std::string& config) {
    return [config](testing::gateway::Job job) {
      job.customHeaders = config;
      return job;
    };
  };
  auto inProject = [](const std::string& project) {
    return [project](testing::gateway::Job job) {
      job.variables = R"({"#project":)" + Quote(project) + R"(,"order":{"name":"pump","count":1}})";
      return job;
    };
  };
  auto unchanged = [](testing::gateway::Job job) { return job; };
  auto noFault = [] { return true; };
  auto pass = [this] {
    relay->SetMode(Relay::Mode::kPass);
    return true;
  };
  struct Case {
    std::string name;
    std::function<testing::gateway::Job(testing::gateway::Job)> job;
    std::function<bool()> start;  // the fault the job meets
    std::function<bool()> end;
    bool transport;
  };
  const std::vector<Case> cases = {
      {"platform answers 500", unchanged,
       [this] {
         relay->SetMode(Relay::Mode::kError);
         return true;
       },
       pass, true},
      {"platform refuses connections", unchanged,
       [this] {
         relay->Stop();
         return true;
       },
       [this] { return relay->Listen(); }, true},
      // Held past the service's one-second time-out.
      {"platform answers too late", unchanged,
       [this] {
         relay->SetMode(Relay::Mode::kHold, 2500ms);
         return true;
       },
       pass, true},
      // A project whose token is not cached yet.
      {"Redis down", inProject("r1"), [this] { return redis.Stop(); },
       [this] { return redis.Restart() && redis.Command({"HSET", "authToken", "p1", Token("tok1")}).ok &&
                       redis.Command({"HSET", "authToken", "p4", Token("stale")}).ok; },
       true},
      {"configuration not JSON", withConfig(R"({"config":"{title"})"), noFault, noFault, false},
      {"no configuration header", withConfig(R"({"other":"x"})"), noFault, noFault, false},
      {"missing variable", withConfig(R"({"config":)" + Quote(R"({"title":"${order.colour}"})") + "}"), noFault,
       noFault, false},
      {"platform answers 401", inProject("p4"), noFault, noFault, false},
  };
  int64_t key = 95000;
  for (const bool on : {false, true}) {
    std::map<std::string, std::string> env;
    if (on) env["VANTREL_RETRY_BACKOFF"] = "30";
    StartService(/*apiTimeoutSeconds=*/1, 5, "", env);
    if (on) {
      ASSERT_TRUE(svc->WaitForOutput("retry back-off after transport failures 30 s", 30s)) << Tail();
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (on ? ", back-off on" : ", back-off off"));
      ASSERT_TRUE(c.start());
      const int64_t k = gw->AddJob(c.job(MakeJob(++key, "p1")));
      auto firstFail = [&]() -> std::optional<testing::gateway::FailRecord> {
        for (const auto& f : gw->Fails()) {
          if (f.jobKey == k) return f;
        }
        return std::nullopt;
      };
      ASSERT_TRUE(gw->WaitFor([&] { return firstFail().has_value(); }, 30s)) << Tail();
      ASSERT_TRUE(c.end());
      const testing::gateway::FailRecord fail = *firstFail();
      EXPECT_EQ(fail.retries, 2);
      const bool waits = on && c.transport;
      EXPECT_EQ(fail.retryBackOff, waits ? kBackOffMs : 0) << fail.errorMessage;
      if (waits) {
        // The fault is over, and the job still waits out its back-off.
        EXPECT_EQ(gw->GetJob(k)->activations, 1) << fail.errorMessage;
      } else {
        EXPECT_TRUE(gw->WaitFor([&] { return gw->GetJob(k)->activations >= 2; }, 30s))
            << "handed out again at once\n" << Tail();
      }
    }
    ExpectJobsFlow(key + 100, 3);
    key += 200;
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(30s), 0) << Tail();
    svc.reset();
  }
}

// A proxy that reads a save and closes the kept connection without answering: the save is
// not sent a second time (it may have been stored); the job fails with one retry fewer.
TEST_F(FaultTest, SaveLostOnAKeptConnectionIsNotSentTwice) {
  relay->SetMode(Relay::Mode::kCloseOnSave);
  StartService();
  const int64_t key = gw->AddJob(MakeJob(40000, "p1", /*retries=*/1));
  ASSERT_TRUE(gw->WaitFor([&] { return gw->FailCount() >= 1; }, 30s)) << Tail();
  EXPECT_EQ(relay->SavesDropped(), 1u);
  const auto fails = gw->Fails();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].jobKey, key);
  EXPECT_EQ(fails[0].retries, 0);
  EXPECT_EQ(fails[0].errorMessage.rfind(kSaveFailed, 0), 0u) << fails[0].errorMessage;
  EXPECT_NE(fails[0].errorMessage.find("Empty reply from server"), std::string::npos) << fails[0].errorMessage;
  relay->SetMode(Relay::Mode::kPass);
  ExpectJobsFlow(40100, 3);
}

TEST_F(FaultTest, GatewayStoppedAndRestartedWhileJobsFlow) {
  // Jobs handed out while the gateway went away come back after a second.
  testing::gateway::Options opts;
  opts.activationTimeoutCap = 1000ms;
  StartGateway(opts);
  platform->SetSaveDelay(5ms);
  auto keys = AddJobs(30000, 300, "p1");
  StartService();
  ASSERT_TRUE(platform->WaitForSaves(30, 30s)) << Tail();
  gw->Stop();
  ASSERT_TRUE(svc->WaitForOutput("activate jobs of type approve failed", 30s)) << Tail();
  ASSERT_TRUE(Alive()) << Tail();
  ASSERT_FALSE(gw->Restart());
  ExpectSettled(keys, {kFindFailed, kSaveFailed});
  for (int64_t k : keys) EXPECT_EQ(platform->SaveCount(std::to_string(k)), 1u) << "job " << k;
  ExpectJobsFlow(40000, 20);
}

// A gateway that accepts fail commands and never answers them: each holds its handler thread
// only until the command's 10 s deadline, which the log names, and the jobs behind them are
// saved once the threads are free again.
TEST_F(FaultTest, FailCommandsTheGatewayNeverAnswersHoldNoHandlerForever) {
  StartService();
  // One job per handler thread, each failing at once (its project has no token), and the
  // gateway holds every fail command: all four threads wait on the gateway together.
  gw->HoldNextCalls(testing::gateway::Method::kFailJob, 4);
  const auto failing = AddJobs(50000, 4, "p2");
  ASSERT_TRUE(gw->WaitFor([&] { return gw->HeldCalls() == 4; }, 30s)) << Tail();
  const auto held = std::chrono::steady_clock::now();
  ExpectJobsFlow(60000, 3);
  // The new jobs had to wait for a thread: the deadline, not a free handler, let them through.
  EXPECT_GE(std::chrono::steady_clock::now() - held, 9s);
  EXPECT_TRUE(gw->WaitFor([&] { return gw->HeldCalls() == 0; }, 10s));
  const std::string log = svc->Stderr();
  for (int64_t k : failing) {
    EXPECT_NE(log.find("失败请求错误: fail job " + std::to_string(k) +
                       ": DEADLINE_EXCEEDED: Deadline Exceeded (call deadline 10000 ms)"),
              std::string::npos)
        << "job " << k << "\n" << Tail();
  }
}

// After a long outage the worker must notice the gateway's return within seconds, not after
// a reconnect back-off that has grown toward minutes while nothing answered.
TEST_F(FaultTest, GatewayBackAfterALongOutageIsPolledWithinSeconds) {
  StartService();
  ExpectJobsFlow(1, 3);
  gw->Stop();
  ASSERT_TRUE(svc->WaitForOutput("activate jobs of type approve failed", 30s)) << Tail();
  // The outage itself is the condition under test: its length is what lets a back-off grow.
  std::this_thread::sleep_for(40s);
  ASSERT_TRUE(Alive()) << Tail();
  const int64_t waiting = gw->AddJob(MakeJob(90000, "p1"));
  const size_t before = gw->ActivationCount();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_FALSE(gw->Restart());
  ASSERT_TRUE(gw->WaitFor([&] { return gw->ActivationCount() > before; }, 6s))
      << "no activation within 6 s of the gateway's return\n"
      << Tail();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  std::cout << "first activation " << after.count() << " ms after the gateway's return\n";
  ASSERT_TRUE(platform->WaitForSaves(4, 30s)) << Tail();
  EXPECT_EQ(platform->SaveCount(std::to_string(waiting)), 1u);
}

// A platform that answers the existence check with a body of megabytes: the fail message
// must stay within what a gateway with the usual 4 MiB receive limit accepts, or the fail
// command is refused and the job comes back forever without its retries going down.
TEST_F(FaultTest, AMegabytePlatformErrorStillFailsTheJob) {
  testing::gateway::Options opts;
  opts.maxReceiveMessageBytes = 4 << 20;
  StartGateway(opts);
  StartService();
  ExpectJobsFlow(1, 3);

  std::string body;
  while (body.size() < (size_t{6} << 20)) body += "平台错误";  // 12 bytes each, 6 MiB in all
  relay->SetErrorBody(body);
  // Only the job's first lookup meets the error: the failed job is activatable at once, and
  // its second run may reach the platform before the test or the gateway's observers see
  // the fail.
  relay->FailNextConnections(1);
  const int64_t key = gw->AddJob(MakeJob(91000, "p1", /*retries=*/3));
  ASSERT_TRUE(gw->WaitFor([&] { return !gw->GetJob(key)->errorMessage.empty(); }, 60s)) << Tail();

  const auto fails = gw->Fails();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].jobKey, key);
  EXPECT_EQ(fails[0].retries, 2);
  const std::string& message = fails[0].errorMessage;
  const std::string full = kFindFailed + body;
  EXPECT_LE(message.size(), size_t{64} << 10);
  EXPECT_GT(message.size(), size_t{63} << 10);
  const size_t marker = message.rfind("\xE2\x80\xA6(");
  ASSERT_NE(marker, std::string::npos) << message.substr(message.size() - 100);
  EXPECT_EQ(message.substr(marker), "\xE2\x80\xA6(" + std::to_string(full.size() - marker) + " bytes cut)");
  EXPECT_EQ(full.compare(0, marker, message, 0, marker), 0) << "the message is the error text's head";
  EXPECT_EQ((full.size() - marker) % 3, 0u) << "cut between whole characters";

  // The error line carries the same text, not the megabytes.
  const std::string log = svc->Stderr();
  EXPECT_LT(log.size(), size_t{1} << 20);
  EXPECT_NE(log.find("流程 [order-approval] " + message), std::string::npos);

  // The job came back with its retry fewer and is saved now that the platform answers.
  ASSERT_TRUE(gw->WaitFor([&] { return platform->SaveCount(std::to_string(key)) == 1; }, 30s)) << Tail();
  EXPECT_EQ(gw->GetJob(key)->job.retries, 2);
}

// hiredis writes with write(2): a Redis that resets the connection while a long command is
// being written must give the job an error, not end the process with SIGPIPE.
TEST_F(FaultTest, RedisResettingMidCommandDoesNotKillTheProcess) {
  BreakingRedis breaking;
  ASSERT_TRUE(breaking.ok());
  StartService(5, /*logLevel=*/2, breaking.addr());
  // The project ID is the field of the token lookup: megabytes of it keep the client
  // writing after the stand-in closed, whatever the socket buffers hold (at most 4 MB to
  // send and 6 MB to receive on loopback by default).
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer slows the activation that carries megabytes past its deadline when
  // other tests run beside this one; there the test looks for races, with less to write.
  const std::string project(4u << 20, 'p');
#else
  const std::string project(24u << 20, 'p');
#endif
  const int64_t key = gw->AddJob(MakeJob(92000, project, /*retries=*/1));
  ASSERT_TRUE(gw->WaitFor([&] { return !Alive() || gw->GetJob(key)->state == testing::gateway::JobState::kIncident; }, 60s))
      << Tail();
  ASSERT_TRUE(Alive()) << "status " << svc->Wait(0ms) << "\n" << Tail();
  EXPECT_GE(breaking.broken(), 1);
  EXPECT_EQ(gw->GetJob(key)->errorMessage.rfind(kFindFailed, 0), 0u) << gw->GetJob(key)->errorMessage.substr(0, 300);
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(FaultTest, PoisonJobsNeitherCrashNorBlockTheWorker) {
  struct Case {
    std::string name;
    std::string headers;
    std::string variables;
    std::string message;  // prefix of the fail message; empty: the job is saved
  };
  const std::string config = Quote(R"({"a":1})");
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer slows the transfer of 10 MB past the activation call's deadline
  // when other tests run beside this one.
  constexpr size_t kBigBytes = size_t{2} << 20;
#else
  constexpr size_t kBigBytes = size_t{10} << 20;
#endif
  std::string big = R"({"#project":"p1","blob":")";
  big.append(kBigBytes, 'x');
  big += "\"}";
  const std::vector<Case> cases = {
      {"variables nested 100,000 deep", R"({"config":)" + config + "}",
       R"({"#project":"p1","deep":)" + Nested(100000) + "}", "获取变量错误: "},
      {"a variables document of megabytes", R"({"config":)" + config + "}", big, ""},
      {"lone surrogates in the variables", R"({"config":)" + config + "}",
       R"({"#project":"p1","name":"bad \ud800 \udfff text"})", ""},
      {"variables that are a list", R"({"config":)" + config + "}", R"([{"#project":"p1"}])", "获取变量错误: "},
      {"a config header nested 100,000 deep", R"({"config":)" + Quote(Nested(100000)) + "}",
       R"({"#project":"p1"})", "转换配置信息错误: "},
  };
  StartService();
  ExpectJobsFlow(1, 5);
  int64_t key = 50000;
  std::vector<std::pair<int64_t, const Case*>> jobs;
  for (const auto& c : cases) {
    auto job = MakeJob(++key, "p1", /*retries=*/1);
    job.customHeaders = c.headers;
    job.variables = c.variables;
    jobs.emplace_back(gw->AddJob(job), &c);
  }
  // Normal jobs queued behind the poison ones.
  auto after = AddJobs(60000, 10, "p1");
  for (const auto& [k, c] : jobs) {
    SCOPED_TRACE(c->name);
    ASSERT_TRUE(gw->WaitFor([&] { return Settled(k); }, 60s)) << Tail();
    if (c->message.empty()) {
      EXPECT_EQ(platform->SaveCount(std::to_string(k)), 1u);
      EXPECT_EQ(gw->GetJob(k)->errorMessage, "");
    } else {
      EXPECT_EQ(platform->SaveCount(std::to_string(k)), 0u);
      EXPECT_EQ(gw->GetJob(k)->errorMessage.rfind(c->message, 0), 0u) << gw->GetJob(k)->errorMessage;
    }
  }
  ExpectSettled(after, {});
  ExpectJobsFlow(70000, 10);

  // The big document reached the platform whole; the lone surrogates became U+FFFD.
  json::Value saved;
  ASSERT_FALSE(json::Unmarshal(platform->FlowTask(std::to_string(jobs[1].first)), &saved));
  EXPECT_EQ(saved["variables"]["blob"].as_string().size(), kBigBytes);
  ASSERT_FALSE(json::Unmarshal(platform->FlowTask(std::to_string(jobs[2].first)), &saved));
  const std::string name = saved["variables"]["name"].as_string();
  EXPECT_EQ(name.rfind("bad ", 0), 0u) << name;
  EXPECT_NE(name.find("\xef\xbf\xbd"), std::string::npos) << name;
}

// A job's documents that are not valid UTF-8 arrive as bytes: the job is handled like any
// other (the JSON reader takes a malformed sequence as U+FFFD), and the jobs that came in
// the same response are handled with it, not left to the engine with a response that did
// not decode.
TEST_F(FaultTest, InvalidUtf8OnTheWireIsReadAsReplacementCharacters) {
  StartService();
  ExpectJobsFlow(1, 5);
  auto job = MakeJob(80000, "p1");
  job.variables = "{\"#project\":\"p1\",\"order\":{\"name\":\"bad \xff\xfe\xc0\xaf text\",\"count\":1}}";
  std::vector<int64_t> keys{gw->AddJob(job)};
  for (int64_t k : AddJobs(80001, 5, "p1")) keys.push_back(k);
  ExpectSettled(keys, {});
  for (int64_t k : keys) EXPECT_EQ(platform->SaveCount(std::to_string(k)), 1u) << "job " << k;
  json::Value saved;
  ASSERT_FALSE(json::Unmarshal(platform->FlowTask(std::to_string(keys[0])), &saved));
  // The variables as the job brought them, and the configuration converted from them.
  const std::string want = "bad \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd text";
  EXPECT_EQ(saved["variables"]["order"]["name"].as_string(), want);
  EXPECT_EQ(saved["value"]["title"].as_string(), want);
  ExpectJobsFlow(80100, 10);
}

}  // namespace
}  // namespace vantrel
