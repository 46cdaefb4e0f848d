// Command words of the operations, key slots and the Cluster's replies: the rules that decide
// what goes over the wire, case by case.

#include <gtest/gtest.h>

#include "service/init/redisdb/args.h"
#include "service/init/redisdb/backoff.h"
#include "service/init/redisdb/cluster_slots.h"
#include "service/init/redisdb/transaction.h"

namespace vantrel::redisdb {
namespace {

using namespace std::chrono_literals;

// Feeds each expiration to both builders, since SetNXCommand shares the expiry words of SetCommand
// but switches to SETNX at exactly zero. The row of minus two nanoseconds sits right beside
// kKeepTTL, which is minus one, and shows that only that exact value gives KEEPTTL.
TEST(SetCommand, ExpirationRules) {
  struct Case {
    const char* name;
    Duration expiration;
    Command set;
    Command setnx;
  };
  const Case cases[] = {
      {"whole seconds", 2s, {"SET", "k", "v", "EX", "2"}, {"SET", "k", "v", "EX", "2", "NX"}},
      {"one and a half seconds", 1500ms, {"SET", "k", "v", "PX", "1500"}, {"SET", "k", "v", "PX", "1500", "NX"}},
      {"under a second", 250ms, {"SET", "k", "v", "PX", "250"}, {"SET", "k", "v", "PX", "250", "NX"}},
      {"under a millisecond", 300us, {"SET", "k", "v", "PX", "1"}, {"SET", "k", "v", "PX", "1", "NX"}},
      {"zero", Duration::zero(), {"SET", "k", "v"}, {"SETNX", "k", "v"}},
      {"keep ttl", kKeepTTL, {"SET", "k", "v", "KEEPTTL"}, {"SET", "k", "v", "KEEPTTL", "NX"}},
      {"other negative", -2s, {"SET", "k", "v"}, {"SET", "k", "v", "NX"}},
      {"minus two nanoseconds", Duration(-2), {"SET", "k", "v"}, {"SET", "k", "v", "NX"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(SetCommand("k", std::string("v"), tc.expiration), tc.set);
    EXPECT_EQ(SetNXCommand("k", std::string("v"), tc.expiration), tc.setnx);
  }
}

TEST(ArgText, EachKindOfValue) {
  struct Case {
    Arg value;
    std::string text;
  };
  // The binary row passes its length, because a string built from the bare literal would stop at
  // the leading NUL and be empty. The 1e-7 row would show an exponent if doubles were not written
  // in fixed notation.
  const Case cases[] = {
      {std::string("text"), "text"},
      {std::string("\0\r\n", 3), std::string("\0\r\n", 3)},
      {int64_t{0}, "0"},
      {int64_t{-7}, "-7"},
      {INT64_MIN, "-9223372036854775808"},
      {2.0, "2"},
      {-0.25, "-0.25"},
      {1e-7, "0.0000001"},
      {true, "1"},
      {false, "0"},
      {nullptr, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(ArgText(tc.value), tc.text);
}

TEST(FieldValuesCommand, KeyThenValuesInOrder) {
  // Values of different kinds keep their places: the integer 1 and true both become "1", each
  // behind its own field.
  EXPECT_EQ(FieldValuesCommand("HSET", "h", {std::string("a"), int64_t{1}, std::string("b"), true}),
            (Command{"HSET", "h", "a", "1", "b", "1"}));
  EXPECT_EQ(ListCommand("HDEL", "h", {"a", "b"}), (Command{"HDEL", "h", "a", "b"}));
  EXPECT_EQ(ListCommand("DEL", {"a", "b"}), (Command{"DEL", "a", "b"}));
}

TEST(KeySlot, Crc16AndHashTags) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);  // the XMODEM check value
  struct Case {
    std::string key;
    std::string same_as;
  };
  // Each key must share the slot of the text that is really hashed. The tag runs from the first
  // opening brace to the first closing brace after it, so "foo{{bar}}zap" hashes "{bar", and in
  // "}{x}" the leading closing brace does not count.
  const Case cases[] = {
      {"{user1000}.following", "user1000"},
      {"foo{bar}{zap}", "bar"},
      {"foo{}{bar}", "foo{}{bar}"},  // an empty tag: the whole key
      {"foo{{bar}}zap", "{bar"},
      {"foo{bar", "foo{bar"},  // no closing brace
      {"}{x}", "x"},
  };
  for (const auto& tc : cases) EXPECT_EQ(KeySlot(tc.key), KeySlot(tc.same_as)) << tc.key;
  // Fixed slot numbers catch a mistake that the comparisons above would miss because it shifts
  // both sides alike.
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot(""), 0);
  EXPECT_EQ(CommandSlot({"HGET", "foo", "f"}), 12182);
  // EVAL carries its key after the script and the key count, so the slot must come from the fourth
  // word, not the second.
  EXPECT_EQ(CommandSlot({"EVAL", "return 1", "1", "foo"}), 12182);
  // -1 marks a command without a key, which may go to any node.
  EXPECT_EQ(CommandSlot({"PING"}), -1);
  EXPECT_EQ(CommandSlot({"cluster", "slots"}), -1);
}

TEST(ParseRedirect, MovedAndAsk) {
  // Builds an error reply with the given text, the form in which a Cluster node sends its
  // redirects.
  auto err = [](std::string text) { return Reply{Reply::Kind::Error, std::move(text), 0, {}}; };
  auto moved = ParseRedirect(err("MOVED 3999 127.0.0.1:6381"), "10.0.0.1");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->ask);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->addr, "127.0.0.1:6381");

