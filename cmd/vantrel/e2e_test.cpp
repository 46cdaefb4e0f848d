// The whole service as a user runs it: the real binary with a configuration file, against the
// gateway stand-in, the platform stand-in and a real redis-server.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <map>
#include <regex>
#include <string>

#include "service/util/json/codec.h"
#include "testing/gateway/gateway.h"
#include "testing/platform/fake_platform.h"
#include "testing/process/process.h"
#include "testing/redis/redis_server.h"
#include "cmd/vantrel/test_backends.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Each test gets its own backends from SetUp, queues jobs on gw, starts the service against them,
// and then reads the outcome in three places: the fail commands at the gateway, the saved tasks at
// the platform, and the service's stderr and exit status.
class ServiceTest : public BackendsTest {
 protected:
  void SetUp() override { StartBackends(true); }

  // redisAddr is a parameter so that a test can point the service at a dead address. apiTimeout is
  // in seconds and goes into the configuration file's text, while env reaches the process as
  // environment variables.
  std::unique_ptr<testing::process::Process> StartService(const std::string& redisAddr, int apiTimeout = 5,
                                                  std::map<std::string, std::string> env = {}) {
    return StartServiceWith(ServiceConfig(gw->address(), true, redisAddr, platform->host(), apiTimeout), std::move(env));
  }

  // The config travels as a JSON string inside the custom headers, not as a nested object, hence
  // Quote. An empty config leaves the header out altogether; a single blank is not empty, so it
  // gives a header whose text is no JSON.
  static testing::gateway::Job MakeJob(int64_t key, const std::string& config, const std::string& variables) {
    testing::gateway::Job job;
    job.key = key;
    job.type = "approve";
    job.customHeaders = config.empty() ? "{}" : R"({"config":)" + Quote(config) + "}";
    job.variables = variables;
    job.retries = 3;
    job.bpmnProcessId = "order-approval";
    job.elementId = "approve-step";
    job.processInstanceKey = 2251799813685249;
    return job;
  }

  // Gives the message of the first fail command recorded for the key.
  std::string FailMessage(int64_t key) const {
    for (const auto& f : gw->Fails()) {
      if (f.jobKey == key) return f.errorMessage;
    }
    // A marker instead of an empty text keeps "never failed" apart from "failed with an empty
    // message"; the test with key 5000 compares against it.
    return "<no fail command>";
  }

};

