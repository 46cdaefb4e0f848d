// The stand-in's job streams, spoken to over a real gRPC channel: what is pushed to whom,
// what stays for polling, and how streams end.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "proto/gateway.grpc.pb.h"
#include "service/init/zeebe/channel.h"
#include "testing/gateway/gateway.h"

namespace vantrel::testing::gateway {
namespace {

namespace pb = gateway_protocol;
using namespace std::chrono_literals;
using zeebe::kStreamWindowBytes;  // the worker's bound on a call's receive window

// One open stream of a raw client: read only when the test says so.
struct OpenStream {
  // Must outlive the reader that was made with it, so it is declared first and destroyed last.
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<pb::ActivatedJob>> reader;

  bool Read(pb::ActivatedJob* job) { return reader->Read(job); }
  // TryCancel only asks for the end, and messages that have already arrived may still be
  // delivered. They are read and dropped until Read returns false, after which Finish gives the
  // final status.
  grpc::Status Cancel() {
    ctx.TryCancel();
    pb::ActivatedJob ignored;
    while (reader->Read(&ignored)) {
    }
    return reader->Finish();
  }
};

class JobStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Gateway::Start();
    ASSERT_FALSE(started.err) << started.err.message();
    gw_ = std::move(started.value);
    stub_ = pb::Gateway::NewStub(grpc::CreateChannel(gw_->address(), grpc::InsecureChannelCredentials()));
  }

  // Returns once the gateway has sent its initial metadata or the call has ended, so a refused
  // stream comes back too and shows its error at the first Read. Tests that push jobs also wait on
  // OpenStreams, which is the gateway's own view of the stream.
  std::unique_ptr<OpenStream> Open(pb::Gateway::Stub& stub, const std::string& type, int64_t timeout = 60000,
                                   const std::string& worker = "w1") {
    // On the heap because the call keeps using the context by its address, which must not change
    // when the stream is handed to the test.
    auto s = std::make_unique<OpenStream>();
    pb::StreamActivatedJobsRequest req;
    req.set_type(type);
    req.set_worker(worker);
    req.set_timeout(timeout);
    req.add_tenantids("<default>");
    s->reader = stub.StreamActivatedJobs(&s->ctx, req);
    s->reader->WaitForInitialMetadata();
    return s;
  }
  std::unique_ptr<OpenStream> Open(const std::string& type, int64_t timeout = 60000,
                                   const std::string& worker = "w1") {
    return Open(*stub_, type, timeout, worker);
  }

  // Asks without waiting (request time-out -1) and returns how many jobs came. Polling takes the
  // jobs: they are locked for 60 s, so a second poll does not count them again.
  size_t Poll(const std::string& type, int max) {
    pb::ActivateJobsRequest req;
    req.set_type(type);
    req.set_worker("poller");
    req.set_timeout(60000);
    req.set_maxjobstoactivate(max);
    req.set_requesttimeout(-1);
    grpc::ClientContext ctx;
    auto reader = stub_->ActivateJobs(&ctx, req);
    size_t n = 0;
    pb::ActivateJobsResponse resp;
    while (reader->Read(&resp)) n += static_cast<size_t>(resp.jobs_size());
    EXPECT_TRUE(reader->Finish().ok());
    return n;
  }

  grpc::Status UpdateTimeout(int64_t key, int64_t timeout) {
    pb::UpdateJobTimeoutRequest req;
    req.set_jobkey(key);
    req.set_timeout(timeout);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::UpdateJobTimeoutResponse resp;
    return stub_->UpdateJobTimeout(&ctx, req, &resp);
  }

  Job Approve() {
    Job j;
    j.type = "approve";
    return j;
  }

  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<pb::Gateway::Stub> stub_;
};

