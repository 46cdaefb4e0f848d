// NewZeebe and FailJob against the gateway stand-in: the fail-job command and its deadline,
// transport security with a CA the fixture makes, and OAuth tokens from an in-process token
// endpoint.

#include "service/init/zeebe/zeebe.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "service/init/zeebe/channel.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/settings.h"
#include "service/init/zeebe/test_support.h"
#include "service/logger/entry.h"
#include "testing/gateway/gateway.h"
#include "testing/gateway/test_token_server.h"
#include "testing/net/loopback.h"
#include "testing/net/pki.h"

namespace vantrel::zeebe {
namespace {

using ::vantrel::testing::gateway::TokenServer;

using namespace std::chrono_literals;
using testing::FixedEnv;

constexpr int kUnavailable = 14;
constexpr int kUnauthenticated = 16;

std::unique_ptr<::vantrel::testing::gateway::Gateway> StartGateway(::vantrel::testing::gateway::Options opts = {}) {
  auto gw = ::vantrel::testing::gateway::Gateway::Start(std::move(opts));
  EXPECT_FALSE(gw.err) << gw.err.message();
  return std::move(gw.value);
}

ActivatedJob AddJob(::vantrel::testing::gateway::Gateway& gw, int32_t retries) {
  ::vantrel::testing::gateway::Job job;
  job.type = "approve";
  job.retries = retries;
  ActivatedJob out;
  out.key = gw.AddJob(job);
  out.type = "approve";
  out.retries = retries;
  return out;
}

struct Connected {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  ~Connected() {
    if (cleanup) cleanup();
  }
};

Connected Connect(const std::string& address, std::map<std::string, std::string> env = {},
                  timex::WallNow now = {}) {
  auto z = NewZeebe({address, true}, FixedEnv(std::move(env), std::move(now)));
  EXPECT_FALSE(z.err) << z.err.message();
  return Connected{z.client, z.cleanup};
}

TEST(FailJob, SendsKeyRetriesMinusOneAndTheMessageVerbatim) {
  auto gw = StartGateway();
  Connected zb = Connect(gw->address());
  const auto ctx = context::Context::Background();

  struct Case {
    int32_t retries;
    std::function<errors::Error(const ActivatedJob&)> fail;
    int32_t sentRetries;
    std::string message;
    ::vantrel::testing::gateway::JobState state;
    int64_t retryBackOff;  // as the gateway received it
  };
  const Case cases[] = {
      {3, [&](const ActivatedJob& j) { return FailJob(ctx, *zb.client, j, "plain text"); }, 2, "plain text",
       ::vantrel::testing::gateway::JobState::kActivatable, 0},
      {1, [&](const ActivatedJob& j) { return FailJob(ctx, *zb.client, j, "last one"); }, 0, "last one",
       ::vantrel::testing::gateway::JobState::kIncident, 0},
      // A message without arguments is sent as it is, "%" and all.
      {2, [&](const ActivatedJob& j) { return FailJob(ctx, *zb.client, j, "100% sure %s %d %%"); }, 1,
       "100% sure %s %d %%", ::vantrel::testing::gateway::JobState::kActivatable, 0},
      // With arguments the format is applied; a "%" inside an argument stays.
      {2, [&](const ActivatedJob& j) { return FailJob(ctx, *zb.client, j, "handler错误: %s", "50% done"); }, 1,
       "handler错误: 50% done", ::vantrel::testing::gateway::JobState::kActivatable, 0},
      // The job waits out its back-off before it is activatable again.
      {3, [&](const ActivatedJob& j) { return FailJobWithMessage(ctx, *zb.client, j, "later", 60s); }, 2, "later",
       ::vantrel::testing::gateway::JobState::kActivatable, 60000},
  };
  for (const auto& c : cases) {
    const ActivatedJob job = AddJob(*gw, c.retries);
    SCOPED_TRACE(c.message);
    auto err = c.fail(job);
    ASSERT_FALSE(err) << err.message();
    const auto fails = gw->Fails();
    ASSERT_FALSE(fails.empty());
    EXPECT_EQ(fails.back().jobKey, job.key);
    EXPECT_EQ(fails.back().retries, c.sentRetries);
    EXPECT_EQ(fails.back().errorMessage, c.message);
    EXPECT_EQ(fails.back().retryBackOff, c.retryBackOff);
    EXPECT_EQ(gw->GetJob(job.key)->state, c.state);
  }
}

// A gateway that accepts the connection and never speaks keeps the command waiting; cancelling
// its context ends the wait at once.
TEST(FailJob, CancellingTheContextEndsAWaitingCommand) {
  const vantrel::testing::net::Listener listener = vantrel::testing::net::ListenLoopback(16);
  ASSERT_TRUE(listener.ok());
  Connected zb = Connect("127.0.0.1:" + std::to_string(listener.port));

  ActivatedJob job;
  job.key = 77;
  job.retries = 3;
  const auto ctx = context::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto err = FailJob(ctx.WithTimeout(60s), *zb.client, job, "x");
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("fail job 77: CANCELLED", 0), 0u) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  close(listener.fd);
}

TEST(FailJob, ReportsAFailedSendOnceWithoutRetrying) {
  auto gw = StartGateway();
  Connected zb = Connect(gw->address());
  const auto ctx = context::Context::Background();

  ActivatedJob unknown;
  unknown.key = 4242;
  unknown.retries = 3;
  auto err = FailJob(ctx, *zb.client, unknown, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("fail job 4242: NOT_FOUND: ", 0), 0u) << err.message();
  EXPECT_TRUE(err.cause());
  EXPECT_FALSE(errors::IsTransport(err)) << "the gateway answered: the command itself was refused";

  const ActivatedJob job = AddJob(*gw, 3);
  gw->FailNextCalls(::vantrel::testing::gateway::Method::kFailJob, 1, kUnavailable, "busy");
  const size_t before = gw->FailCount();
  err = FailJob(ctx, *zb.client, job, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), fmt::format("fail job {}: UNAVAILABLE: busy", job.key));
  EXPECT_TRUE(errors::IsTransport(err));
  EXPECT_EQ(gw->FailCount(), before + 1);