// One job followed from the gateway to the saved record. A placeholder that is the whole string
// keeps its value's type ("${order.count}" gives the number 3), while one inside other text is
// written into it ("pump <A&B> x 3").
TEST_F(ServiceTest, SavesTheApprovalTaskWithResolvedPlaceholders) {
  platform->PutRecord("user", "u7", R"({"id":"u7","name":"Li Wei"})");
  platform->PutSystemVariable("p1", "limit", "42");
  // Above 2^53: the key must reach the record without passing through a double.
  const int64_t key = 9007199254740993;
  // "#project" names the project whose token and system variables are used. "#$dev" holds just an
  // id and a table name, so "${order.#$dev.name}" can be answered only from the user record u7 put
  // above.
  const std::string variables =
      R"({"#project":"p1","order":{"name":"pump <A&B>","count":3,"#$dev":{"id":"u7","_tableName":"user"}}})";
  // The limit is stored as the text "42" but expected back as the number 42. The steps list shows
  // that placeholders are also replaced inside arrays, next to plain values.
  const std::string config =
      R"({"title":"${order.name}","count":"${order.count}","approver":"${order.#$dev.name}",)"
      R"("limit":"${#$systemVariable.limit}","note":"${order.name} x ${order.count}","steps":["${order.count}",1]})";
  gw->AddJob(MakeJob(key, config, variables));

  auto svc = StartService(redis.addr());
  ASSERT_TRUE(platform->WaitForSaves(1, 20s)) << svc->Stderr();
  const std::string saved = platform->FlowTask(std::to_string(key));
  // The digits are looked for in the raw text, before any decoding: as a double the key would
  // become 9007199254740992, and a comparison of decoded numbers could miss the change.
  EXPECT_NE(saved.find(R"("jobKey":9007199254740993)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("processinstancekey":2251799813685249)"), std::string::npos) << saved;

  json::Value record;
  // Unmarshal returns an error that is true on failure, so ASSERT_FALSE means that the text was
  // decoded.
  ASSERT_FALSE(json::Unmarshal(saved, &record)) << saved;
  EXPECT_EQ(record["id"], json::Value("9007199254740993"));
  EXPECT_EQ(record["elementId"], json::Value("approve-step"));
  EXPECT_EQ(record["bpmnProcessId"], json::Value("order-approval"));
  EXPECT_EQ(record["process"], json::Value("START"));
  EXPECT_EQ(record["type"], json::Value("approve"));
  json::Value jobVariables;
  ASSERT_FALSE(json::Unmarshal(variables, &jobVariables));
  // The variables are saved as the job brought them, with the "#$dev" reference not filled in.
  // Comparing decoded values keeps the check free of spacing and of how "<" and "&" are escaped.
  EXPECT_EQ(record["variables"], jobVariables);
  EXPECT_TRUE(std::regex_match(record["createTime"].as_string(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  json::Value value = record["value"];
  EXPECT_EQ(value["title"], json::Value("pump <A&B>"));
  EXPECT_EQ(value["count"], json::Value(3.0));
  EXPECT_EQ(value["approver"], json::Value("Li Wei"));
  EXPECT_EQ(value["limit"], json::Value(42.0));
  EXPECT_EQ(value["note"], json::Value("pump <A&B> x 3"));
  EXPECT_EQ(value["steps"], json::Value(json::Array{json::Value(3.0), json::Value(1.0)}));

  // Every call carried the project and its token.
  for (const auto& req : platform->server().Requests()) {
    EXPECT_EQ(req.Header("x-request-project"), "p1") << req.path;
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok1") << req.path;
  }
  EXPECT_TRUE(gw->Fails().empty());
  EXPECT_TRUE(gw->Completes().empty()) << "the worker never completes a job";

  // The log is read after the process has ended, so that the lines written during the stop are in
  // it.
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0);
  const std::string log = svc->Stderr();
  EXPECT_NE(log.find("执行任务 [order-approval] 成功"), std::string::npos) << log;
  EXPECT_NE(log.find("接收到信号[terminated]"), std::string::npos) << log;
  EXPECT_NE(log.find("服务退出"), std::string::npos) << log;
}

// All the bad jobs go through one run of the service, so the test checks each message and also
// that a failure does not stop the jobs queued with it.
TEST_F(ServiceTest, FailsJobsThatCannotBecomeTasksAndKeepsRunning) {
  struct Case {
    std::string name;
    std::string config;  // empty: no config header
    std::string variables;
    std::string message;  // the fail message, exactly; a trailing "*" matches a prefix
  };
  const std::vector<Case> cases = {
      {"no config header", "", R"({"#project":"p1"})", "未找到配置字段"},
      {"no project", R"({"a":1})", R"({"x":1})", "未找到项目ID"},
      {"config not JSON", "not json", R"({"#project":"p1"})", "转换配置信息错误: *"},
      {"empty config", " ", R"({"#project":"p1"})", "转换配置信息错误: *"},
      {"absent variable", R"({"a":"${missing.path}"})", R"({"#project":"p1"})",
       "变量替换错误: 替换变量数据错误: 执行运算的变量不存在"},
      {"config is a list", R"([1,2])", R"({"#project":"p1"})", "handler错误: 转换数据格式非对象"},
      {"placeholder gives a number", R"("${n}")", R"({"#project":"p1","n":5})", "handler错误: 转换数据格式非对象"},
      {"project without token", R"({"a":1})", R"({"#project":"p2"})", "根据jobKey查询任务错误: redis: nil"},
      {"unknown system variable", R"({"a":"${#$systemVariable.nope}"})", R"({"#project":"p1"})",
       "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 项目 [p1] 系统变量 [nope] 未找到"},
      {"variables are a list", R"({"a":1})", R"([1,2])", "获取变量错误: *"},
  };
  // The pointers refer to elements of cases, which is const and outlives keys, so they stay valid.
  // The failing jobs get the keys 1001 to 1010.
  std::vector<std::pair<int64_t, const Case*>> keys;
  int64_t key = 1000;
  for (const auto& c : cases) {
    auto job = MakeJob(++key, c.config, c.variables);
    job.retries = 1;  // one failure makes an incident: the job is not handed out again
    // Replaces the "{}" from MakeJob, so that the case has headers, but none named config.
    if (c.config.empty()) job.customHeaders = R"({"other":"x"})";
    keys.emplace_back(gw->AddJob(job), &c);
  }
  // A task saved by an earlier run is recognised: no second save, no failure.
  platform->PutFlowTask("5000", R"({"id":"5000","type":"approve"})");
  gw->AddJob(MakeJob(5000, R"({"a":1})", R"({"#project":"p1"})"));
  // A good job after the bad ones is still handled.
  gw->AddJob(MakeJob(6000, R"({"a":"${x}"})", R"({"#project":"p1","x":"ok"})"));

  auto svc = StartService(redis.addr());
  // With one retry each, a failed job becomes an incident, so the incident count tells when every
  // bad job has been dealt with.
  ASSERT_TRUE(gw->WaitFor([&] { return gw->CountJobs("approve", testing::gateway::JobState::kIncident) >= cases.size(); }, 30s))
      << svc->Stderr();
  ASSERT_TRUE(platform->WaitForSaves(1, 20s)) << svc->Stderr();

  for (const auto& [k, c] : keys) {
    SCOPED_TRACE(c->name);
    std::string got = FailMessage(k);
    if (!c->message.empty() && c->message.back() == '*') {
      // rfind with position 0 can match only at the start, so this is a prefix test. The star
      // stands for the rest of the message, which is left open.
      EXPECT_EQ(got.rfind(c->message.substr(0, c->message.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c->message);
    }
    auto info = gw->GetJob(k);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->job.retries, 0) << "one retry fewer";
  }
  EXPECT_EQ(platform->SaveCount("5000"), 0u);
  EXPECT_EQ(FailMessage(5000), "<no fail command>");
  EXPECT_EQ(platform->SaveCount("6000"), 1u);
  // The single save is that of job 6000; the task put in place for 5000 does not count as one.
  EXPECT_EQ(platform->SaveCount(), 1u);
  EXPECT_EQ(gw->FailCount(), cases.size()) << "one fail command per failed job";

  // Each failure is one error line naming the process.
  EXPECT_NE(svc->Stderr().find("流程 [order-approval] 未找到配置字段"), std::string::npos);
  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(15s), 0);
}

TEST_F(ServiceTest, ARedeliveredJobIsRecognisedAndNotSavedAgain) {
  // Activated jobs come back after 300 ms instead of the worker's five minutes.
  testing::gateway::Options opts;
  opts.activationTimeoutCap = 300ms;
  auto g = testing::gateway::Gateway::Start(opts);
  ASSERT_FALSE(g.err) << g.err.message();
  // StartService takes the address from gw, so the new gateway must be in place before the service
  // starts.
  gw = std::move(g.value);
  const int64_t key = gw->AddJob(MakeJob(7100, R"({"a":"${x}"})", R"({"#project":"p1","x":1})"));
  auto svc = StartService(redis.addr());
  // The job is never completed, so the gateway hands it out again each time its 300 ms run out.
  // The first activation saves the task, and a later one must find it there.
  ASSERT_TRUE(gw->WaitFor([&] { return gw->GetJob(key)->activations >= 3; }, 20s)) << svc->Stderr();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0);
  EXPECT_EQ(platform->SaveCount("7100"), 1u);
  EXPECT_TRUE(gw->Fails().empty());
  EXPECT_NE(svc->Stderr().find("流程jobKey [7100] 存在"), std::string::npos) << svc->Stderr();
}

TEST_F(ServiceTest, StopLetsTheJobInHandFinishBeforeClosingConnections) {
  // The delay keeps the save open long enough for the signal to arrive while the job is still in
  // hand.
  platform->SetSaveDelay(1500ms);
  gw->AddJob(MakeJob(7000, R"({"a":1})", R"({"#project":"p1"})"));
  auto svc = StartService(redis.addr());
  ASSERT_TRUE(platform->WaitForSaves(1, 20s)) << svc->Stderr();
  // The save is on its way back; stopping now must not fail the job.
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(20s), 0);
  EXPECT_EQ(platform->SaveCount("7000"), 1u);
  EXPECT_TRUE(gw->Fails().empty()) << gw->Fails().front().errorMessage;
  const std::string log = svc->Stderr();
  EXPECT_NE(log.find("执行任务 [order-approval] 成功"), std::string::npos) << log;
  // A smaller position in the log means an earlier line: the job's success must come before the
  // service's exit.
  EXPECT_LT(log.find("执行任务 [order-approval] 成功"), log.find("服务退出")) << log;
}

// A save that hangs (the platform holds its answer for 40 s, within the 60 s API time-out)
// does not hold the stop beyond its bound: the job is cut short and left to the engine,
// neither saved nor failed, and the process ends with status 0.
TEST_F(ServiceTest, StopEndsWithinItsBoundWhenASaveHangs) {
  platform->SetSaveDelay(40s);
  gw->AddJob(MakeJob(7200, R"({"a":1})", R"({"#project":"p1"})"));
  // The 60 s API time-out is longer than the 40 s delay, so the save cannot end by itself within
  // the test; what ends it is the stop bound, set here to 4 s.
  auto svc = StartService(redis.addr(), 60, {{"VANTREL_STOP_TIMEOUT", "4"}});
  ASSERT_TRUE(platform->WaitForSaves(1, 20s)) << svc->Stderr();
  const auto stopped = std::chrono::steady_clock::now();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(20s), 0);
  // The bound of 4 s plus half a second for the rest of the shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 4500ms);
  EXPECT_TRUE(gw->Fails().empty()) << gw->Fails().front().errorMessage;
  const std::string log = svc->Stderr();
  EXPECT_NE(log.find("level=warning msg=\"stop: 1 jobs left to the engine"), std::string::npos) << log;
  EXPECT_NE(log.find("服务退出"), std::string::npos) << log;
}

// A second stop signal ends the wait for the jobs in hand at once, well before the default bound.
TEST_F(ServiceTest, SecondStopSignalCutsTheWaitShort) {
  platform->SetSaveDelay(40s);
  gw->AddJob(MakeJob(7300, R"({"a":1})", R"({"#project":"p1"})"));
  auto svc = StartService(redis.addr(), 60);
  ASSERT_TRUE(platform->WaitForSaves(1, 20s)) << svc->Stderr();
  svc->Signal(SIGTERM);
  // Waiting for the first signal's log line makes sure that it has been taken before the next is
  // sent. Sent together, the two could be taken in either order.
  ASSERT_TRUE(svc->WaitForOutput("接收到信号[terminated]", 10s)) << svc->Stderr();
  const auto second = std::chrono::steady_clock::now();
  svc->Signal(SIGINT);
  EXPECT_EQ(svc->Wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - second, 4s);
  EXPECT_TRUE(gw->Fails().empty()) << gw->Fails().front().errorMessage;
  EXPECT_NE(svc->Stderr().find("接收到信号[interrupt]"), std::string::npos) << svc->Stderr();
}

// A hang-up and a stop signal sent back to back: the stop is not lost behind the hang-up.
TEST_F(ServiceTest, StopSignalRightAfterAHangUpStopsTheService) {
  auto svc = StartService(redis.addr());
  // An activation request shows that the worker is running, so the signals meet a started service
  // and not one still starting up.
  ASSERT_TRUE(gw->WaitFor([&] { return gw->ActivationCount() >= 1; }, 20s)) << svc->Stderr();
  svc->Signal(SIGHUP);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0) << svc->Stderr();
  EXPECT_NE(svc->Stderr().find("接收到信号[terminated]"), std::string::npos) << svc->Stderr();
}

TEST_F(ServiceTest, AtMostFourJobsAreAtThePlatformAtOnce) {
  // Without the delay the saves could be over too quickly to overlap. At four at a time, ten jobs
  // need three rounds, about 600 ms.
  platform->SetSaveDelay(200ms);
  for (int64_t k = 8001; k <= 8010; ++k) gw->AddJob(MakeJob(k, R"({"a":1})", R"({"#project":"p1"})"));
  auto svc = StartService(redis.addr());
  ASSERT_TRUE(platform->WaitForSaves(10, 30s)) << svc->Stderr();
  EXPECT_LE(platform->MaxConcurrentSaves(), 4u);
  EXPECT_GE(platform->MaxConcurrentSaves(), 2u) << "jobs are handled side by side";
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(20s), 0);
}

TEST_F(ServiceTest, RedisUnreachableAtStartEndsWithTheErrorAndNoWorker) {
  // Starting a real server and stopping it gives a well-formed address at which nothing answers
  // any more.
  testing::redis::RedisServer down;
  ASSERT_TRUE(down.ok()) << down.error();
  std::string addr = down.addr();
  down.Stop();
  auto svc = StartService(addr);
  EXPECT_EQ(svc->Wait(30s), 1) << "a failed start-up is a failure to a supervisor";
  const std::string log = svc->Stderr();
  EXPECT_NE(log.find("level=error"), std::string::npos) << log;
  // Checked after the process has ended, so no activation request can still follow.
  EXPECT_EQ(gw->ActivationCount(), 0u) << "no worker is opened";
}

}  // namespace
}  // namespace vantrel
