#include "testing/gateway/gateway.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <future>
#include <mutex>
#include <thread>

#include "proto/gateway.grpc.pb.h"

namespace vantrel::testing::gateway {
namespace {

namespace pb = gateway_protocol;
using namespace std::chrono_literals;

// The result of one whole ActivateJobs call. messages counts the response messages, not the jobs,
// so a batch split over several messages can be told from one sent whole.
struct Activated {
  grpc::Status status;
  std::vector<pb::ActivatedJob> jobs;
  int messages = 0;
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { Open({}); }

  // Replaces the running gateway: the old one is destroyed before the new one starts, and the stub
  // is made anew for the new address. SetUp has already opened one with default options, so a test
  // that needs its own calls this again before it adds jobs; jobs and keys of the former gateway
  // are gone.
  void Open(Options opts) {
    gw_.reset();
    auto started = Gateway::Start(std::move(opts));
    ASSERT_FALSE(started.err) << started.err.message();
    gw_ = std::move(started.value);
    stub_ = pb::Gateway::NewStub(grpc::CreateChannel(gw_->address(), grpc::InsecureChannelCredentials()));
  }

  // Blocks until the gateway ends the stream, then returns everything that was read.
  // requestTimeout says how long the call may wait for jobs, and the tests pass -1 for an answer
  // at once; timeout is how long the jobs stay locked to the worker. Both are in milliseconds.
  Activated Activate(const std::string& type, int max, int64_t requestTimeout, int64_t timeout = 60000,
                     const std::string& token = "", const std::vector<std::string>& fetch = {}) {
    pb::ActivateJobsRequest req;
    req.set_type(type);
    req.set_worker("w1");
    req.set_timeout(timeout);
    req.set_maxjobstoactivate(max);
    req.set_requesttimeout(requestTimeout);
    for (const auto& name : fetch) req.add_fetchvariable(name);
    grpc::ClientContext ctx;
    // A bound on the client's side, well above the longest request time-out used here (10 s), so
    // that a call that never ends fails the test and does not hang it.
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    if (!token.empty()) ctx.AddMetadata("authorization", "Bearer " + token);
    auto reader = stub_->ActivateJobs(&ctx, req);
    Activated out;
    pb::ActivateJobsResponse resp;
    // Read returns false when the stream is over, whether it went well or not; only Finish tells
    // which. Jobs that came before an error are kept in out.
    while (reader->Read(&resp)) {
      ++out.messages;
      for (const auto& j : resp.jobs()) out.jobs.push_back(j);
    }
    out.status = reader->Finish();
    return out;
  }

  // The deadline is a parameter because a held call ends by nothing else: that test passes 300 ms
  // so as not to wait the usual 10 s.
  grpc::Status Fail(int64_t key, int retries, const std::string& message, int64_t backOff = 0,
                    std::chrono::milliseconds deadline = 10s) {
    pb::FailJobRequest req;
    req.set_jobkey(key);
    req.set_retries(retries);
    req.set_errormessage(message);
    req.set_retrybackoff(backOff);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    pb::FailJobResponse resp;
    return stub_->FailJob(&ctx, req, &resp);
  }

