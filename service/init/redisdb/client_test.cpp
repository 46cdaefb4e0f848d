// The operations of Client against a real redis-server and a real Redis Cluster: the same
// cases run on both.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/init/redisdb/redisdb.h"
#include "service/init/redisdb/test_deployments.h"

namespace vantrel::redisdb {
namespace {

using namespace std::chrono_literals;
using context::Context;
using Strings = std::vector<std::string>;

// Runs the same cases on each deployment type D. The deployment lives for the whole suite while
// every test opens a client of its own, so data written by one test is still there in the next;
// keys made with Key carry the test's name and so do not collide.
template <class D>
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { deployment_ = new D(); }
  static void TearDownTestSuite() {
    delete deployment_;
    deployment_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp skips the test body but not TearDown, which therefore has to cope
    // with an empty cleanup_.
    ASSERT_TRUE(deployment_->ok()) << deployment_->error();
    Open(0);
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
  }

  // Replaces the current client by a new one, closing the old one first. SetUp passes 0; a test
  // that needs a pool of a certain size calls this again.
  void Open(int64_t pool_size) {
    if (cleanup_) cleanup_();
    auto r = NewRedisDB(deployment_->Config(pool_size));
    // Stored before the checks, so that TearDown can run it even when one of them fails.
    cleanup_ = r.cleanup;
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_TRUE(r.client);
    client_ = r.client;
  }

  // A key of this test; all keys of one test share a hash tag, so multi-key commands work
  // in the Cluster too.
  std::string Key(const std::string& name) const {
    return "{" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "}" + name;
  }

  // Sends one command of a test's own choosing through the client's pipeline.
  Reply Raw(Strings words) {
    auto p = client_->Pipeline();
    p->Queue(std::move(words));
    auto res = p->Exec(ctx_);
    // A server error already sits in its reply. If the batch gave no replies at all, its error is
    // wrapped in an error reply, so callers have one form to look at.
    return res.value.empty() ? Reply{Reply::Kind::Error, res.err.message(), 0, {}} : res.value.front();
  }
  int64_t Pttl(const std::string& key) {
    Reply r = Raw({"PTTL", key});
    // PTTL answers -1 for a key without expiry and -2 for a missing key, so tests can compare the
    // number directly.
    EXPECT_EQ(r.kind, Reply::Kind::Integer) << r.str;
    return r.integer;
  }

  // A static of a class template exists once per D, so the two deployments do not share this
  // pointer.
  static inline D* deployment_ = nullptr;
  Context ctx_ = Context::Background();
  std::shared_ptr<Client> client_;
  std::function<void()> cleanup_;
};

using Deployments = ::testing::Types<testing::SingleNode, testing::Cluster>;
// Makes the test names end in the deployment's kName instead of a running number.
struct DeploymentNames {
  template <class D>
  static std::string GetName(int) {
    return D::kName;
  }
};
TYPED_TEST_SUITE(ClientTest, Deployments, DeploymentNames);

TYPED_TEST(ClientTest, StringsAndKeys) {
  // The fixture is a template base here, so its members are found only through this->.
  auto& c = *this->client_;
  const auto a = this->Key("a"), b = this->Key("b"), missing = this->Key("missing");

  auto set = c.Set(this->ctx_, a, std::string("one"), Duration::zero());
  ASSERT_FALSE(set.err) << set.err.message();
  EXPECT_EQ(set.value, "OK");
  ASSERT_FALSE(c.Set(this->ctx_, b, std::string("two"), Duration::zero()).err);

  auto got = c.Get(this->ctx_, a);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value, "one");

  auto exists = c.Exists(this->ctx_, {a, b, a, missing});
  EXPECT_FALSE(exists.err);
  EXPECT_EQ(exists.value, 3);  // a key named twice counts twice

  auto del = c.Del(this->ctx_, {a, missing});
  EXPECT_FALSE(del.err);
  // DEL counts the keys it removed, and the missing one adds nothing.
  EXPECT_EQ(del.value, 1);

  auto gone = c.Get(this->ctx_, a);
  EXPECT_TRUE(IsNil(gone.err));
  EXPECT_EQ(gone.err.message(), "redis: nil");
  // A nil is a proper answer from the server, so it must not look like a broken connection.
  EXPECT_FALSE(errors::IsTransport(gone.err));
  EXPECT_EQ(gone.value, "");

