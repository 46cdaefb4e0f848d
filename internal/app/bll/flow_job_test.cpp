#include "internal/app/bll/flow_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "internal/app/bll/approval_record.h"
#include "service/flow/test_platform.h"
#include "service/init/zeebe/message_cap.h"
#include "service/init/zeebe/test_support.h"
#include "service/logger/test_log_capture.h"

namespace vantrel::app::bll {
namespace {

using flow::testing::Answer;
using flow::testing::FakePlatform;
using zeebe::testing::RecordingJobClient;

zeebe::ActivatedJob Job(const std::string& headers = R"({"config":"{\"title\":\"${order.name}\"}"})") {
  zeebe::ActivatedJob job;
  job.key = 2251799813685249;
  job.type = "approve-step";
  job.processInstanceKey = 2251799813685200;
  job.bpmnProcessId = "approval";
  job.elementId = "Activity_1";
  job.customHeaders = headers;
  job.variables = R"({"#project":"p1","order":{"name":"pump"}})";
  job.retries = 3;
  return job;
}

struct JobRun {
  flow::FlowResult result;
  std::vector<zeebe::FailJobCommand> commands;
  std::string log;
};

JobRun RunJob(const context::Context& ctx, FakePlatform& platform, RecordingJobClient& client,
              const zeebe::ActivatedJob& job, std::chrono::milliseconds transportBackOff = {}) {
  logger::testing::LogCapture log;
  const flow::Handler builder = NewApprovalRecordBuilder([] { return std::chrono::system_clock::now(); });
  flow::StepCache cache;
  flow::FlowResult result = RunFlowJob(ctx, client, job, platform, builder, cache, transportBackOff);
  return {std::move(result), client.Fails(), log.Text()};
}

// A failed job is failed once, with one retry fewer and its error text word for word, and the
// error line shows the same text; a text beyond the gateway's limit is capped alike in both.
TEST(RunFlowJob, FailsAFailedJobWithItsText) {
  const std::string longCause(zeebe::kMaxFailMessageBytes + 100, 'x');
  struct Row {
    const char* name;
    std::string headers;
    std::map<std::string, Answer> answers;
    std::string message;  // what the command carries and the line shows
    flow::Step step;
  } rows[] = {
      {"no config header", R"({"other":"x"})", {}, "未找到配置字段", flow::Step::kConfig},
      {"existence check fails", Job().customHeaders, {{"FindTask", Answer{.err = "internal error"}}},
       "根据jobKey查询任务错误: internal error", flow::Step::kLookup},
      {"save fails", Job().customHeaders, {{"SaveTask", Answer{.err = "flow down"}}}, "保存任务错误: flow down",
       flow::Step::kSave},
      {"a text beyond the cap", Job().customHeaders, {{"FindTask", Answer{.err = longCause}}},
       zeebe::CapMessage("根据jobKey查询任务错误: " + longCause), flow::Step::kLookup},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakePlatform platform;
    for (const auto& [op, answer] : r.answers) platform.Set(op, answer);
    RecordingJobClient client;
    const zeebe::ActivatedJob job = Job(r.headers);
    JobRun run = RunJob(context::Context::Background(), platform, client, job);
    EXPECT_EQ(run.result.outcome, flow::Outcome::kFailed);
    EXPECT_EQ(run.result.step, r.step);
    ASSERT_EQ(run.commands.size(), 1u);
    EXPECT_EQ(run.commands[0].jobKey, job.key);
    EXPECT_EQ(run.commands[0].retries, 2);
    EXPECT_EQ(run.commands[0].errorMessage, r.message);
    EXPECT_LE(run.commands[0].errorMessage.size(), zeebe::kMaxFailMessageBytes);
    EXPECT_NE(run.log.find("流程 [approval] " + r.message), std::string::npos);
  }
}

// The back-off goes with a job that failed on the way to the platform or Redis, wherever on its
// road that was, and never with one that failed on its own input: that one would fail the
// same way whenever it came back.
TEST(RunFlowJob, BacksOffOnlyAfterTransportFailures) {
  using std::chrono::milliseconds;
  const std::string lookup = R"({"config":"{\"limit\":\"${#$systemVariable.limit}\"}"})";
  struct Row {
    const char* name;
    std::string headers;
    std::map<std::string, Answer> answers;
    bool transport;
  } rows[] = {
      {"existence check unreachable", Job().customHeaders,
       {{"FindTask", Answer{.err = "Couldn't connect to server", .transport = true}}}, true},
      {"save timed out", Job().customHeaders,
       {{"SaveTask", Answer{.err = "Operation timed out after 1000 milliseconds", .transport = true}}}, true},
      {"placeholder lookup answered 503", lookup,
       {{"FindSystemVariable", Answer{.err = "service unavailable", .transport = true}}}, true},
      {"existence check answered 401", Job().customHeaders, {{"FindTask", Answer{.err = "unauthorized"}}}, false},
      {"placeholder lookup answered 400", lookup, {{"FindSystemVariable", Answer{.err = "bad query"}}}, false},
      {"no config header", R"({"other":"x"})", {}, false},
      {"config not JSON", R"({"config":"{title"})", {}, false},
      {"missing variable", R"({"config":"{\"title\":\"${order.colour}\"}"})", {}, false},
  };
  for (const milliseconds setting : {milliseconds(0), milliseconds(2500)}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (setting.count() > 0 ? ", back-off on" : ", back-off off"));
      FakePlatform platform;
      for (const auto& [op, answer] : r.answers) platform.Set(op, answer);
      RecordingJobClient client;
      JobRun run = RunJob(context::Context::Background(), platform, client, Job(r.headers), setting);
      EXPECT_EQ(run.result.outcome, flow::Outcome::kFailed);
      ASSERT_EQ(run.commands.size(), 1u);
      EXPECT_EQ(run.commands[0].retries, 2);
      EXPECT_EQ(run.commands[0].retryBackOff, r.transport ? setting : milliseconds(0)) << run.commands[0].errorMessage;
    }
  }
}

