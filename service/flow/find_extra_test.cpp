#include "service/flow/find_extra.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "service/api/test_env.h"
#include "service/flow/template.h"
#include "service/flow/test_lookup_compare.h"
#include "service/util/json/codec.h"
#include "service/util/timex/timex.h"

namespace vantrel::flow {
namespace {

using std::chrono::seconds;

// The variables of one job: a project, references to platform records and odd values.
const char* const kVars = R"({"#project":"p1",
  "order":{"#$dev":{"id":"u7","_tableName":"user"},"#$node":{"id":"n1","_tableName":"node"}},
  "#$mod":{"id":"m1","_tableName":"model"},"#$dep":{"id":"d1","_tableName":"department"},
  "num":{"#$n":{"id":5,"_tableName":"node"},"#$u":{"id":5,"_tableName":"user"}},
  "odd":{"#$other":{"id":"o1","_tableName":"table"},"#$slash":{"id":"a/b","_tableName":"user"}},
  "empty":{"#$noid":{"id":"","_tableName":"user"},"#$nulltable":{"id":"x","_tableName":null},
           "#$notable":{"id":"x"}},
  "plain":{"id":"k1","_tableName":"model"}})";

class FindExtraTest : public api::testing::Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    platform = std::make_unique<ApiPlatform>(*MakeClient());
    SetToken("p1", api::testing::TokenJSON("Bearer", "tok1", now_seconds + 3600));
  }

  std::unique_ptr<ApiPlatform> platform;  // the pipeline's calls through the client

  errors::Result<LookupResult> Find(std::string_view path, std::string_view vars = kVars) {
    return FindExtra(context::Context::Background(), *platform, path, vars);
  }
};

TEST_F(FindExtraTest, TableReferences) {
  server->Route("GET", "/core/user/u7", vantrel::testing::platform::Answer(200, R"({"name":"Li Lei","tags":["a","b"],"age":30})"));
  server->Route("GET", "/core/node/_id/n1", vantrel::testing::platform::Answer(200, R"({"name":"pump","attrs":{"t":[1,2.50]}})"));
  server->Route("GET", "/core/model/m1", vantrel::testing::platform::Answer(200, R"({"name":"motor","v":null})"));
  server->Route("GET", "/core/department/d1", vantrel::testing::platform::Answer(200, R"({"name":"ops"})"));
  server->Route("GET", "/core/node/_id/5", vantrel::testing::platform::Answer(200, R"({"name":"five"})"));
  server->Route("GET", "/core/user/5", vantrel::testing::platform::Answer(200, R"({"name":"user five"})"));
  server->Route("GET", "/core/user/a%2Fb", vantrel::testing::platform::Answer(200, R"({"name":"slashed"})"));
  server->Route("GET", "/core/model/k1", vantrel::testing::platform::Answer(200, R"({"name":"first component"})"));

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
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, r.request);
    EXPECT_EQ(reqs[0].Header("x-request-project"), "p1");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok1");
  }
}

