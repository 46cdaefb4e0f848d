// The binary taking its jobs from a job stream beside polling (VANTREL_JOB_STREAM=1), with
// jobs handed back at a stop and more than four handlers, against the stand-ins.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "cmd/vantrel/test_backends.h"
#include "service/init/zeebe/test_support.h"
#include "testing/gateway/test_token_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

using zeebe::testing::kStreamBack;

class StreamTest : public BackendsTest {
 protected:
  void SetUp() override { StartBackends(true); }

  std::unique_ptr<testing::process::Process> Start(std::map<std::string, std::string> env) {
    env.emplace("VANTREL_JOB_STREAM", "1");
    return StartServiceWith(ServiceConfig(gw->address(), true, redis.addr(), platform->host(), 30), std::move(env));
  }

  std::vector<int64_t> AddJobs(int64_t first, int n, const std::string& padding = "") {
    std::vector<testing::gateway::Job> jobs;
    for (int64_t k = first; k < first + n; ++k) {
      jobs.push_back(MakeJob(k));
      if (!padding.empty()) {
        jobs.back().variables = R"({"#project":"p1","order":{"name":"pump"},"pad":)" + Quote(padding) + "}";
      }
    }
    return gw->AddJobs(std::move(jobs));
  }

  bool WaitForStream(std::chrono::milliseconds timeout = 30s) {
    return gw->WaitFor([&] { return gw->OpenStreams("approve") == 1; }, timeout);
  }

  // Every job saved exactly once, and none failed.
  void ExpectSavedOnce(const std::vector<int64_t>& keys, testing::process::Process& svc) {
    size_t wrong = 0;
    for (int64_t k : keys) {
      const size_t saves = platform->SaveCount(std::to_string(k));
      if (saves != 1 && wrong++ < 5) ADD_FAILURE() << "job " << k << " saved " << saves << " times";
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(gw->Fails().empty()) << gw->Fails().front().errorMessage << "\n" << svc.Stderr().substr(0, 4000);
  }

  void Stop(testing::process::Process& svc) {
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.Wait(60s), 0) << svc.Stderr().substr(0, 4000);
  }
};

// Jobs come faster than four handlers save them, so the worker is full much of the time and
// stops reading its stream; the gateway then leaves the jobs to polling. Nothing is lost,
// nothing saved twice, and the stream carries its share.
TEST_F(StreamTest, TenThousandJobsThroughTheStreamWithAFullQueue) {
  platform->SetSaveDelay(1ms);
  auto svc = Start({});
  ASSERT_TRUE(WaitForStream()) << svc->Stderr();
  std::vector<int64_t> keys;
  for (int step = 0; step < 200; ++step) {
    for (int64_t k : AddJobs(100000 + step * 50, 50)) keys.push_back(k);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(platform->WaitForSaves(keys.size(), 180s))
      << platform->SaveCount() << " saved\n" << svc->Stderr().substr(0, 4000);
  ExpectSavedOnce(keys, *svc);
  std::printf("pushed %zu of %zu jobs, the rest polled\n", gw->PushedJobCount(), keys.size());
  EXPECT_GE(gw->PushedJobCount(), keys.size() / 10) << "the stream carried its share";
  Stop(*svc);
}

// The gateway goes away mid-stream (GOAWAY) and comes back: the stream is open again within
// two seconds, and the jobs handed out meanwhile come back and are saved once.
TEST_F(StreamTest, TheStreamIsBackWithinTwoSecondsOfTheGatewaysReturn) {
  gw.reset();
  testing::gateway::Options opts;
  opts.activationTimeoutCap = 1000ms;
  auto g = testing::gateway::Gateway::Start(opts);
  ASSERT_FALSE(g.err) << g.err.message();
  gw = std::move(g.value);
  platform->SetSaveDelay(5ms);
  auto svc = Start({});
  ASSERT_TRUE(WaitForStream()) << svc->Stderr();
  const auto keys = AddJobs(200000, 300);
  ASSERT_TRUE(platform->WaitForSaves(30, 30s)) << svc->Stderr();
  gw->Stop();
  ASSERT_TRUE(svc->WaitForOutput("job stream of type approve ended", 30s)) << svc->Stderr();
  std::this_thread::sleep_for(1s);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_FALSE(gw->Restart());
  ASSERT_TRUE(WaitForStream(10s)) << svc->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - back, kStreamBack);
  ASSERT_TRUE(platform->WaitForSaves(keys.size(), 60s)) << svc->Stderr().substr(0, 4000);
  ExpectSavedOnce(keys, *svc);
  Stop(*svc);
}