  // Declared before stub_, so the stub is destroyed first and the gateway after it.
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<pb::Gateway::Stub> stub_;
};

TEST_F(GatewayTest, ActivationHonoursTypeMaxAndCopiesTheJob) {
  Job a;
  a.type = "approve";
  a.customHeaders = R"({"h":"1"})";
  a.variables = R"({"x":1,"y":"two"})";
  a.retries = 5;
  a.bpmnProcessId = "proc";
  a.elementId = "step";
  const auto keys = gw_->AddJobs({a, a, a});
  Job other;
  other.type = "other";
  gw_->AddJob(other);

  // Three jobs match but only two are asked for, so the first two keys come now and the third is
  // left for the next call.
  auto got = Activate("approve", 2, -1);
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  ASSERT_EQ(got.jobs.size(), 2u);
  EXPECT_EQ(got.jobs[0].key(), keys[0]);
  EXPECT_EQ(got.jobs[1].key(), keys[1]);
  const auto& j = got.jobs[0];
  EXPECT_EQ(j.type(), "approve");
  EXPECT_EQ(j.customheaders(), R"({"h":"1"})");
  EXPECT_EQ(j.variables(), R"({"x":1,"y":"two"})");
  EXPECT_EQ(j.retries(), 5);
  EXPECT_EQ(j.bpmnprocessid(), "proc");
  EXPECT_EQ(j.elementid(), "step");
  EXPECT_EQ(j.worker(), "w1");
  // The test never set this key on the job, so a value other than 0 must have come from the
  // gateway.
  EXPECT_NE(j.processinstancekey(), 0);
  EXPECT_GT(j.deadline(), 0);

  got = Activate("approve", 10, -1);
  ASSERT_EQ(got.jobs.size(), 1u);
  EXPECT_EQ(got.jobs[0].key(), keys[2]);
  EXPECT_EQ(gw_->CountJobs("other", JobState::kActivatable), 1u);

  const auto records = gw_->Activations();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].maxJobsToActivate, 2);
  EXPECT_EQ(records[0].worker, "w1");
  EXPECT_EQ(records[0].requestTimeout, -1);
  EXPECT_EQ(records[0].jobKeys, (std::vector<int64_t>{keys[0], keys[1]}));
  // The recorded deadline is the time the call had left when it came in, not a point in time.
  // Activate sets 20 s, so a value between 15 s and 21 s leaves room for a slow start and for
  // rounding.
  ASSERT_TRUE(records[0].deadline.has_value());
  EXPECT_GT(*records[0].deadline, 15s);
  EXPECT_LT(*records[0].deadline, 21s);  // gRPC rounds the time-out it sends upwards
}

TEST_F(GatewayTest, LongPollEndsWhenAJobArrivesOrAtItsTimeout) {
  auto pending = std::async(std::launch::async, [&] { return Activate("approve", 5, 10000); });
  // The job must be added only once the call is waiting. Added earlier, it would be handed out
  // directly and the waking of a long poll would go untested.
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->PendingLongPolls() == 1; }, 5s));
  Job a;
  a.type = "approve";
  const auto key = gw_->AddJob(a);
  auto got = pending.get();
  ASSERT_TRUE(got.status.ok());
  ASSERT_EQ(got.jobs.size(), 1u);
  EXPECT_EQ(got.jobs[0].key(), key);

  // Nothing to hand out: the call ends OK and empty after its request time-out.
  got = Activate("approve", 5, 50);
  EXPECT_TRUE(got.status.ok());
  EXPECT_TRUE(got.jobs.empty());
  EXPECT_EQ(got.messages, 0);
}

TEST_F(GatewayTest, ActivatedJobComesBackAfterItsTimeout) {
  Job a;
  a.type = "approve";
  const auto key = gw_->AddJob(a);
  ASSERT_EQ(Activate("approve", 1, -1, 100).jobs.size(), 1u);
  EXPECT_EQ(gw_->GetJob(key)->state, JobState::kActivated);
  // The job is still locked for up to 100 ms, so this call finds nothing at first. It waits as a
  // long poll of up to 5 s and gets the job when the lock runs out.
  auto again = Activate("approve", 1, 5000);
  ASSERT_EQ(again.jobs.size(), 1u);
  EXPECT_EQ(again.jobs[0].key(), key);
  EXPECT_EQ(gw_->GetJob(key)->activations, 2);
}

