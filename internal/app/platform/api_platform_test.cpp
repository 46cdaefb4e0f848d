// The pipeline's platform through the API client, against a real redis-server holding the
// tokens and the platform stand-in on loopback: which request each call becomes, how the
// answers read in the pipeline's words, and that a call's own context ends its wait.

#include "internal/app/platform/api_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/api/test_env.h"
#include "service/errors/errors.h"
#include "service/flow/find_extra.h"
#include "service/flow/flow_task.h"
#include "service/flow/template.h"
#include "service/util/json/codec.h"

namespace vantrel::app::platform {
namespace {

using api::testing::TokenJSON;
using flow::Kind;
using namespace std::chrono_literals;
namespace stand_in = vantrel::testing::platform;

// The variables of one job: a project, references to platform records and odd values.
const char* const kVars = R"({"#project":"p1",
  "order":{"#$dev":{"id":"u7","_tableName":"user"},"#$node":{"id":"n1","_tableName":"node"}},
  "#$mod":{"id":"m1","_tableName":"model"},"#$dep":{"id":"d1","_tableName":"department"},
  "num":{"#$n":{"id":5,"_tableName":"node"},"#$u":{"id":5,"_tableName":"user"}},
  "odd":{"#$other":{"id":"o1","_tableName":"table"},"#$slash":{"id":"a/b","_tableName":"user"}},
  "plain":{"id":"k1","_tableName":"model"}})";

// These digits are spelled out again in the routes, answers and expected error texts below, so a
// new value must be changed there too.
constexpr int64_t kKey = 2251799813685249;

// A value that cannot be written becomes its error in angle brackets, so a comparison fails with
// the reason in view instead of stopping the helper.
std::string Show(const json::Value& v) {
  auto r = json::Marshal(v);
  return r.err ? "<" + r.err.message() + ">" : r.value;
}

// The decoder's error for text read where an object is expected.
std::string NotAnObject(const std::string& text) {
  // The expected text is taken from the decoder itself, so the rows below need no copy of its
  // wording and stay right when that wording changes.
  json::ObjectCheck check;
  return json::Unmarshal(text, &check).message();
}

class ApiPlatformTest : public api::testing::Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    // ApiPlatform keeps a bare reference, so the client behind MakeClient() has to live as long as
    // platform does.
    platform = std::make_unique<ApiPlatform>(*MakeClient());
    // p1 is the one project given a token here, good for another hour; the lookup for "nobody"
    // below counts on having none.
    SetToken("p1", TokenJSON("Bearer", "tok1", now_seconds + 3600));
  }

  // The lookup of path through the pipeline's FindExtra on this platform.
  errors::Result<flow::LookupResult> Find(std::string_view path, std::string_view vars = kVars) {
    // No project is passed here: the lookup takes it from "#project" in vars, which is how "p1"
    // gets into the requests.
    return flow::FindExtra(context::Context::Background(), *platform, path, vars);
  }

  std::unique_ptr<ApiPlatform> platform;
};

