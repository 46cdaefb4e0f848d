// The one count of unfinished jobs under a seeded random schedule of what a gateway and a
// worker's own handlers do to it: refused stream opens (with the token refreshed and
// without), streams ended mid-read, polls refused, token rotations, handlers finishing, and a
// close with and without hand-back. At every quiet point (every job added handled, no
// handler busy) the whole count must be free again and the next poll must ask for all of it;
// after the close every job is accounted for once. The real poller, stream and queue run
// against the gateway stand-in, with OAuth tokens from a token endpoint.
//
// VANTREL_SCHEDULE_SEED=<n> runs that one seed; a failure names its seed and the step.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "service/init/zeebe/test_support.h"
#include "service/init/zeebe/zeebe.h"
#include "testing/gateway/gateway.h"
#include "testing/gateway/test_token_server.h"

namespace vantrel::zeebe {
namespace {

using namespace std::chrono_literals;
namespace gateway = ::vantrel::testing::gateway;

constexpr int kMaxJobs = 4;

// A handler gate: each job waits for a permit; the test hands permits out.
class Gate {
 public:
  void Run(const ActivatedJob& job) {
    std::unique_lock lock(mu_);
    ++running_;
    cv_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
    --running_;
    ++handled_[job.key];
    cv_.notify_all();
  }
  void Permit(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    permits_ = 0;
    cv_.notify_all();
  }
  bool WaitHandled(const std::set<int64_t>& keys, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (int64_t k : keys) {
        if (handled_.count(k) == 0) return false;
      }
      return running_ == 0;
    });
  }
  std::map<int64_t, int> Handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int permits_ = 0;
  bool open_ = false;
  std::map<int64_t, int> handled_;
};

std::vector<std::string> AllTokens() {
  std::vector<std::string> tokens;
  for (int i = 1; i <= 5000; ++i) tokens.push_back("tok-" + std::to_string(i));
  return tokens;
}

