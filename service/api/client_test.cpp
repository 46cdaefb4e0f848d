// The token lookup and the request executors, against a real redis-server and the
// platform stand-in on loopback.

#include "service/api/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/api/http_rules.h"
#include "service/api/test_env.h"
#include "service/util/strings/strings.h"

namespace vantrel::api {
namespace {

using testing::TokenJSON;
using namespace std::chrono_literals;

struct Item {
  std::string name;
  int64_t count = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Name", &Item::name, "name"), json::Field("Count", &Item::count, "count"));
  }
};

TEST(HTTPRules, JSONContentTypesAndHeaderLineBreaks) {
  const std::string longJSON = "application/" + std::string(200, 'x') + "+json";
  const std::string longOther = "application/" + std::string(200, 'x');
  const std::pair<std::string, bool> types[] = {
      {"application/json", true},      {"Application/JSON; charset=utf-8", true}, {" application / json ", true},
      {"application/problem+json", true}, {"text/json", true},                     {"text/plain", false},
      {"image/json", false},           {"json", false},                           {"", false},
      {"application/xml;json", false}, {longJSON, true},                          {longOther, false},
  };
  for (const auto& [type, json] : types) EXPECT_EQ(IsJSONContentType(type), json) << type;
  const std::pair<std::string, bool> values[] = {
      {"Bearer abc", false}, {"", false}, {"a\rb", true}, {"a\n", true}, {std::string("a\0b", 3), true}, {"\t x", false},
  };
  for (const auto& [value, breaks] : values) EXPECT_EQ(BreaksHeaderLine(value), breaks) << value;
}

// Sets an environment variable for the life of the object and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// The two ways a request leaves: over the client's own kept connections, or through libcurl,
// which takes every request while a proxy variable is set (no_proxy keeps loopback direct).
enum class Path { kPlain, kCurl };
const char* PathName(Path p) { return p == Path::kPlain ? "plain" : "libcurl"; }
struct PathEnv {
  explicit PathEnv(Path p)
      : proxy("http_proxy", p == Path::kCurl ? "http://127.0.0.1:9" : ""),
        no_proxy("no_proxy", "127.0.0.1,localhost") {}
  ScopedEnv proxy, no_proxy;
};

// The header lines of one request whose name matches name without regard to letter case.
std::vector<std::string> HeaderLines(const vantrel::testing::platform::Request& req, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : req.headers) {
    if (strings::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

class ClientTest : public testing::Env {
 protected:
  URL At(const std::string& path) { return BuildURL(client->cfg(), Service::kCore, path); }
  // The Authorization header of the last request the stand-in saw.
  std::string LastAuthorization() {
    auto reqs = server->Requests();
    return reqs.empty() ? "" : reqs.back().Header("Authorization");
  }
};

TEST_F(ClientTest, ConstructionDefaults) {
  struct Case {
    Config in;
    Config want;
  } cases[] = {
      {{"", "", 0}, {"http", "", 60}},
      {{"", "", 5}, {"http", "", 5}},
      {{"https", "h:1", -1}, {"https", "h:1", -1}},
  };
  for (const auto& c : cases) {
    auto cli = NewClient(rdb, c.in);
    const Config& got = cli->cfg();
    EXPECT_EQ(got.Schema, c.want.Schema);
    EXPECT_EQ(got.Host, c.want.Host);
    EXPECT_EQ(got.Timeout, c.want.Timeout);
    EXPECT_EQ(cli->default_headers(),
              (Headers{{"Content-Type", "application/json"}, {"Request-Type", "service"}}));
  }
}

TEST_F(ClientTest, TokenCacheRefreshMargin) {
  // A cached token is used while now <= ExpiresAt - 5; otherwise Redis is read again.
  struct Case {
    int64_t expires_in;
    bool reread;
  } cases[] = {{6, false}, {5, false}, {4, true}, {0, true}, {-100, true}};
  for (const auto& c : cases) {
    MakeClient();
    const int64_t now = now_seconds.load();
    SetToken("p1", TokenJSON("Bearer", "first", now + c.expires_in));
    auto first = client->FindToken("p1");
    ASSERT_FALSE(first.err) << first.err.message();
    EXPECT_EQ(first.value->AccessToken, "first");  // a token read from Redis is used even when expired
    SetToken("p1", TokenJSON("Bearer", "second", now + 3600));
    auto again = client->FindToken("p1");
    ASSERT_FALSE(again.err);
    EXPECT_EQ(again.value->AccessToken, c.reread ? "second" : "first") << "expires in " << c.expires_in;
  }
}

TEST_F(ClientTest, TokenExpiryAtTheEndsOfTheRange) {
  // The expiry is whatever Redis holds: the refresh test must not wrap around at the ends.
  struct Case {
    std::string expiresAt;
    bool reread;
  } cases[] = {
      {"-9223372036854775808", true},
      {"-9223372036854775804", true},
      {"9223372036854775807", false},
  };
  for (const auto& c : cases) {
    MakeClient();
    SetToken("p1", R"({"tokenType":"Bearer","accessToken":"first","expiresAt":)" + c.expiresAt + "}");
    auto first = client->FindToken("p1");
    ASSERT_FALSE(first.err) << c.expiresAt << ": " << first.err.message();
    ASSERT_EQ(std::to_string(first.value->ExpiresAt), c.expiresAt);
    SetToken("p1", TokenJSON("Bearer", "second", now_seconds + 3600));
    auto again = client->FindToken("p1");
    ASSERT_FALSE(again.err);
    EXPECT_EQ(again.value->AccessToken, c.reread ? "second" : "first") << c.expiresAt;
  }
}

TEST_F(ClientTest, ExpiredTokenIsUsedOnceThenReadEveryTime) {
  MakeClient();
  server->Route("GET", "/core/x", vantrel::testing::platform::Answer{200, "{}"});
  SetToken("p1", TokenJSON("Bearer", "old", now_seconds - 10));
  Headers h{{"x-request-project", "p1"}};
  ASSERT_FALSE(client->Get(At("core/x"), h, nullptr));
  EXPECT_EQ(LastAuthorization(), "Bearer old");
  SetToken("p1", TokenJSON("Bearer", "old2", now_seconds - 10));
  Headers h2{{"x-request-project", "p1"}};
  ASSERT_FALSE(client->Get(At("core/x"), h2, nullptr));
  EXPECT_EQ(LastAuthorization(), "Bearer old2");
}

TEST_F(ClientTest, TokenLookupFailures) {
  MakeClient();
  SetToken("bad", "{not json");
  SetToken("wrongtype", "{\"expiresAt\":\"soon\"}");

  auto missing = client->FindToken("nobody");
  EXPECT_TRUE(redisdb::IsNil(missing.err));
  EXPECT_EQ(missing.err.message(), "redis: nil");
  EXPECT_FALSE(errors::IsTransport(missing.err));

  auto bad = client->FindToken("bad");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.message().rfind("token解析错误: ", 0), 0u) << bad.err.message();
  EXPECT_FALSE(errors::IsTransport(bad.err));
  auto wrong = client->FindToken("wrongtype");
  ASSERT_TRUE(wrong.err);
  EXPECT_EQ(wrong.err.message().rfind("token解析错误: ", 0), 0u) << wrong.err.message();

  // Nothing was cached: a valid value written later is found.
  SetToken("bad", TokenJSON("Bearer", "t", now_seconds + 100));
  EXPECT_FALSE(client->FindToken("bad").err);

  // No HTTP request when the token is missing.
  Headers h{{"x-request-project", "nobody"}};
  auto err = client->Get(At("core/x"), h, nullptr);
  EXPECT_EQ(err.message(), "redis: nil");
  EXPECT_EQ(server->RequestCount(), 0u);

  redis->Stop();
  auto down = client->FindToken("other");
  ASSERT_TRUE(down.err);
  EXPECT_EQ(down.err.message().rfind("token查询错误: ", 0), 0u) << down.err.message();
  EXPECT_TRUE(errors::IsTransport(down.err)) << down.err.message();
}

TEST_F(ClientTest, ProjectHeaderAndHeaderMerging) {
  MakeClient();
  server->Route("GET", "/core/x", vantrel::testing::platform::Answer{200, "{}"});
  SetToken("default", TokenJSON("Bearer", "tok-default", now_seconds + 3600));
  SetToken("", TokenJSON("Basic", "tok-empty", now_seconds + 3600));
  SetToken("p1", TokenJSON("Bearer", "tok-p1", now_seconds + 3600));

  struct Case {
    Headers in;
    Headers want_map;  // the caller's map after the call
    std::string want_accept;
  } cases[] = {
      {{},
       {{"x-request-project", "default"}, {"Authorization", "Bearer tok-default"},
        {"Content-Type", "application/json"}, {"Request-Type", "service"}},
       "application/json"},
      {{{"x-request-project", ""}},
       {{"x-request-project", ""}, {"Authorization", "Basic tok-empty"}, {"Content-Type", "application/json"},
        {"Request-Type", "service"}},
       "application/json"},
      {{{"x-request-project", "p1"}, {"Authorization", "mine"}, {"Content-Type", "application/json; charset=utf-8"}},
       {{"x-request-project", "p1"}, {"Authorization", "Bearer tok-p1"},
        {"Content-Type", "application/json; charset=utf-8"}, {"Request-Type", "service"}},
       "application/json; charset=utf-8"},
      {{{"x-request-project", "p1"}, {"Request-Type", "user"}, {"Accept", "text/csv"}},
       {{"x-request-project", "p1"}, {"Authorization", "Bearer tok-p1"}, {"Content-Type", "application/json"},
        {"Request-Type", "user"}, {"Accept", "text/csv"}},
       "text/csv"},
      {{{"x-request-project", "p1"}, {"Content-Type", "text/plain"}},
       {{"x-request-project", "p1"}, {"Authorization", "Bearer tok-p1"}, {"Content-Type", "text/plain"},
        {"Request-Type", "service"}},
       ""},
  };
  for (auto& c : cases) {
    server->ClearRequests();
    Headers h = c.in;
    ASSERT_FALSE(client->Get(At("core/x"), h, nullptr));
    EXPECT_EQ(h, c.want_map);
    auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    for (const auto& [k, v] : c.want_map) {
      // The stand-in's HTTP parser drops headers with an empty value; the token of the empty
      // project (checked above in the map) shows that the empty value was used.
      if (v.empty()) continue;
      EXPECT_TRUE(reqs[0].HasHeader(k)) << k;
      EXPECT_EQ(reqs[0].Header(k), v) << k;
    }
    EXPECT_EQ(reqs[0].Header("Accept"), c.want_accept);
    EXPECT_EQ(reqs[0].HasHeader("Accept"), !c.want_accept.empty());
  }
}

TEST_F(ClientTest, HeaderNamesIgnoreLetterCase) {
  // A caller's spelling of a header the client sets itself is the same header: one line
  // goes out, and the caller's project header chooses the token.
  SetToken("default", TokenJSON("Bearer", "tok-default", now_seconds + 3600));
  SetToken("p1", TokenJSON("Bearer", "tok-p1", now_seconds + 3600));
  server->Route("GET", "/core/x", vantrel::testing::platform::Answer{200, "{}"});
  struct Case {
    std::string name;
    Headers in;
    std::map<std::string, std::string> want_lines;  // header -> its one value on the wire
    Headers want_map;
  } cases[] = {
      {"project header in capitals",
       {{"X-Request-Project", "p1"}},
       {{"x-request-project", "p1"}, {"Authorization", "Bearer tok-p1"}},
       {{"X-Request-Project", "p1"}, {"Authorization", "Bearer tok-p1"}, {"Content-Type", "application/json"},
        {"Request-Type", "service"}}},
      {"authorization in lower case",
       {{"authorization", "mine"}},
       {{"Authorization", "Bearer tok-default"}},
       {{"x-request-project", "default"}, {"Authorization", "Bearer tok-default"},
        {"Content-Type", "application/json"}, {"Request-Type", "service"}}},
      {"content type in lower case",
       {{"content-type", "text/plain"}, {"REQUEST-TYPE", "user"}},
       {{"Content-Type", "text/plain"}, {"Request-Type", "user"}},
       {{"x-request-project", "default"}, {"Authorization", "Bearer tok-default"}, {"content-type", "text/plain"},
        {"REQUEST-TYPE", "user"}}},
  };
  for (Path path : {Path::kPlain, Path::kCurl}) {
    PathEnv env(path);
    for (const auto& c : cases) {
      MakeClient();
      server->ClearRequests();
      Headers h = c.in;
      auto err = client->Get(At("core/x"), h, nullptr);
      ASSERT_FALSE(err) << PathName(path) << " " << c.name << ": " << err.message();
      EXPECT_EQ(h, c.want_map) << PathName(path) << " " << c.name;
      auto reqs = server->Requests();
      ASSERT_EQ(reqs.size(), 1u);
      for (const auto& [name, value] : c.want_lines) {
        EXPECT_EQ(HeaderLines(reqs[0], name), std::vector<std::string>{value}) << PathName(path) << " " << c.name;
      }
    }
  }
  // The operations with their own request follow the same rule: DriverConfig replaces a
  // default header in any spelling, FindProjectQuery replaces Authorization in any spelling.
  SetToken("baseToken", TokenJSON("Service", "base", now_seconds + 3600));
  server->Route("GET", "/driver/driver/d1/s1/config", vantrel::testing::platform::Answer{200, "cfg", "text/plain"});
  server->Route("GET", "/spm/project", vantrel::testing::platform::Answer{200, "{}"});
  server->ClearRequests();
  Headers driver{{"content-type", "text/plain"}, {"request-type", "user"}};
  ASSERT_FALSE(client->DriverConfig(driver, "d1", "s1").err);
  EXPECT_EQ(driver, (Headers{{"x-request-project", "default"}, {"Authorization", "Bearer tok-default"},
                             {"Content-Type", "application/json"}, {"Request-Type", "service"}}));
  Headers project{{"authorization", "mine"}};
  ASSERT_FALSE(client->FindProjectQuery(project, 5s, nullptr, nullptr).err);
  EXPECT_EQ(project, (Headers{{"Authorization", "Service base"}}));
  auto own = server->Requests();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(HeaderLines(own[0], "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(HeaderLines(own[0], "Request-Type"), std::vector<std::string>{"service"});
  EXPECT_EQ(HeaderLines(own[1], "Authorization"), std::vector<std::string>{"Service base"});

  // Two spellings of the project header name two projects: refused, nothing sent.
  server->ClearRequests();
  Headers twice{{"X-Request-Project", "p1"}, {"x-request-project", "default"}};
  EXPECT_TRUE(client->Get(At("core/x"), twice, nullptr));
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST_F(ClientTest, CallerFramingHeadersAreDroppedOnBothPaths) {
  // A caller's Content-Length or Transfer-Encoding would contradict the body actually sent;
  // on a kept connection the server would wait for bytes that never come or read the next
  // request as this one's body.
  SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
  server->Route("POST", "/core/b", vantrel::testing::platform::Answer{200, "{}"});
  struct Case {
    std::string name;
    Headers extra;
  } cases[] = {
      {"Content-Length too long", {{"Content-Length", "999"}}},
      {"content-length too short", {{"content-length", "1"}}},
      {"Transfer-Encoding chunked", {{"Transfer-Encoding", "chunked"}}},
  };
  for (Path path : {Path::kPlain, Path::kCurl}) {
    PathEnv env(path);
    MakeClient(Config{"http", "", 5});
    for (const auto& c : cases) {
      server->ClearRequests();
      // Twice on one client: the second request shows the kept connection is still in step.
      for (int round = 0; round < 2; ++round) {
        Headers h = c.extra;
        auto err = client->Post(At("core/b"), h, std::string("abc"), nullptr);
        ASSERT_FALSE(err) << PathName(path) << " " << c.name << ": " << err.message();
      }
      auto reqs = server->Requests();
      ASSERT_EQ(reqs.size(), 2u) << PathName(path) << " " << c.name;
      for (const auto& r : reqs) {
        EXPECT_EQ(r.body, "abc") << PathName(path) << " " << c.name;
        EXPECT_EQ(HeaderLines(r, "Content-Length"), std::vector<std::string>{"3"}) << PathName(path) << " " << c.name;
        EXPECT_TRUE(HeaderLines(r, "Transfer-Encoding").empty()) << PathName(path) << " " << c.name;
      }
    }
  }
}

TEST_F(ClientTest, AnswerSizeCapOnBothPaths) {
  // The default cap is 64 MiB: an answer of exactly that size is read, one byte more is refused.
  SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
  constexpr size_t kCap = size_t{64} << 20;
  server->Route("GET", "/core/at-cap", vantrel::testing::platform::Answer{200, std::string(kCap, 'x'), "text/plain"});
  server->Route("GET", "/core/over-cap", vantrel::testing::platform::Answer{200, std::string(kCap + 1, 'x'), "text/plain"});
  for (Path path : {Path::kPlain, Path::kCurl}) {
    PathEnv env(path);
    MakeClient(Config{"http", "", 60});
    Headers h1;
    auto at = client->GetResp(At("core/at-cap"), h1, nullptr);
    ASSERT_FALSE(at.err) << PathName(path) << ": " << at.err.message();
    EXPECT_EQ(at.value.Body.size(), kCap) << PathName(path);
    Headers h2;
    auto over = client->GetResp(At("core/over-cap"), h2, nullptr);
    ASSERT_TRUE(over.err) << PathName(path);
    EXPECT_NE(over.err.message().find("larger than 67108864 bytes"), std::string::npos)
        << PathName(path) << ": " << over.err.message();
  }
}

TEST_F(ClientTest, FourThreadsShareOneClient) {
  // The job threads share one client: its token cache and both connection pools. Each request
  // must carry its own project's token and body; run under the thread sanitizer this also
  // shows that the shared state is guarded.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  const std::vector<std::string> projects{"p0", "p1", "p2"};
  for (const auto& p : projects) SetToken(p, TokenJSON("Bearer", "tok-" + p, now_seconds + 7));
  server->Route("POST", "/core/echo", vantrel::testing::platform::Answer{200, R"({"name":"ok","count":1})"});
  server->Route("GET", "/core/echo", vantrel::testing::platform::Answer{200, R"({"name":"ok","count":1})"});
  for (Path path : {Path::kPlain, Path::kCurl}) {
    PathEnv env(path);
    MakeClient();
    server->ClearRequests();
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string& project = projects[static_cast<size_t>(t + i) % projects.size()];
          // The clock moves while the threads run, so cached tokens expire and are read again.
          if (t == 0 && i % 10 == 9) now_seconds += 3;
          Headers h{{"x-request-project", project}};
          Item out;
          errors::Error err;
          if (i % 2 == 0) {
            err = client->Post(At("core/echo"), h, Item{project + "/" + std::to_string(t) + "/" + std::to_string(i), i},
                               &out);
          } else {
            err = client->Get(At("core/echo"), h, &out);
          }
          if (err) failures[t].push_back(err.message());
          else if (out.name != "ok") failures[t].push_back("answer not decoded");
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_TRUE(failures[t].empty()) << PathName(path) << " thread " << t << ": " << failures[t].front();
    }
    auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(kThreads * kPerThread)) << PathName(path);
    for (const auto& r : reqs) {
      const std::string project = r.Header("x-request-project");
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok-" + project) << PathName(path);
      if (r.method == "POST") {
        EXPECT_EQ(r.body.rfind("{\"name\":\"" + project + "/", 0), 0u) << PathName(path) << " " << r.body;
      }
    }
  }
}

TEST_F(ClientTest, StatusRules) {
  MakeClient();
  SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
  const std::string item = R"({"name":"n1","count":3})";
  struct Case {
    int status;
    std::string contentType, body;
    bool want_err;
    std::string want_text;  // error text
    bool decoded;
  } cases[] = {
      {200, "application/json", item, false, "", true},
      {201, "application/json", item, false, "", true},
      {202, "text/plain", item, false, "", false},
      {204, "application/json", "", false, "", false},
      {205, "text/plain", "  reset me \n", true, "reset me", false},
      {206, "application/json", item, true, item, true},
      {299, "application/json", item, true, item, true},
      {301, "text/plain", "moved", true, "moved", false},
      {404, "text/plain", "", true, "", false},
      {500, "application/json", "\t{\"code\":500}\r\n", true, "{\"code\":500}", false},
      {502, "text/html", "<html>Bad Gateway</html>", true, "<html>Bad Gateway</html>", false},
      {503, "text/plain", "", true, "", false},
      {200, "application/json", R"({"count":"many"})", true, "", false},
      {200, "application/json", "not json", true, "", false},
  };
  for (const auto& c : cases) {
    server->Route("GET", "/core/s", vantrel::testing::platform::Answer{c.status, c.body, c.contentType});
    Item result;
    result.name = "untouched";
    Headers h;
    auto err = client->Get(At("core/s"), h, &result);
    EXPECT_EQ(static_cast<bool>(err), c.want_err) << c.status << " " << c.body;
    // The service failing (5xx) is the way's failure; the others are the request's own.
    EXPECT_EQ(errors::IsTransport(err), c.status >= 500) << c.status << " " << c.body;
    if (c.want_err && !c.want_text.empty()) {
      EXPECT_EQ(err.message(), c.want_text) << c.status;
    }
    if (c.want_err && c.status == 404) {
      EXPECT_EQ(err.message(), "");
    }
    EXPECT_EQ(result.name, c.decoded ? "n1" : "untouched") << c.status << " " << c.body;
  }
}

TEST_F(ClientTest, RespVariantsGiveTheResponseWhateverItsStatus) {
  MakeClient();
  SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
  server->Route("DELETE", "/core/r", vantrel::testing::platform::Answer(404, " gone ", "text/plain").WithHeader("X-Extra", "1"));
  server->Route("PUT", "/core/bad", vantrel::testing::platform::Answer{200, "{oops", "application/json"});
  Headers h;
  auto del = client->DeleteResp(At("core/r"), h, nullptr);
  EXPECT_FALSE(del.err);
  EXPECT_EQ(del.value.StatusCode, 404);
  EXPECT_EQ(del.value.Body, " gone ");
  EXPECT_EQ(del.value.Header["x-extra"], "1");

  json::Value v;
  Headers h2;
  auto put = client->PutResp(At("core/bad"), h2, json::Value(json::Object{}), &v);
  EXPECT_TRUE(put.err);  // the decoding error, with the response beside it
  EXPECT_EQ(put.value.StatusCode, 200);
  EXPECT_EQ(put.value.Body, "{oops");
}

TEST_F(ClientTest, BodyRules) {
  MakeClient();
  SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
  server->Route("POST", "/core/b", vantrel::testing::platform::Answer{200, "{}"});
  server->Route("PATCH", "/core/b", vantrel::testing::platform::Answer{200, "{}"});
  Item item{"a<b&c", 2};
  std::map<std::string, int> sorted{{"b", 1}, {"a", 2}};
  std::string raw = "raw text";
  std::vector<uint8_t> bytes{'x', 0, 'y'};
  struct Case {
    std::string method;
    Body data;
    std::string want_body;
  } cases[] = {
      {"POST", Body(), ""},
      {"POST", Body(raw), "raw text"},
      {"PATCH", Body(bytes), std::string("x\0y", 3)},
      {"POST", Body(item), R"({"name":"a\u003cb\u0026c","count":2})"},
      {"POST", Body(&item), R"({"name":"a\u003cb\u0026c","count":2})"},
      {"PATCH", Body(sorted), R"({"a":2,"b":1})"},
      {"POST", Body(json::Value(json::Array{1, "x"})), R"([1,"x"])"},
      {"POST", Body(json::Value("dynamic text")), "dynamic text"},
      {"POST", Body(json::Value()), ""},
  };
  for (const auto& c : cases) {
    server->ClearRequests();
    Headers h;
    auto err = c.method == "POST" ? client->Post(At("core/b"), h, c.data, nullptr)
                                  : client->Patch(At("core/b"), h, c.data, nullptr);
    ASSERT_FALSE(err) << err.message();
    auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].body, c.want_body);
    EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(c.want_body.size()));
  }

