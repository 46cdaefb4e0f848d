/*
 * Checks placeholder lookups against an in-memory platform whose answers the tests set and whose
 * recorded calls they read back. A path such as "order.#$dev.name" goes through FindExtra with job
 * variables that supply the project, the record's ID and its table; the result's kind and text, or
 * the exact error message, are then compared. Call counts matter as much as results, since they
 * show which paths are answered without asking the platform. Time paths go through FindExtraAt
 * with a fixed instant, so that the expected text does not depend on when the test runs.
 */
#include "service/flow/find_extra.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "service/flow/template.h"
#include "service/flow/test_lookup_compare.h"
#include "service/flow/test_platform.h"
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

// The in-memory platform: every call the lookups make is recorded with its project and
// argument. Which requests those calls become is the platform's (internal/app/platform).
class FindExtraTest : public ::testing::Test {
 protected:
  // Counts since the fixture was made; a test that loops over rows must compare with the count
  // before each row.
  size_t PlatformCalls() const { return platform.Calls().size(); }

  testing::FakePlatform platform;

  // Goes through the overload that takes the variables as text, with a context that is never
  // cancelled.
  errors::Result<LookupResult> Find(std::string_view path, std::string_view vars = kVars) {
    return FindExtra(context::Context::Background(), platform, path, vars);
  }
};

// The path is cut at its first "#$" component: "order.#$dev.tags.1" reads order.#$dev.id and
// order.#$dev._tableName from the variables, then looks "tags.1" up in the record. With no such
// component the first one is the reference, so "plain.name" asks for model k1.
TEST_F(FindExtraTest, TableReferences) {
  struct Row {
    const char* path;
    Table table;     // the record the lookup asks for
    const char* id;  // and its ID
    const char* record;  // what the platform answers
    Kind kind;
    const char* text;
  } rows[] = {
      {"order.#$dev.name", Table::kUser, "u7", R"({"name":"Li Lei","tags":["a","b"],"age":30})", Kind::String,
       "Li Lei"},
      {"order.#$dev.tags.1", Table::kUser, "u7", R"({"name":"Li Lei","tags":["a","b"],"age":30})", Kind::String, "b"},
      {"order.#$dev.tags", Table::kUser, "u7", R"({"name":"Li Lei","tags":["a","b"],"age":30})", Kind::JSON,
       R"(["a","b"])"},
      {"order.#$node.attrs.t.1", Table::kNode, "n1", R"({"name":"pump","attrs":{"t":[1,2.50]}})", Kind::Number, "2.5"},
      {"#$mod.name", Table::kModel, "m1", R"({"name":"motor","v":null})", Kind::String, "motor"},
      {"#$mod.v", Table::kModel, "m1", R"({"name":"motor","v":null})", Kind::Null, ""},
      {"#$dep.name", Table::kDepartment, "d1", R"({"name":"ops"})", Kind::String, "ops"},
      {"num.#$n.name", Table::kNode, "5", R"({"name":"five"})", Kind::String, "five"},
      {"num.#$u.name", Table::kUser, "5", R"({"name":"user five"})", Kind::String, "user five"},
      {"odd.#$slash.name", Table::kUser, "a/b", R"({"name":"slashed"})", Kind::String, "slashed"},
      {"plain.name", Table::kModel, "k1", R"({"name":"first component"})", Kind::String, "first component"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // A fresh platform for each row, so that the call list below holds this row's call alone.
    testing::FakePlatform answering;
    answering.Set(testing::FakePlatform::FindRecordOp(r.table), testing::Answer{.body = r.record});
    auto got = FindExtra(context::Context::Background(), answering, r.path, kVars);
    // A member that is present but null, as in "#$mod.v", is found too: it gives Kind::Null and no
    // error.
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.kind, r.kind);
    EXPECT_EQ(got.value.String(), r.text);
    const auto calls = answering.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, testing::FakePlatform::FindRecordOp(r.table));
    // The ID is passed as text even where the variables hold a number: 5 becomes "5".
    EXPECT_EQ(calls[0].arg, r.id);
    EXPECT_EQ(calls[0].project, "p1");
  }
}

// For a node, "uid" is answered with the ID the variables already hold, before the platform is
// asked. Whatever follows "uid" in the path is ignored, as "uid.more.parts" shows.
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
    // The raw text shows that the value keeps its JSON type: "n1" with its quotes, 5 without.
    EXPECT_EQ(got.value.raw, r.raw);
  }
  // A lone placeholder keeps the numeric ID a number.
  auto typed = TemplateVariableFlowBytes(context::Context::Background(), platform, "${num.#$n.uid}", kVars);
  ASSERT_FALSE(typed.err) << typed.err.message();
  EXPECT_TRUE(typed.value == json::Value(5.0));
  // The platform has no answers set up in this test; neither the rows nor the template may have
  // called it.
  EXPECT_EQ(PlatformCalls(), 0u);
}

