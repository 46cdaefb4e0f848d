// What only a Redis Cluster does: slots moved between masters (ASK during the move, MOVED
// after it) and transactions that must keep to one slot.

#include <gtest/gtest.h>

#include "service/init/redisdb/redisdb.h"
#include "service/init/redisdb/test_deployments.h"

namespace vantrel::redisdb {
namespace {

using context::Context;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster_.ok()) << cluster_.error(); }
  void TearDown() override {
    for (auto& c : cleanups_) c();
  }

  std::shared_ptr<Client> Open() {
    auto r = NewRedisDB(cluster_.Config());
    cleanups_.push_back(r.cleanup);
    EXPECT_FALSE(r.err) << r.err.message();
    return r.client;
  }

  testing::Cluster cluster_;
  std::vector<std::function<void()>> cleanups_;
  const Context ctx_ = Context::Background();
};

TEST_F(ClusterTest, SlotMovedByHandIsFollowedThroughAskThenMoved) {
  const std::string a = "{moving}a", b = "{moving}b", c = "{moving}c";
  const std::string slot = std::to_string(KeySlot(a));
  auto& src = cluster_.NodeOf(a);
  vantrel::testing::redis::RedisServer* dst = nullptr;
  for (auto* node : cluster_.Nodes()) {
    if (node != &src) dst = node;
  }
  auto id = [](vantrel::testing::redis::RedisServer& n) { return n.Command({"CLUSTER", "MYID"}).text; };
  auto keys_in_slot = [&](vantrel::testing::redis::RedisServer& n) { return n.Command({"CLUSTER", "COUNTKEYSINSLOT", slot}).text; };

  auto client = Open();
  auto late = Open();  // reads the map before the move and is used only after it
  ASSERT_TRUE(client && late);
  ASSERT_FALSE(client->Set(ctx_, a, std::string("1"), Duration::zero()).err);
  ASSERT_FALSE(client->Set(ctx_, b, std::string("2"), Duration::zero()).err);
  ASSERT_EQ(late->Get(ctx_, a).value, "1");

  // The move starts: a goes over, b stays behind for now.
  ASSERT_TRUE(dst->Command({"CLUSTER", "SETSLOT", slot, "IMPORTING", id(src)}).ok);
  ASSERT_TRUE(src.Command({"CLUSTER", "SETSLOT", slot, "MIGRATING", id(*dst)}).ok);
  auto migrate = src.Command({"MIGRATE", "127.0.0.1", std::to_string(dst->port()), "", "0", "5000", "KEYS", a});
  ASSERT_TRUE(migrate.ok) << migrate.text;
  ASSERT_EQ(src.Command({"GET", a}).text.rfind("ASK ", 0), 0u);

  SCOPED_TRACE("moving slot " + slot + " from " + src.addr() + " to " + dst->addr());
  auto asked = client->Get(ctx_, a);  // through ASK
  EXPECT_FALSE(asked.err) << asked.err.message();
  EXPECT_EQ(asked.value, "1");
  EXPECT_EQ(client->Get(ctx_, b).value, "2");  // still at the source
  auto set = client->Set(ctx_, c, std::string("3"), Duration::zero());  // a new key goes to the target
  EXPECT_FALSE(set.err) << set.err.message();
  EXPECT_EQ(keys_in_slot(*dst), "2");
  EXPECT_EQ(keys_in_slot(src), "1");

  auto tx = client->TxPipeline();  // c lives at the target: the whole transaction goes there
  tx->Queue({"GET", c});
  tx->Queue({"SET", c, "4"});
  auto txres = tx->Exec(ctx_);
  ASSERT_FALSE(txres.err) << txres.err.message();
  ASSERT_EQ(txres.value.size(), 2u);
  EXPECT_EQ(txres.value[0].str, "3");
  EXPECT_EQ(txres.value[1].str, "OK");

  auto pipe = client->Pipeline();
  for (const auto& k : {a, b, c}) pipe->Queue({"GET", k});
  auto piperes = pipe->Exec(ctx_);
  ASSERT_FALSE(piperes.err) << piperes.err.message();
  ASSERT_EQ(piperes.value.size(), 3u);
  EXPECT_EQ(piperes.value[0].str, "1");
  EXPECT_EQ(piperes.value[1].str, "2");
  EXPECT_EQ(piperes.value[2].str, "4");

  // The move ends: every node learns the slot's new owner.
  migrate = src.Command({"MIGRATE", "127.0.0.1", std::to_string(dst->port()), "", "0", "5000", "KEYS", b});
  ASSERT_TRUE(migrate.ok) << migrate.text;
  for (auto* node : cluster_.Nodes()) {
    auto done = node->Command({"CLUSTER", "SETSLOT", slot, "NODE", id(*dst)});
    ASSERT_TRUE(done.ok) << done.text;
  }
  ASSERT_EQ(src.Command({"GET", a}).text.rfind("MOVED ", 0), 0u);

  EXPECT_EQ(late->Get(ctx_, b).value, "2");  // through MOVED
  auto late_tx = late->TxPipeline();
  late_tx->Queue({"SET", a, "5"});
  late_tx->Queue({"GET", a});
  txres = late_tx->Exec(ctx_);
  ASSERT_FALSE(txres.err) << txres.err.message();
  ASSERT_EQ(txres.value.size(), 2u);
  EXPECT_EQ(txres.value[1].str, "5");
  EXPECT_EQ(client->HSet(ctx_, "{moving}h", std::vector<Arg>{std::string("f"), std::string("v")}).value, 1);
  EXPECT_EQ(keys_in_slot(*dst), "4");
  EXPECT_EQ(keys_in_slot(src), "0");
}

TEST_F(ClusterTest, TransactionKeepsToOneSlot) {
  auto client = Open();
  ASSERT_TRUE(client);
  ASSERT_NE(KeySlot("{x}k"), KeySlot("{y}k"));

  auto tx = client->TxPipeline();
  tx->Queue({"SET", "{x}k", "1"});
  tx->Queue({"SET", "{y}k", "2"});
  auto res = tx->Exec(ctx_);
  ASSERT_TRUE(res.err);
  EXPECT_NE(res.err.message().find("one slot"), std::string::npos) << res.err.message();
  EXPECT_EQ(client->Exists(ctx_, {"{x}k"}).value, 0);
  EXPECT_EQ(client->Exists(ctx_, {"{y}k"}).value, 0);

  // The same commands in an ordinary pipeline each go to their own node.
  auto p = client->Pipeline();
  p->Queue({"SET", "{x}k", "1"});
  p->Queue({"SET", "{y}k", "2"});
  res = p->Exec(ctx_);
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(client->Get(ctx_, "{y}k").value, "2");

  // Keyless commands may join a one-slot transaction.
  tx->Queue({"PING"});
  tx->Queue({"GET", "{x}k"});
  res = tx->Exec(ctx_);
  ASSERT_FALSE(res.err) << res.err.message();
  ASSERT_EQ(res.value.size(), 2u);
  EXPECT_EQ(res.value[1].str, "1");
}

}  // namespace
}  // namespace vantrel::redisdb