  // Bodies that cannot be sent fail before anything goes out.
  server->ClearRequests();
  Headers h1;
  EXPECT_TRUE(client->Post(At("core/b"), h1, json::Value(3.5), nullptr));
  Headers h2{{"Content-Type", "text/plain"}};
  EXPECT_TRUE(client->Post(At("core/b"), h2, item, nullptr));
  Headers h3;
  EXPECT_TRUE(client->Post(At("core/b"), h3, json::Value(json::Array{std::nan("")}), nullptr));
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST_F(ClientTest, TransportFailures) {
  SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
  // Refused connection: the HTTP layer's error.
  Config closed;
  closed.Host = "127.0.0.1:" + std::to_string(vantrel::testing::redis::FreePort());
  MakeClient(closed);
  Headers h;
  auto err = client->Get(At("core/x"), h, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("GET http://127.0.0.1:"), std::string::npos) << err.message();
  EXPECT_TRUE(errors::IsTransport(err));

  // The overall time limit cuts a slow answer short.
  Config slow;
  slow.Timeout = 1;
  MakeClient(slow);
  server->Route("GET", "/core/slow", vantrel::testing::platform::Answer(200, "{}").WithDelay(20s));
  Headers h2;
  auto started = std::chrono::steady_clock::now();
  auto timedOut = client->Get(At("core/slow"), h2, nullptr);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(errors::IsTransport(timedOut)) << timedOut.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // An answer over the size limit is refused instead of being held in memory.
  MakeClient({}, TransportOptions{true, 4, 1024});
  server->Route("GET", "/core/big", vantrel::testing::platform::Answer{200, std::string(4096, 'x'), "text/plain"});
  Headers h3;
  auto big = client->Get(At("core/big"), h3, nullptr);
  ASSERT_TRUE(big);
  EXPECT_NE(big.message().find("larger than 1024 bytes"), std::string::npos) << big.message();
  EXPECT_FALSE(errors::IsTransport(big));
}

TEST_F(ClientTest, ConnectionsAreReusedOnlyWhenAsked) {
  SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
  server->Route("GET", "/core/x", vantrel::testing::platform::Answer{200, "{}"});
  struct Case {
    bool reuse;
    size_t want_connections;
  } cases[] = {{true, 1}, {false, 5}};
  for (const auto& c : cases) {
    MakeClient({}, TransportOptions{c.reuse, 4, size_t{1} << 20});
    server->ClearRequests();
    for (int i = 0; i < 5; ++i) {
      Headers h;
      ASSERT_FALSE(client->Get(At("core/x"), h, nullptr));
    }
    EXPECT_EQ(server->ConnectionCount(), c.want_connections) << "reuse " << c.reuse;
  }
}

TEST_F(ClientTest, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
  MakeClient();
  SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
  SetToken("crlf", TokenJSON("Bearer", "secret\\r\\nX-Evil: 1", now_seconds + 3600));
  server->Route("GET", "/core/x", vantrel::testing::platform::Answer{200, "{}"});
  struct Case {
    Headers headers;
    std::string must_not_show;
  } cases[] = {
      {{{"x-request-project", "p\r\nX-Evil: 1"}}, "X-Evil"},
      {{{"x-request-project", "p\n"}}, "p\n"},
      {{{"x-request-project", std::string("p\0q", 3)}}, std::string("p\0q", 3)},
      {{{"X-Note", "a\rb"}}, "a\rb"},
      {{{"Bad Name", "v"}}, ""},
      {{{"Bad:Name", "v"}}, ""},
      {{{"", "v"}}, ""},
      {{{"x-request-project", "crlf"}}, "secret"},
  };
  for (const auto& c : cases) {
    Headers h = c.headers;
    auto err = client->Get(At("core/x"), h, nullptr);
    ASSERT_TRUE(err);
    if (!c.must_not_show.empty()) {
      EXPECT_EQ(err.message().find(c.must_not_show), std::string::npos) << err.message();
    }
  }
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST_F(ClientTest, ProxyFromTheEnvironmentAndDefaultEndpoints) {
  // With no Host, each service's default endpoint is asked; a proxy named by http_proxy
  // receives the absolute URL, which shows the endpoint.
  // MakeClient would fill in the stand-in as Host: this client keeps Host empty.
  client = NewClient(rdb, Config{"http", "", 10});
  ASSERT_EQ(client->cfg().Host, "");
  SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
  server->Fallback([](const vantrel::testing::platform::Request&) { return vantrel::testing::platform::Answer{200, "{}"}; });
  const char* saved = std::getenv("no_proxy");
  std::string saved_no_proxy = saved ? saved : "";
  ::setenv("http_proxy", ("http://" + server->host()).c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);

  SetToken("baseToken", TokenJSON("Bearer", "base", now_seconds + 3600));
  struct Case {
    std::function<errors::Error(Headers&)> call;
    std::string path;
    std::string authority;  // the service's endpoint, written out
  } cases[] = {
      {[&](Headers& h) { return client->FindUserById(h, "u1", nullptr); }, "/core/user/u1", "core-service:9000"},
      {[&](Headers& h) { return client->FindEventById(h, "e1", nullptr); }, "/event/event/e1", "event-service:9000"},
      {[&](Headers& h) { return client->FindWarnById(h, "w1", false, nullptr); }, "/warning/warning/w1",
       "warning-service:9000"},
      {[&](Headers& h) { return client->ChangeCommand(h, "d1", nullptr, nullptr); }, "/driver/driver/d1/command",
       "driver-service:9000"},
      {[&](Headers& h) { return client->DriverConfig(h, "d1", "s1").err; }, "/driver/driver/d1/s1/config",
       "driver-service:9000"},
      {[&](Headers& h) { return client->FindGatewayByType(h, "g", nullptr); }, "/gateway/gateway/type/g",
       "gateway-service:9000"},
      {[&](Headers& h) { return client->FindProjectQuery(h, 5s, nullptr, nullptr).err; }, "/spm/project",
       "spm-service:9000"},
      {[&](Headers& h) { return client->FindFlowTaskById(h, "f1", nullptr).err; }, "/flow/flowTask/f1",
       "flow-service:9000"},
      {[&](Headers& h) { return client->SaveFlowTask(h, nullptr, nullptr); }, "/flow/flowTask", "flow-service:9000"},
  };
  for (const auto& c : cases) {
    server->ClearRequests();
    Headers h;
    auto err = c.call(h);
    EXPECT_FALSE(err) << err.message();
    auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.path;
    // The endpoint's name does not resolve here: a request that reached the stand-in went
    // through the proxy, which saw the absolute-form target naming the endpoint.
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].authority, c.authority) << c.path;
    EXPECT_EQ(reqs[0].Header("Host"), c.authority) << c.path;
  }