// The component after "#$systemVariable" is the uid. Components before the reference and after the
// uid play no part: "x.#$systemVariable.limit.y" asks for "limit" just as the short path does.
TEST_F(FindExtraTest, SystemVariables) {
  struct Row {
    const char* path;
    const char* uid;
    const char* listed;  // what the platform lists for the uid
    Kind kind;
    const char* text;
  } rows[] = {
      {"#$systemVariable.limit", "limit", R"([{"uid":"limit","type":"number","value":42}])", Kind::Number, "42"},
      {"x.#$systemVariable.limit.y", "limit", R"([{"uid":"limit","type":"number","value":42}])", Kind::Number, "42"},
      {"#$systemVariable.nullv", "nullv", R"([{"uid":"nullv","type":"x","value":null}])", Kind::Null, ""},
      {"#$systemVariable.obj", "obj", R"([{"uid":"obj","type":"object","value":{"b":2,"a":[1]}},{"uid":"2nd","value":1}])",
       Kind::JSON, R"({"a":[1],"b":2})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    testing::FakePlatform answering;
    answering.Set("FindSystemVariable", testing::Answer{.body = r.listed});
    auto got = FindExtra(context::Context::Background(), answering, r.path, kVars);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.kind, r.kind);
    // An object is written anew with its members in sorted order, so {"b":2,"a":[1]} reads
    // {"a":[1],"b":2}.
    EXPECT_EQ(got.value.String(), r.text);
    const auto calls = answering.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "FindSystemVariable");
    EXPECT_EQ(calls[0].arg, r.uid);
    EXPECT_EQ(calls[0].project, "p1");
  }
}

// The rows follow the order of the checks: path format, project, ID, table name, then the record.
// A path that fails two of them reports the earlier one, so "#$systemVariable" without a project
// still gives the format error.
TEST_F(FindExtraTest, Errors) {
  // Gives the user record a body without "missing", so that this row gets through the platform
  // call and fails only in the record.
  platform.Set(testing::FakePlatform::FindRecordOp(Table::kUser), testing::Answer{.body = R"({"name":"Li Lei"})"});
  // An absent, a null and an empty project must all end in the same error, since the lookup tests
  // only whether the project's text is empty.
  const std::string noProject = R"({"order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  const std::string nullProject = R"({"#project":null,"order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  const std::string emptyProject = R"({"#project":"","order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  struct Row {
    const char* name;
    std::string path;
    std::string vars;
    const char* want;
    // An unknown table makes no call: its path is looked up in an empty object and so does not
    // exist.
    size_t calls;  // platform calls made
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
    // The rows share the fixture's platform, so its count keeps growing; only the difference
    // belongs to this row.
    const size_t before = PlatformCalls();
    auto got = Find(r.path, r.vars);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message(), r.want);
    EXPECT_EQ(PlatformCalls() - before, r.calls);
  }
}

// Each table has its own prefix before the platform's text. A system variable that fails to load
// shares the node's prefix, while one that is merely not listed gives a message of its own, naming
// the project and the uid.
TEST_F(FindExtraTest, PlatformFailures) {
  const testing::Answer fail{.err = "boom"};
  struct Row {
    const char* path;
    std::string op;  // the call that fails
    testing::Answer answer;
    const char* want;
  } rows[] = {
      {"order.#$dev.name", testing::FakePlatform::FindRecordOp(Table::kUser), fail, "查询用户错误: boom"},
      {"order.#$node.name", testing::FakePlatform::FindRecordOp(Table::kNode), fail, "查询资产错误: boom"},
      {"#$mod.name", testing::FakePlatform::FindRecordOp(Table::kModel), fail, "查询模型错误: boom"},
      {"#$dep.name", testing::FakePlatform::FindRecordOp(Table::kDepartment), fail, "查询部门错误: boom"},
      {"#$systemVariable.limit", "FindSystemVariable", fail, "查询资产错误: boom"},
      {"#$systemVariable.none", "FindSystemVariable", {.body = "[]"}, "项目 [p1] 系统变量 [none] 未找到"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    testing::FakePlatform failing;
    // Only the operation under test is given an answer.
    failing.Set(r.op, r.answer);
    auto got = FindExtra(context::Context::Background(), failing, r.path, kVars);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message(), r.want);
    // The failing operation is the only one called, and once: a failure is not tried again.
    EXPECT_EQ(failing.Ops(), r.op);
  }
}