TEST_F(JobStreamTest, NewJobsArePushedInTurnAndTheRecordKeepsTheRequest) {
  auto a = Open("approve", 60000, "wa");
  auto b = Open("approve", 60000, "wb");
  auto other = Open("other");
  // Both streams must be known to the gateway before the jobs are added, or the first one could be
  // given both and the turns would not show.
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->OpenStreams("approve") == 2; }, 5s));

  const auto keys = gw_->AddJobs({Approve(), Approve()});
  pb::ActivatedJob first, second;
  ASSERT_TRUE(a->Read(&first));
  ASSERT_TRUE(b->Read(&second));
  EXPECT_EQ(first.key(), keys[0]);
  EXPECT_EQ(first.worker(), "wa");
  EXPECT_EQ(second.key(), keys[1]);
  EXPECT_EQ(second.worker(), "wb");
  EXPECT_EQ(gw_->GetJob(keys[0])->state, JobState::kActivated);
  EXPECT_EQ(Poll("approve", 10), 0u);  // pushed jobs are not polled as well
  EXPECT_TRUE(gw_->WaitFor([&] { return gw_->PushedJobCount() == 2; }, 5s));

  const auto records = gw_->Streams();
  // Records stand in the order the streams were opened, so index 0 is wa, with one of the two
  // jobs, and index 2 is the stream of the other type, with none.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].type, "approve");
  EXPECT_EQ(records[0].timeout, 60000);
  EXPECT_EQ(records[0].tenantIds, (std::vector<std::string>{"<default>"}));
  EXPECT_EQ(records[0].pushed, 1u);
  EXPECT_EQ(records[2].pushed, 0u);
  a->Cancel();
  b->Cancel();
  other->Cancel();
}

TEST_F(JobStreamTest, AJobWhoseLockRanOutIsNotPushedAgainButPolled) {
  auto s = Open("approve", 100);
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->OpenStreams() == 1; }, 5s));
  const int64_t key = gw_->AddJob(Approve());
  pb::ActivatedJob job;
  ASSERT_TRUE(s->Read(&job));
  ASSERT_EQ(job.key(), key);

  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->GetJob(key)->state == JobState::kActivatable; }, 5s));
  // Time for a wrong second push to happen; without the pause the count below could be read too
  // early to show one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gw_->PushedJobCount(), 1u);
  EXPECT_EQ(Poll("approve", 10), 1u);
  // One activation came from the push and one from the poll.
  EXPECT_EQ(gw_->GetJob(key)->activations, 2);
  s->Cancel();
}

TEST_F(JobStreamTest, AFailedJobWithRetriesIsPushedAgain) {
  auto s = Open("approve");
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->OpenStreams() == 1; }, 5s));
  const int64_t key = gw_->AddJob(Approve());
  pb::ActivatedJob job;
  ASSERT_TRUE(s->Read(&job));

  pb::FailJobRequest req;
  req.set_jobkey(key);
  req.set_retries(2);
  grpc::ClientContext ctx;
  pb::FailJobResponse resp;
  ASSERT_TRUE(stub_->FailJob(&ctx, req, &resp).ok());
  // Nothing is added in between, so this second message can only be the failed job. A fail command
  // with retries left goes back to the stream, unlike a lock that ran out, which leaves the job to
  // polling.
  ASSERT_TRUE(s->Read(&job));
  EXPECT_EQ(job.key(), key);
  EXPECT_EQ(job.retries(), 2);
  s->Cancel();
}

// A reader that stops reading stalls its stream: the stand-in skips it once its transport
// holds streamReadyBytes, and the rest stays for polling. The count it took shows how much a
// client's receive window swallows before the gateway sees the stream stalled.
TEST_F(JobStreamTest, AStalledReaderIsSkippedAndTheRestIsPolled) {
  struct Case {
    const char* name;
    bool boundedWindow;
  };
  // Indexed by boundedWindow: 0 holds the count with gRPC's defaults, 1 the count with the bounded
  // window.
  size_t intoTransport[2] = {0, 0};
  size_t jobBytes = 0;
  for (const Case& c : {Case{"gRPC's defaults", false}, Case{"a bounded window", true}}) {
    SCOPED_TRACE(c.name);
    // Called by hand so that each round has a gateway of its own, with no jobs or streams left
    // from the round before.
    SetUp();
    grpc::ChannelArguments args;
    if (c.boundedWindow) {
      // The probe lets gRPC enlarge the window as it measures the connection. It is switched off
      // so that the size set on the next line stays the bound.
      args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
      args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
    }
    auto channel = grpc::CreateCustomChannel(gw_->address(), grpc::InsecureChannelCredentials(), args);
    auto stub = pb::Gateway::NewStub(channel);
    auto s = Open(*stub, "approve");
    ASSERT_TRUE(gw_->WaitFor([&] { return gw_->OpenStreams() == 1; }, 5s));

    Job j = Approve();
    j.variables = R"({"order":"A-1001","amount":1250,"requester":"someone@example.com"})";
    // A reader that kept up first, so that gRPC's window grew as it does in production.
    constexpr size_t kWarm = 3000;
    for (size_t i = 0; i < kWarm; ++i) {
      gw_->AddJob(j);
      pb::ActivatedJob job;
      ASSERT_TRUE(s->Read(&job));
    }
    // The baseline to subtract: pushes from the warm-up must not count as taken by the stalled
    // stream.
    const size_t warmPushed = gw_->PushedJobCount();
    constexpr size_t kJobs = 4000;
    for (size_t i = 0; i < kJobs; ++i) gw_->AddJob(j);
    // Nobody reads the stream during the adds, so the poll collects what the gateway did not give
    // to it. If the poll gets 2500 of the 4000 jobs, the stream took 1500.
    const size_t polled = Poll("approve", static_cast<int>(kJobs));
    const size_t taken = kJobs - polled;
    // A subset of taken: only jobs already written to the transport raise PushedJobCount, while
    // others may still wait in the gateway's buffer.
    intoTransport[c.boundedWindow] = gw_->PushedJobCount() - warmPushed;
    std::printf("[ %s ] the stalled stream took %zu of %zu jobs, %zu of them into its transport\n", c.name, taken,
                kJobs, intoTransport[c.boundedWindow]);
    EXPECT_GT(polled, 0u);
    EXPECT_LT(taken, kJobs);

    // Everything it took is still readable, in order: nothing was lost.
    for (size_t i = 0; i < taken; ++i) {
      pb::ActivatedJob job;
      ASSERT_TRUE(s->Read(&job)) << i;
      // The prefix is one flag byte and four length bytes. The size of the last job read is kept
      // to turn the job count below into bytes.
      jobBytes = job.ByteSizeLong() + 5;  // and gRPC's message prefix
    }
    s->Cancel();
  }
  // The rest of what a stalled stream took waits in the gateway's own buffer (its readiness
  // threshold), as it does at the real gateway.
  EXPECT_LE(intoTransport[1] * jobBytes, 2u * kStreamWindowBytes) << jobBytes << " bytes a job";
  EXPECT_GT(intoTransport[0], intoTransport[1]);
}