  ::unsetenv("http_proxy");
  ::setenv("no_proxy", saved_no_proxy.c_str(), 1);
}

// Records what the client reports.
class RecordingObserver : public ClientObserver {
 public:
  struct Request {
    std::string method, operation;
    int status;
    bool operator==(const Request&) const = default;
  };
  void RequestDone(std::string_view method, std::string_view operation, int status, double seconds) override {
    std::lock_guard lock(mu_);
    requests_.push_back({std::string(method), std::string(operation), status});
    if (!(seconds >= 0)) negativeSeconds_ = true;
  }
  void TokenLookup(bool cached) override {
    std::lock_guard lock(mu_);
    ++(cached ? hits_ : misses_);
  }
  std::vector<Request> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }
  int misses() {
    std::lock_guard lock(mu_);
    return misses_;
  }
  bool negativeSeconds() {
    std::lock_guard lock(mu_);
    return negativeSeconds_;
  }

 private:
  std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
  int hits_ = 0, misses_ = 0;      // guarded by mu_
  bool negativeSeconds_ = false;   // guarded by mu_
};

// Every request is reported once with its method, the path pattern of its operation (empty
// for the plain executors) and the answer's status (0: none came); the operations that make
// their own request report theirs too.
TEST_F(ClientTest, ObserverHearsEachRequestWithItsOperation) {
  SetToken("p1", TokenJSON("Bearer", "t", now_seconds + 3600));
  server->Route("GET", "/flow/flowTask/42", vantrel::testing::platform::Answer{404, R"({"msg":"none"})"});
  server->Route("POST", "/flow/flowTask", vantrel::testing::platform::Answer{200, "{}"});
  server->Route("GET", "/core/ext/orders/7", vantrel::testing::platform::Answer{200, "{}"});
  server->Route("DELETE", "/core/ext/orders", vantrel::testing::platform::Answer{500, "down"});
  server->Route("GET", "/driver/driver/d1/s1/config", vantrel::testing::platform::Answer{200, "cfg", "text/plain"});
  server->Route("GET", "/core/x", vantrel::testing::platform::Answer{204, ""});
  auto observer = std::make_shared<RecordingObserver>();
  ClientOptions opts;
  opts.now = [this] { return now_seconds.load(); };
  opts.observer = observer;
  client = NewClient(rdb, Config{"http", server->host(), 10}, opts);

  using Row = std::pair<std::function<void(Headers&)>, RecordingObserver::Request>;
  const Row rows[] = {
      {[&](Headers& h) { (void)client->FindFlowTaskById(h, "42", nullptr); }, {"GET", "flow/flowTask/%s", 404}},
      {[&](Headers& h) { (void)client->SaveFlowTask(h, nullptr, nullptr); }, {"POST", "flow/flowTask", 200}},
      {[&](Headers& h) { (void)client->FindExtById(h, "orders", "7", nullptr); }, {"GET", "core/ext/%s/%s", 200}},
      {[&](Headers& h) { (void)client->DelExtAll(h, json::Value("orders"), nullptr); }, {"DELETE", "core/ext/%s", 500}},
      {[&](Headers& h) { (void)client->DriverConfig(h, "d1", "s1"); }, {"GET", "driver/driver/%s/%s/config", 200}},
      {[&](Headers& h) { (void)client->Get(At("core/x"), h, nullptr); }, {"GET", "", 204}},
  };
  for (const auto& [call, want] : rows) {
    SCOPED_TRACE(want.method + " " + want.operation);
    Headers h{{"x-request-project", "p1"}};
    call(h);
    EXPECT_EQ(observer->Take(), std::vector<RecordingObserver::Request>{want});
  }
  // One token lookup per request: Redis the first time, the cache afterwards.
  EXPECT_EQ(observer->misses(), 1);
  EXPECT_EQ(observer->hits(), static_cast<int>(std::size(rows)) - 1);
  EXPECT_FALSE(observer->negativeSeconds());

  // A project without a token sends nothing and so reports no request, only the lookup.
  Headers none{{"x-request-project", "nobody"}};
  EXPECT_TRUE(client->SaveFlowTask(none, nullptr, nullptr));
  EXPECT_TRUE(observer->Take().empty());
  EXPECT_EQ(observer->misses(), 2);

  // No answer at all: status 0.
  SetToken("default", TokenJSON("Bearer", "t", now_seconds + 3600));
  client = NewClient(rdb, Config{"http", "127.0.0.1:" + std::to_string(vantrel::testing::redis::FreePort()), 10}, opts);
  Headers h;
  EXPECT_TRUE(client->SaveFlowTask(h, nullptr, nullptr));
  EXPECT_EQ(observer->Take(), (std::vector<RecordingObserver::Request>{{"POST", "flow/flowTask", 0}}));
}