// A handled job sends no command; its line says it ended well.
TEST(RunFlowJob, HandledJobsAreNotFailed) {
  for (const bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "saved now" : "saved already");
    FakePlatform platform;
    if (!saved) platform.Set("FindTask", Answer{.found = true});
    RecordingJobClient client;
    JobRun run = RunJob(context::Context::Background(), platform, client, Job());
    EXPECT_EQ(run.result.outcome, flow::Outcome::kHandled);
    EXPECT_EQ(run.result.step, saved ? flow::Step::kSaved : flow::Step::kExisting);
    EXPECT_TRUE(run.commands.empty());
    EXPECT_EQ(platform.Ops(), saved ? "FindTask SaveTask" : "FindTask");
    EXPECT_NE(run.log.find("执行任务 [approval] 成功"), std::string::npos) << run.log;
  }
}

// When the fail-job command fails too, its error has a line of its own after the job's.
TEST(RunFlowJob, FailJobItselfFails) {
  FakePlatform platform;
  RecordingJobClient client(errors::New("rpc error: code = Unavailable desc = gateway gone"));
  JobRun run = RunJob(context::Context::Background(), platform, client, Job(R"({})"));
  EXPECT_EQ(run.result.outcome, flow::Outcome::kFailed);
  ASSERT_EQ(run.commands.size(), 1u);
  EXPECT_EQ(run.commands[0].errorMessage, "未找到配置字段");
  const size_t jobLine = run.log.find("流程 [approval] 未找到配置字段");
  const size_t failLine = run.log.find(
      "流程 [approval] 失败请求错误: fail job 2251799813685249: rpc error: code = Unavailable desc = gateway gone");
  ASSERT_NE(jobLine, std::string::npos) << run.log;
  ASSERT_NE(failLine, std::string::npos) << run.log;
  EXPECT_LT(jobLine, failLine);
  EXPECT_EQ(platform.Ops(), "");
}

// A job whose work the stop cut short is left to the engine: neither saved nor failed, so
// it keeps its retries; one warning line tells it. A fail command the stop cut short leaves
// the job as well.
TEST(RunFlowJob, CutShortByTheStop) {
  const std::string left = "流程 [approval] job 2251799813685249 left to the engine, cut short by the stop: ";
  struct Row {
    const char* name;
    std::map<std::string, Answer> answers;  // the call during which the stop comes
    bool failCommandCut;                    // the stop comes during the fail-job command instead
    bool cancelledBefore;                   // the stop came before the job started
    std::string ops;
    size_t commands;
    std::string line;  // the job's log line
  } rows[] = {
      {"during the existence check", {{"FindTask", Answer{.err = "context canceled", .cancel = true}}}, false, false,
       "FindTask", 0, left + "根据jobKey查询任务错误: context canceled"},
      {"during the save", {{"SaveTask", Answer{.err = "context canceled", .cancel = true}}}, false, false,
       "FindTask SaveTask", 0, left + "保存任务错误: context canceled"},
      {"before the job, its first call failing", {{"FindTask", Answer{.err = "context canceled"}}}, false, true,
       "FindTask", 0, left + "根据jobKey查询任务错误: context canceled"},
      {"during the fail-job command", {{"FindTask", Answer{.err = "internal error"}}}, true, false, "FindTask", 1,
       "流程 [approval] 失败请求错误: fail job 2251799813685249: context canceled"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const context::Context ctx = context::Context::Background().WithCancel();
    if (r.cancelledBefore) ctx.Cancel();
    FakePlatform platform;  // cancels the context each call is given
    for (const auto& [op, answer] : r.answers) platform.Set(op, answer);
    RecordingJobClient client(r.failCommandCut ? errors::New("context canceled") : errors::Error());
    if (r.failCommandCut) client.CancelOnCommand(ctx);
    JobRun run = RunJob(ctx, platform, client, Job());
    EXPECT_EQ(run.result.outcome, flow::Outcome::kLeft);
    EXPECT_EQ(run.commands.size(), r.commands);
    EXPECT_EQ(platform.Ops(), r.ops);
    EXPECT_NE(run.log.find(r.line), std::string::npos) << run.log;
  }
}

}  // namespace
}  // namespace vantrel::app::bll
