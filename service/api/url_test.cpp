/*
 * Checks path escaping, query encoding and host choice against literal texts, then the JSON text
 * that Query produces from its different inputs. Most tests loop over a table of cases and use
 * EXPECT checks, so one failing row does not hide the others. The tests share no state and can run
 * in any order.
 */
#include "service/api/url.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/api/arguments.h"
#include "service/api/query_option.h"

namespace vantrel::api {
namespace {

TEST(URLTest, SegmentEscaping) {
  // The NUL row passes its length, 3, because a string built from the bare literal would end at
  // the NUL and hold just "n".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc-1_2.3~", "abc-1_2.3~"},
      {"a b", "a%20b"},
      {"a?b", "a%3Fb"},
      {"a#b", "a%23b"},
      {"100%", "100%25"},
      {"a/b", "a%2Fb"},
      {"../user", "..%2Fuser"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
      {"$&+,:;=@", "$&+,:;=@"},
      {"中", "%E4%B8%AD"},
      {"a\\b", "a%5Cb"},
      {"x\r\ny", "x%0D%0Ay"},
      {std::string("n\0l", 3), "n%00l"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeSegment(c.in), c.want) << c.in;
}

TEST(URLTest, FormatPathKeepsEachArgumentOneSegment) {
  EXPECT_EQ(FormatPath("core/ext/%s/%s", {"t/1", ".."}), "core/ext/t%2F1/%2E%2E");
  EXPECT_EQ(FormatPath("driver/driver/%s/%s/config", {"d 1", "s?2"}), "driver/driver/d%201/s%3F2/config");
  EXPECT_EQ(FormatPath("core/data/latest", {}), "core/data/latest");
  // A surplus argument is dropped without changing the result.
  EXPECT_EQ(FormatPath("core/node/_id/%s", {"n1", "ignored"}), "core/node/_id/n1");
}

TEST(URLTest, QueryEncoding) {
  // The pairs are given with "query" first; the map's ordering puts "archive" ahead of it.
  EXPECT_EQ(EncodeQuery({{"query", "{}"}, {"archive", "false"}}), "archive=false&query=%7B%7D");
  EXPECT_EQ(EncodeQuery({{"query", "{\"limit\":0}"}}), "query=%7B%22limit%22%3A0%7D");
  // A space becomes "+", so a literal plus has to become %2B to stay distinct; "~" stays while "*"
  // is escaped.
  EXPECT_EQ(EncodeQuery({{"q", "a b+c/~*"}}), "q=a+b%2Bc%2F~%2A");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(URLTest, HostOrServiceEndpoint) {
  struct Case {
    Service service;
    std::string first_segment;
    std::string endpoint;  // written out: what operators route and what DNS must answer
  } cases[] = {
      {Service::kCore, "core", "core-service:9000"},
      {Service::kEvent, "event", "event-service:9000"},
      {Service::kWarning, "warning", "warning-service:9000"},
      {Service::kDriver, "driver", "driver-service:9000"},
      {Service::kGateway, "gateway", "gateway-service:9000"},
      {Service::kProject, "spm", "spm-service:9000"},
      {Service::kFlow, "flow", "flow-service:9000"},
  };
  // A configured host serves all services alike, leaving only the first path segment to tell them
  // apart.
  Config with_host{"https", "10.0.0.1:8080", 60};
  Config without_host{"http", "", 60};
  for (const auto& c : cases) {
    std::string path = c.first_segment + "/x";
    EXPECT_EQ(BuildURL(with_host, c.service, path).String(), "https://10.0.0.1:8080/" + path);
    EXPECT_EQ(DefaultEndpoint(c.service), c.endpoint);
    EXPECT_EQ(BuildURL(without_host, c.service, path, {{"query", "null"}}).String(),
              "http://" + c.endpoint + "/" + path + "?query=null");
  }
}

TEST(QueryTest, EncodedForms) {
  QueryOption only_limit;
  // Zero is set on purpose: a limit that is present must be printed even when it is 0, unlike the
  // untouched QueryOption that gives "{}".
  only_limit.Limit = 0;
  QueryOption empty_pipeline;
  // Engages the optional with an empty list, which must print as [] and not be left out.
  empty_pipeline.Pipeline.emplace();
  QueryOption full;
  full.Skip = 5;
  full.WithCount = false;
  // Listed b before a, yet the expected text has a first: sort keys come out in name order.
  full.Sort = {{"b", -1}, {"a", 1}};
  full.Filter = {{"uid", json::Value("limit")}};
  // One stage holding two pairs; they keep their order and print as Key/Value objects inside a
  // nested array.
  full.Pipeline = std::vector<PipelineStage>{{{"$match", json::Value(json::Object{{"x", 1}})}, {"$limit", 2}}};
  json::Value null_value;

  struct Case {
    Query query;
    std::string want;
  } cases[] = {
      {QueryOption{}, "{}"},
      {only_limit, "{\"limit\":0}"},
      {empty_pipeline, "{\"pipeline\":[]}"},
      {full,
       "{\"skip\":5,\"sort\":{\"a\":1,\"b\":-1},\"filter\":{\"uid\":\"limit\"},\"withCount\":false,"
       "\"pipeline\":[[{\"Key\":\"$match\",\"Value\":{\"x\":1}},{\"Key\":\"$limit\",\"Value\":2}]]}"},
      {nullptr, "null"},
      {null_value, "null"},
      {json::Value(json::Object{}), "{}"},
      {&only_limit, "{\"limit\":0}"},
      {json::Value("a<b"), "\"a\\u003cb\""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.query.err()) << c.want;
    EXPECT_EQ(c.query.text(), c.want);
  }
  // JSON has no form for NaN, so the query must report an error.
  Query bad(json::Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(bad.err());
}

}  // namespace
}  // namespace vantrel::api