  // A gateway that is not there: a connection failure, not a hang.
  gw->Stop();
  err = FailJob(ctx.WithTimeout(30s), *zb.client, job, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(fmt::format("fail job {}: ", job.key), 0), 0u) << err.message();
  EXPECT_TRUE(errors::IsTransport(err)) << err.message();

  // After the cleanup the client refuses calls instead of crashing.
  zb.cleanup();
  zb.cleanup = nullptr;
  err = FailJob(ctx, *zb.client, job, "x");
  EXPECT_TRUE(err);
}

// Every fail command carries a deadline: the command's own 10 s, or the caller's when sooner.
TEST(CommandDeadline, EveryFailCommandCarriesOne) {
  auto gw = StartGateway();
  Connected zb = Connect(gw->address());
  struct Case {
    std::string name;
    context::Context ctx;
    std::chrono::milliseconds low, high;  // the deadline the gateway sees on arrival
  };
  const Case cases[] = {
      {"context without a deadline", context::Context::Background(), 8s, 11s},
      {"context with a later deadline", context::Context::Background().WithTimeout(60s), 8s, 11s},
      {"context with a sooner deadline", context::Context::Background().WithTimeout(3s), 1500ms, 3500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActivatedJob job = AddJob(*gw, 3);
    auto err = FailJob(c.ctx, *zb.client, job, "x");
    ASSERT_FALSE(err) << err.message();
    const auto fails = gw->Fails();
    ASSERT_FALSE(fails.empty());
    ASSERT_TRUE(fails.back().deadline.has_value());
    EXPECT_GT(*fails.back().deadline, c.low);
    EXPECT_LT(*fails.back().deadline, c.high);
  }
}

// A gateway client whose commands have the given deadline.
std::shared_ptr<GatewayClient> ClientWithCommandTimeout(const std::string& address,
                                                        std::chrono::milliseconds commandTimeout) {
  ClientSettings settings;
  settings.address = address;
  settings.plaintext = true;
  auto channel = MakeChannel(settings);
  EXPECT_FALSE(channel.err) << channel.err.message();
  return GatewayClient::Make(channel.value, nullptr, commandTimeout);
}

// Runs FailJob on another thread with a context that nothing else cancels; should it still
// wait after 20 s, the context is cancelled so that the test fails instead of hanging.
errors::Error FailJobOrGiveUp(JobClient& client, const ActivatedJob& job, const context::Context& ctx,
                              bool* gaveUp) {
  auto call = std::async(std::launch::async, [&] { return FailJob(ctx, client, job, "x"); });
  *gaveUp = call.wait_for(20s) != std::future_status::ready;
  if (*gaveUp) ctx.Cancel();
  return call.get();
}

// A gateway that accepts a fail command and never answers: the command ends at its own
// deadline, the error names it, and the next command on the same client goes through.
TEST(CommandDeadline, AGatewayThatNeverAnswersReleasesTheCommand) {
  auto gw = StartGateway();
  auto client = ClientWithCommandTimeout(gw->address(), 500ms);
  const ActivatedJob job = AddJob(*gw, 3);
  gw->HoldNextCalls(::vantrel::testing::gateway::Method::kFailJob, 1);

  bool gaveUp = false;
  auto err = FailJobOrGiveUp(*client, job, context::Context::Background().WithCancel(), &gaveUp);
  EXPECT_FALSE(gaveUp) << "the command waited on a silent gateway";
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(fmt::format("fail job {}: DEADLINE_EXCEEDED", job.key), 0), 0u) << err.message();
  EXPECT_NE(err.message().find("(call deadline 500 ms)"), std::string::npos) << err.message();
  EXPECT_TRUE(gw->WaitFor([&] { return gw->HeldCalls() == 0; }, 5s)) << "the gateway saw the call given up";

  err = FailJob(context::Context::Background(), *client, job, "answered");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(gw->GetJob(job.key)->errorMessage, "answered");
  EXPECT_FALSE(client->Close(5s));
}

