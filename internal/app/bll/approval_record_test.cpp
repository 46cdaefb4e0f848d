/*
 * Tests the approval record builder in two ways: called directly with jobs decoded here, and run
 * inside the pipeline against a fake platform. The helpers make a gateway job, a clock that stands
 * still and a decoded job, so a record's whole text can be compared. The direct tests pass a job
 * through JobView and Decoded into the builder; the last one hands the job itself to RunFlowJob
 * and reads the record back from the recorded save call.
 */
#include "internal/app/bll/approval_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/app/bll/flow_job.h"
#include "service/flow/flow_task.h"
#include "service/flow/test_platform.h"
#include "service/init/zeebe/test_support.h"
#include "service/util/json/codec.h"

namespace vantrel::app::bll {
namespace {

using namespace std::chrono;

// Reads its arguments as UTC, because sys_days counts from the system clock's epoch with no time
// zone: At(2026, 1, 2, 16, 30, 0) is 00:30 on 3 January in UTC+8.
system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

timex::WallNow Fixed(system_clock::time_point t) {
  return [t] { return t; };
}

// The config header is JSON text inside a JSON string, hence the escaped quotes. The builder
// doesn't read customHeaders; the ${order.name} placeholder matters only when the pipeline runs
// the job, and vars must then hold an order with a name.
zeebe::ActivatedJob Job(int64_t key, const std::string& vars) {
  zeebe::ActivatedJob job;
  job.key = key;
  job.processInstanceKey = 2251799813685200;
  job.bpmnProcessId = "approval";
  job.elementId = "Activity_1";
  job.customHeaders = R"({"config":"{\"title\":\"${order.name}\"}"})";
  job.variables = vars;
  job.retries = 3;
  return job;
}

// The job as the pipeline hands it to the builder; job must outlive it.
flow::DecodedJob Decoded(const flow::Job& job) {
  flow::DecodedJob d{job, std::make_shared<const json::Value>(json::Value::MakeObject()), {}, {}, "p1"};
  // The error converts to true when the text doesn't parse; the variables then become JSON null
  // rather than whatever the attempt left behind.
  if (json::Unmarshal(job.variables, &d.variables)) d.variables = json::Value();
  // Written from the decoded value, not copied from the job, so the two fields agree even after a
  // failed parse.
  d.variablesText = json::Marshal(d.variables).value;
  return d;
}

// Only an object becomes a record's value.
TEST(ApprovalRecord, RefusesDataThatIsNotAnObject) {
  const flow::Handler build = NewApprovalRecordBuilder(Fixed(At(2026, 1, 2, 16, 30, 0)));
  const zeebe::ActivatedJob job = Job(7, R"({"#project":"p1"})");
  struct Row {
    const char* name;
    json::Value data;
  } rows[] = {
      {"text", json::Value("pump")},
      {"empty text", json::Value("")},
      {"boolean", json::Value(true)},
      {"null", json::Value()},
      {"number", json::Value(3)},
      {"list", json::Value(json::Array{json::Value("a")})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The job view and the decoded job are temporaries that live to the end of this full
    // expression, so they outlast the builder's call. Storing Decoded's result in a variable would
    // need a named view beside it.
    auto got = build(Decoded(JobView(job)), r.data);
    EXPECT_EQ(got.err.message(), "转换数据格式非对象");
  }
  auto empty = build(Decoded(JobView(job)), json::Value::MakeObject());
  EXPECT_FALSE(empty.err) << "an empty object is an object";
}

// createTime is the injected clock's instant in UTC+8 ("CST"), whatever the machine's zone.
TEST(ApprovalRecord, CreateTimeFromTheInjectedClock) {
  struct Row {
    system_clock::time_point now;
    const char* want;
  } rows[] = {
      {At(2026, 1, 2, 16, 30, 0), "2026-01-03 00:30:00"},  // the next day
      {At(2026, 1, 2, 0, 0, 0), "2026-01-02 08:00:00"},
      {At(2026, 1, 2, 16, 30, 0, 999), "2026-01-03 00:30:00"},  // fractions dropped, not rounded
      {At(2026, 12, 31, 15, 59, 59), "2026-12-31 23:59:59"},
      {At(2026, 12, 31, 16, 0, 0), "2027-01-01 00:00:00"},  // the next year
      {At(2028, 2, 28, 16, 0, 1), "2028-02-29 00:00:01"},   // a leap day
  };
  const zeebe::ActivatedJob job = Job(7, R"({"#project":"p1"})");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    // The clock is bound when the builder is made, so each row needs its own builder.
    auto got = NewApprovalRecordBuilder(Fixed(r.now))(Decoded(JobView(job)), json::Value::MakeObject());
    ASSERT_FALSE(got.err) << got.err.message();
    const json::Value* createTime = got.value.find("createTime");
    ASSERT_NE(createTime, nullptr);
    EXPECT_EQ(createTime->as_string(), r.want);
  }
}

// One builder serves every job: each record carries its own job's fields, and its variables
// are the job's as decoded (the codec's member order and number forms).
TEST(ApprovalRecord, RecordOfEachJob) {
  const flow::Handler build = NewApprovalRecordBuilder(Fixed(At(2026, 1, 2, 16, 30, 0)));
  struct Row {
    // INT64_MAX lies far above 2^53, where doubles skip integers: a detour through one would turn
    // 9223372036854775807 into 9223372036854775808.
    int64_t key;
    const char* vars;
    const char* want;
  } rows[] = {
      {2251799813685249, R"({ "order": {"name":"pump", "n": 1e3}, "#project":"p1" })",
       R"({"bpmnProcessId":"approval","createTime":"2026-01-03 00:30:00","elementId":"Activity_1",)"
       R"("id":"2251799813685249","jobKey":2251799813685249,"process":"START",)"
       R"("processinstancekey":2251799813685200,"type":"approve","value":{"title":"pump"},)"
       R"("variables":{"#project":"p1","order":{"n":1000,"name":"pump"}}})"},
      {INT64_MAX, "null",
       R"({"bpmnProcessId":"approval","createTime":"2026-01-03 00:30:00","elementId":"Activity_1",)"
       R"("id":"9223372036854775807","jobKey":9223372036854775807,"process":"START",)"
       R"("processinstancekey":2251799813685200,"type":"approve","value":{"title":"pump"},"variables":null})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    const zeebe::ActivatedJob job = Job(r.key, r.vars);
    auto got = build(Decoded(JobView(job)), json::Value(json::Object{{"title", json::Value("pump")}}));
    ASSERT_FALSE(got.err) << got.err.message();
    // Comparing the whole text also catches a missing or extra member. In the first row 1e3 comes
    // back as 1000 and "#project" moves ahead of "order".
    EXPECT_EQ(json::Marshal(got.value).value, r.want);
  }
}

// Through the pipeline, the save carries the record built from the pipeline's own decoding.
TEST(ApprovalRecord, SavedByThePipeline) {
  flow::testing::FakePlatform platform;
  zeebe::testing::RecordingJobClient client;
  const zeebe::ActivatedJob job = Job(2251799813685249, R"({"#project":"p1","order":{"name":"pump","n":2.50}})");
  flow::StepCache cache;
  const flow::FlowResult result =
      RunFlowJob(context::Context::Background(), client, job, platform,
                 NewApprovalRecordBuilder(Fixed(At(2026, 1, 2, 16, 30, 0))), cache, std::chrono::milliseconds(0));
  EXPECT_EQ(result.outcome, flow::Outcome::kHandled);
  EXPECT_TRUE(client.Fails().empty());
  const auto calls = platform.Calls();
  // The existence check is calls[0] and the save calls[1]. The assert ends the test before a
  // shorter list is indexed.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].op, "SaveTask");
  EXPECT_EQ(calls[1].project, "p1");
  EXPECT_EQ(calls[1].arg,
            R"({"bpmnProcessId":"approval","createTime":"2026-01-03 00:30:00","elementId":"Activity_1",)"
            R"("id":"2251799813685249","jobKey":2251799813685249,"process":"START",)"
            R"("processinstancekey":2251799813685200,"type":"approve","value":{"title":"pump"},)"
            R"("variables":{"#project":"p1","order":{"n":2.5,"name":"pump"}}})");
}

}  // namespace
}  // namespace vantrel::app::bll
