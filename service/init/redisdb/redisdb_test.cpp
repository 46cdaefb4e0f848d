// NewRedisDB against real servers (choice of client, configuration errors, AUTH, refused
// connections, the cleanup), and the client against a scripted server that answers badly.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "service/init/redisdb/redisdb.h"
#include "service/init/redisdb/test_deployments.h"
#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "service/logger/test_log_capture.h"

namespace vantrel::redisdb {
namespace {

using namespace std::chrono_literals;
using context::Context;

// Addrs is set even when the list is empty, so SingleNodeOptions gets past its null check and must
// look at the size.
config::Redis Config(std::string type, std::vector<std::string> addrs, std::string password = "") {
  config::Redis cfg;
  cfg.Type = std::move(type);
  cfg.Addrs = std::move(addrs);
  cfg.Password = std::move(password);
  return cfg;
}

// The servers are started once for the suite and shared by its tests, so keys written by one test
// are still there for the next. Tests that count connections must first wait for those of earlier
// tests to go.
class NewRedisDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    single_ = new testing::SingleNode();
    cluster_ = new testing::Cluster();
    // The password contains a space, so it has to reach the server as one argument.
    locked_ = new vantrel::testing::redis::RedisServer({.password = "s3cret pass"});
  }
  static void TearDownTestSuite() {
    delete single_;
    delete cluster_;
    delete locked_;
  }
  // A fatal failure here keeps the test body from running, and the message carries the server's
  // own start error.
  void SetUp() override {
    ASSERT_TRUE(single_->ok()) << single_->error();
    ASSERT_TRUE(cluster_->ok()) << cluster_->error();
    ASSERT_TRUE(locked_->ok()) << locked_->error();
  }

  static inline testing::SingleNode* single_ = nullptr;
  static inline testing::Cluster* cluster_ = nullptr;
  static inline vantrel::testing::redis::RedisServer* locked_ = nullptr;
};