// OAuth on, the stream on, four jobs at most: a dozen stream opens refused while the token
// rotates (as at every signing-key rotation), then the token is accepted again and the worker
// saves at its full capacity. Each refused open used to keep one slot of the four for good.
TEST_F(StreamTest, RefusedStreamOpensDoNotStrandTheWorker) {
  testing::gateway::TokenServer tokens;
  gw->SetAcceptedTokens({"none yet"});
  platform->SetSaveDelay(20ms);
  auto svc = Start({{"VANTREL_MAX_JOBS_ACTIVE", "4"},
                    {"ZEEBE_CLIENT_ID", "vantrel"},
                    {"ZEEBE_CLIENT_SECRET", "rotating-secret"},
                    {"ZEEBE_AUTHORIZATION_SERVER_URL", tokens.url()}});
  const auto refusedOpens = [&] {
    size_t n = 0;
    for (const auto& s : gw->Streams()) n += s.status == 16 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(gw->WaitFor([&] { return refusedOpens() >= 12; }, 60s)) << refusedOpens() << "\n" << svc->Stderr();
  std::vector<std::string> accepted;
  for (int i = 1; i <= 5000; ++i) accepted.push_back("tok-" + std::to_string(i));
  gw->SetAcceptedTokens(accepted);
  const auto keys = AddJobs(400000, 100);
  ASSERT_TRUE(platform->WaitForSaves(keys.size(), 60s))
      << platform->SaveCount() << " saved\n" << svc->Stderr().substr(0, 4000);
  ExpectSavedOnce(keys, *svc);
  // At full capacity again: a poll asks for every slot but the one the stream holds.
  const size_t polls = gw->Activations().size();
  EXPECT_TRUE(gw->WaitFor(
      [&] {
        const auto all = gw->Activations();
        for (size_t i = polls; i < all.size(); ++i) {
          if (all[i].status == 0 && all[i].maxJobsToActivate >= 3) return true;
        }
        return false;
      },
      10s));
  Stop(*svc);
}

// A job beyond what the worker takes (70 MB, over its 64 MiB) is read, named and failed with
// its size; the stream goes on, and the small job pushed after it is saved at once rather than
// after its five-minute lock.
TEST_F(StreamTest, AJobOverTheSizeLimitIsFailedAndTheStreamGoesOn) {
  auto svc = Start({});
  ASSERT_TRUE(WaitForStream()) << svc->Stderr();
  const int64_t big = AddJobs(600000, 1, std::string(70'000'000, 'x')).front();
  const auto small = AddJobs(600001, 1);
  ASSERT_TRUE(platform->WaitForSaves(1, 20s)) << svc->Stderr().substr(0, 4000);
  EXPECT_EQ(platform->SaveCount(std::to_string(small.front())), 1u);
  ASSERT_TRUE(gw->WaitFor([&] { return !gw->Fails().empty(); }, 20s)) << svc->Stderr().substr(0, 4000);
  const auto fails = gw->Fails();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].jobKey, big);
  EXPECT_NE(fails[0].errorMessage.find("bytes is larger than this worker takes (67108864 bytes at most)"),
            std::string::npos)
      << fails[0].errorMessage;
  EXPECT_EQ(platform->SaveCount(std::to_string(big)), 0u);
  EXPECT_NE(svc->Stderr().find("job " + std::to_string(big) + " of type approve: job of 700"), std::string::npos)
      << svc->Stderr().substr(0, 4000);
  Stop(*svc);
}