// The stop still cuts a command short long before its deadline: by cancelling the handler's
// context, or by closing the client.
TEST(CommandDeadline, TheStopCutsAHeldCommandShort) {
  struct Case {
    std::string name;
    std::function<void(const context::Context&, GatewayClient&)> stop;
    std::string error;  // how the error begins after "fail job <key>: "
  };
  const Case cases[] = {
      {"context cancelled", [](const context::Context& ctx, GatewayClient&) { ctx.Cancel(); }, "CANCELLED"},
      {"client closed", [](const context::Context&, GatewayClient& c) { (void)c.Close(5s); }, "CANCELLED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = StartGateway();
    auto client = ClientWithCommandTimeout(gw->address(), 60s);
    const ActivatedJob job = AddJob(*gw, 3);
    gw->HoldNextCalls(::vantrel::testing::gateway::Method::kFailJob, 1);
    const auto ctx = context::Context::Background().WithCancel();
    auto call = std::async(std::launch::async, [&] { return FailJob(ctx, *client, job, "x"); });
    ASSERT_TRUE(gw->WaitFor([&] { return gw->HeldCalls() == 1; }, 10s));
    c.stop(ctx, *client);
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the stop did not end the command";
    auto err = call.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(fmt::format("fail job {}: {}", job.key, c.error), 0), 0u) << err.message();
    (void)client->Close(5s);
  }
}

// On a worker, a fail command the gateway never answers holds its handler thread only until
// the command's deadline: the handler's own command on a context without a deadline, and the
// worker's command for a handler that threw. The next job runs on the freed thread.
TEST(CommandDeadline, ASilentGatewayFreesTheHandlerForTheNextJob) {
  struct Case {
    std::string name;
    JobHandler handler;
    std::string logged;  // the log's words before " <key>: DEADLINE_EXCEEDED"
  };
  const Case cases[] = {
      // As the job pipeline does: the command's error goes to the log.
      {"handler fails its job",
       [](JobClient& client, const ActivatedJob& job) {
         if (auto err = FailJob(context::Context::Background(), client, job, "handler failed it")) {
           logger::Errorf("the fail command failed: %s", err.message());
         }
       },
       "the fail command failed: fail job"},
      {"handler throws", [](JobClient&, const ActivatedJob&) { throw std::runtime_error("handler threw"); },
       "failing it failed too: fail job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto gw = StartGateway();
    // One retry each: a failed job gets an incident and is not handed out again.
    const ActivatedJob first = AddJob(*gw, 1);
    const ActivatedJob second = AddJob(*gw, 1);
    gw->HoldNextCalls(::vantrel::testing::gateway::Method::kFailJob, 1);
    auto client = ClientWithCommandTimeout(gw->address(), 500ms);
    std::atomic<int> handled{0};
    auto worker = client->NewJobWorker()
                      .JobType("approve")
                      .Concurrency(1)
                      .Handler([&](JobClient& jc, const ActivatedJob& job) {
                        ++handled;
                        c.handler(jc, job);
                      })
                      .Open();
    // The held command is recorded once the gateway sees it given up, which may come after
    // the next command: look for each by its job.
    auto statusOf = [&](int64_t key) -> std::optional<int> {
      for (const auto& f : gw->Fails()) {
        if (f.jobKey == key) return f.status;
      }
      return std::nullopt;
    };
    const bool flowed = gw->WaitFor([&] { return statusOf(first.key) && statusOf(second.key); }, 20s);
    if (!flowed) gw->Stop();  // ends the held call, so the worker can close
    worker->Close();
    (void)client->Close(5s);
    ASSERT_TRUE(flowed) << "the second job's command never came: the handler thread is still held";
    EXPECT_EQ(statusOf(first.key), 1) << "the held command was given up by the worker";
    EXPECT_EQ(statusOf(second.key), 0);
    EXPECT_EQ(gw->Fails().size(), 2u);
    EXPECT_EQ(handled.load(), 2);
    EXPECT_EQ(gw->GetJob(first.key)->state, ::vantrel::testing::gateway::JobState::kActivated);
    EXPECT_EQ(gw->GetJob(second.key)->state, ::vantrel::testing::gateway::JobState::kIncident);
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.logged + fmt::format(" {}: DEADLINE_EXCEEDED", first.key)), std::string::npos) << text;
    EXPECT_NE(text.find("(call deadline 500 ms)"), std::string::npos) << text;
  }
}