TEST_F(GatewayTest, ObserverSeesActivatedKeysAndExpiryHandsThemOutAgain) {
  // The observer writes seen while calls are served and the test reads it later, so both sides
  // take mu.
  std::mutex mu;
  std::vector<int64_t> seen;
  gw_->OnActivate([&](const std::vector<int64_t>& keys) {
    std::lock_guard lock(mu);
    seen.insert(seen.end(), keys.begin(), keys.end());
  });
  Job a;
  a.type = "approve";
  const auto keys = gw_->AddJobs({a, a, a});
  Job other;
  other.type = "other";
  gw_->AddJob(other);

  // A lock of ten minutes cannot run out during the test, so jobs come back only through
  // ExpireActivations and the counts below are exact.
  ASSERT_EQ(Activate("approve", 2, -1, 600000).jobs.size(), 2u);
  EXPECT_EQ(Activate("approve", 5, -1, 600000).jobs.size(), 1u);
  EXPECT_EQ(Activate("approve", 5, -1, 600000).jobs.size(), 0u);
  {
    std::lock_guard lock(mu);
    // Two calls handed out 2 and 1 jobs and the third none, so the joined lists must equal the
    // keys in the order they were added.
    EXPECT_EQ(seen, keys);
  }

  // Only activated jobs come back; the job of the other type stays activatable.
  EXPECT_EQ(gw_->ExpireActivations(), 3u);
  EXPECT_EQ(gw_->CountJobs("approve", JobState::kActivatable), 3u);
  EXPECT_EQ(gw_->CountJobs("other", JobState::kActivatable), 1u);
  EXPECT_EQ(Activate("approve", 5, -1, 600000).jobs.size(), 3u);
  EXPECT_EQ(gw_->GetJob(keys[0])->activations, 2);
  // The three jobs handed out just above come back; the second call then finds nothing activated
  // and returns 0.
  EXPECT_EQ(gw_->ExpireActivations(), 3u);
  EXPECT_EQ(gw_->ExpireActivations(), 0u);

  // A bounded expiry brings back at most that many, those activated the fewest times first:
  // a job handed out again after the first step is not the one the second step takes.
  ASSERT_EQ(Activate("approve", 5, -1, 600000).jobs.size(), 3u);  // 3 activations each
  EXPECT_EQ(gw_->ExpireActivations(1), 1u);
  EXPECT_EQ(gw_->CountJobs("approve", JobState::kActivatable), 1u);
  const auto first = Activate("approve", 5, -1, 600000).jobs;
  ASSERT_EQ(first.size(), 1u);
  const int64_t again = first[0].key();  // 4 activations now
  // Two jobs stand at 3 activations and one at 4, so a bound of 2 takes exactly the two at 3 and
  // leaves the one in again activated.
  EXPECT_EQ(gw_->ExpireActivations(2), 2u);
  for (auto k : keys) {
    EXPECT_EQ(gw_->GetJob(k)->state, k == again ? JobState::kActivated : JobState::kActivatable) << k;
  }
  // The bound is only an upper limit: one job is still activated, so 5 gives 1, and the next call
  // gives 0.
  EXPECT_EQ(gw_->ExpireActivations(5), 1u);
  EXPECT_EQ(gw_->ExpireActivations(5), 0u);
}

TEST_F(GatewayTest, FailJobRetriesAndIncidents) {
  Job a;
  a.type = "approve";
  a.retries = 2;
  const auto key = gw_->AddJob(a);
  ASSERT_EQ(Activate("approve", 1, -1).jobs.size(), 1u);

  // Failing with retries left makes the job activatable again with the count from the command,
  // here 1, and the next activation hands out that count.
  ASSERT_TRUE(Fail(key, 1, "100% wrong").ok());
  auto info = gw_->GetJob(key);
  EXPECT_EQ(info->state, JobState::kActivatable);
  EXPECT_EQ(info->job.retries, 1);
  auto again = Activate("approve", 1, -1);
  ASSERT_EQ(again.jobs.size(), 1u);
  EXPECT_EQ(again.jobs[0].retries(), 1);

  // With 0 retries the job becomes an incident: it is no longer handed out, and a further fail
  // command is refused because the job is not activated.
  ASSERT_TRUE(Fail(key, 0, "out of retries").ok());
  EXPECT_EQ(gw_->GetJob(key)->state, JobState::kIncident);
  EXPECT_TRUE(Activate("approve", 1, -1).jobs.empty());
  EXPECT_EQ(Fail(key, 0, "again").error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(Fail(12345, 1, "no such").error_code(), grpc::StatusCode::NOT_FOUND);

  const auto fails = gw_->Fails();
  // Refused commands are recorded too: two accepted, then the one for the incident at index 2,
  // then the one for the unknown key.
  ASSERT_EQ(fails.size(), 4u);
  EXPECT_EQ(fails[0].jobKey, key);
  EXPECT_EQ(fails[0].retries, 1);
  EXPECT_EQ(fails[0].errorMessage, "100% wrong");
  EXPECT_EQ(fails[2].status, static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION));
}