// The flow service's answer under the job key, in the pipeline's words: only an answer with
// members is a task saved; no answer, an answer that is no object and a refusal fail.
TEST_F(ApiPlatformTest, FindTaskReadsTheFlowServicesAnswer) {
  // One answer of the flow service and what FindTask must make of it. err and transport are
  // compared just for rows without a want, so a row that sets want can leave them out.
  struct Row {
    const char* name;
    stand_in::Answer answer;
    std::optional<flow::Task> want;  // none: the lookup fails
    std::string err{};               // the failure's text
    // Set for the 500 row and not for the 401 one: a server that is down counts as a transport
    // failure, a refusal does not.
    bool transport = false;
  } rows[] = {
      {"200 with the task", {200, R"({"id":"2251799813685249","type":"approve"})"}, flow::Task::kFound},
      {"200 with {}", {200, "{}"}, flow::Task::kMissing},
      {"200 with null", {200, "null"}, flow::Task::kMissing},
      {"201 with a task", {201, R"({"id":"2251799813685249"})"}, flow::Task::kMissing},
      {"204", {204, ""}, flow::Task::kMissing},
      {"404 with its text", {404, " none \n", "text/plain"}, flow::Task::kMissing},
      {"200 with a list", {200, "[1]"}, std::nullopt, NotAnObject("[1]")},
      {"200 that does not decode", {200, "{broken"}, std::nullopt, NotAnObject("{broken")},
      {"401", {401, " unauthorized\n", "text/plain"}, std::nullopt, "unauthorized"},
      {"500", {500, "down", "text/plain"}, std::nullopt, "down", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Requests of the row before must go, or the check for exactly one request further down would
    // count them too.
    server->ClearRequests();
    // The same route is set anew for each row, and the test relies on the newest answer taking the
    // place of the last one.
    server->Route("GET", "/flow/flowTask/2251799813685249", r.answer);
    auto got = platform->FindTask(context::Context::Background(), "p1", kKey);
    if (r.want) {
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.value, *r.want);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.message(), r.err);
      EXPECT_EQ(errors::IsTransport(got.err), r.transport);
    }
    const auto reqs = server->Requests();
    // Exactly one request, for the failing rows as well: a 500 is not tried again within the call.
    // The assertion also guards the reqs[0] reads that follow.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].Header("x-request-project"), "p1");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok1");
  }

  // A project without a token: the lookup fails before anything is sent.
  server->ClearRequests();
  auto none = platform->FindTask(context::Context::Background(), "nobody", kKey);
  ASSERT_TRUE(none.err);
  // This is the token store's own error for a missing key, passed on unchanged; the empty request
  // count then shows that the token is looked up before the platform is asked.
  EXPECT_EQ(none.err.message(), "redis: nil");
  EXPECT_EQ(server->RequestCount(), 0u);
}

// Checks both directions of a save: the record must go out as JSON with the project and its token,
// and the answer decides the result. A 200 is not enough, since a list in place of an object makes
// the save fail although the record was sent.
TEST_F(ApiPlatformTest, SaveTaskSendsTheRecord) {
  const json::Value record(json::Object{{"id", json::Value("2251799813685249")}, {"type", json::Value("approve")}});
  struct Row {
    const char* name;
    stand_in::Answer answer;
    std::string err;  // empty: saved
    bool transport = false;
  } rows[] = {
      {"answered with the task", {200, R"({"id":"2251799813685249"})"}, ""},
      {"answered with a list", {200, "[]"}, NotAnObject("[]")},
      {"refused", {400, "bad record", "text/plain"}, "bad record"},
      {"down", {503, "unavailable", "text/plain"}, "unavailable", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    server->ClearRequests();
    server->Route("POST", "/flow/flowTask", r.answer);
    auto err = platform->SaveTask(context::Context::Background(), "p1", record);
    // An errors::Error without a failure has an empty message, so this one comparison covers the
    // saved row and the failed ones.
    EXPECT_EQ(err.message(), r.err);
    EXPECT_EQ(errors::IsTransport(err), r.transport);
    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The body is compared byte for byte and for every row, so it must be the same whatever the
    // answer turns out to be.
    EXPECT_EQ(reqs[0].body, R"({"id":"2251799813685249","type":"approve"})");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("x-request-project"), "p1");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok1");
  }
}