// A failed way to the platform stays one through the lookup's prefix, so that the job is
// failed as a transport failure.
TEST_F(FindExtraTest, TransportFailuresStayTransportFailures) {
  // One path for each of the two platform calls a lookup can make.
  for (const auto& [path, op] : {std::pair<const char*, std::string>{"order.#$dev.name",
                                                                     testing::FakePlatform::FindRecordOp(Table::kUser)},
                                 {"#$systemVariable.limit", "FindSystemVariable"}}) {
    SCOPED_TRACE(path);
    // Both values are tried, because the prefix must neither lose the mark nor add it to a plain
    // failure.
    for (const bool transport : {true, false}) {
      testing::FakePlatform failing;
      failing.Set(op, testing::Answer{.err = "down", .transport = transport});
      auto got = FindExtra(context::Context::Background(), failing, path, kVars);
      ASSERT_TRUE(got.err);
      // The outermost error is the prefix, which is plain itself; the mark is found on its cause.
      EXPECT_EQ(errors::IsTransport(got.err), transport) << got.err.message();
    }
  }
}

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
  }
  ~ZoneGuard() {
    // A TZ that was not set is removed again rather than set to empty, which would be a different
    // setting.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set; an empty string inside means it was set to nothing.
  std::optional<std::string> old_;
};

TEST_F(FindExtraTest, TimeInTheLocalZone) {
  // POSIX counts the offset westward, hence the minus for a zone in the east. The guard must come
  // before the lookups and last until they are done.
  ZoneGuard zone("XYZ-5");  // five hours east of UTC
  // 2026-12-31 21:04:05 UTC is already the next year five hours east.
  const auto at = std::chrono::system_clock::from_time_t(1798751045);
  // Only the second piece between commas counts, and only when it is exactly "date":
  // "#$time,date,more" gives the date, while "#$time,other" and "#$time," give the full time.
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
    auto got = FindExtraAt(context::Context::Background(), platform, r.path, kVars, at);
    // A path with a "." is no error here: it comes back absent, unlike a missing record member,
    // which is reported as one.
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.kind, r.kind);
    EXPECT_EQ(got.value.String(), r.text);
  }
  // Time paths are answered from the clock given, before the project or the variables are read.
  EXPECT_EQ(PlatformCalls(), 0u);
}

// The time's answer is built directly; it must be what looking the path up in the one-member
// object {path: time}, as the codec writes it, finds: names the codec escapes, invalid UTF-8 (written
// as U+FFFD, so the name no longer reads back as the path) and a "." that cuts the path.
TEST_F(FindExtraTest, TimeIsWhatTheWrittenHolderAnswers) {
  const auto at = std::chrono::system_clock::from_time_t(1798751045);
  // Uses the same conversion as the lookup, so the expected text agrees in whatever zone the
  // machine has and no zone needs to be set.
  const std::string full = timex::MachineZoneText(at, false);
  const std::string date = timex::MachineZoneText(at, true);
  struct Row {
    // A std::string, since one row's path holds a NUL byte that a plain C string would end at; its
    // length of 8 counts that byte.
    std::string path;
    // Refers to one of the two texts above, which outlive the table.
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
    auto got = FindExtraAt(context::Context::Background(), platform, r.path, kVars, at);
    ASSERT_FALSE(got.err) << got.err.message();
    // Builds the reference answer the long way: the codec writes the one-member object and Lookup
    // reads the path back from that text.
    auto holder = json::Marshal(json::Object{{r.path, json::Value(r.time)}});
    ASSERT_FALSE(holder.err);
    // Compares the whole results, absent ones included: for "#$time,\xff" neither way may find
    // anything.
    EXPECT_EQ(testing::Difference(got.value, Lookup(holder.value, r.path)), "");
  }
  EXPECT_EQ(PlatformCalls(), 0u);
}

// The record's JSON form, whose member "value" the lookup answers from.
TEST(SystemVariable, Encoding) {
  // Values follow the field order: uid, type, value.
  SystemVariable sv{"u", "t", json::Value(1.5)};
  auto text = json::Marshal(sv);
  ASSERT_FALSE(text.err);
  // The name "value" matters: when the value cannot be answered directly, FindExtraAt writes the
  // record out and looks up that very member.
  EXPECT_EQ(text.value, R"({"uid":"u","type":"t","value":1.5})");
}

}  // namespace
}  // namespace vantrel::flow