TEST(Transport, TlsWithTheConfiguredCa) {
  vantrel::testing::net::TestPki pki;
  ASSERT_TRUE(pki.ok()) << "openssl could not make the certificates";
  ::vantrel::testing::gateway::Options opts;
  opts.tls = ::vantrel::testing::gateway::TlsFiles{testing::ReadFile(pki.certFile), testing::ReadFile(pki.keyFile)};
  auto gw = StartGateway(opts);
  const ActivatedJob job = AddJob(*gw, 3);
  const auto ctx = context::Context::Background().WithTimeout(30s);

  {
    // Trusting the fixture's CA: the command goes through.
    auto z = NewZeebe({gw->address(), false}, FixedEnv({{"ZEEBE_CA_CERTIFICATE_PATH", pki.caFile}}));
    ASSERT_FALSE(z.err) << z.err.message();
    auto err = FailJob(ctx, *z.client, job, "over tls");
    EXPECT_FALSE(err) << err.message();
    z.cleanup();
  }
  {
    // The system roots do not know the fixture's CA.
    auto z = NewZeebe({gw->address(), false}, FixedEnv({}));
    ASSERT_FALSE(z.err) << z.err.message();
    EXPECT_TRUE(FailJob(ctx, *z.client, job, "untrusted"));
    z.cleanup();
  }
  {
    // The system's store is the file OpenSSL names: a CA installed there is trusted without
    // a CA file of the client's own.
    auto z = NewZeebe({gw->address(), false}, FixedEnv({{"SSL_CERT_FILE", pki.caFile}}));
    ASSERT_FALSE(z.err) << z.err.message();
    auto err = FailJob(ctx, *z.client, job, "system store");
    EXPECT_FALSE(err) << err.message();
    z.cleanup();
  }
  {
    // So is a folder of certificates that OpenSSL's SSL_CERT_DIR names, as `openssl rehash`
    // leaves one: the same store the platform's HTTPS trusts.
    const std::string dir = pki.File("certs");
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && cp '" + pki.caFile + "' '" + dir + "/' && openssl rehash '" +
                           dir + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    auto z = NewZeebe({gw->address(), false}, FixedEnv({{"SSL_CERT_DIR", dir}}));
    ASSERT_FALSE(z.err) << z.err.message();
    auto err = FailJob(ctx, *z.client, job, "certificate folder");
    EXPECT_FALSE(err) << err.message();
    z.cleanup();
  }
  {
    // A CA file of the client's own wins over the system's store.
    auto z = NewZeebe({gw->address(), false},
                      FixedEnv({{"SSL_CERT_FILE", pki.caFile}, {"ZEEBE_CA_CERTIFICATE_PATH", pki.otherCaFile}}));
    ASSERT_FALSE(z.err) << z.err.message();
    EXPECT_TRUE(FailJob(ctx, *z.client, job, "other ca"));
    z.cleanup();
  }
  {
    // A store that is not there is named in the error, not silently replaced.
    auto z = NewZeebe({gw->address(), false}, FixedEnv({{"SSL_CERT_FILE", pki.File("none.pem")}}));
    ASSERT_TRUE(z.err);
    EXPECT_NE(z.err.message().find("none.pem"), std::string::npos) << z.err.message();
  }
  {
    // A plaintext client cannot talk to a TLS gateway.
    auto z = NewZeebe({gw->address(), false}, FixedEnv({{"ZEEBE_INSECURE_CONNECTION", "true"}}));
    ASSERT_FALSE(z.err) << z.err.message();
    EXPECT_TRUE(FailJob(ctx, *z.client, job, "plaintext"));
    z.cleanup();
  }
  const auto fails = gw->Fails();
  ASSERT_EQ(fails.size(), 3u);
  EXPECT_EQ(fails[0].errorMessage, "over tls");
  EXPECT_EQ(fails[1].errorMessage, "system store");
  EXPECT_EQ(fails[2].errorMessage, "certificate folder");
}