// Each record a variable refers to is asked of its own service path, for the project of the
// job, with its token.
TEST_F(ApiPlatformTest, TableReferences) {
  server->Route("GET", "/core/user/u7", stand_in::Answer(200, R"({"name":"Li Lei","tags":["a","b"],"age":30})"));
  server->Route("GET", "/core/node/_id/n1", stand_in::Answer(200, R"({"name":"pump","attrs":{"t":[1,2.50]}})"));
  server->Route("GET", "/core/model/m1", stand_in::Answer(200, R"({"name":"motor","v":null})"));
  server->Route("GET", "/core/department/d1", stand_in::Answer(200, R"({"name":"ops"})"));
  // In the variables this id is the number 5, which has to become the path text "5". Node and user
  // share it on purpose: a lookup that mixed up the tables would read "user five" where "five" is
  // expected.
  server->Route("GET", "/core/node/_id/5", stand_in::Answer(200, R"({"name":"five"})"));
  server->Route("GET", "/core/user/5", stand_in::Answer(200, R"({"name":"user five"})"));
  // The slash of id a/b must travel as %2F; left bare it would split the id into two path segments
  // and miss this route.
  server->Route("GET", "/core/user/a%2Fb", stand_in::Answer(200, R"({"name":"slashed"})"));
  server->Route("GET", "/core/model/k1", stand_in::Answer(200, R"({"name":"first component"})"));

  // A variable path, the request it must cause and the value read from the answer. For
  // "order.#$dev.tags.1" the user u7 is fetched, then index 1, counted from 0, of ["a","b"] gives
  // "b" as a string; without the index the whole list comes back as JSON. A null has its own kind
  // and an empty text, and 2.50 reads back as "2.5".
  struct Row {
    const char* path;
    const char* request;  // the request path the stand-in must see
    Kind kind;
    const char* text;
  } rows[] = {
      {"order.#$dev.name", "/core/user/u7", Kind::String, "Li Lei"},
      {"order.#$dev.tags.1", "/core/user/u7", Kind::String, "b"},
      {"order.#$dev.tags", "/core/user/u7", Kind::JSON, R"(["a","b"])"},
      {"order.#$node.attrs.t.1", "/core/node/_id/n1", Kind::Number, "2.5"},
      {"#$mod.name", "/core/model/m1", Kind::String, "motor"},
      {"#$mod.v", "/core/model/m1", Kind::Null, ""},
      {"#$dep.name", "/core/department/d1", Kind::String, "ops"},
      {"num.#$n.name", "/core/node/_id/5", Kind::String, "five"},
      {"num.#$u.name", "/core/user/5", Kind::String, "user five"},
      {"odd.#$slash.name", "/core/user/a%2Fb", Kind::String, "slashed"},
      {"plain.name", "/core/model/k1", Kind::String, "first component"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    server->ClearRequests();
    auto got = Find(r.path);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.kind, r.kind);
    EXPECT_EQ(got.value.String(), r.text);
    const auto reqs = server->Requests();
    // The first three rows all read user u7, yet each must send its own request, so no answer is
    // carried over from one lookup to the next.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, r.request);
    EXPECT_EQ(reqs[0].Header("x-request-project"), "p1");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok1");
  }
  // A record whose answer is not JSON reads as an empty one.
  server->Route("GET", "/core/user/u7", stand_in::Answer(200, "Li Lei", "text/plain"));
  // Called directly, since FindExtra would go on to look for a member in the record. FindTask
  // treats an undecodable 200 as a failure; a record is more lenient.
  auto plain = platform->FindRecord(context::Context::Background(), "p1", flow::Table::kUser, "u7");
  ASSERT_FALSE(plain.err) << plain.err.message();
  EXPECT_TRUE(plain.value.empty());
}

