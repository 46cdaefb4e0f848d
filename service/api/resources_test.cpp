// The resource operations: the request each shape sends, the safe path forms, and the
// three operations with their own request.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "service/api/client.h"
#include "service/api/test_env.h"

namespace vantrel::api {
namespace {

using testing::TokenJSON;
using namespace std::chrono_literals;

// Every test here begins with a client, a stored token for the project "default" and a server that
// answers any unrouted request with success. A test that needs something else replaces that part
// itself: a route for one path, another fallback, another project's token or a new client.
class ResourcesTest : public testing::Env {
 protected:
  // The base SetUp has to come first, since the steps after it use the environment it prepares,
  // such as the server.
  void SetUp() override {
    Env::SetUp();
    MakeClient();
    // The scheme and the token are joined by one space, so requests for this project carry "Bearer
    // t". The expiry lies 3600 seconds past now_seconds, which keeps the token valid while a test
    // runs.
    SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
    // "{}" with status 200 decodes as JSON and counts as success, so a test that looks only at the
    // request needs no route. A route set for a method and path wins over this fallback.
    server->Fallback([](const vantrel::testing::platform::Request&) { return vantrel::testing::platform::Answer{200, "{}"}; });
  }
};

// Each row calls one operation and compares the method, path, query and body that reach the
// server. The expected values are written out by hand and not taken from the macros in
// resources.h, so a wrong cell in that table fails here. Nothing checks that the list is complete:
// a new resource or operation needs its own rows.
TEST_F(ResourcesTest, RequestOfEachShapeAndService) {
  QueryOption limit0;
  // A limit of 0 must be sent and not dropped as if it were unset. The options encode as
  // {"limit":0}, which is query=%7B%22limit%22%3A0%7D in a URL, and the same text is the plain
  // body of PostLatest.
  limit0.Limit = 0;
  // An empty object and a null query are different requests: this one gives query=%7B%7D, while
  // the nullptr passed to FindHandlerQuery gives query=null. In both cases the parameter itself is
  // still sent.
  json::Value empty_object(json::Object{});
  json::Value data(json::Object{{"k", "v"}});
  // The two characters of "{}" percent-encoded: "{" is %7B and "}" is %7D.
  const std::string q_empty = "query=%7B%7D";
  // The rows hold lambdas that capture the values above by reference, so those values must outlive
  // the loop that runs the rows.
  struct Case {
    std::string name;
    // The operations take different arguments, so each lambda binds its own and leaves the client
    // and header map to the loop. The result target is null in these rows, because the request is
    // what is being tested.
    std::function<errors::Error(Client&, Headers&)> call;
    // The path has a leading slash that the table's formats lack: "core/user/%s" with "u1" arrives
    // as "/core/user/u1". The query is compared still encoded, and an empty string means that the
    // request has none.
    std::string method, path, rawQuery, body;
  } cases[] = {
      {"FindUserQuery", [&](Client& c, Headers& h) { return c.FindUserQuery(h, limit0, nullptr); }, "GET",
       "/core/user", "query=%7B%22limit%22%3A0%7D", ""},
      {"FindUserById", [&](Client& c, Headers& h) { return c.FindUserById(h, "u1", nullptr); }, "GET",
       "/core/user/u1", "", ""},
      {"SaveModel", [&](Client& c, Headers& h) { return c.SaveModel(h, data, nullptr); }, "POST", "/core/model", "",
       R"({"k":"v"})"},
      {"DelSettingById", [&](Client& c, Headers& h) { return c.DelSettingById(h, "s1", nullptr); }, "DELETE",
       "/core/setting/s1", "", ""},
      {"UpdateTableById", [&](Client& c, Headers& h) { return c.UpdateTableById(h, "t1", data, nullptr); }, "PATCH",
       "/core/table/t1", "", R"({"k":"v"})"},
      {"ReplaceLogById", [&](Client& c, Headers& h) { return c.ReplaceLogById(h, "l1", data, nullptr); }, "PUT",
       "/core/log/l1", "", R"({"k":"v"})"},
      {"FindNodeById", [&](Client& c, Headers& h) { return c.FindNodeById(h, "n1", nullptr); }, "GET",
       "/core/node/_id/n1", "", ""},
      {"DelNodeById", [&](Client& c, Headers& h) { return c.DelNodeById(h, "n1", nullptr); }, "DELETE",
       "/core/node/n1", "", ""},
      {"FindTagsById", [&](Client& c, Headers& h) { return c.FindTagsById(h, "n1", nullptr); }, "GET",
       "/core/node/tag/n1", "", ""},
      {"FindDepartmentById", [&](Client& c, Headers& h) { return c.FindDepartmentById(h, "d1", nullptr); }, "GET",
       "/core/department/d1", "", ""},
      {"FindSystemVariableQuery",
       [&](Client& c, Headers& h) { return c.FindSystemVariableQuery(h, empty_object, nullptr); }, "GET",
       "/core/systemVariable", q_empty, ""},
      {"FindHandlerQuery", [&](Client& c, Headers& h) { return c.FindHandlerQuery(h, nullptr, nullptr); }, "GET",
       "/event/eventHandler", "query=null", ""},
      {"ReplaceEventById", [&](Client& c, Headers& h) { return c.ReplaceEventById(h, "e1", data, nullptr); }, "PUT",
       "/event/event/e1", "", R"({"k":"v"})"},
      {"FindGatewayQuery", [&](Client& c, Headers& h) { return c.FindGatewayQuery(h, empty_object, nullptr); },
       "GET", "/gateway/gateway", q_empty, ""},
      {"FindGatewayByType", [&](Client& c, Headers& h) { return c.FindGatewayByType(h, "modbus", nullptr); }, "GET",
       "/gateway/gateway/type/modbus", "", ""},
      {"SaveFlow", [&](Client& c, Headers& h) { return c.SaveFlow(h, data, nullptr); }, "POST", "/flow/flow", "",
       R"({"k":"v"})"},
      {"SaveFlowTask", [&](Client& c, Headers& h) { return c.SaveFlowTask(h, data, nullptr); }, "POST",
       "/flow/flowTask", "", R"({"k":"v"})"},
      {"UpdateFlowTaskById", [&](Client& c, Headers& h) { return c.UpdateFlowTaskById(h, "f1", data, nullptr); },
       "PATCH", "/flow/flowTask/f1", "", R"({"k":"v"})"},
      {"ChangeCommand", [&](Client& c, Headers& h) { return c.ChangeCommand(h, "d1", data, nullptr); }, "POST",
       "/driver/driver/d1/command", "", R"({"k":"v"})"},
      // Warn: archive always, query only for FindWarnQuery.
      {"FindWarnQuery", [&](Client& c, Headers& h) { return c.FindWarnQuery(h, false, empty_object, nullptr); },
       "GET", "/warning/warning", "archive=false&query=%7B%7D", ""},
      {"FindWarnById", [&](Client& c, Headers& h) { return c.FindWarnById(h, "w1", true, nullptr); }, "GET",
       "/warning/warning/w1", "archive=true", ""},
      {"SaveWarn", [&](Client& c, Headers& h) { return c.SaveWarn(h, data, false, nullptr); }, "POST",
       "/warning/warning", "archive=false", R"({"k":"v"})"},
      {"UpdateWarnById", [&](Client& c, Headers& h) { return c.UpdateWarnById(h, "w1", true, data, nullptr); },
       "PATCH", "/warning/warning/w1", "archive=true", R"({"k":"v"})"},
      {"DelWarnById", [&](Client& c, Headers& h) { return c.DelWarnById(h, "w1", false, nullptr); }, "DELETE",
       "/warning/warning/w1", "archive=false", ""},
      {"ReplaceWarnById", [&](Client& c, Headers& h) { return c.ReplaceWarnById(h, "w1", true, data, nullptr); },
       "PUT", "/warning/warning/w1", "archive=true", R"({"k":"v"})"},
      {"FindFlowTaskQuery", [&](Client& c, Headers& h) { return c.FindFlowTaskQuery(h, limit0, nullptr); }, "GET",
       "/flow/flowTask", "query=%7B%22limit%22%3A0%7D", ""},
      {"DelFlowTaskById", [&](Client& c, Headers& h) { return c.DelFlowTaskById(h, "f1", nullptr); }, "DELETE",
       "/flow/flowTask/f1", "", ""},
      {"ReplaceFlowTaskById", [&](Client& c, Headers& h) { return c.ReplaceFlowTaskById(h, "f1", data, nullptr); },
       "PUT", "/flow/flowTask/f1", "", R"({"k":"v"})"},
      // Ext: the table name right after the headers.
      {"UpdateExtById", [&](Client& c, Headers& h) { return c.UpdateExtById(h, "tbl", "x1", data, nullptr); },
       "PATCH", "/core/ext/tbl/x1", "", R"({"k":"v"})"},
      {"DelExtById", [&](Client& c, Headers& h) { return c.DelExtById(h, "tbl", "x1", nullptr); }, "DELETE",
       "/core/ext/tbl/x1", "", ""},
      {"FindExtQuery", [&](Client& c, Headers& h) { return c.FindExtQuery(h, "tbl", empty_object, nullptr); },
       "GET", "/core/ext/tbl", q_empty, ""},
      {"FindExtById", [&](Client& c, Headers& h) { return c.FindExtById(h, "tbl", "x1", nullptr); }, "GET",
       "/core/ext/tbl/x1", "", ""},
      {"ReplaceExtById", [&](Client& c, Headers& h) { return c.ReplaceExtById(h, "tbl", "x1", data, nullptr); },
       "PUT", "/core/ext/tbl/x1", "", R"({"k":"v"})"},
      {"SaveManyExt", [&](Client& c, Headers& h) { return c.SaveManyExt(h, "tbl", data, nullptr); }, "POST",
       "/core/ext/tbl/many", "", R"({"k":"v"})"},
      {"UpdateManyExt",
       [&](Client& c, Headers& h) { return c.UpdateManyExt(h, "tbl", empty_object, data, nullptr); }, "PATCH",
       "/core/ext/many/tbl", q_empty, R"({"k":"v"})"},
      {"DelManyExt", [&](Client& c, Headers& h) { return c.DelManyExt(h, "tbl", empty_object, nullptr); },
       "DELETE", "/core/ext/many/tbl", q_empty, ""},
      {"DelExtAll", [&](Client& c, Headers& h) { return c.DelExtAll(h, json::Value("tbl"), nullptr); }, "DELETE",
       "/core/ext/tbl", "", ""},
      {"DelExtAll number", [&](Client& c, Headers& h) { return c.DelExtAll(h, json::Value(12), nullptr); },
       "DELETE", "/core/ext/12", "", ""},
      // The data operations: query in the URL or as the body.
      {"GetLatest", [&](Client& c, Headers& h) { return c.GetLatest(h, empty_object, nullptr); }, "GET",
       "/core/data/latest", q_empty, ""},
      {"PostLatest", [&](Client& c, Headers& h) { return c.PostLatest(h, limit0, nullptr); }, "POST",
       "/core/data/latest", "", R"({"limit":0})"},
      {"GetQuery", [&](Client& c, Headers& h) { return c.GetQuery(h, empty_object, nullptr); }, "GET",
       "/core/data/query", q_empty, ""},
      {"PostQuery", [&](Client& c, Headers& h) { return c.PostQuery(h, empty_object, nullptr); }, "POST",
       "/core/data/query", "", "{}"},
      // The remaining operations, so that each one is sent once.
      {"SaveExt", [&](Client& c, Headers& h) { return c.SaveExt(h, "tbl", data, nullptr); },
       "POST", "/core/ext/tbl", "", R"({"k":"v"})"},
      {"FindEventQuery", [&](Client& c, Headers& h) { return c.FindEventQuery(h, empty_object, nullptr); },
       "GET", "/event/event", q_empty, ""},
      {"FindEventById", [&](Client& c, Headers& h) { return c.FindEventById(h, "i1", nullptr); },
       "GET", "/event/event/i1", "", ""},
      {"SaveEvent", [&](Client& c, Headers& h) { return c.SaveEvent(h, data, nullptr); },
       "POST", "/event/event", "", R"({"k":"v"})"},
      {"DelEventById", [&](Client& c, Headers& h) { return c.DelEventById(h, "i1", nullptr); },
       "DELETE", "/event/event/i1", "", ""},
      {"UpdateEventById", [&](Client& c, Headers& h) { return c.UpdateEventById(h, "i1", data, nullptr); },
       "PATCH", "/event/event/i1", "", R"({"k":"v"})"},
      {"FindHandlerById", [&](Client& c, Headers& h) { return c.FindHandlerById(h, "i1", nullptr); },
       "GET", "/event/eventHandler/i1", "", ""},
      {"SaveHandler", [&](Client& c, Headers& h) { return c.SaveHandler(h, data, nullptr); },
       "POST", "/event/eventHandler", "", R"({"k":"v"})"},
      {"DelHandlerById", [&](Client& c, Headers& h) { return c.DelHandlerById(h, "i1", nullptr); },
       "DELETE", "/event/eventHandler/i1", "", ""},
      {"UpdateHandlerById", [&](Client& c, Headers& h) { return c.UpdateHandlerById(h, "i1", data, nullptr); },
       "PATCH", "/event/eventHandler/i1", "", R"({"k":"v"})"},
      {"ReplaceHandlerById", [&](Client& c, Headers& h) { return c.ReplaceHandlerById(h, "i1", data, nullptr); },
       "PUT", "/event/eventHandler/i1", "", R"({"k":"v"})"},
      {"FindModelQuery", [&](Client& c, Headers& h) { return c.FindModelQuery(h, empty_object, nullptr); },
       "GET", "/core/model", q_empty, ""},
      {"FindModelById", [&](Client& c, Headers& h) { return c.FindModelById(h, "i1", nullptr); },
       "GET", "/core/model/i1", "", ""},
      {"DelModelById", [&](Client& c, Headers& h) { return c.DelModelById(h, "i1", nullptr); },
       "DELETE", "/core/model/i1", "", ""},
      {"UpdateModelById", [&](Client& c, Headers& h) { return c.UpdateModelById(h, "i1", data, nullptr); },
       "PATCH", "/core/model/i1", "", R"({"k":"v"})"},
      {"ReplaceModelById", [&](Client& c, Headers& h) { return c.ReplaceModelById(h, "i1", data, nullptr); },
       "PUT", "/core/model/i1", "", R"({"k":"v"})"},
      {"FindNodeQuery", [&](Client& c, Headers& h) { return c.FindNodeQuery(h, empty_object, nullptr); },
       "GET", "/core/node", q_empty, ""},
      {"SaveNode", [&](Client& c, Headers& h) { return c.SaveNode(h, data, nullptr); },
       "POST", "/core/node", "", R"({"k":"v"})"},
      {"UpdateNodeById", [&](Client& c, Headers& h) { return c.UpdateNodeById(h, "i1", data, nullptr); },
       "PATCH", "/core/node/i1", "", R"({"k":"v"})"},
      {"ReplaceNodeById", [&](Client& c, Headers& h) { return c.ReplaceNodeById(h, "i1", data, nullptr); },
       "PUT", "/core/node/i1", "", R"({"k":"v"})"},
      {"FindSettingQuery", [&](Client& c, Headers& h) { return c.FindSettingQuery(h, empty_object, nullptr); },
       "GET", "/core/setting", q_empty, ""},
      {"FindSettingById", [&](Client& c, Headers& h) { return c.FindSettingById(h, "i1", nullptr); },
       "GET", "/core/setting/i1", "", ""},
      {"SaveSetting", [&](Client& c, Headers& h) { return c.SaveSetting(h, data, nullptr); },
       "POST", "/core/setting", "", R"({"k":"v"})"},
      {"UpdateSettingById", [&](Client& c, Headers& h) { return c.UpdateSettingById(h, "i1", data, nullptr); },
       "PATCH", "/core/setting/i1", "", R"({"k":"v"})"},
      {"ReplaceSettingById", [&](Client& c, Headers& h) { return c.ReplaceSettingById(h, "i1", data, nullptr); },
       "PUT", "/core/setting/i1", "", R"({"k":"v"})"},
      {"FindTableQuery", [&](Client& c, Headers& h) { return c.FindTableQuery(h, empty_object, nullptr); },
       "GET", "/core/table", q_empty, ""},
      {"FindTableById", [&](Client& c, Headers& h) { return c.FindTableById(h, "i1", nullptr); },
       "GET", "/core/table/i1", "", ""},
      {"SaveTable", [&](Client& c, Headers& h) { return c.SaveTable(h, data, nullptr); },
       "POST", "/core/table", "", R"({"k":"v"})"},
      {"DelTableById", [&](Client& c, Headers& h) { return c.DelTableById(h, "i1", nullptr); },
       "DELETE", "/core/table/i1", "", ""},
      {"ReplaceTableById", [&](Client& c, Headers& h) { return c.ReplaceTableById(h, "i1", data, nullptr); },
       "PUT", "/core/table/i1", "", R"({"k":"v"})"},
      {"SaveUser", [&](Client& c, Headers& h) { return c.SaveUser(h, data, nullptr); },
       "POST", "/core/user", "", R"({"k":"v"})"},
      {"DelUserById", [&](Client& c, Headers& h) { return c.DelUserById(h, "i1", nullptr); },
       "DELETE", "/core/user/i1", "", ""},
      {"UpdateUserById", [&](Client& c, Headers& h) { return c.UpdateUserById(h, "i1", data, nullptr); },
       "PATCH", "/core/user/i1", "", R"({"k":"v"})"},
      {"ReplaceUserById", [&](Client& c, Headers& h) { return c.ReplaceUserById(h, "i1", data, nullptr); },
       "PUT", "/core/user/i1", "", R"({"k":"v"})"},
      {"FindGatewayById", [&](Client& c, Headers& h) { return c.FindGatewayById(h, "i1", nullptr); },
       "GET", "/gateway/gateway/i1", "", ""},
      {"SaveGateway", [&](Client& c, Headers& h) { return c.SaveGateway(h, data, nullptr); },
       "POST", "/gateway/gateway", "", R"({"k":"v"})"},
      {"DelGatewayById", [&](Client& c, Headers& h) { return c.DelGatewayById(h, "i1", nullptr); },
       "DELETE", "/gateway/gateway/i1", "", ""},
      {"UpdateGatewayById", [&](Client& c, Headers& h) { return c.UpdateGatewayById(h, "i1", data, nullptr); },
       "PATCH", "/gateway/gateway/i1", "", R"({"k":"v"})"},
      {"ReplaceGatewayById", [&](Client& c, Headers& h) { return c.ReplaceGatewayById(h, "i1", data, nullptr); },
       "PUT", "/gateway/gateway/i1", "", R"({"k":"v"})"},
      {"FindLogQuery", [&](Client& c, Headers& h) { return c.FindLogQuery(h, empty_object, nullptr); },
       "GET", "/core/log", q_empty, ""},
      {"FindLogById", [&](Client& c, Headers& h) { return c.FindLogById(h, "i1", nullptr); },
       "GET", "/core/log/i1", "", ""},
      {"SaveLog", [&](Client& c, Headers& h) { return c.SaveLog(h, data, nullptr); },
       "POST", "/core/log", "", R"({"k":"v"})"},
      {"DelLogById", [&](Client& c, Headers& h) { return c.DelLogById(h, "i1", nullptr); },
       "DELETE", "/core/log/i1", "", ""},
      {"UpdateLogById", [&](Client& c, Headers& h) { return c.UpdateLogById(h, "i1", data, nullptr); },
       "PATCH", "/core/log/i1", "", R"({"k":"v"})"},
      {"FindFlowQuery", [&](Client& c, Headers& h) { return c.FindFlowQuery(h, empty_object, nullptr); },
       "GET", "/flow/flow", q_empty, ""},
      {"FindFlowById", [&](Client& c, Headers& h) { return c.FindFlowById(h, "i1", nullptr); },
       "GET", "/flow/flow/i1", "", ""},
      {"DelFlowById", [&](Client& c, Headers& h) { return c.DelFlowById(h, "i1", nullptr); },
       "DELETE", "/flow/flow/i1", "", ""},
      {"UpdateFlowById", [&](Client& c, Headers& h) { return c.UpdateFlowById(h, "i1", data, nullptr); },
       "PATCH", "/flow/flow/i1", "", R"({"k":"v"})"},
      {"ReplaceFlowById", [&](Client& c, Headers& h) { return c.ReplaceFlowById(h, "i1", data, nullptr); },
       "PUT", "/flow/flow/i1", "", R"({"k":"v"})"},
      {"FindSystemVariableById", [&](Client& c, Headers& h) { return c.FindSystemVariableById(h, "i1", nullptr); },
       "GET", "/core/systemVariable/i1", "", ""},
      {"SaveSystemVariable", [&](Client& c, Headers& h) { return c.SaveSystemVariable(h, data, nullptr); },
       "POST", "/core/systemVariable", "", R"({"k":"v"})"},
      {"DelSystemVariableById", [&](Client& c, Headers& h) { return c.DelSystemVariableById(h, "i1", nullptr); },
       "DELETE", "/core/systemVariable/i1", "", ""},
      {"UpdateSystemVariableById",
       [&](Client& c, Headers& h) { return c.UpdateSystemVariableById(h, "i1", data, nullptr); },
       "PATCH", "/core/systemVariable/i1", "", R"({"k":"v"})"},
      {"ReplaceSystemVariableById",
       [&](Client& c, Headers& h) { return c.ReplaceSystemVariableById(h, "i1", data, nullptr); },
       "PUT", "/core/systemVariable/i1", "", R"({"k":"v"})"},
  };
  for (const auto& c : cases) {
    // The server keeps the requests it has received, so without this the second row would find two
    // and fail the size check.
    server->ClearRequests();
    // A new map for each row, because a call may write headers into the caller's map and these
    // would carry over into the next row.
    Headers h{{"x-request-project", "default"}};
    auto err = c.call(*client, h);
    // A failing row ends the whole test here, so the name in the message is what tells which
    // operation broke.
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    auto reqs = server->Requests();
    // This must stop the test when it fails, because the lines below index the first request. It
    // also shows that one call sends exactly one request, with no retry.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, c.method) << c.name;
    EXPECT_EQ(reqs[0].path, c.path) << c.name;
    // An exact text match also fixes the order of the parameters: for FindWarnQuery, archive comes
    // before query.
    EXPECT_EQ(reqs[0].rawQuery, c.rawQuery) << c.name;
    EXPECT_EQ(reqs[0].body, c.body) << c.name;
    // The token comes from the project named in the header map, here the one stored in SetUp.
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t") << c.name;
  }
}

// An argument fills one path segment whatever it contains. Unencoded, "/" would begin another
// segment, "?" the query and "#" the fragment, so they become %2F, %3F and %23, and "%" itself
// becomes %25. An argument that is just "." or ".." has its dots encoded too, as it would
// otherwise mean the current or parent path. Dots inside a longer argument stay: "../model/m1"
// gives "..%2Fmodel%2Fm1".
TEST_F(ResourcesTest, ArgumentsStayOneSegment) {
  struct Case {
    // FindFlowTaskById and DriverConfig return a value together with an error, so their rows pick
    // out .err to fit this signature.
    std::function<errors::Error(Client&, Headers&)> call;
    std::string path;
  } cases[] = {
      {[](Client& c, Headers& h) { return c.FindUserById(h, "a b", nullptr); }, "/core/user/a%20b"},
      {[](Client& c, Headers& h) { return c.FindUserById(h, "a?b", nullptr); }, "/core/user/a%3Fb"},
      {[](Client& c, Headers& h) { return c.FindUserById(h, "../model/m1", nullptr); }, "/core/user/..%2Fmodel%2Fm1"},
      {[](Client& c, Headers& h) { return c.DelUserById(h, "..", nullptr); }, "/core/user/%2E%2E"},
      {[](Client& c, Headers& h) { return c.DelUserById(h, ".", nullptr); }, "/core/user/%2E"},
      {[](Client& c, Headers& h) { return c.FindExtById(h, "..", "x", nullptr); }, "/core/ext/%2E%2E/x"},
      {[](Client& c, Headers& h) { return c.DelExtAll(h, json::Value("a/b"), nullptr); }, "/core/ext/a%2Fb"},
      {[](Client& c, Headers& h) { return c.FindFlowTaskById(h, "../flow/x", nullptr).err; },
       "/flow/flowTask/..%2Fflow%2Fx"},
      {[](Client& c, Headers& h) { return c.DriverConfig(h, "..", "a/b").err; }, "/driver/driver/%2E%2E/a%2Fb/config"},
      {[](Client& c, Headers& h) { return c.FindNodeById(h, "100%#frag", nullptr); }, "/core/node/_id/100%25%23frag"},
  };
  for (const auto& c : cases) {
    server->ClearRequests();
    // With no project header the call falls back to the project "default", whose token SetUp
    // stored.
    Headers h;
    auto err = c.call(*client, h);
    EXPECT_FALSE(err) << c.path << ": " << err.message();
    auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.path;
    // The server reports the path as it was sent, without decoding it. A decoded path would hide
    // the difference between "a/b" as one segment and as two.
    EXPECT_EQ(reqs[0].path, c.path);
  }
}

// DelExtAll takes the table name as a JSON value, so it can be given text, a number (12 gives
// core/ext/12) or nothing usable. The last case has to be refused, because the path would
// otherwise end at "core/ext/".
TEST_F(ResourcesTest, DelExtAllWithoutATableNameSendsNothing) {
  // "DELETE core/ext/" names no table: refused before the token lookup or any request.
  struct Case {
    std::string name;
    // A default-constructed value is JSON null, which the second row relies on.
    json::Value table;
  } cases[] = {{"empty text", json::Value("")}, {"null", json::Value()}};
  for (const auto& c : cases) {
    Headers h{{"x-request-project", "nobody"}};  // no token: the refusal comes first
    auto err = client->DelExtAll(h, c.table, nullptr);
    ASSERT_TRUE(err) << c.name;
    // "redis: nil" is the error for a project without a token. Any other text here shows that the
    // table name was checked before the token was looked up.
    EXPECT_NE(err.message(), "redis: nil") << c.name;
  }
  // Counted once after the loop, because no row may send anything and so there is nothing to clear
  // between them.
  EXPECT_EQ(server->RequestCount(), 0u);
}

// A query that fails to encode must end the call with an error, not go out empty or cut short. The
// three calls cover the Plain shape, the Warn shape and the separately written project query.
TEST_F(ResourcesTest, QueryThatCannotBeEncodedSendsNothing) {
  // JSON has no way to write NaN, so encoding this object fails although the object itself is well
  // formed.
  json::Value nan_query(json::Object{{"x", std::nan("")}});
  // One map per call, so that headers written by one cannot affect the next.
  Headers h1, h2, h3;
  EXPECT_TRUE(client->FindUserQuery(h1, nan_query, nullptr));
  EXPECT_TRUE(client->FindWarnQuery(h2, true, nan_query, nullptr));
  // No base token is stored in this test, and that alone would give status 200 and no error. The
  // 400 expected below therefore shows that the query is encoded before the token is looked up.
  auto project = client->FindProjectQuery(h3, 1s, nan_query, nullptr);
  EXPECT_TRUE(project.err);
  EXPECT_EQ(project.value, 400);
  EXPECT_EQ(server->RequestCount(), 0u);
}

// This operation returns a status next to the error. 200, 201 and 204 count as success; other
// answers from the server keep their own status and carry the body, trimmed, as the error text.
// Failures on the client's side, such as a missing token or an answer that does not decode, give
// 400 whatever the server said.
TEST_F(ResourcesTest, FindFlowTaskById) {
  // A token different from the default project's, so that the Authorization header shows which
  // project was used.
  SetToken("p1", TokenJSON("Bearer", "tp1", now_seconds + 3600));
  struct Case {
    std::string project;  // empty: no project header
    vantrel::testing::platform::Answer answer;
    // The status the caller gets, which is not the server's in two rows: the broken JSON and the
    // project without a token both have an answer of 200 but give 400.
    int want_status;
    bool want_err;
    // Empty means that the text is not compared, as for broken JSON, where a parser message is
    // expected but not fixed here.
    std::string want_text;
    // Whether the result holds an "id" after the call. Success does not imply it ("{}" has none),
    // and an error does not rule it out: the 206 row fails and still fills the result.
    bool decoded;
  } cases[] = {
      {"p1", {200, R"({"id":"f1"})"}, 200, false, "", true},
      {"p1", {200, "{}"}, 200, false, "", false},
      {"", {201, R"({"id":"f1"})"}, 201, false, "", true},
      {"p1", {204, ""}, 204, false, "", false},
      {"p1", {404, "  not found \n", "text/plain"}, 404, true, "not found", false},
      {"p1", {503, "unavailable", "text/plain"}, 503, true, "unavailable", false},
      {"p1", {206, R"({"id":"f1"})"}, 206, true, R"({"id":"f1"})", true},
      {"p1", {200, "{broken"}, 400, true, "", false},
      {"nobody", {200, "{}"}, 400, true, "redis: nil", false},
  };
  for (const auto& c : cases) {
    server->ClearRequests();
    // The path is the same for all rows, so each row's answer has to take the place of the one
    // before.
    server->Route("GET", "/flow/flowTask/f1", c.answer);
    Headers h;
    if (!c.project.empty()) h["x-request-project"] = c.project;
    // Starting from an empty object means that an "id" found afterwards can only have come from
    // the answer.
    json::Value result(json::Object{});
    auto r = client->FindFlowTaskById(h, "f1", &result);
    EXPECT_EQ(r.value, c.want_status) << c.answer.status;
    EXPECT_EQ(static_cast<bool>(r.err), c.want_err) << c.answer.status;
    // Among these rows only the 503 is a transport error. A missing token, undecodable JSON and a
    // 404 are not, so code that asks IsTransport can tell a failing service from a refused or
    // unreadable request.
    EXPECT_EQ(errors::IsTransport(r.err), c.answer.status >= 500) << c.answer.status;
    if (!c.want_text.empty()) {
      EXPECT_EQ(r.err.message(), c.want_text);
    }
    // The type is tested first so that find is called only on an object, in case the call left
    // another kind of value.
    EXPECT_EQ(result.is_object() && result.find("id") != nullptr, c.decoded) << c.answer.status;
    // The call writes the project it used back into the caller's map. If it did not, the lookup
    // here would create an empty entry and the comparison with "default" would fail.
    EXPECT_EQ(h["x-request-project"], c.project.empty() ? "default" : c.project);
    // Without a token the call ends before it reaches the server.
    EXPECT_EQ(server->RequestCount(), c.project == "nobody" ? 0u : 1u);
    if (c.project != "nobody") {
      auto req = server->Requests()[0];
      EXPECT_EQ(req.Header("Request-Type"), "service");
      EXPECT_EQ(req.Header("Authorization"), c.project == "p1" ? "Bearer tp1" : "Bearer t");
    }
  }
  // No answer at all: status 400.
  Config closed;
  // The port is one that was free a moment ago, so nothing is expected to be listening and the
  // connection fails.
  closed.Host = "127.0.0.1:" + std::to_string(vantrel::testing::redis::FreePort());
  MakeClient(closed);
  Headers h;
  auto r = client->FindFlowTaskById(h, "f1", nullptr);
  EXPECT_EQ(r.value, 400);
  EXPECT_TRUE(r.err);
  // Status 400 alone does not say what went wrong, since a missing token gives it too. This flag
  // separates them: it is true when no answer came and false when the token was missing.
  EXPECT_TRUE(errors::IsTransport(r.err));
}

// The operations made with a Call send what their header-map twins send for a map holding
// only the project, and answer alike: the same request line, headers and body, the same
// error text and kind, the same status and the same decoded answer, for every kind of answer
// and for a project without a token or one that would break a header line.
TEST_F(ResourcesTest, CallTwinsSendAndAnswerAsTheirHeaderMapTwins) {
  // Put into a header line unchanged, this project would end that line and add a second header,
  // X-Injected.
  const std::string lineBreak = "p1\r\nX-Injected: 1";
  SetToken("p1", TokenJSON("Bearer", "tp1", now_seconds + 3600));
  // The odd project gets a valid token of its own, so the call cannot fail for want of one. That
  // it sends nothing must then be due to the line break.
  SetToken(lineBreak, TokenJSON("Bearer", "tp1", now_seconds + 3600));
  const json::Value data(json::Object{{"k", "v"}});
  QueryOption query;
  // The "<" makes the comparison cover character escaping as well: both forms must encode the
  // filter to the same bytes in the request target.
  query.Filter = {{"uid", json::Value("a<b")}};
  using Outcome = std::pair<int, errors::Error>;  // the status (FindFlowTaskById only) and the error
  // One operation in its two forms. The overload is chosen by the first argument, a header map or
  // a Call, and the rest of the arguments are the same. Operations that return just an error
  // report 0 as their status.
  struct Twin {
    const char* name;
    std::function<Outcome(Headers&, json::Value*)> byMap;
    std::function<Outcome(const Call&, json::Value*)> byCall;
  };
  // Holds a slash and a space, so both forms have to escape the id for it to stay one segment, as
  // x%2Fy%20z.
  const std::string id = "x/y z";
  const Twin twins[] = {
      {"FindFlowTaskById",
       [&](Headers& h, json::Value* out) {
         auto r = client->FindFlowTaskById(h, id, out);
         return Outcome{r.value, r.err};
       },
       [&](const Call& c, json::Value* out) {
         auto r = client->FindFlowTaskById(c, id, out);
         return Outcome{r.value, r.err};
       }},
      {"SaveFlowTask", [&](Headers& h, json::Value* out) { return Outcome{0, client->SaveFlowTask(h, data, out)}; },
       [&](const Call& c, json::Value* out) { return Outcome{0, client->SaveFlowTask(c, data, out)}; }},
      {"FindSystemVariableQuery",
       [&](Headers& h, json::Value* out) { return Outcome{0, client->FindSystemVariableQuery(h, query, out)}; },
       [&](const Call& c, json::Value* out) { return Outcome{0, client->FindSystemVariableQuery(c, query, out)}; }},
      {"FindNodeById", [&](Headers& h, json::Value* out) { return Outcome{0, client->FindNodeById(h, id, out)}; },
       [&](const Call& c, json::Value* out) { return Outcome{0, client->FindNodeById(c, id, out)}; }},
      {"FindUserById", [&](Headers& h, json::Value* out) { return Outcome{0, client->FindUserById(h, id, out)}; },
       [&](const Call& c, json::Value* out) { return Outcome{0, client->FindUserById(c, id, out)}; }},
      {"FindModelById", [&](Headers& h, json::Value* out) { return Outcome{0, client->FindModelById(h, id, out)}; },
       [&](const Call& c, json::Value* out) { return Outcome{0, client->FindModelById(c, id, out)}; }},
      {"FindDepartmentById",
       [&](Headers& h, json::Value* out) { return Outcome{0, client->FindDepartmentById(h, id, out)}; },
       [&](const Call& c, json::Value* out) { return Outcome{0, client->FindDepartmentById(c, id, out)}; }},
  };
  // One answer for each way a call can end: decoded, empty, refused with a text to trim, failed as
  // transport, and undecodable.
  const std::pair<const char*, vantrel::testing::platform::Answer> answers[] = {
      {"a JSON answer", {200, R"({"id":"x","n":[1,2.5]})"}},
      {"204", {204, ""}},
      {"404 with a text", {404, " none \n", "text/plain"}},
      {"500", {500, "down", "text/plain"}},
      {"an answer that does not decode", {200, "{broken"}},
  };
  // Seven operations, five answers and three projects make 105 comparisons, of which the 35 for
  // "p1" reach the server.
  for (const Twin& twin : twins) {
    for (const auto& [answerName, answer] : answers) {
      for (const std::string& project : {std::string("p1"), std::string("nobody"), lineBreak}) {
        // Names the combination in every failure message below, which would otherwise look alike
        // for all of them.
        SCOPED_TRACE(std::string(twin.name) + ", " + answerName + ", project " + project);
        // The init-capture gives the server its own copy of the answer. It also avoids capturing a
        // structured binding directly, which C++17 does not allow.
        server->Fallback([answer = answer](const vantrel::testing::platform::Request&) { return answer; });
        server->ClearRequests();
        Headers h{{"x-request-project", project}};
        json::Value byMap;
        const Outcome mapOutcome = twin.byMap(h, &byMap);
        // Taken as a copy before the list is cleared, so that the second call's requests can be
        // compared with it.
        const auto mapRequests = server->Requests();
        server->ClearRequests();
        json::Value byCall;
        const Outcome callOutcome = twin.byCall(Call{context::Context::Background(), project}, &byCall);
        const auto callRequests = server->Requests();

        EXPECT_EQ(callOutcome.first, mapOutcome.first);
        EXPECT_EQ(callOutcome.second.message(), mapOutcome.second.message());
        EXPECT_EQ(errors::IsTransport(callOutcome.second), errors::IsTransport(mapOutcome.second));
        // Compared as JSON text, which covers nested arrays and numbers. Where nothing was
        // decoded, both values should still be as they started.
        EXPECT_EQ(json::Marshal(byCall).value, json::Marshal(byMap).value);
        // "nobody" has no token and the project with the line break is refused, so just "p1" sends
        // a request. Checking the count against the project, and not merely between the twins,
        // catches the case where both wrongly send.
        ASSERT_EQ(mapRequests.size(), project == "p1" ? 1u : 0u) << mapOutcome.second.message();
        ASSERT_EQ(callRequests.size(), mapRequests.size());
        // With no request on either side there is nothing left to compare, and indexing the empty
        // lists below would be undefined.
        if (mapRequests.empty()) continue;
        EXPECT_EQ(callRequests[0].method, mapRequests[0].method);
        // The target is the path together with the query, still encoded.
        EXPECT_EQ(callRequests[0].target, mapRequests[0].target);
        EXPECT_EQ(callRequests[0].headers, mapRequests[0].headers);
        EXPECT_EQ(callRequests[0].body, mapRequests[0].body);
        // Equality between the twins would also hold if both were wrong in the same way, so the
        // project and the token are checked against fixed values too.
        EXPECT_EQ(callRequests[0].Header("x-request-project"), "p1");
        EXPECT_EQ(callRequests[0].Header("Authorization"), "Bearer tp1");
      }
    }
  }
}

// DriverConfig hands back the body as plain text without decoding it, so invalid JSON is a valid
// result and the trailing newline of "raw config\n" is kept. Only 200 counts as success here, and
// 201 is an error. The error text is built from the status and the trimmed body: 201 with " made
// \n" ends in "made".
TEST_F(ResourcesTest, DriverConfig) {
  struct Case {
    vantrel::testing::platform::Answer answer;
    bool want_err;
    // Which of the two it holds follows from want_err. It is compared in every row, so an empty
    // string here means that an empty body is expected.
    std::string want;  // body or error text
  } cases[] = {
      {{200, "raw config\n", "text/plain"}, false, "raw config\n"},
      {{200, "", "text/plain"}, false, ""},
      {{200, "{not decoded", "application/json"}, false, "{not decoded"},
      {{201, " made \n", "text/plain"}, true, "请求状态:201,响应:made"},
      {{404, "", "text/plain"}, true, "请求状态:404,响应:"},
  };
  for (const auto& c : cases) {
    server->ClearRequests();
    server->Route("GET", "/driver/driver/d1/s1/config", c.answer);
    // The client's default headers replace the caller's values under the same names.
    Headers h{{"Content-Type", "text/plain"}, {"Request-Type", "user"}};
    auto r = client->DriverConfig(h, "d1", "s1");
    EXPECT_EQ(static_cast<bool>(r.err), c.want_err);
    EXPECT_EQ(c.want_err ? r.err.message() : r.value, c.want);
    if (c.want_err) {
      // A failed call must not pass the error body off as a configuration.
      EXPECT_EQ(r.value, "");
    }
    // The caller's own map is changed, not just the request: "text/plain" went in and
    // "application/json" is there afterwards. A caller that reuses the map gets the replaced
    // values.
    EXPECT_EQ(h["Content-Type"], "application/json");
    EXPECT_EQ(h["Request-Type"], "service");
    EXPECT_EQ(h["x-request-project"], "default");
    ASSERT_EQ(server->RequestCount(), 1u);
    EXPECT_EQ(server->Requests()[0].Header("Content-Type"), "application/json");
  }
  // The last row above left one request behind, which would spoil the count of zero below.
  server->ClearRequests();
  Headers h{{"x-request-project", "nobody"}};
  auto missing = client->DriverConfig(h, "d1", "s1");
  EXPECT_EQ(missing.err.message(), "redis: nil");
  EXPECT_EQ(server->RequestCount(), 0u);
}

// This call uses the shared "baseToken" instead of a project's token and has its own status rules.
// Only 200 is success; 201 and 204 are errors that keep their status. A request that fails or an
// answer that does not decode gives 500, where FindFlowTaskById gives 400.
TEST_F(ResourcesTest, FindProjectQuery) {
  // No base token: 200, no error, nothing sent, result untouched.
  json::Value result(json::Object{{"kept", true}});
  Headers h0;
  auto none = client->FindProjectQuery(h0, 5s, json::Value(json::Object{}), &result);
  EXPECT_EQ(none.value, 200);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(server->RequestCount(), 0u);
  EXPECT_NE(result.find("kept"), nullptr);
  // Not even an Authorization entry is added when there is no token to put in it.
  EXPECT_TRUE(h0.empty());

  MakeClient();  // a fresh cache, so the base token is read now
  SetToken("baseToken", TokenJSON("Service", "base", now_seconds + 3600));
  struct Case {
    vantrel::testing::platform::Answer answer;
    int want_status;
    bool want_err;
    // Empty means that the text is not compared, although the 204 and broken JSON rows still
    // expect an error.
    std::string want_text;
  } cases[] = {
      {{200, R"({"id":"p"})"}, 200, false, ""},
      {{201, R"({"id":"p"})"}, 201, true, R"({"id":"p"})"},
      {{204, ""}, 204, true, ""},
      {{403, " denied ", "text/plain"}, 403, true, "denied"},
      {{200, "{broken"}, 500, true, ""},
  };
  for (const auto& c : cases) {
    server->ClearRequests();
    server->Route("GET", "/spm/project", c.answer);
    Headers h{{"X-Caller", "c"}};
    json::Value out;
    auto r = client->FindProjectQuery(h, 5s, json::Value(json::Object{}), &out);
    EXPECT_EQ(r.value, c.want_status) << c.answer.status;
    EXPECT_EQ(static_cast<bool>(r.err), c.want_err) << c.answer.status;
    if (!c.want_text.empty()) {
      EXPECT_EQ(r.err.message(), c.want_text);
    }
    // Exactly the caller's headers and Authorization: no project header, no defaults.
    EXPECT_EQ(h, (Headers{{"X-Caller", "c"}, {"Authorization", "Service base"}}));
    // Stops the test before the first request is indexed.
    ASSERT_EQ(server->RequestCount(), 1u);
    auto req = server->Requests()[0];
    EXPECT_EQ(req.rawQuery, "query=%7B%7D");
    // The map was compared above; these checks look at what was sent, in case a header is added on
    // the way out without appearing in the map.
    EXPECT_FALSE(req.HasHeader("x-request-project"));
    EXPECT_FALSE(req.HasHeader("Request-Type"));
    EXPECT_FALSE(req.HasHeader("Content-Type"));
    EXPECT_EQ(req.Header("Authorization"), "Service base");
  }

  // The caller's time limit applies; a request that fails gives 500.
  server->Route("GET", "/spm/project", vantrel::testing::platform::Answer(200, "{}").WithDelay(20s));
  Headers h;
  auto started = std::chrono::steady_clock::now();
  // The route waits 20 seconds and the limit is 300 milliseconds, so the call has to give up long
  // before the answer is due.
  auto slow = client->FindProjectQuery(h, 300ms, nullptr, nullptr);
  EXPECT_EQ(slow.value, 500);
  EXPECT_TRUE(slow.err);
  // Ten seconds lies well between the limit and the server's delay: a slow machine still passes,
  // while a call that waited for the answer would not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A Redis failure other than a missing field: 400.
  MakeClient();
  // Stopped only after the new client is made, and before that client has read the base token.
  // With the earlier client the token could come from its cache and the failure would not show.
  redis->Stop();
  Headers h2;
  auto down = client->FindProjectQuery(h2, 1s, nullptr, nullptr);
  // Differs from the missing token, which gives 200 and no error: a store that cannot be read must
  // not look like one that has no token. The status is 400 and not 500 because the call fails
  // before any request is made.
  EXPECT_EQ(down.value, 400);
  EXPECT_TRUE(down.err);
}

}  // namespace
}  // namespace vantrel::api