std::map<std::string, std::string> FormFields(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    const std::string pair = body.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    pos = amp + 1;
  }
  return out;
}

const char kSecret[] = "very-secret-value-42";

std::map<std::string, std::string> OAuthEnv(const TokenServer& tokens) {
  return {{"ZEEBE_CLIENT_ID", "vantrel-client"},
          {"ZEEBE_CLIENT_SECRET", kSecret},
          {"ZEEBE_AUTHORIZATION_SERVER_URL", tokens.url()},
          {"ZEEBE_AUTH_REQUEST_TIMEOUT", "5000"}};
}

std::string Authorization(const ::vantrel::testing::gateway::Metadata& md) {
  auto it = md.find("authorization");
  return it == md.end() ? std::string() : it->second;
}

TEST(OAuth, TokenSentOverPlaintextAndRefreshedBeforeExpiry) {
  testing::LogCapture log;
  TokenServer tokens;
  ::vantrel::testing::gateway::Options opts;
  opts.acceptedTokens = {"tok-1", "tok-2"};
  auto gw = StartGateway(opts);
  testing::ManualClock clock;
  Connected zb = Connect(gw->address(), OAuthEnv(tokens), clock.Func());
  const auto ctx = context::Context::Background();

  ASSERT_FALSE(FailJob(ctx, *zb.client, AddJob(*gw, 3), "a"));
  ASSERT_FALSE(FailJob(ctx, *zb.client, AddJob(*gw, 3), "b"));
  ASSERT_EQ(tokens.Bodies().size(), 1u);  // the token is kept in memory
  const auto form = FormFields(tokens.Bodies()[0]);
  EXPECT_EQ(form.at("client_id"), "vantrel-client");
  EXPECT_EQ(form.at("client_secret"), kSecret);
  EXPECT_EQ(form.at("grant_type"), "client_credentials");
  EXPECT_EQ(form.at("audience"), "127.0.0.1");

  // Within 10 s of its expiry (60 s) the token is fetched anew.
  clock.Advance(51s);
  ASSERT_FALSE(FailJob(ctx, *zb.client, AddJob(*gw, 3), "c"));
  EXPECT_EQ(tokens.Bodies().size(), 2u);

  const auto fails = gw->Fails();
  ASSERT_EQ(fails.size(), 3u);
  EXPECT_EQ(Authorization(fails[0].metadata), "Bearer tok-1");
  EXPECT_EQ(Authorization(fails[1].metadata), "Bearer tok-1");
  EXPECT_EQ(Authorization(fails[2].metadata), "Bearer tok-2");

  const std::string logged = log.Text();
  EXPECT_EQ(logged.find(kSecret), std::string::npos);
  EXPECT_EQ(logged.find("tok-"), std::string::npos);
}

TEST(OAuth, RefreshedOnceAfterUnauthenticated) {
  TokenServer tokens;
  ::vantrel::testing::gateway::Options opts;
  opts.acceptedTokens = {"tok-2"};  // the first token is rejected
  auto gw = StartGateway(opts);
  Connected zb = Connect(gw->address(), OAuthEnv(tokens));
  const auto ctx = context::Context::Background();

  ASSERT_FALSE(FailJob(ctx, *zb.client, AddJob(*gw, 3), "a"));
  EXPECT_EQ(tokens.Bodies().size(), 2u);
  auto fails = gw->Fails();
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0].status, kUnauthenticated);
  EXPECT_EQ(Authorization(fails[1].metadata), "Bearer tok-2");
  EXPECT_EQ(fails[1].status, 0);

  // A refresh that brings the same token again is not retried: the error comes back.
  tokens.SetRepeat(true);
  gw->SetAcceptedTokens({"tok-9"});
  auto err = FailJob(ctx, *zb.client, AddJob(*gw, 3), "b");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("UNAUTHENTICATED"), std::string::npos) << err.message();
  EXPECT_EQ(gw->Fails().size(), 3u);
  EXPECT_EQ(tokens.Bodies().size(), 3u);
}