  // A key of the wrong type is the server's error, not a nil.
  ASSERT_FALSE(c.HSet(this->ctx_, a, std::vector<Arg>{std::string("f"), std::string("v")}).err);
  // The key could become a hash only because Del removed the string before; GET on a hash gives
  // WRONGTYPE.
  auto wrong = c.Get(this->ctx_, a);
  EXPECT_FALSE(IsNil(wrong.err));
  EXPECT_NE(wrong.err.message().find("WRONGTYPE"), std::string::npos) << wrong.err.message();
  EXPECT_FALSE(errors::IsTransport(wrong.err));
}

TYPED_TEST(ClientTest, Hashes) {
  auto& c = *this->client_;
  const auto h = this->Key("h");

  auto created = c.HSet(this->ctx_, h, std::vector<Arg>{std::string("f1"), std::string("v1"), std::string("f2"),
                                                         int64_t{2}});
  ASSERT_FALSE(created.err) << created.err.message();
  // HSET counts the fields it creates, not those it overwrites, so two new fields give 2.
  EXPECT_EQ(created.value, 2);
  // A map is spread into field and value pairs; only f3 is new.
  auto spread = c.HSet(this->ctx_, h, std::map<std::string, Arg>{{"f2", std::string("x")}, {"f3", true}});
  EXPECT_FALSE(spread.err);
  EXPECT_EQ(spread.value, 1);
  // The pair list covers the remaining kinds of value: a double, and nullptr, which is stored as
  // an empty text and still creates its field.
  auto pairs = c.HSet(this->ctx_, h, std::vector<std::pair<std::string, Arg>>{{"f4", 4.5}, {"f5", nullptr}});
  EXPECT_FALSE(pairs.err);
  EXPECT_EQ(pairs.value, 2);

  auto mset = c.HMSet(this->ctx_, h, std::map<std::string, Arg>{{"f6", std::string("six")}});
  EXPECT_FALSE(mset.err);
  EXPECT_TRUE(mset.value);

  EXPECT_EQ(c.HGet(this->ctx_, h, "f2").value, "x");
  auto missing_field = c.HGet(this->ctx_, h, "nope");
  EXPECT_TRUE(IsNil(missing_field.err));
  EXPECT_EQ(missing_field.value, "");
  // A missing hash and a missing field look the same to HGet: both are nil.
  EXPECT_TRUE(IsNil(c.HGet(this->ctx_, this->Key("no-hash"), "f1").err));

  auto all = c.HGetAll(this->ctx_, h);
  EXPECT_FALSE(all.err);
  EXPECT_EQ(all.value, (std::map<std::string, std::string>{
                           {"f1", "v1"}, {"f2", "x"}, {"f3", "1"}, {"f4", "4.5"}, {"f5", ""}, {"f6", "six"}}));
  // HGetAll differs from HGet here: a missing hash is an empty map without an error.
  auto none = c.HGetAll(this->ctx_, this->Key("no-hash"));
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());

  auto some = c.HMGet(this->ctx_, h, {"f1", "nope", "f3"});
  EXPECT_FALSE(some.err);
  // Results line up with the requested fields, and a missing field holds nullopt, which keeps it
  // apart from one that stores an empty text.
  EXPECT_EQ(some.value, (std::vector<std::optional<std::string>>{"v1", std::nullopt, "1"}));

  auto nx_old = c.HSetNX(this->ctx_, h, "f1", std::string("other"));
  EXPECT_FALSE(nx_old.err);
  // A field that already exists is an ordinary false, not an error, and the later HGet shows that
  // its value stayed.
  EXPECT_FALSE(nx_old.value);
  auto nx_new = c.HSetNX(this->ctx_, h, "f7", int64_t{7});
  EXPECT_FALSE(nx_new.err);
  EXPECT_TRUE(nx_new.value);
  EXPECT_EQ(c.HGet(this->ctx_, h, "f1").value, "v1");
  EXPECT_EQ(c.HGet(this->ctx_, h, "f7").value, "7");

  auto del = c.HDel(this->ctx_, h, {"f1", "nope", "f2"});
  EXPECT_FALSE(del.err);
  // Only f1 and f2 existed, so three names give 2.
  EXPECT_EQ(del.value, 2);

  // An odd list is refused by the server.
  auto odd = c.HSet(this->ctx_, h, std::vector<Arg>{std::string("lonely")});
  EXPECT_TRUE(odd.err);
  // The refusal must reach the caller as an error of its own and not pass for a missing key.
  EXPECT_FALSE(IsNil(odd.err));
}