TEST_F(FindExtraTest, NodeUidIsTheStoredId) {
  struct Row {
    const char* path;
    Kind kind;
    const char* raw;
  } rows[] = {
      {"order.#$node.uid", Kind::String, R"("n1")"},
      {"order.#$node.uid.more.parts", Kind::String, R"("n1")"},
      {"num.#$n.uid", Kind::Number, "5"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto got = Find(r.path);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.kind, r.kind);
    EXPECT_EQ(got.value.raw, r.raw);
  }
  // A lone placeholder keeps the numeric ID a number.
  auto typed = TemplateVariableFlowBytes(context::Context::Background(), *platform, "${num.#$n.uid}", kVars);
  ASSERT_FALSE(typed.err) << typed.err.message();
  EXPECT_TRUE(typed.value == json::Value(5.0));
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST_F(FindExtraTest, SystemVariables) {
  server->Route("GET", "/core/systemVariable", [](const vantrel::testing::platform::Request& req) {
    const auto q = req.params.find("query");
    if (q != req.params.end() && q->second.find("\"nullv\"") != std::string::npos) {
      return vantrel::testing::platform::Answer(200, R"([{"uid":"nullv","type":"x","value":null}])");
    }
    if (q != req.params.end() && q->second.find("\"obj\"") != std::string::npos) {
      return vantrel::testing::platform::Answer(200, R"([{"uid":"obj","type":"object","value":{"b":2,"a":[1]}},{"uid":"2nd","value":1}])");
    }
    return vantrel::testing::platform::Answer(200, R"([{"uid":"limit","type":"number","value":42}])");
  });
  std::optional<vantrel::testing::platform::Request> seen;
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
    EXPECT_EQ(q->second, std::string(R"({"filter":{"uid":")") + r.uid + R"("},"project":{"type":1,"uid":1,"value":1}})");
  }
  // The query as encoded on the wire.
  EXPECT_NE(seen->rawQuery.find("query=%7B%22filter%22%3A%7B%22uid%22%3A%22obj%22%7D"), std::string::npos)
      << seen->rawQuery;
}

TEST_F(FindExtraTest, Errors) {
  server->Route("GET", "/core/user/u7", vantrel::testing::platform::Answer(200, R"({"name":"Li Lei"})"));
  const std::string noProject = R"({"order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  const std::string nullProject = R"({"#project":null,"order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  const std::string emptyProject = R"({"#project":"","order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  struct Row {
    const char* name;
    std::string path;
    std::string vars;
    const char* want;
    size_t requests;
  } rows[] = {
      {"reference is last", "#$systemVariable", kVars, "配置格式不正确", 0},
      {"reference last, no project either", "#$systemVariable", noProject, "配置格式不正确", 0},
      {"one component", "single", kVars, "配置格式不正确", 0},
      {"empty path", "", kVars, "配置格式不正确", 0},
      {"reference at the end", "order.#$dev", kVars, "配置格式不正确", 0},
      {"project absent", "order.#$dev.name", noProject, "项目ID变量为空", 0},
      {"project null", "order.#$dev.name", nullProject, "项目ID变量为空", 0},
      {"project empty", "order.#$dev.name", emptyProject, "项目ID变量为空", 0},
      {"ID empty", "empty.#$noid.name", kVars, "ID变量为空", 0},
      {"ID absent", "order.#$none.name", kVars, "ID变量为空", 0},
      {"table name null", "empty.#$nulltable.name", kVars, "表名变量为空", 0},
      {"table name absent", "empty.#$notable.name", kVars, "表名变量为空", 0},
      {"unknown table", "odd.#$other.name", kVars, "变量不存在", 0},
      {"rest absent from the record", "order.#$dev.missing", kVars, "变量不存在", 1},
      {"time path with more after #$time", "#$time.date", kVars, "系统时间变量格式不正确", 0},
      {"time path with more letters", "#$timer", kVars, "系统时间变量格式不正确", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server->ClearRequests();
    auto got = Find(r.path, r.vars);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message(), r.want);
    EXPECT_EQ(server->RequestCount(), r.requests);
  }
}