TEST_F(GatewayTest, InjectedFailuresAndTokens) {
  // The two failures are used up by ActivateJobs calls only. The FailJob call in between gets its
  // normal answer, NOT_FOUND as no job exists, and does not lower the count, so the second
  // activation still fails and the third succeeds.
  gw_->FailNextCalls(Method::kActivateJobs, 2, static_cast<int>(grpc::StatusCode::UNAVAILABLE), "down");
  EXPECT_EQ(Activate("approve", 1, -1).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Fail(1, 1, "x").error_code(), grpc::StatusCode::NOT_FOUND);  // other methods untouched
  EXPECT_EQ(Activate("approve", 1, -1).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(Activate("approve", 1, -1).status.ok());

  gw_->SetAcceptedTokens({"good"});
  EXPECT_EQ(Activate("approve", 1, -1).status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(Activate("approve", 1, -1, 1000, "bad").status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(Activate("approve", 1, -1, 1000, "good").status.ok());
  const auto records = gw_->Activations();
  const auto& md = records.back().metadata;
  // This has to be an assertion that stops the test, since the next line dereferences the result
  // of find.
  ASSERT_EQ(md.count("authorization"), 1u);
  EXPECT_EQ(md.find("authorization")->second, "Bearer good");
}

// A held call is accepted and never answered: the caller's deadline ends it, no job changes,
// and its record shows the deadline it came with. Stopping the stand-in ends a held call too.
TEST_F(GatewayTest, HeldCallsWaitForTheCallerAndTouchNoJob) {
  Job a;
  a.type = "approve";
  a.retries = 3;
  const auto key = gw_->AddJob(a);
  ASSERT_EQ(Activate("approve", 1, -1).jobs.size(), 1u);

  gw_->HoldNextCalls(Method::kFailJob, 1);
  EXPECT_EQ(Fail(key, 2, "held", 0, 300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The client's deadline can pass before the gateway has noticed that the call is gone, so the
  // test waits for the hold to end and the record to appear before it reads either.
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->HeldCalls() == 0 && gw_->Fails().size() == 1; }, 5s));
  const auto info = gw_->GetJob(key);
  EXPECT_EQ(info->state, JobState::kActivated);
  EXPECT_EQ(info->job.retries, 3);
  const auto held = gw_->Fails()[0];
  // The two sides see the same end differently: the caller gets DEADLINE_EXCEEDED, while the
  // gateway records the call as CANCELLED.
  EXPECT_EQ(held.status, static_cast<int>(grpc::StatusCode::CANCELLED));
  ASSERT_TRUE(held.deadline.has_value());
  // The caller gave 300 ms; the other 100 ms allow for the rounding up of the time-out on its way.
  EXPECT_LE(*held.deadline, 400ms);
  // The hold was for one call.
  EXPECT_TRUE(Fail(key, 2, "answered").ok());
  EXPECT_EQ(gw_->GetJob(key)->job.retries, 2);

  // kAny holds the next call whatever its method; here that is the activation started on the next
  // line.
  gw_->HoldNextCalls(Method::kAny, 1);
  auto pending = std::async(std::launch::async, [&] { return Activate("approve", 1, -1); });
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->HeldCalls() == 1; }, 5s));
  gw_->Stop();
  EXPECT_FALSE(pending.get().status.ok());
  EXPECT_EQ(gw_->HeldCalls(), 0);
}

