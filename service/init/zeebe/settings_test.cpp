/*
 * Checks the settings at two depths: ResolveSettings directly, for the values that combinations of
 * variables give, and NewZeebe, for what a caller sees when those settings are refused or used.
 * Variables come from FixedEnv, filled from a map, so that a case chooses its own environment. A
 * refused construction is expected to give an error and no cleanup, an accepted one a cleanup that
 * the test calls. The last test goes on to send a command to a test gateway.
 */
#include "service/init/zeebe/settings.h"

#include <gtest/gtest.h>

#include "service/init/zeebe/test_support.h"
#include "testing/gateway/gateway.h"

namespace vantrel::zeebe {
namespace {

using testing::FixedEnv;

// One row of the overlay table: a record and the variables laid over it, with the address and
// plaintext flag that must come out. The name labels a failure in the trace.
struct AddressCase {
  const char* name;
  config::Zeebe cfg;
  std::map<std::string, std::string> env;
  std::string address;
  bool plaintext;
};

// The rows pin precedence as well as values: ZEEBE_HOST=zb beside ZEEBE_ADDRESS=other:1 gives
// zb:26500, so the address variable lends not even its port.
TEST(ResolveSettings, EnvironmentOverridesTheRecord) {
  const config::Zeebe tls{"gw.example:26500", false};
  const config::Zeebe plain{"gw.example:26500", true};
  const AddressCase cases[] = {
      {"record only", tls, {}, "gw.example:26500", false},
      {"record plaintext", plain, {}, "gw.example:26500", true},
      {"empty variables change nothing", plain, {{"ZEEBE_HOST", ""}, {"ZEEBE_PORT", ""}, {"ZEEBE_ADDRESS", ""},
                                                 {"ZEEBE_INSECURE_CONNECTION", ""}}, "gw.example:26500", true},
      {"address", tls, {{"ZEEBE_ADDRESS", "other:1234"}}, "other:1234", false},
      {"host alone takes the default port", tls, {{"ZEEBE_HOST", "zb"}}, "zb:26500", false},
      {"port alone takes the default host", tls, {{"ZEEBE_PORT", "1234"}}, "127.0.0.1:1234", false},
      {"host and port", tls, {{"ZEEBE_HOST", "zb"}, {"ZEEBE_PORT", "99"}}, "zb:99", false},
      {"host beats address", tls, {{"ZEEBE_HOST", "zb"}, {"ZEEBE_ADDRESS", "other:1"}}, "zb:26500", false},
      {"port beats address", tls, {{"ZEEBE_PORT", "7"}, {"ZEEBE_ADDRESS", "other:1"}}, "127.0.0.1:7", false},
      {"insecure true", tls, {{"ZEEBE_INSECURE_CONNECTION", "true"}}, "gw.example:26500", true},
      {"insecure TRUE is not true", plain, {{"ZEEBE_INSECURE_CONNECTION", "TRUE"}}, "gw.example:26500", false},
      {"insecure 1 is not true", plain, {{"ZEEBE_INSECURE_CONNECTION", "1"}}, "gw.example:26500", false},
      {"insecure false switches plaintext off", plain, {{"ZEEBE_INSECURE_CONNECTION", "false"}},
       "gw.example:26500", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveSettings(c.cfg, FixedEnv(c.env));
    ASSERT_FALSE(s.err) << s.err.message();
    EXPECT_EQ(s.value.address, c.address);
    EXPECT_EQ(s.value.plaintext, c.plaintext);
    EXPECT_FALSE(s.value.oauth.has_value());
  }
}

// Empty and zero both keep the default of 45000, 60000 passes unchanged and 1000 is raised to the
// floor. The twenty nines are all valid digits and fail only at the twentieth, where ten times the
// value so far would exceed 64 bits.
TEST(ResolveSettings, KeepAlive) {
  struct Case {
    std::string value;
    int64_t ms;  // -1: an error
    std::string error;
  };
  const Case cases[] = {
      {"", 45000, ""},
      {"0", 45000, ""},
      {"60000", 60000, ""},
      {"1000", 30000, ""},  // the gateway refuses pings more often than every 30 s
      {"abc", -1, "keep alive must be expressed as positive number of milliseconds: parsing \"abc\": invalid syntax"},
      {"-5", -1, "keep alive must be expressed as positive number of milliseconds: parsing \"-5\": invalid syntax"},
      {"+5", -1, "keep alive must be expressed as positive number of milliseconds: parsing \"+5\": invalid syntax"},
      {"1.5", -1, "keep alive must be expressed as positive number of milliseconds: parsing \"1.5\": invalid syntax"},
      {"99999999999999999999", -1,
       "keep alive must be expressed as positive number of milliseconds: parsing \"99999999999999999999\": value out "
       "of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto s = ResolveSettings({"gw:1", true}, FixedEnv({{"ZEEBE_KEEP_ALIVE", c.value}}));
    if (c.ms < 0) {
      ASSERT_TRUE(s.err);
      EXPECT_EQ(s.err.message(), c.error);
      // The parse error must survive as the cause beneath the prefixed text.
      EXPECT_TRUE(s.err.cause());
      // The same error comes out of NewZeebe, with no client and no cleanup.
      auto z = NewZeebe({"gw:1", true}, FixedEnv({{"ZEEBE_KEEP_ALIVE", c.value}}));
      ASSERT_TRUE(z.err);
      EXPECT_EQ(z.err.message(), c.error);
      EXPECT_FALSE(z.client);
      EXPECT_FALSE(z.cleanup);
    } else {
      ASSERT_FALSE(s.err) << s.err.message();
      EXPECT_EQ(s.value.keepAlive.count(), c.ms);
    }
  }
}

// Takes the defaults first, then overrides, then an explicit audience. A refused result carries no
// oauth, so the check of err has to come before the dereference.
TEST(ResolveSettings, OAuthSettings) {
  auto s = ResolveSettings({"gw.example:26500", false},
                           FixedEnv({{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "secret"}}));
  ASSERT_FALSE(s.err) << s.err.message();
  ASSERT_TRUE(s.value.oauth);
  EXPECT_EQ(s.value.oauth->audience, "gw.example");
  EXPECT_EQ(s.value.oauth->authorizationServerUrl, kDefaultAuthorizationServerUrl);
  EXPECT_EQ(s.value.oauth->requestTimeout, kDefaultAuthRequestTimeout);

  // ZEEBE_HOST turns the address into zb.internal:26500, and the audience is cut from that, not
  // from the record's gw.example.
  s = ResolveSettings({"gw.example:26500", false},
                      FixedEnv({{"ZEEBE_CLIENT_ID", "id"},
                                {"ZEEBE_CLIENT_SECRET", "secret"},
                                {"ZEEBE_HOST", "zb.internal"},
                                {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://auth.internal:8080/token"},
                                {"ZEEBE_AUTH_REQUEST_TIMEOUT", "2500"}}));
  ASSERT_FALSE(s.err) << s.err.message();
  EXPECT_EQ(s.value.oauth->audience, "zb.internal");  // from the final address
  EXPECT_EQ(s.value.oauth->authorizationServerUrl, "http://auth.internal:8080/token");
  EXPECT_EQ(s.value.oauth->requestTimeout.count(), 2500);

  s = ResolveSettings({"gw:1", false}, FixedEnv({{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "secret"},
                                                 {"ZEEBE_TOKEN_AUDIENCE", "aud"}}));
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.value.oauth->audience, "aud");

  // Broken OAuth settings fail the construction; the secret never shows in the error.
  const std::map<std::string, std::string> broken[] = {
      {{"ZEEBE_CLIENT_ID", "id"}},
      {{"ZEEBE_CLIENT_SECRET", "s3cr3t-value"}},
      {{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "s3cr3t-value"}, {"ZEEBE_AUTHORIZATION_SERVER_URL", "::"}},
      {{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "s3cr3t-value"},
       {"ZEEBE_AUTHORIZATION_SERVER_URL", "ftp://auth/token"}},
      {{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "s3cr3t-value"}, {"ZEEBE_AUTH_REQUEST_TIMEOUT", "soon"}},
  };
  // Goes through NewZeebe to show that a settings error also stops the construction. The rows fail
  // for different reasons: a missing secret, a missing id, two refused URLs, and a timeout that is
  // not a number.
  for (const auto& env : broken) {
    auto r = NewZeebe({"gw:1", false}, FixedEnv(env));
    ASSERT_TRUE(r.err);
    // Matters for the last four rows, as the first holds no secret; npos means the text was not
    // found.
    EXPECT_EQ(r.err.message().find("s3cr3t-value"), std::string::npos) << r.err.message();
    EXPECT_FALSE(r.cleanup);
  }
}

TEST(NewZeebe, CaCertificateFile) {
  testing::TempDir dir;
  const std::string missing = dir.File("missing.pem");
  // ResolveSettings stores the path without looking at the disk, so this error arises later in the
  // construction, which names the path in its text and keeps the bare reason as the cause.
  auto r = NewZeebe({"127.0.0.1:1", false}, FixedEnv({{"ZEEBE_CA_CERTIFICATE_PATH", missing}}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "expected to find CA certificate but no such file at '" + missing + "': file not found");
  ASSERT_TRUE(r.err.cause());
  EXPECT_EQ(r.err.cause().message(), "file not found");
  EXPECT_FALSE(r.cleanup);

  // A directory is no file either.
  r = NewZeebe({"127.0.0.1:1", false}, FixedEnv({{"ZEEBE_CA_CERTIFICATE_PATH", dir.path()}}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.cause().message(), "file not found");

  // Over plaintext the CA file plays no part.
  r = NewZeebe({"127.0.0.1:1", true}, FixedEnv({{"ZEEBE_CA_CERTIFICATE_PATH", missing}}));
  EXPECT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.cleanup);
  r.cleanup();
}

// The effective address reaches the right gateway: ZEEBE_PORT alone means 127.0.0.1, and
// it beats ZEEBE_ADDRESS and the record.
TEST(NewZeebe, EnvironmentAddressReachesTheGateway) {
  auto gw = ::vantrel::testing::gateway::Gateway::Start();
  ASSERT_FALSE(gw.err) << gw.err.message();
  ::vantrel::testing::gateway::Job job;
  job.type = "approve";
  job.retries = 2;
  const int64_t key = gw.value->AddJob(job);

  // Three addresses compete: port 1 in the record, port 2 in ZEEBE_ADDRESS and the gateway's real
  // port in ZEEBE_PORT. The insecure variable also has to override the record's false.
  auto z = NewZeebe({"127.0.0.1:1", false}, FixedEnv({{"ZEEBE_PORT", std::to_string(gw.value->port())},
                                                      {"ZEEBE_ADDRESS", "127.0.0.1:2"},
                                                      {"ZEEBE_INSECURE_CONNECTION", "true"}}));
  ASSERT_FALSE(z.err) << z.err.message();
  // Built by hand rather than activated: the key from AddJob is what ties the command to the
  // gateway's job.
  ActivatedJob activated;
  activated.key = key;
  activated.retries = 2;
  auto err = FailJob(context::Context::Background(), *z.client, activated, "no");
  EXPECT_FALSE(err) << err.message();
  // Counted at the gateway, so it shows that the command arrived there and not merely that the
  // call returned without an error.
  EXPECT_EQ(gw.value->FailCount(), 1u);
  z.cleanup();
}

}  // namespace
}  // namespace vantrel::zeebe
