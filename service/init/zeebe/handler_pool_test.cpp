// The handler threads with a fake job client and a fixed monotonic clock: how many jobs run
// at once, jobs that waited past their activation time-out, handlers that throw, and Close.

#include "service/init/zeebe/handler_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/zeebe/test_support.h"
#include "service/init/zeebe/zeebe.h"

namespace vantrel::zeebe {
namespace {

using namespace std::chrono_literals;

// Counts finished jobs; waits for a count with a deadline.
class Finished {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

TEST(HandlerPool, ActivationTimeOutsAndThrowingHandlers) {
  using Steady = std::chrono::steady_clock;
  constexpr auto kTimeout = 60000ms;
  const Steady::time_point now(std::chrono::hours(1000));  // the pool's monotonic clock, fixed
  // The broker's deadlines, on its own clock: they must not matter whatever our wall clock says.
  const int64_t wallMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> waited;  // since the job arrived; none: arrival unknown
    int64_t deadline;                                 // the broker's lock expiry
    std::function<void(JobClient&, const ActivatedJob&)> handler;
    bool handled;             // the handler ran
    std::string failMessage;  // the fail command sent; empty: none
    std::string logged;       // a part of the one line written; empty: no line
  };
  auto ok = [](JobClient&, const ActivatedJob&) {};
  const Case cases[] = {
      {"just arrived", 0ms, wallMs + kTimeout.count(), ok, true, "", ""},
      {"waited less than the time-out", kTimeout - 1ms, wallMs + 1, ok, true, "", ""},
      {"waited the whole time-out", kTimeout, wallMs + kTimeout.count(), ok, false, "",
       "waited past its activation time-out of 60000 ms"},
      {"waited past the time-out", 2 * kTimeout, wallMs, ok, false, "", "level=warning"},
      {"arrival unknown", std::nullopt, wallMs - 60000, ok, true, "", ""},
      // This machine's wall clock minutes ahead of the broker's: by it the broker's deadline
      // has passed, yet the job has only just arrived.
      {"broker deadline passed by our wall clock", 0ms, wallMs - 5 * kTimeout.count(), ok, true, "", ""},
      // Our wall clock behind the broker's: the time-out still counts from the arrival.
      {"broker deadline ahead, time-out passed", kTimeout + 1000ms, wallMs + 3600000, ok, false, "",
       "level=warning"},
      {"handler throws", 0ms, wallMs + 1000,
       [](JobClient&, const ActivatedJob&) { throw std::runtime_error("boom: 100% broken"); }, true,
       "boom: 100% broken", "level=error"},
      {"handler throws no std::exception", 0ms, wallMs + 1000, [](JobClient&, const ActivatedJob&) { throw 42; },
       true, "the job handler threw an exception of an unknown type", "level=error"},
      // A handler that fails its own job is not failed a second time.
      {"handler fails the job itself", 0ms, wallMs + 1000,
       [](JobClient& c, const ActivatedJob& j) { (void)FailJobWithMessage(context::Context::Background(), c, j, "own"); },
       true, "own", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto client = std::make_shared<testing::RecordingJobClient>();
    JobQueue<ActivatedJob> queue(4);
    Finished finished;
    int calls = 0;    // written by the pool's one thread, read after Close
    int expired = 0;  // likewise: the jobs reported left for their time-out
    {
      HandlerPool pool(
          1, queue,
          [&](JobClient& jc, const ActivatedJob& j) {
            ++calls;
            c.handler(jc, j);
          },
          client, [&](int64_t) { finished.Add(); }, kTimeout, [&] { return now; }, [&] { ++expired; });
      ActivatedJob job;
      job.key = 77;
      job.retries = 3;
      job.deadline = c.deadline;
      if (c.waited) job.activatedAt = now - *c.waited;
      ASSERT_TRUE(queue.Push(job));
      ASSERT_TRUE(finished.WaitFor(1));
      queue.Close();
      pool.Close();
    }
    EXPECT_EQ(calls, c.handled ? 1 : 0);
    EXPECT_EQ(expired, c.handled ? 0 : 1) << "every job not handled here waited past its time-out";
    const auto fails = client->Fails();
    if (c.failMessage.empty()) {
      EXPECT_TRUE(fails.empty());
    } else {
      ASSERT_EQ(fails.size(), 1u);
      EXPECT_EQ(fails[0].jobKey, 77);
      EXPECT_EQ(fails[0].retries, 2);
      EXPECT_EQ(fails[0].errorMessage, c.failMessage);
    }
    const std::string text = log.Text();
    if (c.logged.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(Count(text, "\n"), 1) << text;
      EXPECT_EQ(Count(text, c.logged), 1) << text;
      EXPECT_NE(text.find("77"), std::string::npos) << text;
    }
  }
}

// Handlers that hold their job until the test lets them go, counting how many run at once.
class Gate {
 public:
  void Hold() {
    std::unique_lock lock(mu_);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --running_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ >= n; });
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0;
  int maxRunning_ = 0;
};

ActivatedJob Job(int64_t key) {
  ActivatedJob job;
  job.key = key;
  job.retries = 3;
  return job;
}

// Each thread takes one job at a time: with every handler held, the rest wait in the queue.
TEST(HandlerPool, RunsAsManyJobsAtOnceAsItHasThreads) {
  struct Case {
    int threads;
    int atOnce;
  };
  const Case cases[] = {{1, 1}, {3, 3}, {0, 1}, {-2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    constexpr int kJobs = 5;
    JobQueue<ActivatedJob> queue(kJobs);
    Gate gate;
    Finished finished;
    HandlerPool pool(c.threads, queue, [&](JobClient&, const ActivatedJob&) { gate.Hold(); },
                     std::make_shared<testing::RecordingJobClient>(), [&](int64_t) { finished.Add(); });
    for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(queue.Push(Job(i + 1)));
    ASSERT_TRUE(gate.WaitRunning(c.atOnce));
    EXPECT_EQ(queue.size(), static_cast<size_t>(kJobs - c.atOnce));
    gate.Open();
    ASSERT_TRUE(finished.WaitFor(kJobs));
    EXPECT_EQ(gate.MaxRunning(), c.atOnce);
    queue.Close();
    pool.Close();
  }
}

// Close returns only once the job a handler holds is done.
TEST(HandlerPool, CloseWaitsForTheRunningJob) {
  JobQueue<ActivatedJob> queue(2);
  Gate gate;
  std::atomic<bool> done{false};
  HandlerPool pool(
      1, queue,
      [&](JobClient&, const ActivatedJob&) {
        gate.Hold();
        done = true;
      },
      std::make_shared<testing::RecordingJobClient>(), nullptr);
  ASSERT_TRUE(queue.Push(Job(1)));
  ASSERT_TRUE(gate.WaitRunning(1));
  queue.Close();
  auto closing = std::async(std::launch::async, [&] { pool.Close(); });
  gate.Open();
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.load());
}

// A worker opened without a handler leaves each job to its activation time-out, with one
// line, and still counts it as finished so the poller asks for more.
TEST(HandlerPool, WithoutAHandlerJobsAreLeftToTheirTimeOut) {
  testing::LogCapture log;
  auto client = std::make_shared<testing::RecordingJobClient>();
  JobQueue<ActivatedJob> queue(2);
  Finished finished;
  HandlerPool pool(1, queue, nullptr, client, [&](int64_t) { finished.Add(); });
  ASSERT_TRUE(queue.Push(Job(41)));
  ASSERT_TRUE(finished.WaitFor(1));
  queue.Close();
  pool.Close();
  EXPECT_TRUE(client->Fails().empty());
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "\n"), 1) << text;
  EXPECT_EQ(Count(text, "level=error"), 1) << text;
  EXPECT_NE(text.find("job 41 left to its time-out"), std::string::npos) << text;
}

