// The job worker end to end: NewZeebe's client, its worker and the gateway stand-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "service/init/zeebe/fake_activator.h"
#include "service/init/zeebe/test_support.h"
#include "service/init/zeebe/zeebe.h"
#include "testing/gateway/gateway.h"

namespace vantrel::zeebe {
namespace {

using namespace std::chrono_literals;

constexpr int kCancelled = 1;

// A handler that blocks each job until the test lets it go, and keeps score.
class HeldHandler {
 public:
  void operator()(JobClient&, const ActivatedJob& job) {
    std::unique_lock lock(mu_);
    started_.push_back(job.key);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    --running_;
    finished_.push_back(job.key);
    cv_.notify_all();
  }
  JobHandler Bind() {
    return [this](JobClient& c, const ActivatedJob& j) { (*this)(c, j); };
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, cond);
  }
  bool WaitStarted(size_t n) {
    return WaitUntil([&] { return started_.size() >= n; }, 20s);
  }
  bool WaitFinished(size_t n) {
    return WaitUntil([&] { return finished_.size() >= n; }, 20s);
  }
  std::vector<int64_t> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<int64_t> Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
  int running_ = 0;
  int maxRunning_ = 0;
  std::vector<int64_t> started_;
  std::vector<int64_t> finished_;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = ::vantrel::testing::gateway::Gateway::Start();
    ASSERT_FALSE(gw.err) << gw.err.message();
    gw_ = std::move(gw.value);
    Connect();
  }
  void TearDown() override {
    if (worker_) worker_->Close();
    if (cleanup_) cleanup_();
  }
  void Connect() {
    auto z = NewZeebe({gw_->address(), true}, testing::FixedEnv({}));
    ASSERT_FALSE(z.err) << z.err.message();
    client_ = z.client;
    cleanup_ = z.cleanup;
  }
  std::vector<int64_t> AddJobs(int n, const std::string& type = "approve") {
    ::vantrel::testing::gateway::Job job;
    job.type = type;
    return gw_->AddJobs(std::vector<::vantrel::testing::gateway::Job>(static_cast<size_t>(n), job));
  }
  void Open(JobHandler handler, const std::string& type = "approve") {
    worker_ = client_->NewJobWorker().JobType(type).Handler(std::move(handler)).Open();
  }
  ::vantrel::testing::gateway::ActivationRecord Activation(size_t i) {
    const auto all = gw_->Activations();
    return i < all.size() ? all[i] : ::vantrel::testing::gateway::ActivationRecord{};
  }

  std::unique_ptr<::vantrel::testing::gateway::Gateway> gw_;
  std::shared_ptr<Client> client_;
  std::function<void()> cleanup_;
  std::unique_ptr<JobWorker> worker_;
};

TEST_F(WorkerTest, ActivationRequestCarriesTheWorkerSettings) {
  const auto keys = AddJobs(2);
  ::vantrel::testing::gateway::Job other;
  other.type = "other";
  gw_->AddJob(other);
  HeldHandler handler;
  handler.Release(100);
  Open(handler.Bind(), "flow-approve");
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->ActivationCount() >= 1; }, 10s));
  const auto r = Activation(0);
  EXPECT_EQ(r.type, "flow-approve");
  EXPECT_EQ(r.worker, "default");
  EXPECT_EQ(r.maxJobsToActivate, 32);
  EXPECT_EQ(r.timeout, 300000);
  EXPECT_EQ(r.requestTimeout, 10000);
  EXPECT_TRUE(r.fetchVariables.empty());
  EXPECT_TRUE(r.tenantIds.empty());
  ASSERT_TRUE(r.deadline.has_value());
  // 20 s, as the gateway sees it: gRPC sends the time-out rounded up to a few digits.
  EXPECT_GT(*r.deadline, 19s);
  EXPECT_LT(*r.deadline, 21s);
  EXPECT_EQ(r.metadata.count("authorization"), 0u);  // no OAuth configured
  // Only jobs of its own type reach the handler.
  EXPECT_TRUE(handler.Started().empty());
  EXPECT_EQ(gw_->CountJobs("approve", ::vantrel::testing::gateway::JobState::kActivatable), keys.size());
}

