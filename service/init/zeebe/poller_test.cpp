// The polling thread alone, against a scripted activator: when it asks again, how it backs
// off after failures, and how it closes while a long poll is pending.

#include "service/init/zeebe/poller.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "service/init/zeebe/fake_activator.h"
#include "service/init/zeebe/test_support.h"

namespace vantrel::zeebe {
namespace {

using namespace std::chrono_literals;
using testing::Failure;
using testing::Jobs;
using testing::ScriptedActivator;
using Answer = testing::Answer;

WorkerSettings Settings(int maxJobsActive, std::chrono::milliseconds pollInterval) {
  WorkerSettings s;
  s.jobType = "approve";
  s.name = "poller-test";
  s.maxJobsActive = maxJobsActive;
  s.pollInterval = pollInterval;
  s.timeout = 60000ms;
  s.requestTimeout = 5000ms;
  s.requestTimeoutOffset = 1000ms;
  s.fetchVariables = {"a", "b"};
  return s;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

TEST(Poller, ThresholdRoundsHalfAwayFromZero) {
  struct Case {
    int maxJobsActive;
    double pollThreshold;
    int threshold;
  };
  const Case cases[] = {
      {32, 0.3, 10},  // 9.6
      {10, 0.25, 3},  // 2.5
      {5, 0.5, 3},    // 2.5
      {10, 0.3, 3},   {1, 0.3, 0}, {1, 0.5, 1}, {32, 0, 0}, {32, 1, 32},
  };
  for (const auto& c : cases) {
    WorkerSettings s;
    s.maxJobsActive = c.maxJobsActive;
    s.pollThreshold = c.pollThreshold;
    EXPECT_EQ(Poller::Threshold(s), c.threshold) << c.maxJobsActive << " x " << c.pollThreshold;
  }
}

// The poller's numbers on the shared back-off: from a 100 ms poll interval up by 1.6 to
// 1.6 s, with up to 10 % of jitter that never compounds, so no pause reaches the 2 s in
// which a gateway that is back is polled again.
TEST(Poller, BackoffNumbers) {
  double jitter = 0;
  const backoff::Backoff b(Poller::BackoffSettings(100ms), [&] { return jitter; });
  const int64_t expected[] = {160, 256, 410, 655, 1049, 1600, 1600, 1600};
  for (int retry = 0; retry < 8; ++retry) EXPECT_EQ(b.Delay(retry).count(), expected[retry]) << retry;
  jitter = 1;
  EXPECT_EQ(b.Delay(0).count(), 176);
  EXPECT_EQ(b.Delay(1000).count(), 1760);  // the longest pause of all
  jitter = -1;
  EXPECT_EQ(b.Delay(1).count(), 230);  // 256 - 25.6
  // A short poll interval still never backs off below the minimum.
  const backoff::Backoff fast(Poller::BackoffSettings(10ms), [] { return 0.0; });
  EXPECT_EQ(fast.Delay(0).count(), 50);
}

// With 10 jobs unfinished the poller asks for no more; at 3 or fewer (round(10 * 0.3)) it
// asks for exactly as many as bring it back to 10. The hour-long poll interval leaves the
// finished jobs as the only reason to ask again.
TEST(Poller, AsksAgainAtTheThresholdForWhatIsFree) {
  auto activator = std::make_shared<ScriptedActivator>(std::vector<Answer>{Jobs(10)});
  JobQueue<ActivatedJob> queue(10);
  JobSlots slots(10, Poller::Threshold(Settings(10, 1h)));
  Intake intake(Settings(10, 1h), queue, slots);
  Poller poller(Settings(10, 1h), activator, slots, intake, [] { return 0.0; });
  poller.Start();
  ASSERT_TRUE(activator->WaitFinished(1));
  EXPECT_EQ(queue.size(), 10u);
  for (int i = 0; i < 6; ++i) slots.Finished(i);  // 4 unfinished
  slots.Finished(6);                              // 3 unfinished
  ASSERT_TRUE(activator->WaitStarted(2));
  const auto calls = activator->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Had it asked at 4 unfinished, the second call would ask for 6.
  EXPECT_EQ(calls[1].request.maxJobsToActivate, 7);

  const auto& first = calls[0].request;
  EXPECT_EQ(first.type, "approve");
  EXPECT_EQ(first.worker, "poller-test");
  EXPECT_EQ(first.maxJobsToActivate, 10);
  EXPECT_EQ(first.timeoutMs, 60000);
  EXPECT_EQ(first.requestTimeoutMs, 5000);
  EXPECT_EQ(first.fetchVariables, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(calls[0].deadline, 6000ms);  // the long poll plus the offset
  poller.Close();
}

// The long poll's call always has its own bound, the request time-out plus the offset; a
// request time-out that leaves the wait to the gateway (0) or asks for none (below 0) is
// bounded as the gateway's default long poll is, so the deadline never cuts a wait short.
TEST(Poller, EveryLongPollHasItsOwnBound) {
  struct Case {
    std::chrono::milliseconds requestTimeout;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {{5000ms, 6000ms}, {30000ms, 31000ms}, {0ms, 11000ms}, {-1ms, 11000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestTimeout.count());
    auto activator = std::make_shared<ScriptedActivator>(std::vector<Answer>{});
    JobQueue<ActivatedJob> queue(10);
    WorkerSettings settings = Settings(10, 1h);
    settings.requestTimeout = c.requestTimeout;
    JobSlots slots(settings.maxJobsActive, Poller::Threshold(settings));
    Intake intake(settings, queue, slots);
    Poller poller(settings, activator, slots, intake, [] { return 0.0; });
    poller.Start();
    ASSERT_TRUE(activator->WaitStarted(1));
    poller.Close();
    const auto calls = activator->Calls();
    EXPECT_EQ(calls[0].request.requestTimeoutMs, c.requestTimeout.count());
    EXPECT_EQ(calls[0].deadline, c.deadline);
  }
}

TEST(Poller, CloseCancelsAPendingPollWithoutAnError) {
  testing::LogCapture log;
  auto activator = std::make_shared<ScriptedActivator>(std::vector<Answer>{});
  JobQueue<ActivatedJob> queue(4);
  JobSlots slots(4, Poller::Threshold(Settings(4, 100ms)));
  Intake intake(Settings(4, 100ms), queue, slots);
  Poller poller(Settings(4, 100ms), activator, slots, intake, [] { return 0.0; });
  poller.Start();
  ASSERT_TRUE(activator->WaitStarted(1));
  auto closing = std::async(std::launch::async, [&] { poller.Close(); });
  // The held call ends by the cancellation, not by its 30 s.
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  const auto calls = activator->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].finished);
  EXPECT_EQ(calls[0].status.code, StatusCode::kCancelled);
  // Its own close is no failed activation.
  EXPECT_EQ(log.Text(), "");
}

TEST(Poller, JobsThatFindTheQueueClosedAreCountedAsDroppedAndKept) {
  auto activator = std::make_shared<ScriptedActivator>(std::vector<Answer>{Jobs(5)});
  JobQueue<ActivatedJob> queue(2);
  JobSlots slots(5, Poller::Threshold(Settings(5, 1h)));
  Intake intake(Settings(5, 1h), queue, slots);
  Poller poller(Settings(5, 1h), activator, slots, intake, [] { return 0.0; });
  poller.Start();
  ASSERT_TRUE(activator->WaitStarted(1));
  // The poller now waits to push the third job into the full queue.
  ASSERT_TRUE(testing::Eventually([&] { return queue.size() == 2; }));
  poller.BeginClose();
  EXPECT_EQ(queue.Close(), 2u);
  poller.Close();
  EXPECT_EQ(poller.Dropped(), 3);
  // Every job of the batch is kept for the worker to hand back, in order: none is lost.
  const auto left = queue.TakeLeft();
  ASSERT_EQ(left.size(), 5u);
  for (size_t i = 1; i < left.size(); ++i) EXPECT_LT(left[i - 1].key, left[i].key);
  EXPECT_TRUE(queue.TakeLeft().empty());
}

TEST(Poller, AClosedClientIsNotCalled) {
  auto activator = std::make_shared<ScriptedActivator>(std::vector<Answer>{Jobs(1)});
  activator->SetClosed();
  JobQueue<ActivatedJob> queue(4);
  JobSlots slots(4, Poller::Threshold(Settings(4, 10ms)));
  Intake intake(Settings(4, 10ms), queue, slots);
  Poller poller(Settings(4, 10ms), activator, slots, intake, [] { return 0.0; });
  poller.Start();
  ASSERT_TRUE(activator->WaitClosedQueried());
  poller.Close();
  EXPECT_TRUE(activator->Calls().empty());
}

// Each failure in a row waits longer (50, 80, 128 ms from a 10 ms interval); a successful
// call starts the count again. The waits are checked from below only: the poller must
// never ask again sooner than it said.
TEST(Poller, BacksOffAfterFailedCallsAndStartsAgainAfterASuccess) {
  testing::LogCapture log;
  const Answer down = Failure(StatusCode::kUnavailable, "no topology");
  auto activator = std::make_shared<ScriptedActivator>(std::vector<Answer>{down, down, down, Jobs(0), down});
  JobQueue<ActivatedJob> queue(4);
  JobSlots slots(4, Poller::Threshold(Settings(4, 10ms)));
  Intake intake(Settings(4, 10ms), queue, slots);
  Poller poller(Settings(4, 10ms), activator, slots, intake, [] { return 0.0; });
  poller.Start();
  ASSERT_TRUE(activator->WaitStarted(6));
  poller.Close();

  const auto calls = activator->Calls();
  const int64_t waits[] = {50, 80, 128, 10, 50};  // before calls 2 to 6
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_GE(calls[i + 1].start - calls[i].end, std::chrono::milliseconds(waits[i])) << "before call " << i + 2;
  }
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "\n"), 4) << text;
  EXPECT_EQ(Count(text, "level=error"), 4) << text;
  EXPECT_EQ(Count(text, "UNAVAILABLE: no topology"), 4) << text;
  const std::string lines[] = {"next attempt in 50 ms", "next attempt in 80 ms", "next attempt in 128 ms"};
  size_t at = 0;
  for (const auto& line : lines) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in order in " << text;
  }
  // The failure after the success waits the first pause again.
  EXPECT_EQ(Count(text, "next attempt in 50 ms"), 2) << text;
}