TEST_F(FindExtraTest, PlatformFailures) {
  const vantrel::testing::platform::Answer fail(500, "boom\n", "text/plain");
  server->Route("GET", "/core/user/u7", fail);
  server->Route("GET", "/core/node/_id/n1", fail);
  server->Route("GET", "/core/model/m1", fail);
  server->Route("GET", "/core/department/d1", fail);
  server->Route("GET", "/core/systemVariable", [](const vantrel::testing::platform::Request& req) {
    if (req.params.find("query")->second.find("\"none\"") != std::string::npos) return vantrel::testing::platform::Answer(200, "[]");
    return vantrel::testing::platform::Answer(500, "boom\n", "text/plain");
  });
  struct Row {
    const char* path;
    const char* want;
  } rows[] = {
      {"order.#$dev.name", "查询用户错误: boom"},
      {"order.#$node.name", "查询资产错误: boom"},
      {"#$mod.name", "查询模型错误: boom"},
      {"#$dep.name", "查询部门错误: boom"},
      {"#$systemVariable.limit", "查询资产错误: boom"},
      {"#$systemVariable.none", "项目 [p1] 系统变量 [none] 未找到"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    server->ClearRequests();
    auto got = Find(r.path);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message(), r.want);
    EXPECT_EQ(server->RequestCount(), 1u);
  }
}

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(FindExtraTest, TimeInTheLocalZone) {
  ZoneGuard zone("XYZ-5");  // five hours east of UTC
  // 2026-12-31 21:04:05 UTC is already the next year five hours east.
  const auto at = std::chrono::system_clock::from_time_t(1798751045);
  struct Row {
    const char* path;
    Kind kind;
    const char* text;
  } rows[] = {
      {"#$time", Kind::String, "2027-01-01 02:04:05"},
      {"#$time,date", Kind::String, "2027-01-01"},
      {"#$time,other", Kind::String, "2027-01-01 02:04:05"},
      {"#$time,date,more", Kind::String, "2027-01-01"},
      {"#$time,", Kind::String, "2027-01-01 02:04:05"},
      // The answer is looked up under the whole path, which a "." cuts in two.
      {"#$time,a.b", Kind::Absent, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto got = FindExtraAt(context::Context::Background(), *platform, r.path, kVars, at);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.kind, r.kind);
    EXPECT_EQ(got.value.String(), r.text);
  }
  EXPECT_EQ(server->RequestCount(), 0u);
}

// The time's answer is built directly; it must be what looking the path up in the one-member
// object {path: time}, as the codec writes it, finds: names the codec escapes, invalid UTF-8 (written
// as U+FFFD, so the name no longer reads back as the path) and a "." that cuts the path.
TEST_F(FindExtraTest, TimeIsWhatTheWrittenHolderAnswers) {
  const auto at = std::chrono::system_clock::from_time_t(1798751045);
  const std::string full = timex::MachineZoneText(at, false);
  const std::string date = timex::MachineZoneText(at, true);
  struct Row {
    std::string path;
    const std::string& time;
  } rows[] = {
      {"#$time", full},
      {"#$time,date", date},
      {"#$time,<b>&amp;", full},
      {"#$time,\"q\"\\", full},
      {"#$time,\n\t\x01", full},
      {"#$time,\xe2\x80\xa8", full},
      {"#$time,\xef\xbf\xbd", full},
      {"#$time,\xff", full},
      {"#$time,date,\xc0\xaf", date},
      {"#$time,\xed\xa0\x80", full},
      {"#$time,date.x", date},
      {"#$time,.", full},
      {std::string("#$time,\0", 8), full},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto got = FindExtraAt(context::Context::Background(), *platform, r.path, kVars, at);
    ASSERT_FALSE(got.err) << got.err.message();
    auto holder = json::Marshal(json::Object{{r.path, json::Value(r.time)}});
    ASSERT_FALSE(holder.err);
    EXPECT_EQ(testing::Difference(got.value, Lookup(holder.value, r.path)), "");
  }
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST(SystemVariableQuery, Encoding) {
  auto q = json::Marshal(SystemVariableQuery("a<b"));
  ASSERT_FALSE(q.err);
  EXPECT_EQ(q.value, R"({"filter":{"uid":"a\u003cb"},"project":{"type":1,"uid":1,"value":1}})");
  SystemVariable sv{"u", "t", json::Value(1.5)};
  auto text = json::Marshal(sv);
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value, R"({"uid":"u","type":"t","value":1.5})");
}

}  // namespace
}  // namespace vantrel::flow

namespace vantrel::flow {
namespace {

// A project ID from the variables never forms a header line of its own.
TEST_F(FindExtraTest, ProjectWithLineBreakSendsNothing) {
  server->Route("GET", "/core/user/u7", vantrel::testing::platform::Answer(200, R"({"name":"Li Lei"})"));
  const std::string project = "p1\r\nX-Injected: 1";
  SetToken(project, api::testing::TokenJSON("Bearer", "tok1", now_seconds + 3600));
  const std::string vars = R"({"#project":"p1\r\nX-Injected: 1","order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  auto got = Find("order.#$dev.name", vars);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message().rfind("查询用户错误: ", 0), 0u) << got.err.message();
  EXPECT_EQ(server->RequestCount(), 0u);
}

}  // namespace
}  // namespace vantrel::flow