TEST_F(WorkerTest, HandsEveryJobToAHandlerWithAllItsFields) {
  ::vantrel::testing::gateway::Job job;
  job.type = "approve";
  job.customHeaders = R"({"stepConfig":"{}"})";
  job.variables = R"({"a":1})";
  job.retries = 7;
  job.bpmnProcessId = "approval-process";
  job.elementId = "approve-step";
  job.processInstanceKey = 9007199254740993;
  const int64_t key = gw_->AddJob(job);
  std::promise<ActivatedJob> got;
  Open([&](JobClient&, const ActivatedJob& j) { got.set_value(j); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  const ActivatedJob j = f.get();
  EXPECT_EQ(j.key, key);
  EXPECT_EQ(j.type, "approve");
  EXPECT_EQ(j.customHeaders, job.customHeaders);
  EXPECT_EQ(j.variables, job.variables);
  EXPECT_EQ(j.retries, 7);
  EXPECT_EQ(j.bpmnProcessId, "approval-process");
  EXPECT_EQ(j.elementId, "approve-step");
  EXPECT_EQ(j.processInstanceKey, 9007199254740993);
}

TEST_F(WorkerTest, MalformedUtf8InAJobsDocumentsReachesTheHandlerWithItsBatch) {
  // The documents arrive as bytes: one job with a malformed sequence costs neither itself
  // nor the jobs activated with it; the JSON reader deals with the bytes.
  ::vantrel::testing::gateway::Job bad;
  bad.type = "approve";
  bad.customHeaders = "{\"config\":\"\xff\"}";
  bad.variables = "{\"name\":\"\xe4\xb8\"}";
  const int64_t badKey = gw_->AddJob(bad);
  AddJobs(2);
  std::mutex mu;
  std::map<int64_t, ActivatedJob> got;
  std::condition_variable cv;
  Open([&](JobClient&, const ActivatedJob& j) {
    std::lock_guard lock(mu);
    got[j.key] = j;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return got.size() == 3; }));
  EXPECT_EQ(got[badKey].customHeaders, bad.customHeaders);
  EXPECT_EQ(got[badKey].variables, bad.variables);
}

TEST_F(WorkerTest, AtMostFourJobsAtOnceAndTheFifthWaits) {
  const auto keys = AddJobs(5);
  HeldHandler handler;
  Open(handler.Bind());
  ASSERT_TRUE(handler.WaitStarted(4));
  // All five are activated, but the fifth waits in the queue for a free handler thread.
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->ActivatedJobCount() == 5; }, 10s));
  EXPECT_EQ(handler.Started().size(), 4u);
  EXPECT_EQ(handler.Running(), 4);
  handler.Release(1);
  ASSERT_TRUE(handler.WaitStarted(5));
  EXPECT_EQ(handler.Started().back(), keys[4]);  // queued jobs keep their order
  handler.Release(4);
  ASSERT_TRUE(handler.WaitFinished(5));
  EXPECT_EQ(handler.MaxRunning(), 4);
  const auto started = handler.Started();
  EXPECT_EQ(std::set<int64_t>(started.begin(), started.end()), std::set<int64_t>(keys.begin(), keys.end()));
}

// With 32 jobs unfinished the worker asks for no more; once 10 or fewer are unfinished it
// asks for exactly as many as bring it back to 32.
TEST_F(WorkerTest, PollsAgainAtTheThreshold) {
  AddJobs(40);
  HeldHandler handler;
  Open(handler.Bind());
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->ActivatedJobCount() == 32; }, 10s));
  EXPECT_EQ(Activation(0).maxJobsToActivate, 32);
  ASSERT_TRUE(handler.WaitStarted(4));
  handler.Release(22);  // 10 unfinished
  ASSERT_TRUE(gw_->WaitFor([&] { return Activation(1).finished; }, 10s));
  EXPECT_EQ(Activation(1).maxJobsToActivate, 22);
  EXPECT_EQ(Activation(1).jobKeys.size(), 8u);
  EXPECT_EQ(handler.Finished().size(), 22u);
  handler.Release(100);
  ASSERT_TRUE(handler.WaitFinished(40));
  EXPECT_LE(handler.MaxRunning(), 4);
}

TEST_F(WorkerTest, CloseDuringALongPollCancelsIt) {
  HeldHandler handler;
  Open(handler.Bind());
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->PendingLongPolls() == 1; }, 10s));
  worker_->Close();
  worker_->AwaitClose();
  // Close did not wait out the 10 s long poll: the gateway saw the call cancelled.
  ASSERT_TRUE(gw_->WaitFor([&] { return Activation(0).finished; }, 10s));
  EXPECT_EQ(Activation(0).status, kCancelled);
  EXPECT_EQ(gw_->ActivationCount(), 1u);
}

TEST_F(WorkerTest, CloseLetsRunningHandlersFinishAndDropsQueuedJobs) {
  const auto keys = AddJobs(6);
  HeldHandler handler;
  Open(handler.Bind());
  ASSERT_TRUE(handler.WaitStarted(4));
  // Six unfinished is below the threshold: a second activation goes out and long-polls.
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->PendingLongPolls() == 1; }, 10s));

  auto closing = std::async(std::launch::async, [&] { worker_->Close(); });
  // Close has begun once the pending long poll is cancelled; the handlers still hold their jobs.
  ASSERT_TRUE(gw_->WaitFor([&] { return Activation(1).finished; }, 10s));
  EXPECT_EQ(Activation(1).status, kCancelled);
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(handler.Running(), 4);
  handler.Release(100);
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  // Every held job was finished before Close returned; the two queued ones never started
  // and are left to the gateway's activation time-out.
  EXPECT_EQ(handler.Finished().size(), 4u);
  EXPECT_EQ(handler.Started().size(), 4u);
  int stillActivated = 0;
  for (int64_t k : keys) stillActivated += gw_->GetJob(k)->state == ::vantrel::testing::gateway::JobState::kActivated;
  EXPECT_EQ(stillActivated, 6);
  EXPECT_EQ(gw_->FailCount(), 0u);
}

