#include "service/flow/flow_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/test_platform.h"
#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "service/logger/test_log_capture.h"
#include "service/util/json/codec.h"

namespace vantrel::flow {
namespace {

using testing::Answer;
using testing::FakePlatform;
using logger::testing::LogCapture;

// s as a text line shows it inside its quoted message.
std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string CodecError(const std::string& text) {
  json::Value v;
  errors::Error err = json::Unmarshal(text, &v);
  return err ? err.message() : "<no error>";
}

// The codec's error for a list read where a map is expected.
std::string ListIntoMapError() {
  json::Object unused;
  return json::Unmarshal("[1]", &unused).message();
}

// Custom headers holding config as the text of the member "config".
std::string HeadersWith(const std::string& config) {
  return json::Marshal(json::Object{{"config", json::Value(config)}}).value;
}

const char* const kConfig = R"({"title":"${order.name}","count":"${order.count}","who":"${order.#$dev.name}"})";
const char* const kVars =
    R"({"#project":"p1","order":{"name":"pump","count":3,"#$dev":{"id":"u7","_tableName":"user"}}})";

const std::string& ConfigHeaders() {
  static const std::string headers = HeadersWith(kConfig);
  return headers;
}

// A job over the texts given, which must outlive it.
Job MakeJob(std::string_view headers = ConfigHeaders(), std::string_view vars = kVars) {
  Job job;
  job.key = 2251799813685249;
  job.processInstanceKey = 2251799813685200;
  job.bpmnProcessId = "approval";
  job.elementId = "Activity_1";
  job.customHeaders = headers;
  job.variables = vars;
  return job;
}

// What the handler saw of the one job it was given.
struct Seen {
  int calls = 0;
  std::string project;
  std::string variables;      // the decoded variables, encoded again
  std::string variablesText;  // the text the lookups read
  std::string config;         // the custom header "config" from the decoded headers
  int64_t key = 0;
};

// A handler that saves the project, the converted data and the variables it was handed, and
// refuses data that is not an object as the approval builder does.
Handler Recording(Seen* seen) {
  return [seen](const DecodedJob& d, const json::Value& data) -> errors::Result<json::Value> {
    ++seen->calls;
    seen->project = d.projectId;
    seen->variables = json::Marshal(d.variables).value;
    seen->variablesText = d.variablesText;
    const json::Value* config = d.headers->find("config");
    seen->config = config != nullptr && config->is_string() ? config->as_string() : "<none>";
    seen->key = d.job.key;
    if (!data.is_object()) return {{}, errors::New("转换数据格式非对象")};
    json::Value record = json::Value::MakeObject();
    record["project"] = d.projectId;
    record["value"] = data;
    record["variables"] = d.variables;
    return {record, {}};
  };
}

struct JobRun {
  Outcome outcome;
  std::string log;
  Step step;
  std::string err;  // the error's text; empty for none
};

// The headers and configurations read by the jobs of this file's tests, as a worker keeps
// them for all its jobs: what one test's jobs read, the next one's find.
StepCache& SharedCache() {
  static StepCache cache;
  return cache;
}

JobRun RunJob(const context::Context& ctx, FakePlatform& platform, const Job& job, const Handler& handler,
              logger::Level level = logger::Level::Trace, StepCache& cache = SharedCache()) {
  LogCapture log(static_cast<uint32_t>(level));
  const FlowResult result = FlowTask(ctx, job, platform, handler, cache);
  return {result.outcome, log.Text(), result.step, result.err ? result.err.message() : ""};
}

const std::string kFindUser = FakePlatform::FindRecordOp(Table::kUser);

void AnswerTheUser(FakePlatform& platform) {
  platform.Set(kFindUser, Answer{.body = R"({"name":"Li Lei","age":30})"});
}

// Every way a job fails: the message (word for word what the job is failed with), which
// platform calls were made before it stopped (never the save but for the save's own
// failure), and the step it is counted under.
TEST(FlowTask, FailuresEndWithTheirStepAndMessage) {
  const std::string withRefs = kVars;
  struct Row {
    const char* name;
    std::string headers;
    std::string vars;
    std::map<std::string, Answer> answers;
    std::string message;
    std::string ops;   // the platform calls made, in order
    bool handled;      // whether the handler was called
    const char* step;  // the word of the failed step FlowTask reports
  } rows[] = {
      {"no config header", R"({"other":"x"})", kVars, {}, "未找到配置字段", "", false, "config"},
      {"headers null", "null", kVars, {}, "未找到配置字段", "", false, "config"},
      {"headers a list", R"(["config"])", kVars, {},
       "获取header错误: json: cannot unmarshal array into a value of type map[string]string", "", false, "headers"},
      {"header not a text", R"({"config":{"a":1}})", kVars, {},
       "获取header错误: json: cannot unmarshal object into the header config of type string", "", false, "headers"},
      {"headers not JSON", R"({"config":)", kVars, {}, "获取header错误: " + CodecError(R"({"config":)"), "", false,
       "headers"},
      {"variables a list", HeadersWith(kConfig), "[1,2]", {},
       "获取变量错误: json: cannot unmarshal array into a value of type map[string]interface {}", "", false,
       "variables"},
      {"variables a text", HeadersWith(kConfig), R"("p1")", {},
       "获取变量错误: json: cannot unmarshal string into a value of type map[string]interface {}", "", false,
       "variables"},
      {"variables not JSON", HeadersWith(kConfig), R"({"#project":)", {},
       "获取变量错误: " + CodecError(R"({"#project":)"), "", false, "variables"},
      {"no #project", HeadersWith(kConfig), R"({"order":{"name":"pump"}})", {}, "未找到项目ID", "", false,
       "project"},
      {"variables null", HeadersWith(kConfig), "null", {}, "未找到项目ID", "", false, "project"},
      {"existence check fails", HeadersWith(kConfig), kVars, {{"FindTask", Answer{.err = "internal error"}}},
       "根据jobKey查询任务错误: internal error", "FindTask", false, "lookup"},
      {"project without a token", HeadersWith(kConfig), kVars, {{"FindTask", Answer{.err = "redis: nil"}}},
       "根据jobKey查询任务错误: redis: nil", "FindTask", false, "lookup"},
      {"existence answer not a map", HeadersWith(kConfig), kVars, {{"FindTask", Answer{.err = ListIntoMapError()}}},
       "根据jobKey查询任务错误: " + ListIntoMapError(), "FindTask", false, "lookup"},
      {"config not JSON", HeadersWith(R"({"title":)"), kVars, {}, "转换配置信息错误: " + CodecError(R"({"title":)"),
       "FindTask", false, "config"},
      {"missing variable", HeadersWith(R"({"t":"${order.nmae}"})"), kVars, {},
       "变量替换错误: 替换变量数据错误: 执行运算的变量不存在", "FindTask", false,
       "convert"},
      {"record lookup fails", HeadersWith(kConfig), kVars, {{kFindUser, Answer{.err = "core down"}}},
       "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 查询用户错误: core down",
       "FindTask FindRecord:user", false, "convert"},
      {"system variable lookup fails", HeadersWith(R"({"n":"${#$systemVariable.limit}"})"), kVars,
       {{"FindSystemVariable", Answer{.err = "core down"}}},
       "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 查询资产错误: core down",
       "FindTask FindSystemVariable", false, "convert"},
      {"system variable not found", HeadersWith(R"({"n":"${#$systemVariable.limit}"})"), kVars,
       {{"FindSystemVariable", Answer{.body = "[]"}}},
       "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 项目 [p1] 系统变量 [limit] 未找到",
       "FindTask FindSystemVariable", false, "convert"},
      {"converted data not an object", HeadersWith(R"("${order.name}")"), kVars, {},
       "handler错误: 转换数据格式非对象", "FindTask", true, "build"},
      {"save fails", HeadersWith(kConfig), kVars, {{"SaveTask", Answer{.err = "flow down"}}},
       "保存任务错误: flow down", "FindTask FindRecord:user SaveTask", true, "save"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakePlatform platform;
    AnswerTheUser(platform);
    for (const auto& [op, answer] : r.answers) platform.Set(op, answer);
    Seen seen;
    const Job job = MakeJob(r.headers, r.vars);

    EXPECT_EQ(FlowTask(context::Context::Background(), job, platform, Recording(&seen), SharedCache()).err.message(),
              r.message);
    EXPECT_EQ(platform.Ops(), r.ops);

    FakePlatform again;
    AnswerTheUser(again);
    for (const auto& [op, answer] : r.answers) again.Set(op, answer);
    seen = Seen{};
    JobRun run = RunJob(context::Context::Background(), again, job, Recording(&seen));
    EXPECT_EQ(run.outcome, Outcome::kFailed);
    EXPECT_EQ(run.err, r.message);
    EXPECT_EQ(again.Ops(), r.ops);
    EXPECT_EQ(seen.calls, r.handled ? 1 : 0);
    EXPECT_STREQ(StepName(run.step), r.step);
    // The job's error line and its failing are the caller's.
    EXPECT_EQ(run.log.find("流程 [approval] " + Escaped(r.message)), std::string::npos) << run.log;
  }
}

// The existence check decides between recognising a saved task and saving one. Which of the
// flow service's answers mean a saved task is the platform's to tell (the API client's
// platform: internal/app/platform).
TEST(FlowTask, ExistenceCheck) {
  struct Row {
    const char* name;
    Answer find;
    bool saves;
  } rows[] = {
      {"a task saved", {.found = true}, false},
      {"no task", {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakePlatform platform;
    AnswerTheUser(platform);
    platform.Set("FindTask", r.find);
    Seen seen;
    JobRun run = RunJob(context::Context::Background(), platform, MakeJob(), Recording(&seen));
    EXPECT_EQ(run.outcome, Outcome::kHandled);
    EXPECT_EQ(run.err, "");
    // Counted apart: a save, or a task found saved by an earlier delivery.
    EXPECT_STREQ(StepName(run.step), r.saves ? "saved" : "existing");
    const std::vector<testing::Call> calls = platform.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].op, "FindTask");
    EXPECT_EQ(calls[0].arg, "2251799813685249");  // the job key as text
    EXPECT_EQ(calls[0].project, "p1");
    if (!r.saves) {
      EXPECT_EQ(platform.Ops(), "FindTask");
      EXPECT_EQ(seen.calls, 0);
      EXPECT_NE(run.log.find("流程jobKey [2251799813685249] 存在"), std::string::npos) << run.log;
      continue;
    }
    ASSERT_EQ(platform.Ops(), "FindTask FindRecord:user SaveTask");
    EXPECT_EQ(calls[1].arg, "u7");
    EXPECT_EQ(calls[2].project, "p1");
    // The handler's record, encoded once by the save.
    EXPECT_EQ(calls[2].arg,
              R"({"project":"p1","value":{"count":3,"title":"pump","who":"Li Lei"},)"
              R"("variables":{"#project":"p1","order":{"#$dev":{"_tableName":"user","id":"u7"},"count":3,)"
              R"("name":"pump"}}})");
  }
}

// The handler gets the job decoded once: the variables as decoded from the job's text, and
// the text the lookups read, which is that value encoded again (member order and number
// forms of the codec, not of the job).
TEST(FlowTask, HandlerGetsTheDecodedJob) {
  const std::string vars = R"({ "order" : {"name":"pump", "count": 3.0}, "#project":"p1", "big": 1e3 })";
  FakePlatform platform;
  Seen seen;
  JobRun run = RunJob(context::Context::Background(), platform, MakeJob(HeadersWith(R"({"t":"${big}"})"), vars),
                      Recording(&seen));
  ASSERT_EQ(run.outcome, Outcome::kHandled) << run.log;
  ASSERT_EQ(seen.calls, 1);
  json::Value decoded;
  ASSERT_FALSE(json::Unmarshal(vars, &decoded));
  const std::string encoded = json::Marshal(decoded).value;
  EXPECT_EQ(seen.variables, encoded);
  EXPECT_EQ(seen.variablesText, encoded);
  EXPECT_EQ(seen.variablesText, R"({"#project":"p1","big":1000,"order":{"count":3,"name":"pump"}})");
  EXPECT_EQ(seen.project, "p1");
  EXPECT_EQ(seen.config, R"({"t":"${big}"})");
  EXPECT_EQ(seen.key, 2251799813685249);
  // The debug lines show the headers, the variables and the converted data.
  EXPECT_NE(run.log.find("流程 [approval] 变量数据: " + Escaped(encoded)), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("处理后的数据: " + Escaped(R"({"t":1000})")), std::string::npos) << run.log;
}

// Jobs of one step carry the same headers: each job's configuration is converted from the
// step's text with its own variables, never from what an earlier job made of it.
TEST(FlowTask, JobsOfOneStepEachConvertTheirOwnConfiguration) {
  const std::string config = R"({"t":"${order.name}","n":{"c":"${order.count}"},"l":["${order.name}"]})";
  const std::string headers = HeadersWith(config);
  StepCache cache;
  struct Row {
    std::string vars;
    std::string want;  // the saved record's "value"
  };
  const Row rows[] = {
      {R"({"#project":"p1","order":{"name":"pump","count":3}})", R"({"l":["pump"],"n":{"c":3},"t":"pump"})"},
      {R"({"#project":"p1","order":{"name":"valve","count":5}})", R"({"l":["valve"],"n":{"c":5},"t":"valve"})"},
      {R"({"#project":"p1","order":{"name":"pump","count":3}})", R"({"l":["pump"],"n":{"c":3},"t":"pump"})"},
  };
  for (const Row& r : rows) {
    FakePlatform platform;
    platform.Set("FindTask", Answer{});
    Seen seen;
    JobRun run = RunJob(context::Context::Background(), platform, MakeJob(headers, r.vars), Recording(&seen),
                        logger::Level::Trace, cache);
    ASSERT_EQ(run.outcome, Outcome::kHandled) << run.log;
    const std::vector<testing::Call> calls = platform.Calls();
    ASSERT_EQ(calls.size(), 2u) << platform.Ops();
    json::Value saved;
    ASSERT_FALSE(json::Unmarshal(calls[1].arg, &saved));
    ASSERT_NE(saved.find("value"), nullptr);
    EXPECT_EQ(json::Marshal(*saved.find("value")).value, r.want) << r.vars;
  }
  // The jobs shared one read of the headers and of the configuration, which stays as read.
  EXPECT_EQ(cache.headers.Size(), 1u);
  ASSERT_EQ(cache.configs.Size(), 1u);
  const TextCache::Kept kept = cache.configs.Find(config);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(json::Marshal(*kept).value, R"({"l":["${order.name}"],"n":{"c":"${order.count}"},"t":"${order.name}"})");
}

// "#project" is taken in its textual form for every call's project header: null is empty,
// a number is its text.
TEST(FlowTask, ProjectHeader) {
  struct Row {
    const char* project;  // the JSON value of "#project"
    const char* header;
  } rows[] = {
      {R"("p1")", "p1"},
      {"null", ""},
      {"42", "42"},
      {"1.5", "1.5"},
      {"true", "true"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.project);
    FakePlatform platform;
    AnswerTheUser(platform);
    Seen seen;
    const std::string vars = std::string(R"({"#project":)") + r.project + R"(,"order":{"name":"pump"}})";
    const std::string headers = HeadersWith(R"({"t":"${order.name}"})");
    JobRun run = RunJob(context::Context::Background(), platform, MakeJob(headers, vars), Recording(&seen));
    EXPECT_EQ(run.outcome, Outcome::kHandled) << run.log;
    EXPECT_EQ(seen.project, r.header);
    EXPECT_EQ(platform.Ops(), "FindTask SaveTask");
    for (const auto& call : platform.Calls()) EXPECT_EQ(call.project, r.header) << call.op;
  }
}

// The project every call is made under is the variable "#project" as the decoded variables,
// written again, give it, however the job's text spells it, whether the task is found saved
// already or is saved now.
TEST(FlowTask, ProjectReadAsTheDecodedVariablesGiveIt) {
  struct Row {
    const char* vars;
    const char* project;  // nullptr: no project, the job fails
  } rows[] = {
      {R"({"#project":"p1","order":{"name":"pump"}})", "p1"},
      {R"(  { "order" : {"name":"pump"} , "#project" : "p 1" }  )", "p 1"},
      {R"({"#project":"<a&b>","order":{"name":"pump"}})", "<a&b>"},
      {R"({"\u0023project":"p1","order":{"name":"pump"}})", "p1"},               // an escaped name
      {R"({"#project":"p\u00312","order":{"name":"pump"}})", "p12"},             // an escaped text
      {R"({"#project":"项目","order":{"name":"pump"}})", "项目"},                  // beyond ASCII
      {"{\"#project\":\"p\xff\",\"order\":{\"name\":\"pump\"}}", "p\uFFFD"},   // not UTF-8
      {R"({"#project":"a","order":{"name":"pump"},"#project":"b"})", "b"},        // the last one holds
      {R"({"#project":"a","order":{"name":"pump"},"\u0023project":"c"})", "c"},  // the last one holds
      {R"({"#project":{"id":1},"order":{"name":"pump"}})", R"({"id":1})"},
      {R"({"order":{"name":"pump","#project":"p1"}})", nullptr},  // not at the top
  };
  // With the debug lines on, the variables are decoded and logged before anything is asked.
  for (const auto& r : rows) {
    for (const auto level : {logger::Level::Info, logger::Level::Debug}) {
      for (const bool saved : {true, false}) {
        SCOPED_TRACE(std::string(r.vars) + (saved ? " (saved already)" : " (new)") +
                     (level == logger::Level::Debug ? " with debug lines" : ""));
        FakePlatform platform;
        platform.Set("FindTask", Answer{.found = saved});
        Seen seen;
        JobRun run = RunJob(context::Context::Background(), platform,
                            MakeJob(HeadersWith(R"({"t":"${order.name}"})"), r.vars), Recording(&seen), level);
        if (r.project == nullptr) {
          EXPECT_EQ(run.outcome, Outcome::kFailed);
          EXPECT_EQ(run.step, Step::kProject);
          EXPECT_EQ(platform.Ops(), "");
          continue;
        }
        EXPECT_EQ(run.outcome, Outcome::kHandled) << run.log;
        EXPECT_EQ(platform.Ops(), saved ? "FindTask" : "FindTask SaveTask");
        for (const auto& call : platform.Calls()) EXPECT_EQ(call.project, r.project) << call.op;
        if (!saved) {
          EXPECT_EQ(seen.project, r.project);
          json::Value decoded;
          ASSERT_FALSE(json::Unmarshal(r.vars, &decoded));
          EXPECT_EQ(seen.variablesText, json::Marshal(decoded).value);
        }
      }
    }
  }
}

// The log level changes what is written, never the road: the same calls and the same end at
// every level. A re-delivered job whose text plainly holds its project is only checked, so
// with the debug lines on its variables are never decoded and have no line; a new job's
// variables line comes once they are decoded, after the existence check.
TEST(FlowTask, TheSameRoadAtEveryLogLevel) {
  const std::string headers = HeadersWith(R"({"t":"${order.name}"})");
  const std::string variablesLine = "流程 [approval] 变量数据: ";
  for (const bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "saved already" : "new");
    std::string ops[2];
    Step steps[2];
    int i = 0;
    for (const auto level : {logger::Level::Info, logger::Level::Debug}) {
      FakePlatform platform;
      platform.Set("FindTask", Answer{.found = saved});
      Seen seen;
      JobRun run = RunJob(context::Context::Background(), platform, MakeJob(headers, kVars), Recording(&seen), level);
      EXPECT_EQ(run.outcome, Outcome::kHandled) << run.log;
      ops[i] = platform.Ops();
      steps[i] = run.step;
      ++i;
      if (level != logger::Level::Debug) continue;
      const size_t existsLine = run.log.find("流程jobKey [2251799813685249] 存在");
      if (saved) {
        EXPECT_NE(existsLine, std::string::npos) << run.log;
        EXPECT_EQ(run.log.find(variablesLine), std::string::npos) << run.log;
      } else {
        EXPECT_NE(run.log.find(variablesLine), std::string::npos) << run.log;
      }
    }
    EXPECT_EQ(ops[0], ops[1]);
    EXPECT_EQ(steps[0], steps[1]);
  }
}

// A job whose work the stop cut short is left to the engine: neither saved nor to be failed,
// so it keeps its retries. The step is the one the stop came in.
TEST(FlowTask, CutShortByTheStop) {
  struct Row {
    const char* name;
    std::map<std::string, Answer> answers;  // the call during which the stop comes
    bool cancelledBefore;                   // the stop came before the job started
    std::string ops;
    std::string err;
    Step step;
  } rows[] = {
      {"during the existence check", {{"FindTask", Answer{.err = "context canceled", .cancel = true}}}, false,
       "FindTask", "根据jobKey查询任务错误: context canceled", Step::kLookup},
      {"during a lookup", {{kFindUser, Answer{.err = "context canceled", .cancel = true}}}, false,
       "FindTask FindRecord:user",
       "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 查询用户错误: context canceled", Step::kConvert},
      {"during the save", {{"SaveTask", Answer{.err = "context canceled", .cancel = true}}}, false,
       "FindTask FindRecord:user SaveTask", "保存任务错误: context canceled", Step::kSave},
      {"before the job, its first call failing", {{"FindTask", Answer{.err = "context canceled"}}}, true, "FindTask",
       "根据jobKey查询任务错误: context canceled", Step::kLookup},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const context::Context ctx = context::Context::Background().WithCancel();
    if (r.cancelledBefore) ctx.Cancel();
    FakePlatform platform;  // cancels the context each call is given
    AnswerTheUser(platform);
    for (const auto& [op, answer] : r.answers) platform.Set(op, answer);
    Seen seen;
    JobRun run = RunJob(ctx, platform, MakeJob(), Recording(&seen));
    EXPECT_EQ(run.outcome, Outcome::kLeft);
    EXPECT_EQ(run.err, r.err);
    EXPECT_EQ(run.step, r.step);
    EXPECT_EQ(platform.Ops(), r.ops);
  }
}

}  // namespace
}  // namespace vantrel::flow