void RunSchedule(uint32_t seed, bool handBack) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::ostringstream steps;  // what was done, for a failure's message

  gateway::TokenServer tokens;
  gateway::Options opts;
  opts.acceptedTokens = AllTokens();
  auto started = gateway::Gateway::Start(opts);
  ASSERT_FALSE(started.err) << started.err.message();
  auto gw = std::move(started.value);
  auto z = NewZeebe({gw->address(), true}, testing::FixedEnv({{"ZEEBE_CLIENT_ID", "schedule"},
                                                              {"ZEEBE_CLIENT_SECRET", "schedule-secret"},
                                                              {"ZEEBE_AUTHORIZATION_SERVER_URL", tokens.url()},
                                                              {"ZEEBE_AUTH_REQUEST_TIMEOUT", "5000"}}));
  ASSERT_FALSE(z.err) << z.err.message();

  std::atomic<int> freeSlots{-1};
  std::atomic<int> heldSlots{-1};
  WorkerHooks hooks;
  hooks.slots = [&](int free, int held) {
    freeSlots = free;
    heldSlots = held;
  };
  std::atomic<int> stuck{0};
  hooks.stuck = [&](bool now) { stuck += now ? 1 : 0; };
  Gate gate;
  auto worker = z.client->NewJobWorker()
                    .JobType("approve")
                    .Stream(true)
                    .MaxJobsActive(kMaxJobs)
                    .Concurrency(2)
                    .PollInterval(10ms)
                    .HandBack(handBack ? 1000ms : 0ms)
                    .StuckAfter(1s)
                    .Hooks(hooks)
                    .Handler([&](JobClient&, const ActivatedJob& job) { gate.Run(job); })
                    .Open();

  std::set<int64_t> added;
  auto addJobs = [&](int n) {
    gateway::Job job;
    job.type = "approve";
    for (int64_t key : gw->AddJobs(std::vector<gateway::Job>(static_cast<size_t>(n), job))) added.insert(key);
  };
  // Every job added so far handled and no handler busy: the whole count is free, and the
  // next poll asks for all of it but the one slot the stream holds for its next read.
  auto quietPoint = [&](int step) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", quiet point after step " << step << ":" << steps.str());
    gate.SetOpen(true);
    ASSERT_TRUE(gate.WaitHandled(added, 30s)) << "jobs still unhandled; the count is stuck";
    ASSERT_TRUE(gw->WaitFor([&] { return freeSlots.load() == kMaxJobs && heldSlots.load() == 0; }, 10s))
        << freeSlots.load() << " free, " << heldSlots.load() << " held";
    const size_t polls = gw->Activations().size();
    ASSERT_TRUE(gw->WaitFor(
        [&] {
          const auto all = gw->Activations();
          for (size_t i = polls; i < all.size(); ++i) {
            if (all[i].status == 0 && all[i].maxJobsToActivate >= kMaxJobs - 1) return true;
          }
          return false;
        },
        10s))
        << "no poll asked for " << kMaxJobs - 1 << " slots or more";
    gate.SetOpen(false);
  };

  constexpr int kSteps = 30;
  for (int step = 1; step <= kSteps; ++step) {
    switch (pick(0, 7)) {
      case 0:
      case 1: {
        const int n = pick(1, 5);
        steps << " add " << n << ";";
        addJobs(n);
        break;
      }
      case 2: {
        const int n = pick(1, 3);
        steps << " finish " << n << ";";
        gate.Permit(n);
        break;
      }
      case 3:
        // Refused at open: the token is refreshed once and the stream opened again.
        steps << " stream open refused, refreshed;";
        gw->FailNextCalls(gateway::Method::kStreamActivatedJobs, 1, 16, "token expired");
        break;
      case 4: {
        // Every token refused for a while: opens and polls fail, the refresh too.
        const int ms = pick(50, 250);
        steps << " tokens refused " << ms << " ms;";
        gw->SetAcceptedTokens({"none"});
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        gw->SetAcceptedTokens(AllTokens());
        break;
      }
      case 5: {
        const int code = pick(0, 1) == 0 ? 0 : 14;
        steps << " streams ended " << code << ";";
        gw->CloseStreams(code, "streams ended by the schedule");
        break;
      }
      case 6: {
        const int code = pick(0, 1) == 0 ? 14 : 16;
        steps << " polls refused " << code << ";";
        gw->FailNextCalls(gateway::Method::kActivateJobs, pick(1, 3), code, "refused by the schedule");
        gw->FailNextCalls(gateway::Method::kStreamActivatedJobs, 1, code, "refused by the schedule");
        break;
      }
      default: {
        const int ms = pick(5, 60);
        steps << " wait " << ms << " ms;";
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        break;
      }
    }
    if (step % 10 == 0) {
      quietPoint(step);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // The close, with jobs queued and running.
  addJobs(kMaxJobs + 2);
  ASSERT_TRUE(gw->WaitFor([&] { return heldSlots.load() == kMaxJobs; }, 10s))
      << "seed " << seed << ": " << heldSlots.load() << " held before the close;" << steps.str();
  std::thread closer([&] { worker->Close(); });
  gate.SetOpen(true);
  closer.join();
  EXPECT_EQ(heldSlots.load(), 0) << "seed " << seed << ": slots held after the close;" << steps.str();
  EXPECT_EQ(stuck.load(), 0) << "seed " << seed << ": a working worker was reported stuck";
  // Each job handled once or not at all; every job the gateway handed out and no handler
  // ran is handed back (all of them with hand-back: those queued, and those pushed into the
  // stream's receive window too) or counted as left.
  const auto handled = gate.Handled();
  std::set<int64_t> handedBack;
  for (const auto& r : gw->TimeoutUpdates()) {
    EXPECT_TRUE(handedBack.insert(r.jobKey).second) << "job " << r.jobKey << " handed back twice";
    EXPECT_EQ(handled.count(r.jobKey), 0u) << "job " << r.jobKey << " handled and handed back";
  }
  for (const auto& [key, times] : handled) EXPECT_EQ(times, 1) << "seed " << seed << ": job " << key;
  // A job the gateway still counts as activated here was neither run nor handed back: it
  // stays locked until its time-out. (One pushed as the stream ended and never delivered is
  // activatable again.)
  size_t locked = 0;
  for (int64_t key : added) {
    const auto info = gw->GetJob(key);
    if (handled.count(key) == 0 && handedBack.count(key) == 0 && info &&
        info->state == gateway::JobState::kActivated) {
      ++locked;
    }
  }
  if (handBack) {
    EXPECT_EQ(locked, 0u) << "seed " << seed << ": jobs left locked;" << steps.str();
    EXPECT_EQ(worker->JobsDropped(), 0u) << "seed " << seed;
  } else {
    EXPECT_TRUE(handedBack.empty());
    EXPECT_GE(locked, worker->JobsDropped()) << "seed " << seed;
  }
  z.cleanup();
}

std::vector<uint32_t> Seeds() {
  if (const char* s = std::getenv("VANTREL_SCHEDULE_SEED")) return {static_cast<uint32_t>(std::strtoul(s, nullptr, 10))};
  return {1, 2, 3, 4};
}

TEST(WorkerSchedule, TheCountStaysWholeUnderARandomSchedule) {
  for (uint32_t seed : Seeds()) {
    for (bool handBack : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << (handBack ? ", hand-back" : ", no hand-back"));
      testing::LogCapture quiet;  // the schedule's faults log plenty
      RunSchedule(seed, handBack);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vantrel::zeebe