// When failing a thrown job fails too, both are logged and the pool goes on.
TEST(HandlerPool, AFailCommandThatFailsIsLogged) {
  testing::LogCapture log;
  auto client = std::make_shared<testing::RecordingJobClient>(errors::New("UNAVAILABLE: gateway away"));
  JobQueue<ActivatedJob> queue(2);
  Finished finished;
  HandlerPool pool(
      1, queue, [](JobClient&, const ActivatedJob&) { throw std::runtime_error("boom"); }, client,
      [&](int64_t) { finished.Add(); });
  ASSERT_TRUE(queue.Push(Job(77)));
  ASSERT_TRUE(queue.Push(Job(78)));
  ASSERT_TRUE(finished.WaitFor(2));
  queue.Close();
  pool.Close();
  EXPECT_EQ(client->Fails().size(), 2u);
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "\n"), 4) << text;
  EXPECT_EQ(Count(text, "job handler failed on job 77: boom"), 1) << text;
  EXPECT_EQ(Count(text, "failing it failed too: fail job 77: UNAVAILABLE: gateway away"), 1) << text;
  EXPECT_EQ(Count(text, "failing it failed too: fail job 78: UNAVAILABLE: gateway away"), 1) << text;
}

}  // namespace
}  // namespace vantrel::zeebe