TEST_F(WorkerTest, HandlerFailsItsJobThroughTheJobClient) {
  const auto keys = AddJobs(1);
  Open([](JobClient& client, const ActivatedJob& job) {
    (void)FailJob(context::Context::Background(), client, job, "handler错误: %s", "bad");
  });
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->FailCount() >= 1; }, 20s));
  const auto fails = gw_->Fails();
  EXPECT_EQ(fails[0].jobKey, keys[0]);
  EXPECT_EQ(fails[0].retries, 2);
  EXPECT_EQ(fails[0].errorMessage, "handler错误: bad");
}

// The exception's text fails the job, so it comes back with one retry fewer instead of
// after its five-minute activation time-out.
TEST_F(WorkerTest, AHandlerThatThrowsFailsItsJobAndDoesNotStopTheWorker) {
  testing::LogCapture log;
  ::vantrel::testing::gateway::Job job;
  job.type = "approve";
  job.retries = 1;  // failed once, the job has an incident and is not handed out again
  const auto keys = gw_->AddJobs({job, job});
  std::atomic<int> calls{0};
  Open([&](JobClient&, const ActivatedJob&) {
    ++calls;
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->FailCount() == 2; }, 20s));
  worker_->Close();
  EXPECT_EQ(calls.load(), 2);
  for (const auto& f : gw_->Fails()) {
    EXPECT_TRUE(f.jobKey == keys[0] || f.jobKey == keys[1]) << f.jobKey;
    EXPECT_EQ(f.retries, 0);
    EXPECT_EQ(f.errorMessage, "boom");
  }
  const std::string text = log.Text();
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find("boom", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 2u) << text;
}

TEST_F(WorkerTest, GatewayDownAtStartThenUp) {
  testing::LogCapture log;
  gw_->Stop();
  HeldHandler handler;
  handler.Release(100);
  Open(handler.Bind());
  // Activations fail and are logged at level error while the gateway is away.
  ASSERT_TRUE(gw_->WaitFor([&] { return log.Text().find("activate jobs") != std::string::npos; }, 20s));
  EXPECT_NE(log.Text().find("level=error"), std::string::npos);
  const auto keys = AddJobs(3);
  ASSERT_FALSE(gw_->Restart());
  ASSERT_TRUE(handler.WaitFinished(3));
  const auto finished = handler.Finished();
  EXPECT_EQ(std::set<int64_t>(finished.begin(), finished.end()), std::set<int64_t>(keys.begin(), keys.end()));
}

TEST_F(WorkerTest, BacksOffAfterFailedActivationsAndRecovers) {
  testing::LogCapture log;
  gw_->FailNextCalls(::vantrel::testing::gateway::Method::kActivateJobs, 3, 14, "no topology");
  const auto keys = AddJobs(1);
  HeldHandler handler;
  handler.Release(1);
  Open(handler.Bind());
  ASSERT_TRUE(handler.WaitFinished(1));
  EXPECT_EQ(handler.Finished()[0], keys[0]);
  EXPECT_GE(gw_->ActivationCount(), 4u);
  // Each failure is logged once.
  const std::string text = log.Text();
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find("no topology", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 3u);
}

// The hooks hear every activation call with its status and the jobs it brought, and the
// jobs carry the time they arrived; the long poll that Close cancels is not reported.
TEST_F(WorkerTest, HooksHearActivationsAndJobsCarryTheirArrival) {
  gw_->FailNextCalls(::vantrel::testing::gateway::Method::kActivateJobs, 2, 14, "no topology");
  const auto keys = AddJobs(3);
  std::mutex mu;
  std::vector<std::pair<int, size_t>> heard;  // guarded by mu
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // guarded by mu
  WorkerHooks hooks;
  hooks.activation = [&](int code, size_t jobs) {
    std::lock_guard lock(mu);
    heard.emplace_back(code, jobs);
  };
  const auto opened = std::chrono::steady_clock::now();
  HeldHandler handler;
  handler.Release(3);
  worker_ = client_->NewJobWorker()
                .JobType("approve")
                .Hooks(hooks)
                .Handler([&](JobClient& c, const ActivatedJob& j) {
                  {
                    std::lock_guard lock(mu);
                    arrivals.push_back(j.activatedAt);
                  }
                  handler(c, j);
                })
                .Open();
  ASSERT_TRUE(handler.WaitFinished(3));
  // The next call is a long poll with nothing to hand out; wait until it is under way.
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->ActivationCount() >= 4; }, 20s));
  worker_->Close();
  std::lock_guard lock(mu);
  size_t jobs = 0;
  for (const auto& [code, n] : heard) {
    EXPECT_TRUE(code == 0 || code == 14) << code;
    jobs += n;
  }
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard[0], std::make_pair(14, size_t{0}));
  EXPECT_EQ(heard[1], std::make_pair(14, size_t{0}));
  EXPECT_EQ(jobs, keys.size());
  ASSERT_EQ(arrivals.size(), keys.size());
  for (const auto& at : arrivals) {
    EXPECT_GE(at, opened);
    EXPECT_LE(at, std::chrono::steady_clock::now());
  }
}