  // A redirect with an empty host means the node that answered, so the second argument, the host
  // that was asked, fills the gap.
  auto ask = ParseRedirect(err("ASK 12 :7000"), "10.0.0.1");
  ASSERT_TRUE(ask);
  EXPECT_TRUE(ask->ask);
  EXPECT_EQ(ask->addr, "10.0.0.1:7000");

  // In order: the word is not first, nothing follows it, the slot is not a number, the slot is
  // above 16383, the port is missing, the port is 0, and the host holds line breaks.
  for (const char* text : {"ERR MOVED 1 a:1", "MOVED", "MOVED x 127.0.0.1:1", "MOVED 16384 127.0.0.1:1",
                           "MOVED 1 127.0.0.1", "ASK 1 host:0", "MOVED 1 \r\n:5"}) {
    EXPECT_FALSE(ParseRedirect(err(text), "h")) << text;
  }
  // The same text in an ordinary string reply is data and must not redirect anything.
  EXPECT_FALSE(ParseRedirect(Reply{Reply::Kind::String, "MOVED 1 a:1", 0, {}}, "h"));
  EXPECT_TRUE(IsTransient(err("TRYAGAIN Multiple keys request during rehashing of slot")));
  EXPECT_TRUE(IsTransient(err("CLUSTERDOWN The cluster is down")));
  EXPECT_FALSE(IsTransient(err("ERR unknown command")));
  // A server that cannot serve now is the way failing; a refused command is the command's fault.
  for (const char* text : {"CLUSTERDOWN The cluster is down", "LOADING Redis is loading the dataset in memory",
                           "TRYAGAIN Multiple keys request during rehashing of slot"}) {
    EXPECT_TRUE(errors::IsTransport(ReplyError(err(text)))) << text;
    EXPECT_EQ(ReplyError(err(text)).message(), text);
  }
  for (const char* text : {"ERR unknown command", "WRONGTYPE Operation against a key holding the wrong kind of value",
                           "NOAUTH Authentication required."}) {
    EXPECT_FALSE(errors::IsTransport(ReplyError(err(text)))) << text;
  }
}

// Short builders for reply trees; each fills only the field that its kind uses.
Reply Int(int64_t v) { return Reply{Reply::Kind::Integer, {}, v, {}}; }
Reply Str(std::string s) { return Reply{Reply::Kind::String, std::move(s), 0, {}}; }
Reply Arr(std::vector<Reply> e) { return Reply{Reply::Kind::Array, {}, 0, std::move(e)}; }

TEST(ParseClusterSlots, Map) {
  // Three slot ranges on two masters: port 7000 serves the first and the last. The second range
  // has an empty host, which stands for the node that was asked, and the third omits the node id.
  Reply reply = Arr({
      Arr({Int(0), Int(5460), Arr({Str("127.0.0.1"), Int(7000), Str("id0")})}),
      Arr({Int(5461), Int(10922), Arr({Str(""), Int(7001), Str("id1")})}),
      Arr({Int(10923), Int(16383), Arr({Str("127.0.0.1"), Int(7000)})}),
  });
  auto map = ParseClusterSlots(reply, "10.1.1.1");
  ASSERT_FALSE(map.err) << map.err.message();
  // A master is listed once, at its first appearance, and owner holds its index in this list; that
  // is why slot 16383 gives 0 again.
  EXPECT_EQ(map.value.masters, (std::vector<std::string>{"127.0.0.1:7000", "10.1.1.1:7001"}));
  EXPECT_EQ(map.value.owner[0], 0);
  EXPECT_EQ(map.value.owner[5461], 1);
  EXPECT_EQ(map.value.owner[16383], 0);
}

TEST(ParseClusterSlots, MalformedRepliesAreErrors) {
  // In order: no array, a range that is no array, an end slot above 16383, a start after the end,
  // port 0, line breaks in the host, and a node that is no array.
  const Reply cases[] = {
      Int(1),
      Arr({Int(0)}),
      Arr({Arr({Int(0), Int(16384), Arr({Str("h"), Int(1)})})}),
      Arr({Arr({Int(5), Int(4), Arr({Str("h"), Int(1)})})}),
      Arr({Arr({Int(0), Int(1), Arr({Str("h"), Int(0)})})}),
      Arr({Arr({Int(0), Int(1), Arr({Str("h\r\nx"), Int(1)})})}),
      Arr({Arr({Int(0), Int(1), Str("h")})}),
  };
  for (const auto& r : cases) EXPECT_TRUE(ParseClusterSlots(r, "h").err);
}

TEST(UnwrapExec, RepliesOfATransaction) {
  const Reply ok{Reply::Kind::Status, "OK", 0, {}};
  const Reply queued{Reply::Kind::Status, "QUEUED", 0, {}};
  // A transaction of n commands gives n + 2 replies: OK for MULTI, QUEUED for each command and the
  // array of EXEC. UnwrapExec returns just the elements of that array.
  auto done = UnwrapExec({ok, queued, queued, Arr({Int(1), Str("x")})}, 2);
  EXPECT_FALSE(done.err);
  ASSERT_EQ(done.value.size(), 2u);
  EXPECT_EQ(done.value[1].str, "x");

  const Reply refused{Reply::Kind::Error, "ERR unknown command", 0, {}};
  const Reply abort{Reply::Kind::Error, "EXECABORT Transaction discarded", 0, {}};
  auto aborted = UnwrapExec({ok, queued, refused, abort}, 2);
  // The refusal is reported rather than EXECABORT, because it names the cause. The refused command
  // keeps its own error, and the command that had been queued gets the abort.
  EXPECT_EQ(aborted.err.message(), "ERR unknown command");
  ASSERT_EQ(aborted.value.size(), 2u);
  EXPECT_EQ(aborted.value[0].str, abort.str);
  EXPECT_EQ(aborted.value[1].str, refused.str);

  EXPECT_TRUE(UnwrapExec({ok, queued}, 2).err);  // too few replies
  // The count is right here, but the reply to EXEC is an integer where an array is needed.
  EXPECT_TRUE(UnwrapExec({ok, queued, Int(3)}, 1).err);
}

TEST(Backoff, StaysWithinItsBounds) {
  // The jitter seam gives the largest and the smallest pause.
  const Backoff most = RetryBackoff(8ms, 512ms, [] { return 1.0; });
  const Backoff least = RetryBackoff(8ms, 512ms, [] { return -1.0; });
  // With the largest draw the pause is 8 plus one less than 8*2^retry: 8+7=15, then 8+15=23, up to
  // 8+255=263. Retry 6 would give 8+511=519 and is cut to 512.
  const Millis largest[] = {15ms, 23ms, 39ms, 71ms, 135ms, 263ms, 512ms, 512ms};
  for (int retry = 0; retry < 8; ++retry) {
    EXPECT_EQ(least.Delay(retry), 8ms);
    EXPECT_EQ(most.Delay(retry), largest[retry]) << retry;
  }
  // A very high retry number must stay at the cap and not overflow while doubling.
  EXPECT_EQ(most.Delay(1000), 512ms);
}

}  // namespace
}  // namespace vantrel::redisdb