// While it backs off, a finished job does not end the wait: otherwise a failing gateway
// and a busy handler pool would make a busy loop of activations.
TEST(Poller, FinishedJobsDoNotCutABackOffShort) {
  auto activator = std::make_shared<ScriptedActivator>(
      std::vector<Answer>{Jobs(4), Failure(StatusCode::kUnavailable, "no topology")});
  JobQueue<ActivatedJob> queue(4);
  // 200 ms interval: the first back-off is 320 ms.
  JobSlots slots(4, Poller::Threshold(Settings(4, 200ms)));
  Intake intake(Settings(4, 200ms), queue, slots);
  Poller poller(Settings(4, 200ms), activator, slots, intake, [] { return 0.0; });
  poller.Start();
  ASSERT_TRUE(activator->WaitFinished(1));
  for (int i = 0; i < 3; ++i) slots.Finished(i);  // 1 unfinished: at the threshold
  ASSERT_TRUE(activator->WaitFinished(2));
  slots.Finished(3);
  ASSERT_TRUE(activator->WaitStarted(3));
  poller.Close();
  const auto calls = activator->Calls();
  EXPECT_EQ(calls[1].request.maxJobsToActivate, 3);
  EXPECT_EQ(calls[2].request.maxJobsToActivate, 4);
  EXPECT_GE(calls[2].start - calls[1].end, 320ms);
}

}  // namespace
}  // namespace vantrel::zeebe