TEST(OAuth, SecretAndTokenNeverLoggedWhileTheWorkerRuns) {
  testing::LogCapture log;
  TokenServer tokens;
  tokens.SetStatus(500);
  ::vantrel::testing::gateway::Options opts;
  opts.acceptedTokens = {"tok-1"};
  auto gw = StartGateway(opts);
  const ActivatedJob added = AddJob(*gw, 3);
  Connected zb = Connect(gw->address(), OAuthEnv(tokens));

  std::atomic<int> handled{0};
  std::atomic<int64_t> key{0};
  auto worker = zb.client->NewJobWorker()
                    .JobType("approve")
                    .Handler([&](JobClient&, const ActivatedJob& job) {
                      key = job.key;
                      ++handled;
                    })
                    .Open();
  // While the token endpoint fails, activations fail and are logged.
  ASSERT_TRUE(gw->WaitFor([&] { return log.Text().find("activate jobs") != std::string::npos; }, 10s));
  EXPECT_EQ(gw->ActivationCount(), 0u);  // no call goes out without a token
  tokens.SetStatus(200);
  ASSERT_TRUE(gw->WaitFor([&] { return handled.load() == 1; }, 20s));
  EXPECT_EQ(key.load(), added.key);
  worker->Close();
  zb.cleanup();
  zb.cleanup = nullptr;

  const std::string logged = log.Text();
  EXPECT_NE(logged.find("level=error"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kSecret), std::string::npos) << logged;
  EXPECT_EQ(logged.find("tok-1"), std::string::npos) << logged;
  const auto activations = gw->Activations();
  ASSERT_FALSE(activations.empty());
  EXPECT_EQ(Authorization(activations.back().metadata), "Bearer tok-1");
}

// The worker's activation call takes the same refresh path as the fail command.
TEST(OAuth, WorkerRefreshesItsTokenAfterUnauthenticated) {
  TokenServer tokens;
  ::vantrel::testing::gateway::Options opts;
  opts.acceptedTokens = {"tok-2"};
  auto gw = StartGateway(opts);
  const ActivatedJob added = AddJob(*gw, 3);
  Connected zb = Connect(gw->address(), OAuthEnv(tokens));
  std::promise<int64_t> handled;
  auto worker = zb.client->NewJobWorker()
                    .JobType("approve")
                    .Handler([&](JobClient&, const ActivatedJob& job) { handled.set_value(job.key); })
                    .Open();
  auto f = handled.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), added.key);
  worker->Close();
  const auto activations = gw->Activations();
  ASSERT_GE(activations.size(), 2u);
  EXPECT_EQ(activations[0].status, kUnauthenticated);
  EXPECT_EQ(Authorization(activations[0].metadata), "Bearer tok-1");
  EXPECT_EQ(Authorization(activations[1].metadata), "Bearer tok-2");
  EXPECT_EQ(tokens.Bodies().size(), 2u);
}