// Redis stalls (SIGSTOP) while one project's token is read: the jobs of a project whose token
// is cached go on meanwhile instead of queueing behind that read.
TEST_F(ClientTest, AStalledTokenReadHoldsUpOnlyItsOwnProject) {
  SetToken("cached", TokenJSON("Bearer", "c", now_seconds + 3600));
  SetToken("stalled", TokenJSON("Bearer", "s", now_seconds + 3600));
  server->Route("GET", "/core/x", vantrel::testing::platform::Answer{200, "{}"});
  auto observer = std::make_shared<RecordingObserver>();
  ClientOptions opts;
  opts.now = [this] { return now_seconds.load(); };
  opts.observer = observer;
  client = NewClient(rdb, Config{"http", server->host(), 10}, opts);
  Headers warm{{"x-request-project", "cached"}};
  ASSERT_FALSE(client->Get(At("core/x"), warm, nullptr));

  ASSERT_TRUE(redis->Pause());
  std::atomic<bool> stalledDone{false};
  std::thread stalled([&] {
    Headers h{{"x-request-project", "stalled"}};
    (void)client->Get(At("core/x"), h, nullptr);
    stalledDone = true;
  });
  // The second miss is the stalled project's read, now waiting on Redis.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (observer->misses() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(observer->misses(), 2);
  for (int i = 0; i < 20; ++i) {
    Headers h{{"x-request-project", "cached"}};
    ASSERT_FALSE(client->Get(At("core/x"), h, nullptr));
  }
  EXPECT_FALSE(stalledDone) << "the cached project's requests waited for the stalled read to end";
  ASSERT_TRUE(redis->Resume());
  stalled.join();
  EXPECT_EQ(observer->hits(), 20);
}

