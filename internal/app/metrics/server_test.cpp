#include "internal/app/metrics/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/context/context.h"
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
    std::optional<bool> stream;
    int status;
    const char* body;
  } rows[] = {
      {true, true, std::nullopt, 200, R"({"gateway":"up","redis":"up"})"},
      {false, true, std::nullopt, 503, R"({"gateway":"down","redis":"up"})"},
      {true, false, std::nullopt, 503, R"({"gateway":"up","redis":"down"})"},
      {false, false, std::nullopt, 503, R"({"gateway":"down","redis":"down"})"},
      // A closed stream is reported; polling goes on, so the service stays ready.
      {true, true, true, 200, R"({"gateway":"up","redis":"up","stream":"open"})"},
      {true, true, false, 200, R"({"gateway":"up","redis":"up","stream":"closed"})"},
  };
  for (const auto& r : rows) {
    Readiness ready{r.gateway, r.redis, r.stream};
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
  std::atomic<bool> holdPing{false};   // pings wait while set, as a Redis that does not answer

  Probes Make(std::chrono::milliseconds bound) {
    Probes p;
    p.gatewayConnected = [this] { return connected.load(); };
    p.redisPing = [this, bound](std::chrono::milliseconds given) {
      ++pings;
      boundSeen = given > std::chrono::milliseconds::zero() && given <= bound;
      const auto until = std::chrono::steady_clock::now() + given;
      while (holdPing.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      return redisUp.load() ? errors::Error() : errors::New("dial tcp: connection refused");
    };
    return p;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(std::chrono::milliseconds window,
                   std::chrono::milliseconds readinessInterval = ServerOptions{}.readinessInterval,
                   std::optional<Probes> realProbes = std::nullopt) {
    ServerOptions opts;
    opts.address = {"127.0.0.1", testing::redis::FreePort()};
    opts.gatewayWindow = window;
    opts.redisBound = 1000ms;
    opts.readinessInterval = readinessInterval;
    auto s = Server::Start(opts, metrics, realProbes ? *realProbes : probes.Make(opts.redisBound));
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
  // A stuck worker is unhealthy, so a supervisor restarts it; it is healthy again with room.
  metrics->WorkerStuck(true);
  EXPECT_EQ(Get("/healthz"), std::make_pair(503, std::string(R"({"worker":"stuck"})")));
  metrics->WorkerStuck(false);
  EXPECT_EQ(Get("/healthz"), std::make_pair(200, std::string("ok\n")));
  server->WorkerStopped();
  EXPECT_EQ(Get("/healthz"), std::make_pair(503, std::string(R"({"worker":"stopped"})")));
}

// The gateway counts as up while its channel is READY or an activation ended well within
// the window; Redis must answer each check's PING within the bound. Without a readiness
// interval every request here is checked afresh, so each change shows at once.
TEST_F(ServerTest, ReadinessFollowsTheGatewayAndRedis) {
  StartServer(300ms, 0ms);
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

// A /readyz waiting for Redis does not hold the other routes: /healthz and /metrics are
// answered while its PING is out, and the probe still gets its answer after.
TEST_F(ServerTest, AReadinessCheckInHandHoldsNothingElse) {
  StartServer(30s);
  probes.connected = true;
  probes.holdPing = true;
  std::atomic<bool> answered{false};
  std::pair<int, std::string> ready;
  std::thread asking([&] {
    httplib::Client other("127.0.0.1", server->port());
    auto res = other.Get("/readyz");
    if (res) ready = {res->status, res->body};
    answered = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (probes.pings.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(probes.pings.load(), 1);
  EXPECT_EQ(Get("/healthz").first, 200);
  EXPECT_EQ(Get("/metrics").first, 200);
  EXPECT_FALSE(answered.load()) << "the PING was let go before the other routes answered";
  probes.holdPing = false;
  asking.join();
  EXPECT_EQ(ready, std::make_pair(200, std::string(R"({"gateway":"up","redis":"up"})")));
}

// Stop with readiness checks in hand and waiting: it returns once the PING in hand ends (at
// most its bound), and the waiting requests are answered by it or closed unanswered rather
// than left behind.
TEST_F(ServerTest, StopWithReadinessChecksInHand) {
  StartServer(30s);
  probes.holdPing = true;  // each PING takes the whole 1 s bound
  std::vector<std::thread> asking;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    asking.emplace_back([&] {
      httplib::Client other("127.0.0.1", server->port());
      other.set_read_timeout(10);
      other.Get("/readyz");
      ++ended;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (probes.pings.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the others wait behind the first
  server->Stop();
  for (auto& t : asking) t.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_LE(probes.pings.load(), 2) << "checks went on after the stop";
}

// A flood of /readyz on kept connections, as a client that reaches the port could send,
// against a real Redis: every request is answered, and Redis gets one PING per readiness
// interval, not one per request or per batch of requests.
TEST_F(ServerTest, AFloodOfReadinessProbesCostsRedisAPingASecond) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  testing::redis::RedisServer redis;
  ASSERT_TRUE(redis.ok()) << redis.error();
  vantrel::config::Redis cfg;
  cfg.Addrs = {redis.addr()};
  auto db = redisdb::NewRedisDB(cfg);
  ASSERT_FALSE(db.err) << db.err.message();
  std::shared_ptr<redisdb::Client> client = db.client;
  Probes real;
  real.gatewayConnected = [] { return true; };
  real.redisPing = [client](std::chrono::milliseconds bound) {
    return client->Ping(context::Context::Background().WithTimeout(bound)).err;
  };
  StartServer(30s, ServerOptions{}.readinessInterval, real);

  const auto pings = [&redis]() -> long {
    auto info = redis.Command({"INFO", "commandstats"});
    const size_t at = info.text.find("cmdstat_ping:calls=");
    return info.ok && at != std::string::npos ? std::atol(info.text.c_str() + at + 19) : -1;
  };
  const long before = pings();
  ASSERT_GE(before, 0);

  constexpr int kConnections = 16;
  constexpr int kRequestsEach = 50;
  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) {
    flood.emplace_back([&] {
      httplib::Client kept("127.0.0.1", server->port());
      kept.set_keep_alive(true);
      for (int n = 0; n < kRequestsEach; ++n) {
        auto res = kept.Get("/readyz");
        if (res && res->status == 200 && res->body == R"({"gateway":"up","redis":"up"})") ++answered;
      }
    });
  }
  for (auto& t : flood) t.join();
  const auto took = std::chrono::steady_clock::now() - started;
  const long sent = pings() - before;
  EXPECT_EQ(answered.load(), kConnections * kRequestsEach);
  // Checks begin at least an interval apart: within `took`, at most this many began.
  const long allowed = 1 + static_cast<long>(took / ServerOptions{}.readinessInterval);
  EXPECT_GE(sent, 1);
  EXPECT_LE(sent, allowed) << kConnections * kRequestsEach << " requests in "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // The shared answer is not kept beyond its interval: Redis's end shows.
  redis.Stop();
  EXPECT_TRUE(WaitStatus("/readyz", 503, 10s));
  EXPECT_EQ(Get("/readyz").second, R"({"gateway":"up","redis":"down"})");
  server->Stop();
  db.cleanup();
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

// A client that writes raw bytes, as an abusive one would.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // What the server sent so far.
  const std::string& received() const { return received_; }
  // The server closed the connection (end of stream or reset).
  bool closed() const { return closed_; }

  // Writes what the socket takes now; false once the server is gone.
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the server closed, or what it sent from offset `from` on holds `until` (when
  // not empty), or timeout passed; true once closed.
  bool Read(std::chrono::milliseconds timeout, const std::string& until = "", size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && (until.empty() || received_.find(until, from) == std::string::npos)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
      }
    }
    return closed_;
  }

  // Streams `total` bytes of filler after `head`, reading meanwhile so an early answer is
  // seen before a reset could discard it; stops once the server closed.
  void Stream(const std::string& head, const std::string& unit, size_t total, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    if (!Send(head)) return;
    size_t sent = 0;
    while (sent < total && !closed_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        Read(std::chrono::milliseconds(0));
        if (p.revents & POLLERR) closed_ = true;
        continue;
      }
      const ssize_t n = ::send(fd_, unit.data(), unit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    Read(std::chrono::seconds(2));
  }

  // The status code of the server's answer; 0 when none came.
  int Status() const {
    if (received_.rfind("HTTP/1.", 0) != 0 || received_.size() < 12) return 0;
    return std::atoi(received_.c_str() + 9);
  }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// The resident memory of this process, the server's included, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// What an abuser saw of the server.
struct Abuse {
  int status = 0;           // the status of the answer, 0 when none came
  bool allClosed = false;   // the server closed every connection
  size_t openAtOnce = 0;    // connections the server kept at once, at the most
};

// Keeps clients connected, each sending `line` every `every` (nothing when empty), until the
// server closed all of them or `limit` passed.
Abuse HoldConnections(int port, int count, const std::string& line, std::chrono::milliseconds every,
                      std::chrono::milliseconds limit, std::atomic<bool>& holding) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    if (!line.empty()) clients.back()->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  }
  Abuse seen;
  const auto until = std::chrono::steady_clock::now() + limit;
  auto nextLine = std::chrono::steady_clock::now() + every;
  while (std::chrono::steady_clock::now() < until) {
    size_t open = 0;
    for (auto& c : clients) {
      if (c->connected() && !c->Read(std::chrono::milliseconds(0))) ++open;
      if (c->Status() != 0) seen.status = c->Status();
    }
    // The first look comes once the server has accepted them all; from then on they are held.
    if (std::chrono::steady_clock::now() > until - limit + std::chrono::milliseconds(300)) {
      seen.openAtOnce = std::max(seen.openAtOnce, open);
      holding = true;
    }
    if (open == 0) {
      seen.allClosed = true;
      break;
    }
    if (!line.empty() && std::chrono::steady_clock::now() >= nextLine) {
      for (auto& c : clients) {
        if (!c->closed()) c->Send(line);
      }
      nextLine += every;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

// Sends head, then `total` bytes of unit, as fast as the server takes them.
Abuse Flood(int port, const std::string& head, const std::string& unit, size_t total, std::atomic<bool>& holding) {
  RawClient c(port);
  Abuse seen;
  holding = true;
  if (!c.connected()) return seen;
  c.Stream(head, unit, total, std::chrono::seconds(20));
  seen.status = c.Status();
  seen.allClosed = c.closed();
  return seen;
}

class AbuseTest : public ServerTest {
 protected:
  // Probes /healthz on a fresh connection: the time it took, or max() when it failed.
  std::chrono::milliseconds Probe() {
    httplib::Client probe("127.0.0.1", server->port());
    probe.set_connection_timeout(2);
    probe.set_read_timeout(2);
    const auto started = std::chrono::steady_clock::now();
    auto res = probe.Get("/healthz");
    if (!res || res->status != 200 || res->body != "ok\n") return std::chrono::milliseconds::max();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }
};

// Whatever a client does, the probes made meanwhile are answered within a second, the client
// is closed (refused with 4xx when its request was too much) and the server's memory stays flat.
TEST_F(AbuseTest, AbusiveClientsNeitherStarveTheProbesNorGrowTheMemory) {
  constexpr size_t kCap = 64;  // the connections the server holds at once
  constexpr size_t kHuge = 300u << 20;
  const std::string kilobyte(1024, 'a');
  std::string chunk;
  while (chunk.size() < (64u << 10)) chunk += kilobyte;
  struct Row {
    const char* name;
    std::function<Abuse(int port, std::atomic<bool>& holding)> abuse;
    int status;  // the answer the abuser gets; 0: closed without one
  } rows[] = {
      // Closed after 3 s of silence; those beyond the cap at once.
      {"idle connections beyond the cap", [](int port, std::atomic<bool>& holding) { return HoldConnections(port, 200, "", 1s, 6s, holding); }, 0},
      // Closed 5 s after they connected, however steadily they send.
      {"slow clients, a header line a second",
       [](int port, std::atomic<bool>& holding) {
         return HoldConnections(port, 100, "X-Slow: 1\r\n", 1s, 7s, holding);
       },
       0},
      {"a 300 MB body",
       [&](int port, std::atomic<bool>& holding) {
         return Flood(port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kHuge) + "\r\n\r\n",
                      chunk, kHuge, holding);
       },
       413},
      {"a 300 MB body on a GET",
       [&](int port, std::atomic<bool>& holding) {
         return Flood(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kHuge) + "\r\n\r\n",
                      chunk, kHuge, holding);
       },
       413},
      {"a chunked body without end",
       [&](int port, std::atomic<bool>& holding) {
         return Flood(port, "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                      "10000\r\n" + chunk + "\r\n", kHuge, holding);
       },
       413},
      {"200,000 header lines",
       [](int port, std::atomic<bool>& holding) { return Flood(port, "GET /healthz HTTP/1.1\r\nHost: x\r\n", "X-Line: 1\r\n", 200000 * 11, holding); },
       431},
      {"a 16 KiB header",
       [&](int port, std::atomic<bool>& holding) {
         std::string big;
         for (int i = 0; i < 16; ++i) big += kilobyte;
         return Flood(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "", 0, holding);
       },
       431},
      {"a 16 KiB request line",
       [&](int port, std::atomic<bool>& holding) {
         std::string big;
         for (int i = 0; i < 16; ++i) big += kilobyte;
         return Flood(port, "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", "", 0, holding);
       },
       414},
  };
  StartServer(30s);
  ASSERT_EQ(Probe().count() < 1000, true);  // warmed up: the first page and answers allocated
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const long before = ResidentKiB();
    long peak = before;
    std::atomic<bool> holding{false}, done{false};
    Abuse seen;
    std::thread abuser([&] {
      seen = r.abuse(server->port(), holding);
      done = true;
    });
    // Probes from the moment the abuser holds its connections until it is done.
    while (!holding.load() && !done.load()) std::this_thread::sleep_for(5ms);
    std::chrono::milliseconds slowest{0};
    do {
      slowest = std::max(slowest, Probe());
      peak = std::max(peak, ResidentKiB());
      std::this_thread::sleep_for(100ms);
    } while (!done.load());
    abuser.join();
    EXPECT_LT(slowest, 1000ms) << "a probe made meanwhile took too long or failed";
    EXPECT_TRUE(seen.allClosed) << "the server kept the abuser's connection";
    EXPECT_EQ(seen.status, r.status);
    EXPECT_LE(seen.openAtOnce, kCap);
    EXPECT_LT(peak - before, 8 * 1024) << "resident memory grew from " << before << " KiB to " << peak << " KiB";
    EXPECT_EQ(Get("/healthz").first, 200);
  }
}

// Stop ends every connection at once, however many clients are half-way through a request.
TEST_F(AbuseTest, StopIsBoundedWithSlowClientsConnected) {
  StartServer(30s);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(slow.back()->Send("GET /healthz HTTP/1.1\r\nX-Slow: 1\r\n"));
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling.load()) {
      for (auto& c : slow) c->Send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  std::promise<void> returned;
  std::thread stopper([&] {
    server->Stop();
    returned.set_value();
  });
  // Waited for apart from the call, so a stop that waits for the clients fails here instead
  // of hanging the test: the clients then stop sending and let it end.
  EXPECT_EQ(returned.get_future().wait_for(1500ms), std::future_status::ready) << "Stop waited for the clients";
  trickling = false;
  trickle.join();
  stopper.join();
  for (auto& c : slow) EXPECT_TRUE(c->Read(2s)) << "a connection outlived the stop";
}

// Requests of ordinary size are not taken for abuse: headers up to 7 KiB, keep-alive, HEAD.
TEST_F(AbuseTest, OrdinaryRequestsAreAnswered) {
  StartServer(30s);
  RawClient big(server->port());
  ASSERT_TRUE(big.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nUser-Agent: kube-probe/1.29\r\nCookie: " +
                       std::string(7000, 'c') + "\r\nAccept: */*\r\n\r\n"));
  big.Read(2s, "ok\n");
  EXPECT_EQ(big.Status(), 200) << big.received();

  // One connection serves request after request, and HEAD has no body.
  RawClient kept(server->port());
  for (const char* method : {"GET", "HEAD", "GET"}) {
    SCOPED_TRACE(method);
    const size_t from = kept.received().size();
    ASSERT_TRUE(kept.Send(std::string(method) + " /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    const bool head = std::string(method) == "HEAD";
    const std::string end = head ? "Content-Length: 3\r\n\r\n" : "\r\n\r\nok\n";
    kept.Read(2s, end, from);
    EXPECT_EQ(kept.received().find("HTTP/1.1 200 OK\r\n", from), from) << kept.received();
    EXPECT_EQ(kept.received().find("ok\n", from) == std::string::npos, head) << kept.received();
  }
  EXPECT_FALSE(kept.closed());
  // Other methods find no route.
  EXPECT_EQ(client->Delete("/healthz")->status, 404);
}

// The head's bounds at their edges: the request line and header lines with their line ends
// and the blank line may take 8 KiB in at most 100 header lines. Past that the answer is 431,
// or 414 when the request line alone passes 8 KiB, and the connection is closed.
TEST_F(AbuseTest, RequestHeadBounds) {
  enum class Pad {
    kHeader,  // the last header's value grows until the head is `bytes`
    kTarget,  // the query grows until the head is `bytes`
    kLine,    // the query grows until the request line, with its line end, is `bytes`
  };
  struct Row {
    const char* name;
    const char* path;
    Pad pad;
    size_t bytes;
    int lines;  // header lines, Host included
    int status;
  } rows[] = {
      {"a head of 8 KiB", "/healthz", Pad::kHeader, 8192, 2, 200},
      {"a head of 8 KiB and a byte", "/healthz", Pad::kHeader, 8193, 2, 431},
      {"a head of 8 KiB, most of it the target", "/healthz", Pad::kTarget, 8192, 1, 200},
      {"a head of 8 KiB and a byte, most of it the target", "/healthz", Pad::kTarget, 8193, 1, 431},
      {"a request line of 8 KiB: the head passes", "/healthz", Pad::kLine, 8192, 1, 431},
      {"a request line of 8 KiB and a byte", "/healthz", Pad::kLine, 8193, 1, 414},
      {"a request line of 12 KiB", "/healthz", Pad::kLine, 12 * 1024, 1, 414},
      {"a head of 8 KiB in 100 header lines", "/healthz", Pad::kHeader, 8192, 100, 200},
      {"101 header lines in 2 KiB", "/healthz", Pad::kHeader, 2048, 101, 431},
      {"the metrics page for a head of 8 KiB", "/metrics", Pad::kHeader, 8192, 2, 200},
  };
  StartServer(30s);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto build = [&](size_t pad) {
      std::string line = std::string("GET ") + r.path;
      if (r.pad != Pad::kHeader) line += "?q=" + std::string(pad, 'q');
      line += " HTTP/1.1\r\n";
      std::string head = line + "Host: x\r\n";
      for (int i = 1; i < r.lines; ++i) {
        head += "X-Line-" + std::to_string(i) + ": " + (r.pad == Pad::kHeader && i == r.lines - 1 ? std::string(pad, 'h') : "1") + "\r\n";
      }
      return std::make_pair(line.size(), head + "\r\n");
    };
    const auto [line, head] = build(0);
    const size_t measured = r.pad == Pad::kLine ? line : head.size();
    ASSERT_LE(measured, r.bytes);
    const std::string request = build(r.bytes - measured).second;
    ASSERT_EQ(r.pad == Pad::kLine ? build(r.bytes - measured).first : request.size(), r.bytes);

    RawClient c(server->port());
    ASSERT_TRUE(c.Send(request));
    c.Read(5s, "\r\n\r\n");
    EXPECT_EQ(c.Status(), r.status) << c.received().substr(0, 200);
    if (r.status != 200) {
      EXPECT_TRUE(c.Read(2s)) << "the connection was kept";
    }
  }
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