// Every gateway call takes the refresh once and only once: with each token the endpoint hands
// out refused, a call goes out a second time with a fresh one and then ends with the refusal,
// instead of asking for token after token.
TEST(OAuth, EveryCallIsMadeAgainOnlyOnceAfterUnauthenticated) {
  TokenServer tokens;
  ::vantrel::testing::gateway::Options opts;
  opts.acceptedTokens = {"none of the endpoint's"};
  auto gw = StartGateway(opts);
  Connected zb = Connect(gw->address(), OAuthEnv(tokens));
  auto client = std::dynamic_pointer_cast<GatewayClient>(zb.client);
  ASSERT_TRUE(client);
  const ActivatedJob job = AddJob(*gw, 3);
  const FailJobCommand fail{job.key, 2, "x", 0ms};
  const ActivationRequest activation{"approve", "w", 1000, 1, {}, -1, {}};
  const StreamRequest stream{"approve", "w", 1000, {}, {}};

  struct Case {
    std::string name;
    std::function<StatusCode(const context::Context&)> call;
    std::function<size_t()> sent;  // calls of its method the gateway has seen
  };
  const Case cases[] = {
      {"fail job", [&](const context::Context& ctx) { return StatusOf(client->SendFailJob(ctx, fail)); },
       [&] { return gw->Fails().size(); }},
      {"update job timeout",
       [&](const context::Context& ctx) { return StatusOf(client->SendUpdateJobTimeout(ctx, job.key, 1000ms)); },
       [&] { return gw->TimeoutUpdates().size(); }},
      {"activate jobs",
       [&](const context::Context& ctx) {
         return client->ActivateJobs(activation, 10s, ctx, [](std::vector<ActivatedJob>&&) {}).code;
       },
       [&] { return gw->Activations().size(); }},
      {"stream jobs",
       [&](const context::Context& ctx) {
         return client->StreamJobs(stream, ctx, [] {}, [] { return true; }, [](ActivatedJob&&) {}).code;
       },
       [&] { return gw->Streams().size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.sent();
    const auto ctx = context::Context::Background().WithCancel();
    auto call = std::async(std::launch::async, [&] { return c.call(ctx); });
    // A call that goes on asking is ended by its context, so the test fails instead of hanging.
    const bool ended = call.wait_for(20s) == std::future_status::ready;
    if (!ended) ctx.Cancel();
    const StatusCode code = call.get();
    EXPECT_TRUE(ended) << "the call was still being made again after 20 s";
    EXPECT_EQ(code, StatusCode::kUnauthenticated);
    EXPECT_EQ(c.sent() - before, 2u);
  }
}

// The job stream's opens refused while the token rotates: once a token is accepted again the
// worker takes jobs at its full capacity. Each refused open used to keep the slot it had
// taken for its first read, so a worker of four could take no job after four of them, for
// good, while it looked alive.
TEST(OAuth, RefusedStreamOpensLeaveTheWholeCount) {
  TokenServer tokens;
  ::vantrel::testing::gateway::Options opts;
  opts.acceptedTokens = {"no token yet"};
  auto gw = StartGateway(opts);
  Connected zb = Connect(gw->address(), OAuthEnv(tokens));
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  std::set<int64_t> handled;
  std::atomic<int> freeSlots{-1};
  WorkerHooks hooks;
  hooks.slots = [&](int free, int) { freeSlots = free; };
  auto worker = zb.client->NewJobWorker()
                    .JobType("approve")
                    .Stream(true)
                    .MaxJobsActive(4)
                    .Concurrency(4)
                    .PollInterval(10ms)
                    .Hooks(hooks)
                    .Handler([&](JobClient&, const ActivatedJob& job) {
                      std::unique_lock lock(mu);
                      ++running;
                      cv.notify_all();
                      cv.wait(lock, [&] { return release; });
                      --running;
                      handled.insert(job.key);
                      cv.notify_all();
                    })
                    .Open();
  const auto refusedOpens = [&] {
    size_t n = 0;
    for (const auto& s : gw->Streams()) n += s.status == kUnauthenticated ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(gw->WaitFor([&] { return refusedOpens() >= 12; }, 60s)) << refusedOpens();
  std::vector<std::string> accepted;
  for (int i = 1; i <= 1000; ++i) accepted.push_back("tok-" + std::to_string(i));
  gw->SetAcceptedTokens(accepted);
  std::vector<int64_t> keys;
  for (int i = 0; i < 8; ++i) keys.push_back(AddJob(*gw, 3).key);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running == 4; })) << running << " running";
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return handled.size() == keys.size(); })) << handled.size();
  }
  // Quiet again, every slot is free.
  ASSERT_TRUE(gw->WaitFor([&] { return freeSlots.load() == 4; }, 10s)) << freeSlots.load();
  worker->Close();
}

// Closing the worker does not wait for a token request in flight.
TEST(OAuth, CloseAbandonsATokenRequestInFlight) {
  TokenServer tokens;
  tokens.SetHold(true);
  auto gw = StartGateway();
  auto env = OAuthEnv(tokens);
  env["ZEEBE_AUTH_REQUEST_TIMEOUT"] = "120000";
  Connected zb = Connect(gw->address(), env);
  auto worker = zb.client->NewJobWorker().JobType("approve").Handler([](JobClient&, const ActivatedJob&) {}).Open();
  ASSERT_TRUE(tokens.WaitForRequests(1, 10s));
  auto closing = std::async(std::launch::async, [&] { worker->Close(); });
  // Still held by the token endpoint, yet the worker closes.
  EXPECT_EQ(closing.wait_for(30s), std::future_status::ready);
  tokens.SetHold(false);
  closing.wait();
  EXPECT_EQ(gw->ActivationCount(), 0u);
}