// A call made with a Call ends as soon as the Call's context is cancelled, whatever it waits
// for: an answer the platform holds back (over either way out) or the token's Redis read. The
// client's own context is never cancelled here: the Call's alone ends the call.
TEST_F(ClientTest, CancellingACallsContextEndsItsWaitAtOnce) {
  SetToken("p1", TokenJSON("Bearer", "t", now_seconds + 3600));
  SetToken("stalled", TokenJSON("Bearer", "s", now_seconds + 3600));
  const auto held = vantrel::testing::platform::Answer(200, "{}").WithDelay(10min);  // until the stand-in stops
  for (const char* path : {"/flow/flowTask/f1", "/core/user/u7", "/core/node/_id/n1", "/core/model/m1",
                           "/core/department/d1", "/core/systemVariable"}) {
    server->Route("GET", path, held);
  }
  server->Route("POST", "/flow/flowTask", held);
  auto observer = std::make_shared<RecordingObserver>();
  ClientOptions opts;
  opts.now = [this] { return now_seconds.load(); };
  opts.observer = observer;
  client = NewClient(rdb, Config{"http", server->host(), 60}, opts);
  const std::string base = "http://" + server->host();

  struct Row {
    const char* name;
    std::function<errors::Error(const Call&)> call;
    std::string want;  // the call's error text
  };
  const Row rows[] = {
      {"FindFlowTaskById", [&](const Call& c) { return client->FindFlowTaskById(c, "f1", nullptr).err; },
       "GET " + base + "/flow/flowTask/f1: context canceled"},
      {"SaveFlowTask", [&](const Call& c) { return client->SaveFlowTask(c, json::Value(json::Object{}), nullptr); },
       "POST " + base + "/flow/flowTask: context canceled"},
      {"FindSystemVariableQuery",
       [&](const Call& c) { return client->FindSystemVariableQuery(c, json::Value(json::Object{}), nullptr); },
       "GET " + base + "/core/systemVariable?query=%7B%7D: context canceled"},
      {"FindNodeById", [&](const Call& c) { return client->FindNodeById(c, "n1", nullptr); },
       "GET " + base + "/core/node/_id/n1: context canceled"},
      {"FindUserById", [&](const Call& c) { return client->FindUserById(c, "u7", nullptr); },
       "GET " + base + "/core/user/u7: context canceled"},
      {"FindModelById", [&](const Call& c) { return client->FindModelById(c, "m1", nullptr); },
       "GET " + base + "/core/model/m1: context canceled"},
      {"FindDepartmentById", [&](const Call& c) { return client->FindDepartmentById(c, "d1", nullptr); },
       "GET " + base + "/core/department/d1: context canceled"},
  };
  // Runs call under a fresh context, cancels it once started() says the wait has begun, and
  // gives the call's error and how long the call took after the cancel.
  auto cancelMidway = [](const std::function<errors::Error(const Call&)>& call, const std::string& project,
                         const std::function<bool()>& started) {
    const context::Context ctx = context::Context::Background().WithCancel();
    errors::Error err;
    std::thread caller([&] { err = call(Call{ctx, project}); });
    EXPECT_TRUE(started());
    const auto cancelled = std::chrono::steady_clock::now();
    ctx.Cancel();
    caller.join();
    return std::make_pair(err, std::chrono::steady_clock::now() - cancelled);
  };

  for (Path path : {Path::kPlain, Path::kCurl}) {
    PathEnv env(path);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " over " + PathName(path));
      server->ClearRequests();
      auto [err, took] = cancelMidway(r.call, "p1", [&] { return server->WaitForRequests(1, 10s); });
      EXPECT_EQ(err.message(), r.want);
      EXPECT_FALSE(errors::IsTransport(err));
      EXPECT_LT(took, 5s);
    }
  }

  // Redis stalls while the token is read: the cancel ends the read, and nothing is sent.
  ASSERT_TRUE(redis->Pause());
  server->ClearRequests();
  const int missesBefore = observer->misses();
  const auto findUser = [&](const Call& c) { return client->FindUserById(c, "u7", nullptr); };
  auto [err, took] = cancelMidway(findUser, "stalled", [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (observer->misses() == missesBefore && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return observer->misses() > missesBefore;
  });
  ASSERT_TRUE(redis->Resume());
  EXPECT_EQ(err.message(), "token查询错误: context canceled");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server->RequestCount(), 0u);
}

}  // namespace
}  // namespace vantrel::api