// A request the real gateway would refuse ends at once with INVALID_ARGUMENT, is recorded,
// and takes no job.
TEST_F(GatewayTest, RefusesInvalidActivationsWithoutTakingJobs) {
  Job a;
  a.type = "approve";
  gw_->AddJob(a);
  struct Case {
    std::string type;
    int max;
    int64_t timeout;
    std::string message;
  };
  const Case cases[] = {
      {"", 1, 60000, "type must not be empty"},
      {"approve", 1, 0, "timeout must be at least 1"},
      {"approve", 0, 60000, "maxJobsToActivate must be at least 1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.message);
    // The request time-out is 10 s and an approve job is ready, so a request let through by
    // mistake would either wait or take that job. The refusal has to come before both.
    const auto got = Activate(c.type, c.max, 10000, c.timeout);
    EXPECT_EQ(got.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(got.status.error_message(), c.message);
    EXPECT_TRUE(got.jobs.empty());
    const auto records = gw_->Activations();
    // Each refused request adds one record, so case i is found at index i.
    ASSERT_EQ(records.size(), i + 1);
    EXPECT_TRUE(records[i].finished);
    EXPECT_EQ(records[i].status, static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
    EXPECT_TRUE(records[i].jobKeys.empty());
  }
  EXPECT_EQ(gw_->CountJobs("approve", JobState::kActivatable), 1u);
  EXPECT_EQ(gw_->PendingLongPolls(), 0);
}

TEST_F(GatewayTest, FetchVariablesKeepsOnlyTheNamedOnes) {
  struct Case {
    std::string name;
    std::string variables;
    std::vector<std::string> fetch;
    std::string sent;
  };
  // The second case tells a variable that is null from one that does not exist: z is kept with its
  // null, while missing is left out of the result.
  const Case cases[] = {
      {"no fetch list: all", R"({"x":1,"y":"two"})", {}, R"({"x":1,"y":"two"})"},
      {"named and missing", R"({"x":1,"y":"two","z":null})", {"y", "z", "missing"}, R"({"y":"two","z":null})"},
      {"none found", R"({"x":1})", {"q"}, "{}"},
      {"not an object: as it is", "[1,2]", {"x"}, "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job a;
    a.type = "approve";
    a.variables = c.variables;
    gw_->AddJob(a);
    // The job stays locked for 60 s, so the next case cannot be given this one in place of its
    // own.
    const auto got = Activate("approve", 1, -1, 60000, "", c.fetch);
    ASSERT_TRUE(got.status.ok()) << got.status.error_message();
    ASSERT_EQ(got.jobs.size(), 1u);
    EXPECT_EQ(got.jobs[0].variables(), c.sent);
  }
}

TEST_F(GatewayTest, SplitsBatchesAcrossMessages) {
  Options opts;
  opts.jobsPerMessage = 2;
  Open(opts);
  Job a;
  a.type = "approve";
  gw_->AddJobs({a, a, a, a, a});
  auto got = Activate("approve", 5, -1);
  EXPECT_EQ(got.jobs.size(), 5u);
  // Five jobs at two a message go out as 2 + 2 + 1, hence three messages.
  EXPECT_EQ(got.messages, 3);
}

TEST_F(GatewayTest, StopEndsPendingCallsAndRestartServesTheSamePort) {
  const int port = gw_->port();
  auto pending = std::async(std::launch::async, [&] { return Activate("approve", 1, 10000); });
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->PendingLongPolls() == 1; }, 5s));
  gw_->Stop();
  EXPECT_FALSE(pending.get().status.ok());
  EXPECT_FALSE(gw_->Running());
  EXPECT_EQ(Activate("approve", 1, -1).status.error_code(), grpc::StatusCode::UNAVAILABLE);

  // Restart returns an error value, so false means that it worked.
  ASSERT_FALSE(gw_->Restart());
  EXPECT_EQ(gw_->port(), port);
  Job a;
  a.type = "approve";
  gw_->AddJob(a);
  Activated got;
  // After the failed call the channel may still be waiting before it connects again, and calls
  // made meanwhile fail at once. The activation is therefore repeated until one succeeds, and got
  // holds that last answer.
  ASSERT_TRUE(gw_->WaitFor(
      [&] {
        got = Activate("approve", 1, -1);
        return got.status.ok();
      },
      10s));
  EXPECT_EQ(got.jobs.size(), 1u);
}

}  // namespace
}  // namespace vantrel::testing::gateway