// Jobs carry their arrival with or without hooks: the handlers judge expiry by it.
TEST_F(WorkerTest, JobsCarryTheirArrivalWithoutHooks) {
  AddJobs(1);
  const auto opened = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::time_point> seen;
  Open([&](JobClient&, const ActivatedJob& j) { seen.set_value(j.activatedAt); });
  auto arrival = seen.get_future();
  ASSERT_EQ(arrival.wait_for(20s), std::future_status::ready);
  const auto at = arrival.get();
  EXPECT_GE(at, opened);
  EXPECT_LE(at, std::chrono::steady_clock::now());
}

// A job is left only when the worker's own activation time-out has run out since it arrived;
// the broker's deadline, read against this machine's wall clock, decides nothing. A wall
// clock far ahead of the broker's makes every broker deadline look passed.
TEST(Worker, JudgesExpiryByArrivalAndItsOwnTimeOut) {
  const int64_t wallMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    int64_t deadline;  // the broker's, for every job
    std::chrono::milliseconds hold;  // how long past its arrival the handler holds the first job
    size_t handled;
    int expired;
  };
  const Case cases[] = {
      {"broker deadlines ten minutes behind our wall clock", 300000ms, wallMs - 600000, 0ms, 3, 0},
      {"time-out runs out while the first job is held", 300ms, wallMs + 3600000, 400ms, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto activator = std::make_shared<testing::ScriptedActivator>(
        std::vector<testing::Answer>{testing::JobsWithDeadline(3, c.deadline)});
    std::mutex mu;
    std::vector<int64_t> handled;  // guarded by mu
    std::atomic<int> expired{0};
    WorkerHooks hooks;
    hooks.expired = [&] { ++expired; };
    auto worker = JobWorkerBuilder(activator, std::make_shared<testing::RecordingJobClient>())
                      .JobType("approve")
                      .Concurrency(1)
                      .Timeout(c.timeout)
                      .Hooks(hooks)
                      .Handler([&](JobClient&, const ActivatedJob& job) {
                        std::unique_lock lock(mu);
                        const bool first = handled.empty();
                        handled.push_back(job.key);
                        lock.unlock();
                        if (first) std::this_thread::sleep_until(job.activatedAt + c.hold);
                      })
                      .Open();
    ASSERT_TRUE(testing::Eventually([&] {
      std::lock_guard lock(mu);
      return handled.size() + static_cast<size_t>(expired.load()) == 3;
    }));
    worker->Close();
    std::lock_guard lock(mu);
    EXPECT_EQ(handled.size(), c.handled);
    EXPECT_EQ(expired.load(), c.expired);
    EXPECT_EQ(log.Text().find("left to the engine") != std::string::npos, c.expired > 0) << log.Text();
  }
}

// A job client whose hand-back commands take the first job and answer every later one with
// the same refusal (or with the job client's own answer, for a client without the call).
class RefusingHandBacks : public testing::RecordingJobClient {
 public:
  RefusingHandBacks(errors::Error refusal, bool ownAnswer) : refusal_(std::move(refusal)), ownAnswer_(ownAnswer) {}

  errors::Error SendUpdateJobTimeout(const context::Context& ctx, int64_t jobKey,
                                     std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(mu_);
      const bool first = sent_++ == 0;
      cv_.notify_all();
      if (first) return {};
    }
    if (ownAnswer_) return JobClient::SendUpdateJobTimeout(ctx, jobKey, timeout);
    return refusal_;
  }
  bool WaitSent(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return sent_ >= n; });
  }
  size_t Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  const errors::Error refusal_;
  const bool ownAnswer_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t sent_ = 0;  // guarded by mu_
};