// Sends each kind of value through a string key and through a hash field, and reads back the text
// the server really stored.
TYPED_TEST(ClientTest, ValuesAreSentAsText) {
  struct Case {
    const char* name;
    Arg value;
    std::string text;
  };
  // The binary row gives its length of 6, since the literal would otherwise end at the NUL after
  // "a".
  const Case cases[] = {
      {"text", std::string("plain"), "plain"},
      {"binary", std::string("a\0b\r\nc", 6), std::string("a\0b\r\nc", 6)},
      {"negative", int64_t{-42}, "-42"},
      {"largest", INT64_MAX, "9223372036854775807"},
      {"fraction", 1.5, "1.5"},
      {"tenth", 0.1, "0.1"},
      {"large double", 1e21, "1000000000000000000000"},
      {"true", true, "1"},
      {"false", false, "0"},
      {"absent", nullptr, ""},
  };
  auto& c = *this->client_;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto key = this->Key(tc.name);
    ASSERT_FALSE(c.Set(this->ctx_, key, tc.value, Duration::zero()).err);
    EXPECT_EQ(c.Get(this->ctx_, key).value, tc.text);
    // The rows share one hash but use different field names, so each HSetNX meets a new field and
    // writes it.
    ASSERT_FALSE(c.HSetNX(this->ctx_, this->Key("h"), tc.name, tc.value).err);
    EXPECT_EQ(c.HGet(this->ctx_, this->Key("h"), tc.name).value, tc.text);
  }
}

TYPED_TEST(ClientTest, KeysAndFieldsAreBinarySafe) {
  auto& c = *this->client_;
  // After the NUL and a line break comes a complete PING in the wire protocol. Were words not sent
  // with their exact length, the server could take it for a command and later replies would be out
  // of step.
  static const char kOdd[] = "k\0\r\n*1\r\n$4\r\nPING\r\n";
  // sizeof counts the literal's closing NUL, which is taken off; the NUL inside is kept.
  const std::string odd(kOdd, sizeof kOdd - 1);
  const auto key = this->Key(odd);
  ASSERT_FALSE(c.Set(this->ctx_, key, odd, Duration::zero()).err);
  EXPECT_EQ(c.Get(this->ctx_, key).value, odd);
  // If keys were cut at the NUL, this one would equal the key just written and be found.
  EXPECT_TRUE(IsNil(c.Get(this->ctx_, this->Key(std::string("k\0", 2))).err));

  ASSERT_FALSE(c.HSet(this->ctx_, key + "h", std::vector<Arg>{odd, odd}).err);
  auto all = c.HGetAll(this->ctx_, key + "h");
  EXPECT_EQ(all.value, (std::map<std::string, std::string>{{odd, odd}}));
  // Appending "h" leaves the hash tag as it is, so both keys share a slot and can go in one
  // EXISTS.
  EXPECT_EQ(c.Exists(this->ctx_, {key, key + "h"}).value, 2);
}

