// The handler threads with a fake job client and a fixed wall clock: jobs that waited past
// their activation deadline, and handlers that throw.

#include "service/init/zeebe/handler_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "service/init/zeebe/test_support.h"

namespace zeebe {
namespace {

using namespace std::chrono_literals;

class RecordingJobClient : public JobClient {
 public:
  errors::Error SendFailJob(const context::Context&, const FailJobCommand& cmd) override {
    std::lock_guard lock(mu_);
    fails_.push_back(cmd);
    return {};
  }
  std::vector<FailJobCommand> Fails() {
    std::lock_guard lock(mu_);
    return fails_;
  }

 private:
  std::mutex mu_;
  std::vector<FailJobCommand> fails_;
};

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

TEST(HandlerPool, DeadlinesAndThrowingHandlers) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  const int64_t nowMs = 1'700'000'000'000;
  struct Case {
    std::string name;
    int64_t deadline;
    std::function<void(JobClient&, const ActivatedJob&)> handler;
    bool handled;             // the handler ran
    std::string failMessage;  // the fail command sent; empty: none
    std::string logged;       // a part of the one line written; empty: no line
  };
  auto ok = [](JobClient&, const ActivatedJob&) {};
  const Case cases[] = {
      {"deadline ahead", nowMs + 1, ok, true, "", ""},
      {"no deadline given", 0, ok, true, "", ""},
      {"deadline passed", nowMs - 60000, ok, false, "", "level=warning"},
      {"deadline now", nowMs, ok, false, "", "level=warning"},
      {"handler throws", nowMs + 1000,
       [](JobClient&, const ActivatedJob&) { throw std::runtime_error("boom: 100% broken"); }, true,
       "boom: 100% broken", "level=error"},
      {"handler throws no std::exception", nowMs + 1000, [](JobClient&, const ActivatedJob&) { throw 42; }, true,
       "the job handler threw an exception of an unknown type", "level=error"},
      // A handler that fails its own job is not failed a second time.
      {"handler fails the job itself", nowMs + 1000,
       [](JobClient& c, const ActivatedJob& j) { (void)FailJobWithMessage(context::Context::Background(), c, j, "own"); },
       true, "own", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto client = std::make_shared<RecordingJobClient>();
    JobQueue<ActivatedJob> queue(4);
    Finished finished;
    int calls = 0;  // written by the pool's one thread, read after Close
    {
      HandlerPool pool(
          1, queue,
          [&](JobClient& jc, const ActivatedJob& j) {
            ++calls;
            c.handler(jc, j);
          },
          client, [&] { finished.Add(); }, [&] { return now; });
      ActivatedJob job;
      job.key = 77;
      job.retries = 3;
      job.deadline = c.deadline;
      ASSERT_TRUE(queue.Push(job));
      ASSERT_TRUE(finished.WaitFor(1));
      queue.Close();
      pool.Close();
    }
    EXPECT_EQ(calls, c.handled ? 1 : 0);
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

}  // namespace
}  // namespace zeebe