// At a stop with hand-back, a gateway that does not know UpdateJobTimeout ends the hand-back
// at its first such answer: the other jobs are left to their time-out without a command
// each. Any other refusal is that job's own, and the next jobs are still handed back. The
// error's code tells the two apart, through any prefix, and never its text.
TEST(Worker, HandBackStopsOnlyForACommandTheGatewayDoesNotKnow) {
  const errors::Error unknownMethod = StatusError({StatusCode::kUnimplemented, "unknown method"});
  struct Case {
    const char* name;
    errors::Error refusal;
    bool ownAnswer;      // the job client's own answer instead of refusal
    size_t sent;         // hand-back commands for the four queued jobs
    bool toldCannot;     // the one warning that the gateway cannot hand jobs back
  };
  const Case cases[] = {
      {"UNIMPLEMENTED", unknownMethod, false, 2, true},
      {"UNIMPLEMENTED behind a prefix", errors::Prefix("hand back job 2", unknownMethod), false, 2, true},
      {"a job client without the call", {}, true, 2, true},
      {"NOT_FOUND", StatusError({StatusCode::kNotFound, "job not found"}), false, 4, false},
      {"FAILED_PRECONDITION", StatusError({StatusCode::kFailedPrecondition, "job failed"}), false, 4, false},
      {"UNAVAILABLE", StatusError({StatusCode::kUnavailable, "no gateway"}), false, 4, false},
      {"DEADLINE_EXCEEDED", StatusError({StatusCode::kDeadlineExceeded, "no answer"}), false, 4, false},
      {"a text that only reads UNIMPLEMENTED", errors::Error::Make("UNIMPLEMENTED: unknown method"), false, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto activator = std::make_shared<testing::ScriptedActivator>(std::vector<testing::Answer>{testing::Jobs(5)});
    auto client = std::make_shared<RefusingHandBacks>(c.refusal, c.ownAnswer);
    HeldHandler held;
    auto worker = JobWorkerBuilder(activator, client)
                      .JobType("approve")
                      .Concurrency(1)
                      .HandBack(1000ms)
                      .Handler(held.Bind())
                      .Open();
    // One job held by the handler, the other four queued once the answer is taken in.
    ASSERT_TRUE(held.WaitStarted(1));
    ASSERT_TRUE(activator->WaitFinished(1));
    auto closing = std::async(std::launch::async, [&] { worker->Close(); });
    const bool sent = client->WaitSent(c.sent);
    held.Release(1);
    closing.get();
    ASSERT_TRUE(sent) << client->Sent();
    EXPECT_EQ(client->Sent(), c.sent);
    EXPECT_EQ(worker->JobsDropped(), 3u) << "one of the four went back";
    EXPECT_EQ(log.Text().find("the gateway cannot hand jobs back") != std::string::npos, c.toldCannot) << log.Text();
  }
}

// ChannelReady tells whether the connection to the gateway is up, without making one.
TEST_F(WorkerTest, ChannelReadyFollowsTheGateway) {
  EXPECT_FALSE(client_->ChannelReady()) << "the connection is made lazily";
  HeldHandler handler;
  Open(handler.Bind());
  ASSERT_TRUE(gw_->WaitFor([&] { return client_->ChannelReady(); }, 20s));
  gw_->Stop();
  ASSERT_TRUE(gw_->WaitFor([&] { return !client_->ChannelReady(); }, 20s));
  ASSERT_FALSE(gw_->Restart());
  EXPECT_TRUE(gw_->WaitFor([&] { return client_->ChannelReady(); }, 20s));
}

using testing::kStreamBack;

// The worker with a job stream beside polling, against the stand-in's streams.
class StreamWorkerTest : public WorkerTest {
 protected:
  // Arrivals (pushed or polled) and finishes, to check the one count they share.
  struct Tally {
    std::mutex mu;
    std::set<int64_t> seen;
    int duplicates = 0;
    size_t arrived = 0;
    size_t finished = 0;
    size_t mostUnfinished = 0;
    std::atomic<size_t> streamed{0};

    void Arrived(size_t n) {
      std::lock_guard lock(mu);
      arrived += n;
      mostUnfinished = std::max(mostUnfinished, arrived - finished);
    }
    WorkerHooks Hooks() {
      WorkerHooks hooks;
      hooks.activation = [this](int, size_t jobs) { Arrived(jobs); };
      hooks.streamed = [this] {
        ++streamed;
        Arrived(1);
      };
      return hooks;
    }
    void Handled(int64_t key) {
      std::lock_guard lock(mu);
      if (!seen.insert(key).second) ++duplicates;
      ++finished;
    }
    size_t Seen() {
      std::lock_guard lock(mu);
      return seen.size();
    }
  };

  JobWorkerBuilder Streaming() { return client_->NewJobWorker().JobType("approve").Stream(true); }
  bool WaitForStream(size_t n = 1) {
    return gw_->WaitFor([&] { return gw_->OpenStreams("approve") == n; }, 10s);
  }
};

TEST_F(StreamWorkerTest, PushedJobsReachTheHandlerAndTheStreamCarriesTheWorkerSettings) {
  Tally tally;
  worker_ = Streaming()
                .TenantIds({"<default>", "plant-7"})
                .Hooks(tally.Hooks())
                .Handler([&](JobClient&, const ActivatedJob& job) { tally.Handled(job.key); })
                .Open();
  ASSERT_TRUE(WaitForStream());
  AddJobs(200);
  ASSERT_TRUE(testing::Eventually([&] { return tally.Seen() == 200; }));
  EXPECT_EQ(tally.duplicates, 0);
  EXPECT_GT(tally.streamed.load(), 0u);
  // The stand-in counts a push once its write is done, which may come after the read.
  EXPECT_TRUE(gw_->WaitFor([&] { return gw_->PushedJobCount() == tally.streamed.load(); }, 5s))
      << gw_->PushedJobCount() << " pushed, " << tally.streamed.load() << " read";

  const auto streams = gw_->Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].type, "approve");
  EXPECT_EQ(streams[0].worker, "default");
  EXPECT_EQ(streams[0].timeout, 300000);
  EXPECT_EQ(streams[0].tenantIds, (std::vector<std::string>{"<default>", "plant-7"}));
  // Polls go on beside the stream, without a long poll, with the same tenants.
  const auto r = Activation(gw_->Activations().size() - 1);
  EXPECT_EQ(r.requestTimeout, -1);
  EXPECT_EQ(r.tenantIds, (std::vector<std::string>{"<default>", "plant-7"}));
}