TEST_F(JobStreamTest, UpdateJobTimeoutSetsTheLockFromNow) {
  const int64_t key = gw_->AddJob(Approve());
  ASSERT_EQ(Poll("approve", 1), 1u);
  ASSERT_TRUE(UpdateTimeout(key, 50).ok());
  // The poll locked the job for 60 s, so it can be activatable within 2 s only if the new 50 ms
  // replaced the old lock and was not added to it.
  EXPECT_TRUE(gw_->WaitFor([&] { return gw_->GetJob(key)->state == JobState::kActivatable; }, 2s));

  EXPECT_EQ(UpdateTimeout(key, 50).error_code(), grpc::StatusCode::FAILED_PRECONDITION);  // not activated
  EXPECT_EQ(UpdateTimeout(12345, 50).error_code(), grpc::StatusCode::NOT_FOUND);
  const auto records = gw_->TimeoutUpdates();
  // Refused updates are recorded as well, in the order they came: accepted, not activated, unknown
  // key.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].jobKey, key);
  EXPECT_EQ(records[0].timeout, 50);
  EXPECT_EQ(records[2].status, static_cast<int>(grpc::StatusCode::NOT_FOUND));
}

TEST_F(JobStreamTest, StreamsEndOnCommandAndWhenTheGatewayStops) {
  auto s = Open("approve");
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->OpenStreams() == 1; }, 5s));
  // 14 is the number of gRPC's UNAVAILABLE, which the client must see below together with the
  // message.
  gw_->CloseStreams(14, "dropped");
  pb::ActivatedJob job;
  EXPECT_FALSE(s->Read(&job));
  const grpc::Status closed = s->reader->Finish();
  EXPECT_EQ(closed.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(closed.error_message(), "dropped");
  EXPECT_TRUE(gw_->WaitFor([&] { return gw_->OpenStreams() == 0; }, 5s));

  auto again = Open("approve");
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->OpenStreams() == 1; }, 5s));
  gw_->Stop();
  EXPECT_FALSE(again->Read(&job));
  EXPECT_EQ(again->reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // A job added while no stream is open stays for polling.
  ASSERT_FALSE(gw_->Restart());
  gw_->AddJob(Approve());
  EXPECT_EQ(Poll("approve", 5), 1u);
}

TEST_F(JobStreamTest, RefusesAnInvalidStream) {
  auto s = Open("", 60000);
  pb::ActivatedJob job;
  EXPECT_FALSE(s->Read(&job));
  EXPECT_EQ(s->reader->Finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // A refused stream must not be counted as open, or later jobs could be pushed to nobody.
  EXPECT_EQ(gw_->OpenStreams(), 0u);
}

}  // namespace
}  // namespace vantrel::testing::gateway