TYPED_TEST(ClientTest, SetExpirations) {
  auto& c = *this->client_;
  struct Case {
    const char* name;
    Duration expiration;
    // An upper bound only, because time passes between the Set and the PTTL that reads it.
    int64_t max_pttl;  // -1: no expiry
  };
  const Case cases[] = {
      {"whole seconds", 2s, 2000},
      {"milliseconds", 1500ms, 1500},
      {"under a second", 300ms, 300},
      {"zero", Duration::zero(), -1},
      {"other negative", -2s, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto key = this->Key(tc.name);
    auto set = c.Set(this->ctx_, key, std::string("v"), tc.expiration);
    ASSERT_FALSE(set.err) << set.err.message();
    EXPECT_EQ(set.value, "OK");
    int64_t pttl = this->Pttl(key);
    if (tc.max_pttl < 0) {
      EXPECT_EQ(pttl, -1);
    } else {
      // Above 0 shows that an expiry was set; the upper bound catches a wrong unit, such as
      // seconds taken from a millisecond value.
      EXPECT_GT(pttl, 0);
      EXPECT_LE(pttl, tc.max_pttl);
    }
  }

  // KEEPTTL keeps the time to live of the key while replacing its value; a later Set
  // without expiration drops it.
  const auto kept = this->Key("kept");
  ASSERT_FALSE(c.Set(this->ctx_, kept, std::string("v1"), 100s).err);
  ASSERT_FALSE(c.Set(this->ctx_, kept, std::string("v2"), kKeepTTL).err);
  EXPECT_EQ(c.Get(this->ctx_, kept).value, "v2");
  // Without KEEPTTL the second Set would have removed the 100 seconds, and PTTL would give -1.
  EXPECT_GT(this->Pttl(kept), 0);
  ASSERT_FALSE(c.Set(this->ctx_, kept, std::string("v3"), Duration::zero()).err);
  EXPECT_EQ(this->Pttl(kept), -1);

  // A short expiry really ends the key.
  const auto brief = this->Key("brief");
  ASSERT_FALSE(c.Set(this->ctx_, brief, std::string("v"), 20ms).err);
  // Polls up to a generous limit instead of sleeping for a fixed time, so a slow machine does not
  // fail the test and a fast one does not wait.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!IsNil(c.Get(this->ctx_, brief).err) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The loop also ends at the deadline, so this last read decides the result.
  EXPECT_TRUE(IsNil(c.Get(this->ctx_, brief).err));
}

// The four rows cover the forms SetNXCommand can build. The server answers them differently when
// the key exists: SETNX gives the integer 0, SET with NX gives nil. SetNX has to turn both into
// false without an error.
TYPED_TEST(ClientTest, SetNXRules) {
  auto& c = *this->client_;
  struct Case {
    const char* name;
    Duration expiration;
    int64_t max_pttl;  // -1: no expiry
  };
  const Case cases[] = {
      {"setnx", Duration::zero(), -1},
      {"ex", 3s, 3000},
      {"px", 1200ms, 1200},
      {"keepttl", kKeepTTL, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto key = this->Key(tc.name);
    auto first = c.SetNX(this->ctx_, key, std::string("first"), tc.expiration);
    ASSERT_FALSE(first.err) << first.err.message();
    EXPECT_TRUE(first.value);
    auto second = c.SetNX(this->ctx_, key, std::string("second"), tc.expiration);
    ASSERT_FALSE(second.err) << second.err.message();
    EXPECT_FALSE(second.value);
    // The refused second call must leave the value alone.
    EXPECT_EQ(c.Get(this->ctx_, key).value, "first");
    int64_t pttl = this->Pttl(key);
    if (tc.max_pttl < 0) {
      // KEEPTTL on a key that did not exist has nothing to keep, so the new key has no expiry.
      EXPECT_EQ(pttl, -1);
    } else {
      EXPECT_GT(pttl, 0);
      EXPECT_LE(pttl, tc.max_pttl);
    }
  }
}

TYPED_TEST(ClientTest, PipelineKeepsOrderAcrossKeys) {
  auto& c = *this->client_;
  // Keys without a shared tag: in the Cluster they live on different nodes.
  std::vector<std::string> keys;
  for (int i = 0; i < 24; ++i) keys.push_back("pipeline-" + std::to_string(i));
  // Turns key 5 into a hash, so that exactly one GET in the middle of the batch fails.
  ASSERT_FALSE(c.HSet(this->ctx_, keys[5], std::vector<Arg>{std::string("f"), std::string("v")}).err);

  auto p = c.Pipeline();
  for (size_t i = 0; i < keys.size(); ++i) {
    // A SET would replace the hash by a string and the GET below would no longer fail.
    if (i == 5) continue;
    p->Queue({"SET", keys[i], "value-" + std::to_string(i)});
  }
  for (const auto& k : keys) p->Queue({"GET", k});  // keys[5] holds a hash: an error reply
  auto res = p->Exec(this->ctx_);
  // 23 SETs and 24 GETs make 47 replies: 2 * 24 - 1.
  ASSERT_EQ(res.value.size(), 2 * keys.size() - 1);
  ASSERT_TRUE(res.err);
  // The batch reports the failure, yet the other replies are still returned and checked below.
  EXPECT_NE(res.err.message().find("WRONGTYPE"), std::string::npos) << res.err.message();
  for (size_t i = 0; i < keys.size(); ++i) {
    // The GET replies begin after the 23 SET replies, so the one for key i is at 23 + i.
    const Reply& r = res.value[keys.size() - 1 + i];
    if (i == 5) {
      EXPECT_TRUE(r.IsError());
    } else {
      EXPECT_EQ(r.kind, Reply::Kind::String) << i;
      EXPECT_EQ(r.str, "value-" + std::to_string(i));
    }
  }
  // These key names do not carry the test's name, so the odd one out is removed by hand.
  c.Del(this->ctx_, {keys[5]});

  // Exec empties the queue.
  auto again = p->Exec(this->ctx_);
  EXPECT_FALSE(again.err);
  EXPECT_TRUE(again.value.empty());
}

TYPED_TEST(ClientTest, TxPipeline) {
  auto& c = *this->client_;
  // Both keys carry this test's hash tag; a transaction in the Cluster needs its keys in one slot.
  const auto n = this->Key("n"), h = this->Key("h");

  auto tx = c.TxPipeline();
  tx->Queue({"SET", n, "1"});
  tx->Queue({"INCR", n});
  tx->Queue({"HSET", h, "f", "v"});
  tx->Queue({"GET", n});
  auto res = tx->Exec(this->ctx_);
  ASSERT_FALSE(res.err) << res.err.message();
  // Four commands give four replies: those to MULTI, to the queueing and to EXEC itself do not
  // show.
  ASSERT_EQ(res.value.size(), 4u);
  EXPECT_EQ(res.value[0].str, "OK");
  // INCR sees the "1" set just before it in the same transaction, and the GET at the end sees the
  // 2.
  EXPECT_EQ(res.value[1].integer, 2);
  EXPECT_EQ(res.value[2].integer, 1);
  EXPECT_EQ(res.value[3].str, "2");

  // A command that fails while running leaves the others applied; its error is the batch's.
  tx->Queue({"INCR", h});
  tx->Queue({"INCR", n});
  res = tx->Exec(this->ctx_);
  ASSERT_TRUE(res.err);
  EXPECT_NE(res.err.message().find("WRONGTYPE"), std::string::npos) << res.err.message();
  ASSERT_EQ(res.value.size(), 2u);
  EXPECT_TRUE(res.value[0].IsError());
  // Redis does not roll back: the INCR of n after the failed command still ran and took it from 2
  // to 3.
  EXPECT_EQ(res.value[1].integer, 3);

  // A command refused while queueing aborts the whole transaction.
  tx->Queue({"INCR", n});
  tx->Queue({"NOSUCHCOMMAND", n});
  res = tx->Exec(this->ctx_);
  ASSERT_TRUE(res.err);
  ASSERT_EQ(res.value.size(), 2u);
  // The INCR was accepted but never ran, so its place holds an error too, and n is still 3 below.
  EXPECT_TRUE(res.value[0].IsError());
  EXPECT_TRUE(res.value[1].IsError());
  EXPECT_EQ(c.Get(this->ctx_, n).value, "3");
}

TYPED_TEST(ClientTest, ConcurrentUseKeepsToThePoolSize) {
  // Only the pool under test may hold connections: the connections of the first client must
  // have left the server's list (which takes a moment after they close).
  this->cleanup_();
  // Emptied so that Open does not run the same cleanup a second time.
  this->cleanup_ = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (auto* node : this->deployment_->Nodes()) {
    while (testing::ClientConnections(*node) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // The loop may also have ended at its deadline; going on with old connections would spoil the
    // count.
    ASSERT_EQ(testing::ClientConnections(*node), 0);
  }
  // Eight threads share a pool of two, so most of them have to wait for a connection.
  this->Open(2);
  auto& c = *this->client_;
  constexpr int kThreads = 8, kRounds = 150;
  const auto h = this->Key("h");
  std::atomic<bool> running{true};
  std::atomic<int> failures{0};
  // Needs no lock: only the sampler writes it while it runs, and it is read after the join.
  int most = 0;

  std::thread sampler([&] {
    while (running) {
      // Keeps the highest count seen on a single node, because the limit holds for each node and
      // not for their sum.
      for (auto* node : this->deployment_->Nodes()) most = std::max(most, testing::ClientConnections(*node));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread also touches keys of its own, spread over the Cluster's nodes.
        const std::string field = std::to_string(t) + "-" + std::to_string(i);
        const std::string own = "concurrent-" + field;
        if (c.HSet(this->ctx_, h, std::vector<Arg>{field, int64_t{i}}).err) ++failures;
        if (c.Set(this->ctx_, own, field, 60s).err) ++failures;
        // Comparing the value, not just the error, would also show a reply handed to the wrong
        // thread.
        if (c.Get(this->ctx_, own).value != field) ++failures;
        if (c.HGet(this->ctx_, h, field).value != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  // The sampler is stopped after the workers have joined, so it watches the whole load.
  running = false;
  sampler.join();

  EXPECT_EQ(failures, 0);
  // Each thread writes 150 fields of its own, so 8 * 150 = 1200 must be there.
  EXPECT_EQ(c.HGetAll(this->ctx_, h).value.size(), size_t{kThreads * kRounds});
  // At least 1 shows that the sampler saw the pool at work; otherwise the upper limit would prove
  // nothing.
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
}

TYPED_TEST(ClientTest, NodeRestartedWhilePoolHoldsConnections) {
  auto& c = *this->client_;
  const auto key = this->Key("k");
  // Several threads at once leave several connections in the pool.
  std::vector<std::thread> warm;
  for (int t = 0; t < 4; ++t) {
    warm.emplace_back([&] {
      for (int i = 0; i < 20; ++i) c.Set(this->ctx_, key, std::string("before"), Duration::zero());
    });
  }
  for (auto& w : warm) w.join();
  ASSERT_EQ(c.Get(this->ctx_, key).value, "before");

  // In the Cluster only the node that serves this key is stopped, so the next Get must run into
  // it.
  auto& node = this->deployment_->NodeOf(key);
  ASSERT_TRUE(node.Stop());
  auto down = c.Get(this->ctx_, key);
  EXPECT_TRUE(down.err);
  EXPECT_FALSE(IsNil(down.err));
  // An unreachable node has to look like a transport failure and not like a missing key, or
  // callers would take an outage for absent data.
  EXPECT_TRUE(errors::IsTransport(down.err)) << down.err.message();

  ASSERT_TRUE(node.Restart()) << node.error();
  // A restarted process is not enough: the deployment must be ready to serve commands again before
  // the next Set.
  ASSERT_TRUE(this->deployment_->WaitReady());
  // The pool may still hold connections from before the restart, which are dead by now. The first
  // command must succeed all the same, without the caller trying again.
  auto set = c.Set(this->ctx_, key, std::string("after"), Duration::zero());
  ASSERT_FALSE(set.err) << set.err.message();
  EXPECT_EQ(c.Get(this->ctx_, key).value, "after");
}

TYPED_TEST(ClientTest, Ping) {
  auto pong = this->client_->Ping(this->ctx_);
  ASSERT_FALSE(pong.err) << pong.err.message();
  EXPECT_EQ(pong.value, "PONG");
  // The context bounds it like any command: an expired one sends nothing.
  auto expired = this->client_->Ping(Context::Background().WithTimeout(std::chrono::nanoseconds(-1)));
  EXPECT_TRUE(expired.err);
  EXPECT_NE(expired.value, "PONG");
}

TYPED_TEST(ClientTest, ClosedClient) {
  // The function is copied out and the member emptied before the call, so TearDown does not close
  // the client twice.
  auto cleanup = this->cleanup_;
  this->cleanup_ = nullptr;
  cleanup();
  // client_ still holds the object after the cleanup, so a late call gets an error instead of
  // touching freed memory.
  auto res = this->client_->Get(this->ctx_, this->Key("k"));
  EXPECT_EQ(res.err.message(), "redis: client is closed");
  EXPECT_EQ(this->client_->Ping(this->ctx_).err.message(), "redis: client is closed");
  // A closed client still hands out a pipeliner and lets it queue; the error comes from Exec.
  auto p = this->client_->Pipeline();
  p->Queue({"GET", this->Key("k")});
  EXPECT_EQ(p->Exec(this->ctx_).err.message(), "redis: client is closed");
}

}  // namespace
}  // namespace vantrel::redisdb