// Pushed and polled jobs share one count: the worker never holds more than maxJobsActive
// unfinished jobs, whatever way they came, and every job is handled once.
TEST_F(StreamWorkerTest, PushedAndPolledJobsShareOneCount) {
  Tally tally;
  HeldHandler held;
  worker_ = Streaming()
                .MaxJobsActive(8)
                .Concurrency(2)
                .Hooks(tally.Hooks())
                .Handler([&](JobClient& c, const ActivatedJob& job) {
                  held(c, job);
                  tally.Handled(job.key);
                })
                .Open();
  ASSERT_TRUE(WaitForStream());
  AddJobs(60);
  ASSERT_TRUE(held.WaitStarted(2));
  std::this_thread::sleep_for(300ms);  // the poller and the stream try to take more meanwhile
  {
    std::lock_guard lock(tally.mu);
    EXPECT_EQ(tally.arrived, 8u);
  }
  held.Release(1000);
  ASSERT_TRUE(testing::Eventually([&] { return tally.Seen() == 60; }, 30s));
  std::lock_guard lock(tally.mu);
  EXPECT_EQ(tally.duplicates, 0);
  EXPECT_LE(tally.mostUnfinished, 8u);
  for (const auto& r : gw_->Activations()) EXPECT_LE(r.maxJobsToActivate, 8) << "a poll asked past the count";
}

TEST_F(StreamWorkerTest, TheStreamComesBackWithinTwoSecondsOfTheGateway) {
  Tally tally;
  worker_ = Streaming().Handler([&](JobClient&, const ActivatedJob& job) { tally.Handled(job.key); }).Open();
  ASSERT_TRUE(WaitForStream());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 0) {
      gw_->Stop();  // GOAWAY and the streams ended
      std::this_thread::sleep_for(1500ms);
      ASSERT_FALSE(gw_->Restart());
    } else {
      gw_->CloseStreams(14, "the gateway dropped its streams");
    }
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(gw_->WaitFor([&] { return gw_->Streams().size() == 2u + round; }, 10s));
    ASSERT_TRUE(WaitForStream());
    EXPECT_LT(std::chrono::steady_clock::now() - back, kStreamBack);
    const size_t pushed = gw_->PushedJobCount();
    AddJobs(5);
    ASSERT_TRUE(testing::Eventually([&] { return tally.Seen() == 5u * (round + 1); }));
    // The stand-in counts a push once its write is done, which may come after the read.
    EXPECT_TRUE(gw_->WaitFor([&] { return gw_->PushedJobCount() == pushed + 5; }, 5s)) << gw_->PushedJobCount();
  }
}

TEST_F(StreamWorkerTest, JobsWhoseLockRanOutAreFoundByPolling) {
  gw_.reset();
  ::vantrel::testing::gateway::Options opts;
  opts.activationTimeoutCap = 200ms;
  auto gw = ::vantrel::testing::gateway::Gateway::Start(opts);
  ASSERT_FALSE(gw.err) << gw.err.message();
  gw_ = std::move(gw.value);
  Connect();
  std::mutex mu;
  std::map<int64_t, int> deliveries;
  worker_ = Streaming()
                .Handler([&](JobClient&, const ActivatedJob& job) {
                  std::lock_guard lock(mu);
                  ++deliveries[job.key];  // neither completed nor failed: its lock runs out
                })
                .Open();
  ASSERT_TRUE(WaitForStream());
  const int64_t key = AddJobs(1)[0];
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return deliveries[key] >= 2;
  }));
  EXPECT_EQ(gw_->PushedJobCount(), 1u);  // the second time by polling
  // The stand-in records the poll's keys as the call ends, which may come after the handler.
  EXPECT_TRUE(gw_->WaitFor(
      [&] {
        for (const auto& r : gw_->Activations()) {
          if (std::count(r.jobKeys.begin(), r.jobKeys.end(), key) > 0) return true;
        }
        return false;
      },
      5s));
}

TEST_F(StreamWorkerTest, ASilentStreamIsReopenedWhilePollingFindsJobs) {
  Tally tally;
  worker_ = Streaming()
                .StreamSilence(300ms)
                .Handler([&](JobClient&, const ActivatedJob& job) { tally.Handled(job.key); })
                .Open();
  ASSERT_TRUE(WaitForStream());
  gw_->LoseStreams();
  std::this_thread::sleep_for(400ms);
  AddJobs(3);  // polled, as the lost stream takes nothing
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->Streams().size() == 2 && gw_->OpenStreams() == 1; }, 10s));
  const size_t pushed = gw_->PushedJobCount();
  AddJobs(3);
  ASSERT_TRUE(testing::Eventually([&] { return tally.Seen() == 6; }));
  EXPECT_TRUE(gw_->WaitFor([&] { return gw_->PushedJobCount() == pushed + 3; }, 5s)) << gw_->PushedJobCount();
}

