/*
 * Pins down the shared configuration types by value: the exact-match tests on run mode and log
 * hook, the connection strings put together from the fields, and the JSON the codec writes.
 * Configurations are filled in place or decoded from literals, and results are compared as text,
 * so no service is contacted.
 */
#include "service/config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "service/util/json/codec.h"

namespace vantrel::config {
namespace {

TEST(SharedConfig, ModeAndHookTests) {
  Config c;
  // The match is exact: another case, a trailing space or an empty mode leaves debug off.
  for (const char* mode : {"Debug", "debug ", "", "DEBUG"}) {
    c.RunMode = mode;
    EXPECT_FALSE(c.IsDebugMode()) << mode;
  }
  c.RunMode = "debug";
  EXPECT_TRUE(c.IsDebugMode());
  EXPECT_TRUE(LogHook{"gorm"}.IsGorm());
  EXPECT_FALSE(LogHook{"Gorm"}.IsGorm());
  EXPECT_FALSE(LogHook{"gorm "}.IsGorm());
  EXPECT_TRUE(LogHook{"mongo"}.IsMongo());
  EXPECT_FALSE(LogHook{"mongodb"}.IsMongo());
}

TEST(SharedConfig, LogHookFieldIsTheHookKind) {
  static_assert(std::is_same_v<decltype(Log::Hook), LogHook>, "Log.Hook carries the hook kind's tests");
  // Read from a document and written back as plain text, with its tests on the field itself.
  struct Case {
    std::string doc;
    bool gorm, mongo;
  } cases[] = {
      {R"({"Hook":"gorm"})", true, false},
      {R"({"hook":"mongo"})", false, true},
      {R"({"Hook":"Mongo"})", false, false},
      {R"({})", false, false},
  };
  for (const auto& c : cases) {
    Log log;
    // Member names match whatever their case ("hook" fills Hook), but values keep theirs, so
    // "Mongo" is not mongo.
    ASSERT_FALSE(json::Unmarshal(c.doc, &log)) << c.doc;
    EXPECT_EQ(log.Hook.IsGorm(), c.gorm) << c.doc;
    EXPECT_EQ(log.Hook.IsMongo(), c.mongo) << c.doc;
    auto written = json::Marshal(log);
    ASSERT_FALSE(written.err);
    // The name is written as "Hook" however the document spelled it, and {} comes back as
    // "Hook":"" rather than losing the member.
    EXPECT_NE(written.value.find("\"Hook\":\"" + std::string(log.Hook) + "\""), std::string::npos) << written.value;
  }
  Log wrong;
  EXPECT_TRUE(json::Unmarshal(R"({"Hook":5})", &wrong));  // a number is no hook kind
}

TEST(SharedConfig, ConnectionTexts) {
  MySQL my{"db", 3306, "u", "p@ss", "name", ""};
  // The password's "@" goes in unescaped, and the "?" stays although the last field is empty.
  EXPECT_EQ(my.DSN(), "u:p@ss@tcp(db:3306)/name?");
  Postgres pg{"h", 5432, "u", "secret", "d", "disable"};
  EXPECT_EQ(pg.DSN(), "host=h port=5432 user=u dbname=d password=secret sslmode=disable");
  EXPECT_EQ(Sqlite3{"/tmp/x.db"}.DSN(), "/tmp/x.db");
  MQTT mq{"broker", 1883, "user", "pw"};
  EXPECT_EQ(mq.DNS(), "tcp://broker:1883");
  RabbitMQ rb{"r", 5672, "guest", "pw", "vh", "ex", "q"};
  EXPECT_EQ(rb.DNS(), "amqp://guest:pw@r:5672/vh");
}

TEST(SharedConfig, WrittenInFieldOrder) {
  Config c;
  c.Redis.Addrs = std::vector<std::string>{"a:1"};
  auto r = json::Marshal(c);
  ASSERT_FALSE(r.err);
  const std::string& s = r.value;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.rfind(R"({"RunMode":"","Swagger":false,"PrintConfig":false,"HTTP":{"Host":"")", 0), 0u);
  EXPECT_LT(s.find("\"Zeebe\""), s.find("\"Minio\""));
  EXPECT_NE(s.find(R"("Redis":{"Type":"","Addrs":["a:1"],"Password":"","PoolSize":0})"), std::string::npos);
  // A list that was never set is written as null, not as [].
  EXPECT_NE(s.find(R"("HookLevels":null)"), std::string::npos);
  EXPECT_NE(s.find(R"("UseSSl":false)"), std::string::npos);
  EXPECT_NE(s.find(R"("ExcludedExtentions":null)"), std::string::npos);
  EXPECT_NE(s.find(R"("Timeout":null,"UseGZip":null)"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::config