// A stop with 30 jobs in the queue: they are handed back, and another instance saves them
// within seconds instead of after the five-minute activation time-out.
TEST_F(StreamTest, JobsQueuedAtAStopAreHandedBackToAnotherInstance) {
  platform->SetSaveDelay(3s);  // both handlers hold a job at the platform
  auto first = Start({{"VANTREL_HANDLERS", "2"}, {"VANTREL_HAND_BACK", "1"}, {"VANTREL_STOP_TIMEOUT", "30"}});
  ASSERT_TRUE(WaitForStream()) << first->Stderr();
  const auto keys = AddJobs(300000, 32);
  // All 32 pushed; the worker reads what its small window holds at once.
  ASSERT_TRUE(gw->WaitFor([&] { return gw->PushedJobCount() == 32; }, 30s)) << first->Stderr();
  std::this_thread::sleep_for(500ms);
  first->Signal(SIGTERM);
  ASSERT_TRUE(gw->WaitFor([&] { return gw->TimeoutUpdates().size() == 30; }, 10s)) << first->Stderr();
  platform->SetSaveDelay(0ms);
  const auto handedBack = std::chrono::steady_clock::now();
  auto second = Start({});
  ASSERT_TRUE(platform->WaitForSaves(32, 20s)) << second->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - handedBack, 5s);
  EXPECT_EQ(first->Wait(60s), 0) << first->Stderr();
  EXPECT_NE(first->Stderr().find("handed 30 jobs of type approve back"), std::string::npos) << first->Stderr();
  ExpectSavedOnce(keys, *second);
  Stop(*second);
}

// A worker that is full stops reading its stream; the gateway then skips the stalled stream
// and another worker polls the jobs.
TEST_F(StreamTest, AStalledStreamIsSkippedAndAnotherInstancePollsTheJobs) {
  platform->SetSaveDelay(5s);
  auto stalled = Start({{"VANTREL_HANDLERS", "1"}, {"VANTREL_MAX_JOBS_ACTIVE", "2"}, {"VANTREL_STOP_TIMEOUT", "1"}});
  ASSERT_TRUE(WaitForStream()) << stalled->Stderr();
  // Jobs of 2 KB each: the gateway's buffer for the stalled stream holds only a few of them.
  const auto keys = AddJobs(400000, 60, std::string(2000, 'x'));
  std::this_thread::sleep_for(500ms);
  platform->SetSaveDelay(0ms);
  auto polling = StartServiceWith(ServiceConfig(gw->address(), true, redis.addr(), platform->host(), 30));
  ASSERT_TRUE(platform->WaitForSaves(40, 30s)) << polling->Stderr();
  EXPECT_GE(gw->Streams().at(0).pushed, 1u);
  EXPECT_LT(gw->Streams().at(0).pushed, 30u);
  Stop(*polling);
  Stop(*stalled);
}

// VANTREL_HANDLERS=64 with a 20 ms platform: many jobs at the platform at once, each saved once.
TEST_F(StreamTest, SixtyFourHandlersWorkSideBySide) {
  platform.reset();
  testing::platform::ServerOptions opts;
  opts.threads = 96;
  auto p = testing::platform::FakePlatform::Start(opts);
  ASSERT_FALSE(p.err) << p.err.message();
  platform = std::move(p.value);
  platform->ExpectAuthorization("p1", "Bearer tok1");
  platform->SetSaveDelay(20ms);
  auto svc = Start({{"VANTREL_HANDLERS", "64"}, {"VANTREL_MAX_JOBS_ACTIVE", "128"}});
  ASSERT_TRUE(WaitForStream()) << svc->Stderr();
  const auto keys = AddJobs(500000, 1280);
  ASSERT_TRUE(platform->WaitForSaves(keys.size(), 120s)) << svc->Stderr().substr(0, 4000);
  EXPECT_LE(platform->MaxConcurrentSaves(), 64u);
  EXPECT_GE(platform->MaxConcurrentSaves(), 32u);
  ExpectSavedOnce(keys, *svc);
  Stop(*svc);
}

}  // namespace
}  // namespace vantrel