// At a stop, the jobs taken but not started go back to the engine with a short lock, and
// another worker has them within seconds; a gateway without the call leaves them as before.
TEST_F(StreamWorkerTest, JobsInTheQueueAreHandedBackAtClose) {
  struct Case {
    const char* name;
    bool unimplemented;
  };
  for (const Case& c : {Case{"hand-back", false}, Case{"a gateway without UpdateJobTimeout", true}}) {
    // The second case's jobs are new: those of the first stay locked where they went.
    SCOPED_TRACE(c.name);
    const size_t updatesBefore = gw_->TimeoutUpdates().size();
    HeldHandler held;
    Tally taken;
    worker_ = Streaming().Concurrency(2).HandBack(1000ms).Hooks(taken.Hooks()).Handler(held.Bind()).Open();
    ASSERT_TRUE(WaitForStream());
    AddJobs(32);
    // All 32 taken: 2 running and 30 in the queue.
    ASSERT_TRUE(held.WaitStarted(2));
    ASSERT_TRUE(testing::Eventually([&] {
      std::lock_guard lock(taken.mu);
      return taken.arrived == 32;
    }));
    if (c.unimplemented) {
      gw_->FailNextCalls(::vantrel::testing::gateway::Method::kUpdateJobTimeout, 1, 12, "unknown method");
    }
    testing::LogCapture log;
    auto closing = std::async(std::launch::async, [&] { worker_->Close(); });
    const size_t updates = c.unimplemented ? 1 : 30;
    ASSERT_TRUE(gw_->WaitFor([&] { return gw_->TimeoutUpdates().size() == updatesBefore + updates; }, 10s));
    held.Release(2);
    closing.get();
    EXPECT_EQ(worker_->JobsDropped(), c.unimplemented ? 30u : 0u);
    if (c.unimplemented) {
      EXPECT_NE(log.Text().find("the gateway cannot hand jobs back"), std::string::npos) << log.Text();
      EXPECT_EQ(gw_->TimeoutUpdates().size(), updatesBefore + 1);
      continue;
    }
    for (const auto& r : gw_->TimeoutUpdates()) {
      EXPECT_EQ(r.timeout, 1000);
      EXPECT_EQ(r.status, 0);
    }
    // Another instance takes them within seconds, not after the five-minute lock.
    Tally other;
    auto second = client_->NewJobWorker()
                      .JobType("approve")
                      .Handler([&](JobClient&, const ActivatedJob& job) { other.Handled(job.key); })
                      .Open();
    EXPECT_TRUE(testing::Eventually([&] { return other.Seen() == 30; }, 5s)) << other.Seen();
    second->Close();
  }
}

// With hand-back on, the jobs the gateway pushed into the stream's receive window while the
// worker was full are read out at the stop and go back with the queued ones: every job handed
// out and not run is handed back, not left locked until its time-out.
TEST_F(StreamWorkerTest, JobsInTheReceiveWindowAreHandedBackAtClose) {
  HeldHandler held;
  worker_ = Streaming().MaxJobsActive(2).Concurrency(1).HandBack(1000ms).Handler(held.Bind()).Open();
  ASSERT_TRUE(WaitForStream());
  const std::vector<int64_t> keys = AddJobs(60);
  ASSERT_TRUE(held.WaitStarted(1));
  // The full worker reads no more; the gateway pushes on until the stream's transport is full.
  size_t pushed = 0;
  ASSERT_TRUE(testing::Eventually([&] {
    const size_t now = gw_->PushedJobCount();
    const bool settled = now == pushed && now >= 10;
    pushed = now;
    return settled;
  }, 20s));
  auto closing = std::async(std::launch::async, [&] { worker_->Close(); });
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->TimeoutUpdates().size() >= 1; }, 10s));
  held.Release(1);
  closing.get();
  std::set<int64_t> handedBack;
  for (const auto& r : gw_->TimeoutUpdates()) handedBack.insert(r.jobKey);
  EXPECT_GE(handedBack.size(), pushed - 2) << "the queued job and those in the window";
  EXPECT_EQ(handedBack.count(held.Started()[0]), 0u);
  // None left locked: each job the gateway counts as activated here ran or went back.
  for (int64_t key : keys) {
    if (key == held.Started()[0] || handedBack.count(key) > 0) continue;
    EXPECT_NE(gw_->GetJob(key)->state, ::vantrel::testing::gateway::JobState::kActivated) << "job " << key;
  }
  EXPECT_EQ(worker_->JobsDropped(), 0u);
}

// UpdateJobTimeout names only the key: a job whose lock runs out before the command could land
// may be another worker's by then, and handing it back would cut that worker's lock short.
TEST_F(StreamWorkerTest, JobsWhoseLockRunsOutAreNotHandedBack) {
  HeldHandler held;
  testing::LogCapture log;
  worker_ = client_->NewJobWorker()
                .JobType("approve")
                .Timeout(300ms)
                .MaxJobsActive(4)  // full with the four: no poll takes them again as their locks run out
                .Concurrency(1)
                .HandBack(1000ms)
                .Handler(held.Bind())
                .Open();
  AddJobs(4);
  ASSERT_TRUE(held.WaitStarted(1));
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->ActivatedJobCount() >= 4; }, 10s));
  auto closing = std::async(std::launch::async, [&] { worker_->Close(); });
  // The handler is let go only once the close has taken the queue: earlier, it would run a
  // queued job next and hold the close.
  const bool tookQueue = testing::Eventually(
      [&] { return log.Text().find("3 jobs of type approve not handed back") != std::string::npos; });
  held.Release(tookQueue ? 1 : 100);
  closing.get();
  ASSERT_TRUE(tookQueue) << log.Text();
  EXPECT_TRUE(gw_->TimeoutUpdates().empty()) << gw_->TimeoutUpdates().size() << " handed back";
  EXPECT_EQ(worker_->JobsDropped(), 3u);
}