TEST_F(ApiPlatformTest, SystemVariables) {
  // One route serves every variable, so the handler picks the answer by the uid it finds in the
  // query. The search text includes the quotes, so a uid matches as a whole JSON string. Whatever
  // matches nothing gets the "limit" answer.
  server->Route("GET", "/core/systemVariable", [](const stand_in::Request& req) {
    const auto q = req.params.find("query");
    if (q != req.params.end() && q->second.find("\"nullv\"") != std::string::npos) {
      return stand_in::Answer(200, R"([{"uid":"nullv","type":"x","value":null}])");
    }
    if (q != req.params.end() && q->second.find("\"obj\"") != std::string::npos) {
      // Two entries are listed so that the direct call at the end can show that the first one is
      // used and "2nd" is passed over.
      return stand_in::Answer(200, R"([{"uid":"obj","type":"object","value":{"b":2,"a":[1]}},{"uid":"2nd","value":1}])");
    }
    if (q != req.params.end() && q->second.find("\"none\"") != std::string::npos) return stand_in::Answer(200, "[]");
    return stand_in::Answer(200, R"([{"uid":"limit","type":"number","value":42}])");
  });
  // Keeps the last row's request beyond the loop for the check of the raw query. That check looks
  // for the uid obj, so the obj row must stay last.
  std::optional<stand_in::Request> seen;
  // A path, the uid that must be asked for and the value expected. In "x.#$systemVariable.limit.y"
  // the parts around the variable make no difference: the uid is still "limit" and the result 42.
  struct Row {
    const char* path;
    const char* uid;
    Kind kind;
    const char* text;
  } rows[] = {
      {"#$systemVariable.limit", "limit", Kind::Number, "42"},
      {"x.#$systemVariable.limit.y", "limit", Kind::Number, "42"},
      {"#$systemVariable.nullv", "nullv", Kind::Null, ""},
      {"#$systemVariable.obj", "obj", Kind::JSON, R"({"a":[1],"b":2})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    server->ClearRequests();
    auto got = Find(r.path);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.kind, r.kind);
    EXPECT_EQ(got.value.String(), r.text);
    const auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    seen = reqs[0];
    EXPECT_EQ(seen->path, "/core/systemVariable");
    EXPECT_EQ(seen->Header("x-request-project"), "p1");
    const auto q = seen->params.find("query");
    ASSERT_NE(q, seen->params.end());
    // params holds the decoded query, so it is compared as plain JSON. For the first row the text
    // is {"filter":{"uid":"limit"},"project":{"type":1,"uid":1,"value":1}}, with the members in
    // sorted order.
    EXPECT_EQ(q->second, std::string(R"({"filter":{"uid":")") + r.uid + R"("},"project":{"type":1,"uid":1,"value":1}})");
  }
  // The query as encoded on the wire.
  EXPECT_NE(seen->rawQuery.find("query=%7B%22filter%22%3A%7B%22uid%22%3A%22obj%22%7D"), std::string::npos)
      << seen->rawQuery;

  // The first one listed answers; none listed is none.
  auto first = platform->FindSystemVariable(context::Context::Background(), "p1", "obj");
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_TRUE(first.value);
  EXPECT_EQ(first.value->Uid, "obj");
  EXPECT_EQ(first.value->Type, "object");
  // The answer lists b before a, but marshalling sorts the members, so the expected text starts
  // with a.
  EXPECT_EQ(Show(first.value->Value), R"({"a":[1],"b":2})");
  auto none = platform->FindSystemVariable(context::Context::Background(), "p1", "none");
  ASSERT_FALSE(none.err) << none.err.message();
  // At this level a variable that is not there is a result without a value and no error; the
  // pipeline's lookup turns it into one, as PlatformFailures checks.
  EXPECT_FALSE(none.value);
}

TEST(SystemVariableQuery, Encoding) {
  auto q = json::Marshal(SystemVariableQuery("a<b"));
  ASSERT_FALSE(q.err);
  EXPECT_EQ(q.value, R"({"filter":{"uid":"a\u003cb"},"project":{"type":1,"uid":1,"value":1}})");
}

// The platform's failures reach the lookups with their text and their kind.
TEST_F(ApiPlatformTest, PlatformFailures) {
  // The answer ends in a line break and the expected messages do not: the client's error text is
  // the body trimmed.
  const stand_in::Answer fail(500, "boom\n", "text/plain");
  server->Route("GET", "/core/user/u7", fail);
  server->Route("GET", "/core/node/_id/n1", fail);
  server->Route("GET", "/core/model/m1", fail);
  server->Route("GET", "/core/department/d1", fail);
  server->Route("GET", "/core/systemVariable", [](const stand_in::Request& req) {
    if (req.params.find("query")->second.find("\"none\"") != std::string::npos) return stand_in::Answer(200, "[]");
    return stand_in::Answer(500, "boom\n", "text/plain");
  });
  // The lookup puts its own words before the client's text, and the transport mark must survive
  // that wrapping. The last row is different: its 200 with an empty list is a proper answer, so
  // the missing variable is an error but no transport failure.
  struct Row {
    const char* path;
    const char* want;
    bool transport;
  } rows[] = {
      {"order.#$dev.name", "查询用户错误: boom", true},
      {"order.#$node.name", "查询资产错误: boom", true},
      {"#$mod.name", "查询模型错误: boom", true},
      {"#$dep.name", "查询部门错误: boom", true},
      {"#$systemVariable.limit", "查询资产错误: boom", true},
      {"#$systemVariable.none", "项目 [p1] 系统变量 [none] 未找到", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    server->ClearRequests();
    auto got = Find(r.path);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message(), r.want);
    EXPECT_EQ(errors::IsTransport(got.err), r.transport);
    EXPECT_EQ(server->RequestCount(), 1u);
  }
}

// A platform that cannot be reached: every call fails as a transport failure, which the
// worker backs off from.
TEST_F(ApiPlatformTest, UnreachablePlatformIsATransportFailure) {
  api::Config closed;
  // The test depends on nothing listening on this port, so that connecting fails at once instead
  // of being answered.
  closed.Host = "127.0.0.1:" + std::to_string(vantrel::testing::redis::FreePort());
  ApiPlatform unreachable(*MakeClient(closed));
  const auto ctx = context::Context::Background();
  // The four calls return different result types; wrapping each in a function that gives back just
  // its error lets one loop check them all.
  const std::pair<const char*, std::function<errors::Error()>> calls[] = {
      {"FindTask", [&] { return unreachable.FindTask(ctx, "p1", kKey).err; }},
      {"SaveTask", [&] { return unreachable.SaveTask(ctx, "p1", json::Value(json::Object{})); }},
      {"FindSystemVariable", [&] { return unreachable.FindSystemVariable(ctx, "p1", "limit").err; }},
      {"FindRecord", [&] { return unreachable.FindRecord(ctx, "p1", flow::Table::kNode, "n1").err; }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const errors::Error err = call();
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::IsTransport(err)) << err.message();
  }
}

// A project ID from the variables never forms a header line of its own.
TEST_F(ApiPlatformTest, ProjectWithLineBreakSendsNothing) {
  // The route would answer with a good record, so a request that did slip through would make the
  // lookup succeed and the test fail.
  server->Route("GET", "/core/user/u7", stand_in::Answer(200, R"({"name":"Li Lei"})"));
  const std::string project = "p1\r\nX-Injected: 1";
  // With a token stored under this very project, the lookup cannot fail for want of one; the
  // failure has to come from the line break.
  SetToken(project, TokenJSON("Bearer", "tok1", now_seconds + 3600));
  // In this raw string \r\n are JSON escapes. They decode to the real line break in project, so
  // both spell the same ID.
  const std::string vars = R"({"#project":"p1\r\nX-Injected: 1","order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  auto got = Find("order.#$dev.name", vars);
  ASSERT_TRUE(got.err);
  // rfind with position 0 tests for a prefix; the client's own wording after it is left open.
  EXPECT_EQ(got.err.message().rfind("查询用户错误: ", 0), 0u) << got.err.message();
  EXPECT_EQ(server->RequestCount(), 0u);
}

// Cancelling the context a call is given ends the call while the platform holds its answer,
// with the context's error; the client's own context is never cancelled here. Through the
// whole pipeline, the job is then left to the engine.
TEST_F(ApiPlatformTest, CancellingTheCallsContextEndsItsWait) {
  // Ten minutes is far beyond the limits used below, so within the test a call can end just by its
  // cancellation.
  const auto held = stand_in::Answer(200, "{}").WithDelay(10min);  // until the stand-in stops
  server->Route("GET", "/flow/flowTask/2251799813685249", held);
  server->Route("POST", "/flow/flowTask", held);
  server->Route("GET", "/core/systemVariable", held);
  server->Route("GET", "/core/user/u7", held);
  const std::string base = "GET http://" + server->host();
  struct Row {
    const char* name;
    // Each call takes the context from the loop, because every row needs one of its own to cancel.
    std::function<errors::Error(const context::Context&)> call;
    std::string want;
  } rows[] = {
      {"FindTask", [&](const context::Context& ctx) { return platform->FindTask(ctx, "p1", kKey).err; },
       base + "/flow/flowTask/2251799813685249: context canceled"},
      {"SaveTask",
       [&](const context::Context& ctx) { return platform->SaveTask(ctx, "p1", json::Value(json::Object{})); },
       "POST http://" + server->host() + "/flow/flowTask: context canceled"},
      {"FindSystemVariable",
       [&](const context::Context& ctx) { return platform->FindSystemVariable(ctx, "p1", "limit").err; },
       base + "/core/systemVariable?query=" +
           "%7B%22filter%22%3A%7B%22uid%22%3A%22limit%22%7D%2C%22project%22%3A%7B%22type%22%3A1%2C%22uid%22%3A1%2C%22" +
           "value%22%3A1%7D%7D: context canceled"},
      {"FindRecord",
       [&](const context::Context& ctx) { return platform->FindRecord(ctx, "p1", flow::Table::kUser, "u7").err; },
       base + "/core/user/u7: context canceled"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    server->ClearRequests();
    // A cancelled context stays cancelled, so sharing one would end the next row's call before it
    // sent anything.
    const context::Context ctx = context::Context::Background().WithCancel();
    // Written by the caller thread and read after join(), which orders the two; no lock is needed.
    errors::Error err;
    std::thread caller([&] { err = r.call(ctx); });
    // Waiting for the request makes sure the cancellation meets a call that is already waiting for
    // its answer. This is EXPECT and not ASSERT because leaving the function with caller unjoined
    // would terminate the program.
    EXPECT_TRUE(server->WaitForRequests(1, 10s));
    const auto cancelled = std::chrono::steady_clock::now();
    ctx.Cancel();
    caller.join();
    // Five seconds leaves room for a slow machine and is still far below the ten minutes the
    // answer is held.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
    EXPECT_EQ(err.message(), r.want);
    // A cancellation must not look like an unreachable platform, or the worker would back off
    // because of its own stop.
    EXPECT_FALSE(errors::IsTransport(err));
  }

  // The job's whole road: the stop comes while the existence check waits.
  server->ClearRequests();
  // The header's value is JSON text inside JSON, so the step configuration appears as an escaped
  // string and not as an object.
  const std::string headers = json::Marshal(json::Object{{"config", json::Value(R"({"t":"x"})")}}).value;
  flow::Job job;
  job.key = kKey;
  job.bpmnProcessId = "approval";
  job.customHeaders = headers;
  job.variables = R"({"#project":"p1"})";
  // Hands the data back unchanged, so the handler adds no failure of its own to the result.
  const flow::Handler handler = [](const flow::DecodedJob&, const json::Value& data) -> errors::Result<json::Value> {
    return {data, {}};
  };
  flow::StepCache cache;
  const context::Context ctx = context::Context::Background().WithCancel();
  flow::FlowResult result;
  std::thread worker([&] { result = flow::FlowTask(ctx, job, *platform, handler, cache); });
  EXPECT_TRUE(server->WaitForRequests(1, 10s));
  ctx.Cancel();
  worker.join();
  // Left, not failed: the stop says nothing about the job itself. The step shows that it came
  // during the lookup, before a task was saved.
  EXPECT_EQ(result.outcome, flow::Outcome::kLeft);
  EXPECT_EQ(result.step, flow::Step::kLookup);
  EXPECT_EQ(result.err.message(), "根据jobKey查询任务错误: " + base + "/flow/flowTask/2251799813685249: context canceled");
}

// Jobs run on several handler threads at once and share the client and the platform.
TEST_F(ApiPlatformTest, SeveralJobsAtOnce) {
  server->Route("GET", "/core/user/u7", stand_in::Answer(200, R"({"name":"Li Lei"})"));
  const std::string vars = R"({"#project":"p1","n":5,"order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  constexpr int kThreads = 4;
  constexpr int kJobs = 20;
  // Sized up front so that the threads never grow it. Each job writes its own slot, t * kJobs + j,
  // for example slot 23 for thread 1 and job 3, so no lock is needed.
  std::vector<std::string> results(kThreads * kJobs);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int j = 0; j < kJobs; ++j) {
        json::Value config;
        EXPECT_FALSE(json::Unmarshal(R"({"who":"${order.#$dev.name}","n":["${n}-${n}"]})", &config));
        auto got = flow::ConvertVariable(context::Context::Background(), *platform, vars, config);
        // An error's text takes the place of the result, so the comparison after the join shows
        // what went wrong.
        results[t * kJobs + j] = got.err ? got.err.message() : Show(got.value);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, R"({"n":["5-5"],"who":"Li Lei"})");
  // 4 threads with 20 jobs make 80 requests: each job fetches the user once, and none is answered
  // from another job's lookup.
  EXPECT_EQ(server->RequestCount(), static_cast<size_t>(kThreads * kJobs));
}

}  // namespace
}  // namespace vantrel::app::platform
