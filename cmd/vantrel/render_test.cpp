// `vantrel render` as a BPMN author runs it: the real binary with a configuration and a job
// file. Offline it reaches nothing; online it reads the token from a real redis-server and
// asks the platform stand-in, and must never save.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/util/json/codec.h"
#include "testing/platform/fake_platform.h"
#include "testing/process/process.h"
#include "testing/redis/redis_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 20s;

std::string Quote(const std::string& s) { return json::Marshal(json::Value(s)).value; }

// The members a gateway's job carries, with the given key, headers and variables (each the
// JSON of an object, or a quoted text holding it).
std::string JobText(const std::string& key, const std::string& headers, const std::string& variables) {
  return R"({"key":)" + key + R"(,"type":"approve","processInstanceKey":2251799813685249,)"
         R"("bpmnProcessId":"order-approval","elementId":"approve-step","retries":3,)"
         R"("customHeaders":)" + headers + R"(,"variables":)" + variables + "}";
}

// Custom headers holding config, as an object.
std::string Headers(const std::string& config) { return R"({"config":)" + Quote(config) + "}"; }

struct Finished {
  int status;
  std::string out, err;
};

Finished Render(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv{testing::process::ServiceBinary(), "render"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::process::Process p(argv, std::move(env));
  const int status = p.Wait(kTimeout);
  return {status, p.Stdout(), p.Stderr()};
}

// "2006-01-02 15:04:05" read as a UTC wall clock, in seconds since the epoch.
int64_t WallSeconds(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<int64_t>(timegm(&tm));
}

std::string LocalDate(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The members of the record that come from the job itself, the same for every rendered job.
void ExpectRecordOfJob(const std::string& out, const std::string& key, const json::Value& variables,
                       std::time_t before, std::time_t after) {
  // The key reaches the record as an exact 64-bit integer, not through a double.
  EXPECT_NE(out.find("\"jobKey\": " + key + ",\n"), std::string::npos) << out;
  json::Value record;
  ASSERT_FALSE(json::Unmarshal(out, &record)) << out;
  ASSERT_TRUE(record.is_object()) << out;
  EXPECT_EQ(record["id"], json::Value(key));
  EXPECT_EQ(record["elementId"], json::Value("approve-step"));
  EXPECT_EQ(record["bpmnProcessId"], json::Value("order-approval"));
  EXPECT_EQ(record["process"], json::Value("START"));
  EXPECT_EQ(record["type"], json::Value("approve"));
  EXPECT_EQ(record["processinstancekey"], json::Value(2251799813685249.0));
  EXPECT_EQ(record["variables"], variables);
  // Created now, in UTC+8 whatever the machine's zone (the tests run with TZ=UTC).
  ASSERT_TRUE(record["createTime"].is_string()) << out;
  const int64_t created = WallSeconds(record["createTime"].as_string());
  EXPECT_GE(created, before + 8 * 3600 - 1) << record["createTime"].as_string();
  EXPECT_LE(created, after + 8 * 3600 + 1) << record["createTime"].as_string();
}

// What a run shows for each kind of job and input. Offline: nothing but the files is used.
TEST(RenderTest, ShowsTheRecordOrTheFailureOfOneJob) {
  testing::process::TempDir dir;
  const std::string conf = dir.Write("vantrel.yaml", "FlowTypeName: approve\nRedis:\n  Addrs: [127.0.0.1:1]\n");
  const std::string vars =
      R"({"#project":"p1","order":{"no":"PO-7","count":3,"items":["pump","valve"]},)"
      R"("#$dev":{"id":"n-42","_tableName":"node"},"#$boss":{"id":"u7","_tableName":"user"}})";
  const std::string config =
      R"({"title":"Order ${order.no}","count":"${order.count}","items":"${order.items}",)"
      R"("line":"${order.no} x ${order.count}","device":"${#$dev.uid}","on":"${#$time,date}","fixed":[1,true]})";
  const std::string value =
      R"({"title":"Order PO-7","count":3,"items":["pump","valve"],"line":"PO-7 x 3","device":"n-42",)"
      R"("on":"@today@","fixed":[1,true]})";
  const std::string key = "9007199254740993";  // above 2^53

  struct Case {
    std::string name;
    std::optional<std::string> job;  // the job file's text; none: no file at the path
    int status;
    std::string err;    // standard error, exactly; a trailing "*" makes it a prefix; @job@ is the path
    std::string value = "";  // status 0: the record's "value" (@today@: the local date)
    std::vector<std::string> args = {};  // instead of --conf, --job and --offline
  };
  const std::vector<Case> cases = {
      {"objects", JobText(key, Headers(config), vars), 0, "", value},
      {"headers and variables as JSON text, the key as text",
       JobText(Quote(key), Quote(Headers(config)), Quote(vars)), 0, "", value},
      {"flags with one dash", JobText(key, Headers(config), vars), 0, "", value,
       {"-conf", conf, "-job=@job@", "-offline"}},
      {"a variable that does not exist", JobText(key, Headers(R"({"a":"${order.nope}"})"), vars), 1,
       "变量替换错误: 替换变量数据错误: 执行运算的变量不存在\n"},
      {"a configuration that is no object", JobText(key, Headers(R"(["${order.no}"])"), vars), 1,
       "handler错误: 转换数据格式非对象\n"},
      {"no config header", JobText(key, R"({"other":"x"})", vars), 1, "未找到配置字段\n"},
      {"variables that are JSON but no object", JobText(key, Headers("{}"), Quote("[1]")), 1, "获取变量错误: *"},
      {"a user's name needs the platform", JobText(key, Headers(R"({"a":"${#$boss.name}"})"), vars), 1,
       "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 查询用户错误: 离线运行不查询平台: 路径 [#$boss.name]\n"},
      {"a system variable among other placeholders",
       JobText(key, Headers(R"({"a":"${order.no} ${#$systemVariable.limit}"})"), vars), 1,
       "变量替换错误: 替换变量数据错误: 查询资产错误: 离线运行不查询平台: 路径 [#$systemVariable.limit]\n"},
      {"no job file", std::nullopt, 2, "job file @job@: no such file or directory\n"},
      {"not JSON", "key: 1", 2, "job file @job@: not JSON: *"},
      {"not an object", "[1,2]", 2, "job file @job@: not a job: a JSON object is needed, not array\n"},
      {"no key", R"({"processInstanceKey":1,"bpmnProcessId":"p","elementId":"e","customHeaders":{},"variables":{}})",
       2, "job file @job@: member \"key\" is missing\n"},
      {"a key with a fraction", JobText("1.5", Headers("{}"), vars), 2, "job file @job@: member \"key\" must be *"},
      {"variables text that is not JSON", JobText(key, Headers("{}"), Quote("{\"#project\":")), 2,
       "job file @job@: member \"variables\" is not JSON: *"},
      {"a config header that is no text", JobText(key, R"({"config":{"a":1}})", vars), 2,
       "job file @job@: member \"customHeaders\": header \"config\" must be a text, not object *"},
      {"no configuration file", JobText(key, Headers("{}"), vars), 2, "Fatal error config file:  *",
       "", {"--conf", dir.path() + "/none.yaml", "--job", "@job@", "--offline"}},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/job" + std::to_string(i) + ".json";
    if (c.job) dir.Write("job" + std::to_string(i) + ".json", *c.job);
    std::vector<std::string> args = c.args.empty()
                                        ? std::vector<std::string>{"--conf", conf, "--job", path, "--offline"}
                                        : c.args;
    for (std::string& a : args) {
      if (size_t at = a.find("@job@"); at != std::string::npos) a.replace(at, 5, path);
    }

    const std::time_t before = std::time(nullptr);
    const Finished f = Render(args);
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(f.status, c.status) << f.err;

    std::string want = c.err;
    if (size_t at = want.find("@job@"); at != std::string::npos) want.replace(at, 5, path);
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(f.err.rfind(want.substr(0, want.size() - 1), 0), 0u) << f.err;
      EXPECT_EQ(f.err.back(), '\n');
    } else {
      EXPECT_EQ(f.err, want);
    }

    if (c.status != 0) {
      if (c.args.empty()) {
        EXPECT_EQ(f.out, "") << "nothing on standard output but a record";
      }
      continue;
    }
    json::Value got;
    ASSERT_FALSE(json::Unmarshal(f.out, &got)) << f.out;
    // The date of a run that crossed midnight may be either day's.
    bool matched = false;
    for (std::time_t t : {before, after}) {
      std::string text = c.value;
      text.replace(text.find("@today@"), 7, LocalDate(t));
      json::Value want_value;
      ASSERT_FALSE(json::Unmarshal(text, &want_value)) << text;
      matched = matched || got["value"] == want_value;
    }
    EXPECT_TRUE(matched) << f.out;
    json::Value variables;
    ASSERT_FALSE(json::Unmarshal(vars, &variables));
    ExpectRecordOfJob(f.out, key, variables, before, after);
  }

  // The shipped example job renders offline with the shipped configuration.
  const std::string examples = VANTREL_EXAMPLES_DIR;
  const Finished example =
      Render({"-c", examples + "/vantrel.yaml", "-j", examples + "/job.json", "--offline"});
  EXPECT_EQ(example.status, 0) << example.err;
  EXPECT_EQ(example.err, "");
  json::Value shown;
  ASSERT_FALSE(json::Unmarshal(example.out, &shown)) << example.out;
  ASSERT_TRUE(shown.is_object()) << example.out;
  EXPECT_TRUE(shown["value"].is_object()) << example.out;

  // Without --job: the command's own usage, status 2 (standard output holds the help).
  const Finished usage = Render({"--conf", conf});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out.rfind("Incorrect Usage. --job is required\n", 0), 0u) << usage.out;
  EXPECT_NE(usage.out.find("vantrel render --conf value --job value [--offline]"), std::string::npos) << usage.out;
}

// Online: the token from Redis, the existence check and the lookups are made as the worker
// makes them, and nothing is ever saved.
TEST(RenderTest, OnlineAsksThePlatformAndSavesNothing) {
  testing::redis::RedisServer redis;
  ASSERT_TRUE(redis.ok()) << redis.error();
  auto started = testing::platform::FakePlatform::Start();
  ASSERT_FALSE(started.err) << started.err.message();
  testing::platform::FakePlatform& fake = *started.value;
  auto r = redis.Command(
      {"HSET", "authToken", "p1", R"({"tokenType":"Bearer","accessToken":"tok1","expiresAt":4102444800})"});
  ASSERT_TRUE(r.ok) << r.text;
  fake.ExpectAuthorization("p1", "Bearer tok1");
  fake.PutRecord("user", "u7", R"({"id":"u7","name":"Li Wei"})");
  fake.PutSystemVariable("p1", "limit", "42");

  testing::process::TempDir dir;
  const std::string conf = dir.Write(
      "vantrel.json", R"({"FlowTypeName":"approve","Redis":{"Addrs":[)" + Quote(redis.addr()) +
                          R"(]},"API":{"Host":)" + Quote(fake.host()) + R"(,"Timeout":5}})");
  const std::string config = R"({"approver":"${#$boss.name}","limit":"${#$systemVariable.limit}","no":"${no}"})";
  auto job = [&](const std::string& project) {
    return dir.Write("job-" + project + ".json",
                     JobText("4711", Headers(config),
                             R"({"#project":")" + project + R"(","no":"PO-9","#$boss":{"id":"u7","_tableName":"user"}})"));
  };
  const std::string jobP1 = job("p1");

  // The task is built from the platform's answers; the flow service is asked, never saved to.
  Finished f = Render({"--conf", conf, "--job", jobP1});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  json::Value record;
  ASSERT_FALSE(json::Unmarshal(f.out, &record)) << f.out;
  EXPECT_EQ(record["value"], json::Value(json::Object{{"approver", json::Value("Li Wei")},
                                                      {"limit", json::Value(42.0)},
                                                      {"no", json::Value("PO-9")}}));
  std::vector<std::string> asked;
  for (const auto& req : fake.server().Requests()) {
    asked.push_back(req.method + " " + req.path);
    EXPECT_EQ(req.Header("x-request-project"), "p1") << req.path;
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok1") << req.path;
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "GET /flow/flowTask/4711") << "the existence check comes first";
  EXPECT_EQ(asked.size(), 3u) << ::testing::PrintToString(asked);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /core/user/u7"), 1) << ::testing::PrintToString(asked);
  EXPECT_EQ(fake.SaveCount(), 0u);
  for (const std::string& a : asked) EXPECT_NE(a.rfind("POST", 0), 0u) << a;

  // A task saved under the key: reported, status 0, and nothing after the existence check.
  fake.PutFlowTask("4711", R"({"id":"4711","type":"approve"})");
  fake.server().ClearRequests();
  f = Render({"--conf", conf, "--job", jobP1});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "a task for this job exists already (flow task 4711): the worker ends the job without saving\n");
  ASSERT_EQ(fake.server().Requests().size(), 1u);
  EXPECT_EQ(fake.server().Requests().front().path, "/flow/flowTask/4711");

  // A project without a token in Redis fails at its first call, as the worker's job would.
  fake.server().ClearRequests();
  f = Render({"--conf", conf, "--job", job("p2")});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "根据jobKey查询任务错误: redis: nil\n");
  EXPECT_EQ(fake.server().RequestCount(), 0u);
  EXPECT_EQ(fake.SaveCount(), 0u);
}

}  // namespace
}  // namespace vantrel