// A command's error carries the gateway's status code, which callers decide by (StatusOf,
// IsUnimplemented, IsTransport), also behind the prefix FailJob adds; its text stays
// "<CODE>: <message>" for the operators who read it.
TEST(CommandStatus, TheErrorCarriesTheGatewaysCode) {
  auto gw = StartGateway();
  Connected zb = Connect(gw->address());
  const auto ctx = context::Context::Background();
  struct Case {
    StatusCode code;
    bool transport;
    bool unimplemented;
  };
  const Case cases[] = {
      {StatusCode::kCancelled, false, false},          {StatusCode::kUnknown, false, false},
      {StatusCode::kInvalidArgument, false, false},    {StatusCode::kDeadlineExceeded, true, false},
      {StatusCode::kNotFound, false, false},           {StatusCode::kAlreadyExists, false, false},
      {StatusCode::kPermissionDenied, false, false},   {StatusCode::kResourceExhausted, false, false},
      {StatusCode::kFailedPrecondition, false, false}, {StatusCode::kAborted, false, false},
      {StatusCode::kOutOfRange, false, false},         {StatusCode::kUnimplemented, false, true},
      {StatusCode::kInternal, false, false},           {StatusCode::kUnavailable, true, false},
      {StatusCode::kDataLoss, false, false},           {StatusCode::kUnauthenticated, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StatusCodeName(c.code));
    const ActivatedJob job = AddJob(*gw, 3);
    // The command's own deadline is named where the gateway let it pass.
    const std::string text = std::string(StatusCodeName(c.code)) + ": refused" +
                             (c.code == StatusCode::kDeadlineExceeded ? " (call deadline 10000 ms)" : "");

    gw->FailNextCalls(::vantrel::testing::gateway::Method::kUpdateJobTimeout, 1, static_cast<int>(c.code), "refused");
    errors::Error err = zb.client->SendUpdateJobTimeout(ctx, job.key, 1000ms);
    EXPECT_EQ(err.message(), text);
    EXPECT_EQ(StatusOf(err), c.code);
    EXPECT_EQ(IsUnimplemented(err), c.unimplemented);
    EXPECT_EQ(errors::IsTransport(err), c.transport);

    gw->FailNextCalls(::vantrel::testing::gateway::Method::kFailJob, 1, static_cast<int>(c.code), "refused");
    err = FailJob(ctx, *zb.client, job, "x");
    EXPECT_EQ(err.message(), fmt::format("fail job {}: {}", job.key, text));
    EXPECT_EQ(StatusOf(err), c.code);
    EXPECT_EQ(IsUnimplemented(err), c.unimplemented);
    EXPECT_EQ(errors::IsTransport(err), c.transport);
  }
}

// The errors of a command that never reached the gateway carry a code as well, and an error
// whose text merely reads like a status carries none.
TEST(CommandStatus, ErrorsMadeBeforeTheCallCarryACode) {
  TokenServer tokens;
  tokens.SetStatus(500);
  auto gw = StartGateway();
  Connected closed = Connect(gw->address());
  closed.cleanup();
  closed.cleanup = nullptr;
  Connected noToken = Connect(gw->address(), OAuthEnv(tokens));
  Connected open = Connect(gw->address());
  const ActivatedJob job = AddJob(*gw, 3);
  const auto done = context::Context::Background().WithCancel();
  done.Cancel();
  const auto ctx = context::Context::Background();
  testing::RecordingJobClient withoutTheCall;

  struct Case {
    std::string name;
    errors::Error err;
    std::string text;
    StatusCode code;
  };
  const Case cases[] = {
      {"a context already done", open.client->SendUpdateJobTimeout(done, job.key, 1000ms), "context canceled",
       StatusCode::kCancelled},
      {"a closed client", closed.client->SendUpdateJobTimeout(ctx, job.key, 1000ms),
       "CANCELLED: the gateway client is closed", StatusCode::kCancelled},
      {"no token to be had", noToken.client->SendUpdateJobTimeout(ctx, job.key, 1000ms),
       "CANCELLED: oauth: token endpoint answered with status 500", StatusCode::kCancelled},
      {"a job client without the call", withoutTheCall.SendUpdateJobTimeout(ctx, job.key, 1000ms),
       "UNIMPLEMENTED: the job client has no time-out update", StatusCode::kUnimplemented},
      {"a text that reads like a status", errors::Error::Make("UNIMPLEMENTED: the job client has no time-out update"),
       "UNIMPLEMENTED: the job client has no time-out update", StatusCode::kUnknown},
      {"no error", {}, "", StatusCode::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(StatusOf(c.err), c.code);
    EXPECT_EQ(IsUnimplemented(c.err), c.code == StatusCode::kUnimplemented);
    EXPECT_FALSE(errors::IsTransport(c.err));
  }
  EXPECT_EQ(gw->TimeoutUpdates().size(), 0u) << "none of them went out";
}

}  // namespace
}  // namespace vantrel::zeebe
