#include "service/config/config.h"

#include <gtest/gtest.h>

#include "service/util/json/codec.h"

namespace config {
namespace {

TEST(SharedConfig, ModeAndHookTests) {
  Config c;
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

TEST(SharedConfig, ConnectionTexts) {
  MySQL my{"db", 3306, "u", "p@ss", "name", ""};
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
  EXPECT_EQ(s.rfind(R"({"RunMode":"","Swagger":false,"PrintConfig":false,"HTTP":{"Host":"")", 0), 0u);
  EXPECT_LT(s.find("\"Zeebe\""), s.find("\"Minio\""));
  EXPECT_NE(s.find(R"("Redis":{"Type":"","Addrs":["a:1"],"Password":"","PoolSize":0})"), std::string::npos);
  EXPECT_NE(s.find(R"("HookLevels":null)"), std::string::npos);
  EXPECT_NE(s.find(R"("UseSSl":false)"), std::string::npos);
  EXPECT_NE(s.find(R"("ExcludedExtentions":null)"), std::string::npos);
  EXPECT_NE(s.find(R"("Timeout":null,"UseGZip":null)"), std::string::npos);
}

}  // namespace
}  // namespace config