// Beside the job stream no poll waits at the gateway, so a stream that opens never has to
// cancel one that may be carrying jobs; with the stream's opens failing, every poll is short
// and none is cancelled.
TEST_F(StreamWorkerTest, NoPollIsParkedOrCancelledForTheStream) {
  Tally tally;
  gw_->FailNextCalls(::vantrel::testing::gateway::Method::kStreamActivatedJobs, 6, 14, "not yet");
  worker_ = Streaming().Handler([&](JobClient&, const ActivatedJob& job) { tally.Handled(job.key); }).Open();
  ASSERT_TRUE(gw_->WaitFor([&] { return gw_->Streams().size() >= 6; }, 30s));
  ASSERT_TRUE(WaitForStream());
  AddJobs(10);
  ASSERT_TRUE(testing::Eventually([&] { return tally.Seen() == 10; }));
  const auto activations = gw_->Activations();
  ASSERT_FALSE(activations.empty());
  for (const auto& r : activations) {
    EXPECT_EQ(r.requestTimeout, -1) << "a long poll beside the stream";
    if (r.finished) {
      EXPECT_NE(r.status, kCancelled) << "a poll cancelled before the close";
    }
  }
}

// A buggy or hostile gateway: a job of another type is not run, and a job pushed again while
// the worker holds it runs only after the first is done (its outcome is there to see by then),
// never beside it.
TEST_F(StreamWorkerTest, AJobOfAnotherTypeOrAKeyHeldAlreadyIsNotRunBesideIt) {
  class PushingActivator : public JobActivator {
   public:
    explicit PushingActivator(std::vector<ActivatedJob> jobs) : jobs_(std::move(jobs)) {}
    CallStatus ActivateJobs(const ActivationRequest&, std::chrono::milliseconds, const context::Context& ctx,
                            const std::function<void(std::vector<ActivatedJob>&&)>&) override {
      ctx.WaitFor(20ms);
      return {};
    }
    CallStatus StreamJobs(const StreamRequest&, const context::Context& ctx, const std::function<void()>& onOpen,
                          const std::function<bool()>& waitForRoom,
                          const std::function<void(ActivatedJob&&)>& onJob) override {
      onOpen();
      for (ActivatedJob job : std::exchange(jobs_, {})) {
        if (!waitForRoom()) return {StatusCode::kCancelled, "ended"};
        onJob(std::move(job));
      }
      ctx.WaitFor(60s);
      return {StatusCode::kCancelled, "ended"};
    }
    bool Closed() const override { return false; }

   private:
    std::vector<ActivatedJob> jobs_;  // the stream thread's
  };
  auto job = [](int64_t key, const std::string& type) {
    ActivatedJob j;
    j.key = key;
    j.type = type;
    return j;
  };
  auto activator = std::make_shared<PushingActivator>(
      std::vector<ActivatedJob>{job(1, "approve"), job(1, "approve"), job(2, "invoice"), job(3, "approve")});
  std::mutex mu;
  std::map<int64_t, int> running;
  std::vector<int64_t> order;
  int beside = 0;
  std::map<UnexpectedJob, int> unexpected;
  std::condition_variable seen;
  WorkerHooks hooks;
  hooks.unexpected = [&](UnexpectedJob what) {
    std::lock_guard lock(mu);
    ++unexpected[what];
    seen.notify_all();
  };
  testing::LogCapture log;
  worker_ = JobWorkerBuilder(activator, std::make_shared<testing::RecordingJobClient>())
                .JobType("approve")
                .Stream(true)
                .Concurrency(4)
                .Hooks(hooks)
                .Handler([&](JobClient&, const ActivatedJob& j) {
                  std::unique_lock lock(mu);
                  if (++running[j.key] > 1) ++beside;
                  // The first run of key 1 lasts until the second push of key 1 has come.
                  if (j.key == 1) {
                    seen.wait_for(lock, 10s, [&] { return unexpected[UnexpectedJob::kHeldAlready] > 0; });
                  }
                  --running[j.key];
                  order.push_back(j.key);
                })
                .Open();
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  worker_->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(beside, 0);
  EXPECT_EQ(std::count(order.begin(), order.end(), 1), 2);
  EXPECT_EQ(std::count(order.begin(), order.end(), 2), 0);
  EXPECT_EQ(unexpected[UnexpectedJob::kOtherType], 1);
  EXPECT_EQ(unexpected[UnexpectedJob::kHeldAlready], 1);
  EXPECT_NE(log.Text().find("job 2 of type invoice came to the worker of type approve"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::zeebe