TEST_F(NewRedisDBTest, TypeChoosesTheClient) {
  struct Case {
    std::string type;
    bool cluster;
  };
  // The last two names guard the exact match: neither a longer word nor a leading space may count
  // as a cluster, because IsCluster folds case but does not trim or compare prefixes.
  const Case cases[] = {{"cluster", true}, {"Cluster", true}, {"CLUSTER", true}, {"cLuStEr", true},
                        {"", false},       {"single", false}, {"clusters", false}, {" cluster", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    auto cfg = tc.cluster ? cluster_->Config() : single_->Config();
    cfg.Type = tc.type;
    auto r = NewRedisDB(cfg);
    ASSERT_FALSE(r.err) << r.err.message();
    // Both casts are checked, so a client of neither class fails as well as one of the wrong
    // class.
    EXPECT_EQ(dynamic_cast<RedisClusterClient*>(r.client.get()) != nullptr, tc.cluster);
    EXPECT_EQ(dynamic_cast<RedisClient*>(r.client.get()) != nullptr, !tc.cluster);
    // A write shows that the chosen client really works against its deployment, beyond the PING
    // that NewRedisDB has already done.
    EXPECT_FALSE(r.client->Set(Context::Background(), "type-" + tc.type, tc.type, Duration::zero()).err);
    r.cleanup();
  }
}

TEST_F(NewRedisDBTest, SingleNodeUsesOnlyTheFirstAddress) {
  // The second address has nothing expected to listen on it and the third does not parse, so using
  // either of them would give an error.
  auto r = NewRedisDB(Config("", {single_->Nodes()[0]->addr(), "127.0.0.1:1", "not an address"}));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(r.client->Set(Context::Background(), "first", std::string("v"), Duration::zero()).err);
  // Read back through the server's own helper rather than the client, which proves where the write
  // arrived.
  EXPECT_EQ(single_->Nodes()[0]->Command({"GET", "first"}).text, "v");
  r.cleanup();
}

TEST_F(NewRedisDBTest, StartFailuresGiveTheErrorAndAUsableCleanup) {
  // Starting a server and stopping it again yields an address that was just in use and now refuses
  // connections.
  vantrel::testing::redis::RedisServer stopped;
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  stopped.Stop();
  struct Case {
    const char* name;
    config::Redis cfg;
    std::string error;  // a part of the error text
    bool transport;     // the way to Redis failed, not the configuration
  };
  const Case cases[] = {
      {"no addresses", Config("", {}), "configuration", false},
      {"no address list", config::Redis{}, "configuration", false},
      {"refused", Config("", {stopped.addr()}), "Connection refused", true},
      {"malformed address", Config("", {"127.0.0.1"}), "port", false},
      {"no password", Config("", {locked_->addr()}), "NOAUTH", false},
      {"wrong password", Config("", {locked_->addr()}, "wrong"), "WRONGPASS", false},
      {"cluster without addresses", Config("CLUSTER", {}), "no nodes", false},
      {"cluster refused", Config("cluster", {stopped.addr()}), "Connection refused", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = NewRedisDB(tc.cfg);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find(tc.error), std::string::npos) << r.err.message();
    // A refused connection counts as a transport failure. Bad addresses and rejected credentials
    // do not, since trying again later would not help.
    EXPECT_EQ(errors::IsTransport(r.err), tc.transport) << r.err.message();
    EXPECT_FALSE(r.client);
    // The cleanup must be callable after any of these failures, even twice. For a single node with
    // bad settings it is the empty lambda; once a commander exists it closes that, and a second
    // close is merely logged.
    ASSERT_TRUE(r.cleanup);
    r.cleanup();
    r.cleanup();
  }
}

TEST_F(NewRedisDBTest, EmptyFirstAddressMeansLocalPort6379) {
  auto r = NewRedisDB(Config("", {"", single_->Nodes()[0]->addr()}));
  // A server that happens to run on the default port makes the PING succeed, so the expected
  // failure cannot be tested there.
  if (!r.err) {
    r.cleanup();
    GTEST_SKIP() << "something answers on 127.0.0.1:6379 on this machine";
  }
  // The port in the text shows which address was dialed. The second address works, so falling back
  // to it would have given no error at all.
  EXPECT_NE(r.err.message().find(":6379"), std::string::npos) << r.err.message();
  r.cleanup();
}

TEST_F(NewRedisDBTest, Password) {
  auto r = NewRedisDB(Config("", {locked_->addr()}, locked_->password()));
  ASSERT_FALSE(r.err) << r.err.message();
  auto set = r.client->Set(Context::Background(), "locked", std::string("v"), Duration::zero());
  EXPECT_FALSE(set.err) << set.err.message();
  EXPECT_EQ(locked_->Command({"GET", "locked"}).text, "v");
  r.cleanup();
}

TEST_F(NewRedisDBTest, PoolSizes) {
  // Repeats the floor of one in PoolSize, so the expected values also hold where the processor
  // count is unknown.
  const int cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  struct Case {
    int64_t configured;
    int single;
    int cluster;
  };
  // Zero and negative sizes both mean the per-processor default: with 8 processors, 0 and -3 give
  // 80 for a single node and 40 for a cluster. A positive size such as 20 is taken as it is for
  // both.
  const Case cases[] = {{0, 10 * cpus, 5 * cpus}, {20, 20, 20}, {1, 1, 1}, {-3, 10 * cpus, 5 * cpus}};
  for (const auto& tc : cases) {
    config::Redis cfg = Config("", {"127.0.0.1:6379"});
    cfg.PoolSize = tc.configured;
    auto single = SingleNodeOptions(cfg);
    ASSERT_FALSE(single.err);
    EXPECT_EQ(single.value.pool.size, tc.single) << tc.configured;
    EXPECT_EQ(ClusterClientOptions(cfg).pool.size, tc.cluster) << tc.configured;
  }
  // The fixed settings of both kinds.
  auto single = SingleNodeOptions(Config("", {"127.0.0.1:6379"})).value;
  // Chrono compares durations across units, so 10s equals the Millis(10000) set in ConnSettings.
  EXPECT_EQ(single.conn.connectTimeout, 10s);
  EXPECT_EQ(single.conn.ioTimeout, 10s);
  EXPECT_EQ(single.pool.waitTimeout, 11s);
  EXPECT_EQ(single.pool.idleTimeout, 5min);
  EXPECT_EQ(single.retry.maxRetries, 3);
  EXPECT_EQ(single.retry.minBackoff, 8ms);
  EXPECT_EQ(single.retry.maxBackoff, 512ms);
  auto cluster = ClusterClientOptions(Config("cluster", {"127.0.0.1:6379"}));
  EXPECT_EQ(cluster.maxRedirects, 3);
  EXPECT_EQ(cluster.pool.waitTimeout, 11s);
}

TEST_F(NewRedisDBTest, CleanupClosesTheConnectionsAndLogsACloseError) {
  // The single node's Type is left unset and the cluster's is not, which is what the choice of
  // nodes below relies on.
  for (const auto& cfg : {single_->Config(), cluster_->Config()}) {
    SCOPED_TRACE(cfg.Type);
    logger::testing::LogCapture log(static_cast<uint32_t>(logger::Level::Info));
    auto r = NewRedisDB(cfg);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_FALSE(r.client->Set(Context::Background(), "k", std::string("v"), Duration::zero()).err);
    r.cleanup();
    // A close that succeeds must log nothing; this also gives the later search for the close error
    // an empty log to start from.
    EXPECT_EQ(log.Text(), "");
    // The servers see every connection of the client go.
    for (auto* node : cfg.Type.empty() ? single_->Nodes() : cluster_->Nodes()) {
      // A server notices a closed socket a little after the client closes it, so the count is
      // polled for up to ten seconds instead of being read once.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // ClientConnections gives -1 when the node does not answer, which also keeps the loop going
      // and then fails the check below.
      while (testing::ClientConnections(*node) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(testing::ClientConnections(*node), 0) << node->addr();
    }
    // The client still holds the commander after the cleanup, so a late call gets an error instead
    // of touching a destroyed object.
    EXPECT_EQ(r.client->HGet(Context::Background(), "k", "f").err.message(), "redis: client is closed");
    r.cleanup();  // closing twice fails, and says so
    EXPECT_NE(log.Text().find("redis close error: redis: client is closed"), std::string::npos) << log.Text();
  }
}

// A client of the single node with the given pool settings, built without NewRedisDB.
CommandClient PoolClient(const vantrel::testing::redis::RedisServer& server, PoolOptions pool, Millis sweep) {
  NodeClientOptions opts;
  opts.at = Endpoint{"127.0.0.1", server.port()};
  opts.pool = pool;
  opts.sweepInterval = sweep;
  return CommandClient(std::make_shared<NodeClient>(opts));
}

// Polls every 5 ms for up to ten seconds. The condition is tested before the clock, so one that
// already holds returns true at once, and cond may run many times.
bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(NewRedisDBTest, IdleConnectionsAreSweptAway) {
  auto& server = *single_->Nodes()[0];
  // Connections left by earlier tests on the shared server would be counted too, so they have to
  // be gone before this client dials.
  ASSERT_TRUE(WaitFor([&] { return testing::ClientConnections(server) == 0; }));
  // The settings are a size of 4, an 11 s wait and a 50 ms idle limit, swept every 20 ms. An
  // unused connection should thus go after roughly 50 to 70 ms, far inside WaitFor's ten seconds.
  auto client = PoolClient(server, PoolOptions{4, 11s, 50ms}, 20ms);
  ASSERT_FALSE(client.Set(Context::Background(), "swept", std::string("v"), Duration::zero()).err);
  EXPECT_TRUE(WaitFor([&] { return testing::ClientConnections(server) == 0; }));
  // The client dials again when it needs a connection.
  EXPECT_EQ(client.Get(Context::Background(), "swept").value, "v");
}

TEST_F(NewRedisDBTest, WaitForAFreeConnectionIsBounded) {
  auto& server = *single_->Nodes()[0];
  // With a size of 1 the second command has to wait, for at most 200 ms. The 5 min idle limit and
  // 1 min sweep are long enough to stay out of the way.
  auto client = PoolClient(server, PoolOptions{1, 200ms, 5min}, 1min);
  // A blocking pop holds the only connection until the list gets an element.
  std::thread holder([&] {
    auto p = client.Pipeline();
    // The last argument limits the pop to 20 seconds on the server, so it does not block forever
    // if the push below is never reached.
    p->Queue({"BLPOP", "held", "20"});
    p->Exec(Context::Background());
  });
  // Without this wait the Get below could take the connection before the pop does, and nothing
  // would be busy.
  ASSERT_TRUE(WaitFor([&] { return server.Command({"CLIENT", "LIST"}).text.find("cmd=blpop") != std::string::npos; }));

  auto busy = client.Get(Context::Background(), "never-set").err;
  EXPECT_EQ(busy.message(), "redis: connection pool timeout");
  // A full pool is reported like an unreachable server, not like a wrong command.
  EXPECT_TRUE(errors::IsTransport(busy));
  // The 20 ms deadline is shorter than the pool's 200 ms wait, so the context's error must come
  // back rather than the pool timeout.
  auto short_ctx = Context::Background().WithTimeout(20ms);
  EXPECT_EQ(client.Get(short_ctx, "never-set").err.message(), "context deadline exceeded");
  // Cancelled before the call, so the Get must fail although its context has no deadline.
  auto cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_EQ(client.Get(cancelled, "never-set").err.message(), "context canceled");

  // Pushing an element ends the blocking pop, and its connection returns to the pool.
  server.Command({"RPUSH", "held", "x"});
  holder.join();
  // A nil reply for a key that was never set means the command reached the server, so the pool
  // works again after the timeouts.
  EXPECT_TRUE(IsNil(client.Get(Context::Background(), "never-set").err));
}

// Cancelling a context wakes a command waiting for the pool's only connection, and the
// command blocked on that connection, at once rather than at their time-outs.
TEST_F(NewRedisDBTest, CancellingEndsPoolWaitsAndBlockedReads) {
  auto& server = *single_->Nodes()[0];
  // The pool wait of 30 s and the pop's 25 s both lie far above the 5 s limits checked below, so
  // finishing in time can only come from cancelling.
  auto client = PoolClient(server, PoolOptions{1, 30s, 5min}, 1min);
  const auto holding = Context::Background().WithCancel();
  errors::Error held_err;
  std::thread holder([&] {
    auto p = client.Pipeline();
    p->Queue({"BLPOP", "held-forever", "25"});
    // Written on the holder thread and read after join, which orders the two accesses without a
    // lock.
    held_err = p->Exec(holding).err;
  });
  ASSERT_TRUE(WaitFor([&] { return server.Command({"CLIENT", "LIST"}).text.find("cmd=blpop") != std::string::npos; }));

  const auto waiting = Context::Background().WithCancel();
  std::thread canceller([&] {
    // The pause gives the Get time to be waiting in the pool, so the cancel has to wake it rather
    // than be found at the start.
    std::this_thread::sleep_for(200ms);
    waiting.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Get(waiting, "never-set").err.message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  canceller.join();

  // The clock is restarted because the blocked read is timed apart from the pool wait.
  started = std::chrono::steady_clock::now();
  holding.Cancel();
  holder.join();
  EXPECT_EQ(held_err.message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The connection the read was cut on is not reused: the next command dials a fresh one.
  EXPECT_TRUE(IsNil(client.Get(Context::Background(), "never-set").err));
}

// A server that answers every read with the same bytes, and may close the connection after.
class ScriptedServer {
 public:
  // The zeroed port makes the kernel pick a free one, and getsockname reads it back. The socket
  // listens before the constructor returns, so a client may connect at once and wait in the
  // backlog until Serve accepts it. If a call fails, port_ stays 0.
  ScriptedServer(std::string answer, bool close_after) : answer_(std::move(answer)), close_after_(close_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    // Started last, because Serve reads fd_ and answer_ without a lock.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    // The order matters: the thread sees the flag after at most one 10 ms poll, and the descriptor
    // is closed once it has been joined and no longer uses it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Waits for fd to be readable, looking at stop_ every few milliseconds.
  bool Readable(int fd) {
    // False means the server is stopping. A hang-up also makes poll return a positive count, and
    // the read that follows then ends the connection.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }
  void Serve() {
    // Connections are served one after another; a further one waits in the backlog until the
    // current one closes.
    while (Readable(fd_)) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      char buf[4096];
      while (Readable(conn) && ::read(conn, buf, sizeof buf) > 0) {
        // One answer goes out per read, however many commands the read contained. An empty answer
        // writes 0 bytes, which is no failure, so close_after_ is what ends that connection.
        if (::write(conn, answer_.data(), answer_.size()) < 0 || close_after_) break;
      }
      ::close(conn);
    }
  }

  std::string answer_;
  bool close_after_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the serving thread polls it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(BadReplies, AreErrorsAndNeverCrash) {
  std::string deep;
  // Builds 40 arrays of one element, each inside the other, around the integer 1.
  for (int i = 0; i < 40; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool close_after;
    std::string error;  // a part of the error text of each operation
  };
  // The mid-reply case announces ten bytes, sends three and closes. Cases where the connection or
  // the protocol breaks are matched on text from the connection layer, the first two on the type
  // of a well-formed reply.
  const Case cases[] = {
      {"integer for a text", ":7\r\n", false, "unexpected integer reply"},
      {"array for a text", "*1\r\n$1\r\na\r\n", false, "unexpected array reply"},
      {"closed mid-reply", "$10\r\nabc", true, "redis 127.0.0.1:"},
      {"closed without a reply", "", true, "redis 127.0.0.1:"},
      {"not the protocol", "hello\r\n", false, "Protocol error"},
      {"nested too deep", deep, false, "redis 127.0.0.1:"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared before the client, so the client and its connections are destroyed first.
    ScriptedServer server(tc.answer, tc.close_after);
    NodeClientOptions opts;
    opts.at = Endpoint{"127.0.0.1", server.port()};
    opts.conn.ioTimeout = 2s;
    opts.pool.size = 2;
    // Network failures are retried before the error comes back, so back-offs of 1 to 2 ms keep the
    // cases quick.
    opts.retry.minBackoff = 1ms;
    opts.retry.maxBackoff = 2ms;
    CommandClient client(std::make_shared<NodeClient>(opts));
    const auto ctx = Context::Background();
    EXPECT_NE(client.Get(ctx, "k").err.message().find(tc.error), std::string::npos)
        << client.Get(ctx, "k").err.message();
    EXPECT_NE(client.HGet(ctx, "k", "f").err.message().find(tc.error), std::string::npos);
    // Here and for HMSet the text is not compared: an array is the right type for HGetAll, so the
    // one-element array fails for its odd count instead.
    EXPECT_TRUE(client.HGetAll(ctx, "k").err);
    EXPECT_TRUE(client.HMSet(ctx, "k", std::vector<Arg>{std::string("f"), std::string("v")}).err);
  }
}

TEST(BadReplies, OddHashReplyAndWrongElementTypes) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // In the odd reply, b is the value of a and c has none. The second has an integer where the
  // value's text belongs, and the third is no array at all.
  const Case cases[] = {
      {"odd count", "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
      {"integer element", "*2\r\n$1\r\na\r\n:1\r\n"},
      {"status", "+OK\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer server(tc.answer, false);
    NodeClientOptions opts;
    opts.at = Endpoint{"127.0.0.1", server.port()};
    CommandClient client(std::make_shared<NodeClient>(opts));
    auto all = client.HGetAll(Context::Background(), "k");
    EXPECT_TRUE(all.err);
    // The first field and value of the odd reply are well formed, yet no partial map may come back
    // with the error.
    EXPECT_TRUE(all.value.empty());
  }
}

}  // namespace
}  // namespace vantrel::redisdb
