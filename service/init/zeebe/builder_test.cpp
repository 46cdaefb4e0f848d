// The job worker's builder: what each setting sets, and that an opened worker works with
// them (against a scripted activator, without a gateway).

#include "service/init/zeebe/builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/init/zeebe/fake_activator.h"
#include "service/init/zeebe/test_support.h"

namespace vantrel::zeebe {
namespace {

using namespace std::chrono_literals;

TEST(JobWorkerBuilder, DefaultsAreTheGatewayClientsUsualOnes) {
  // Null pointers will do, since the builder does not use them before Open.
  JobWorkerBuilder b(nullptr, nullptr);
  const WorkerSettings& s = b.settings();
  EXPECT_EQ(s.jobType, "");
  EXPECT_EQ(s.name, "default");
  EXPECT_EQ(s.maxJobsActive, 32);
  EXPECT_EQ(s.concurrency, 4);
  EXPECT_EQ(s.pollInterval, 100ms);
  EXPECT_DOUBLE_EQ(s.pollThreshold, 0.3);
  EXPECT_EQ(s.timeout, 300000ms);
  EXPECT_EQ(s.requestTimeout, 10000ms);
  // No setter reaches this one; the worker test below sees it added to the request timeout in the
  // call's deadline.
  EXPECT_EQ(s.requestTimeoutOffset, 10000ms);
  EXPECT_TRUE(s.fetchVariables.empty());
}

// Each setter sets its own field and no other.
TEST(JobWorkerBuilder, EachSetterSetsItsField) {
  // A case pairs a setter call with a check that must be false on the defaults and true
  // afterwards.
  struct Case {
    std::string name;
    std::function<void(JobWorkerBuilder&)> set;
    std::function<bool(const WorkerSettings&)> holds;
  };
  // Each value has to differ from its default, such as concurrency 9 against 4; otherwise the
  // check on the earlier settings fails.
  const Case cases[] = {
      {"JobType", [](auto& b) { b.JobType("approve"); }, [](const auto& s) { return s.jobType == "approve"; }},
      {"Name", [](auto& b) { b.Name("w7"); }, [](const auto& s) { return s.name == "w7"; }},
      {"MaxJobsActive", [](auto& b) { b.MaxJobsActive(5); }, [](const auto& s) { return s.maxJobsActive == 5; }},
      {"Concurrency", [](auto& b) { b.Concurrency(9); }, [](const auto& s) { return s.concurrency == 9; }},
      {"PollInterval", [](auto& b) { b.PollInterval(7ms); }, [](const auto& s) { return s.pollInterval == 7ms; }},
      {"PollThreshold", [](auto& b) { b.PollThreshold(0.5); }, [](const auto& s) { return s.pollThreshold == 0.5; }},
      {"Timeout", [](auto& b) { b.Timeout(1234ms); }, [](const auto& s) { return s.timeout == 1234ms; }},
      {"RequestTimeout", [](auto& b) { b.RequestTimeout(-1ms); },
       [](const auto& s) { return s.requestTimeout == -1ms; }},
      {"FetchVariables", [](auto& b) { b.FetchVariables({"a"}); },
       [](const auto& s) { return s.fetchVariables == std::vector<std::string>{"a"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobWorkerBuilder b(nullptr, nullptr);
    // A copy, because settings() returns a reference to the live settings: held by reference, this
    // would change along with the setter and the comparison would mean nothing.
    const WorkerSettings before = b.settings();
    c.set(b);
    EXPECT_TRUE(c.holds(b.settings()));
    EXPECT_FALSE(c.holds(before));
    // Every other case still holds what it held before.
    for (const auto& other : cases) {
      // Cases are told apart by name, so names must be unique; two cases sharing one would skip
      // each other's check.
      if (other.name == c.name) continue;
      EXPECT_EQ(other.holds(b.settings()), other.holds(before)) << other.name;
    }
  }
}

// An opened worker asks with the builder's settings, hands the jobs to the handler, and
// backs off with the jitter given to the builder.
TEST(JobWorkerBuilder, OpensAWorkerWithItsSettingsHandlerAndJitter) {
  // Set up before the worker opens, so the back-off line logged after the first failure is
  // captured.
  testing::LogCapture log;
  // The first answer fails and the second brings two jobs, so the handler can only run after the
  // worker has backed off once and asked again.
  auto activator = std::make_shared<testing::ScriptedActivator>(std::vector<testing::Answer>{
      testing::Failure(StatusCode::kUnavailable, "no topology"), testing::Jobs(2)});
  // Guards handled, which the handler fills while the test's thread polls its size.
  std::mutex mu;
  std::vector<int64_t> handled;
  auto worker = JobWorkerBuilder(activator, std::make_shared<testing::RecordingJobClient>())
                    .JobType("approve")
                    .Name("w7")
                    .MaxJobsActive(3)
                    .Concurrency(1)
                    .PollInterval(100ms)
                    .Timeout(1234ms)
                    .RequestTimeout(500ms)
                    .FetchVariables({"a"})
                    .Jitter([] { return 1.0; })
                    .Handler([&](JobClient&, const ActivatedJob& job) {
                      std::lock_guard lock(mu);
                      handled.push_back(job.key);
                    })
                    .Open();
  // An assertion that ends the test: without both jobs the checks on the recorded calls below
  // would have no basis.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return handled.size() == 2;
  }));
  // Closed before the calls are read, so the worker is done with the activator when its record is
  // checked.
  worker->Close();
  const auto calls = activator->Calls();
  // At least two, not exactly: the worker may poll again between handling the jobs and closing.
  // The assertion also protects the index into calls below.
  ASSERT_GE(calls.size(), 2u);
  const auto& r = calls[0].request;
  EXPECT_EQ(r.type, "approve");
  EXPECT_EQ(r.worker, "w7");
  // The first call goes out with no jobs held, so it asks for the full limit of 3; a later one
  // could ask for fewer.
  EXPECT_EQ(r.maxJobsToActivate, 3);
  EXPECT_EQ(r.timeoutMs, 1234);
  EXPECT_EQ(r.requestTimeoutMs, 500);
  EXPECT_EQ(r.fetchVariables, std::vector<std::string>{"a"});
  // The 500 ms request timeout plus the default offset of 10000 ms, which leaves the gateway time
  // to answer a long poll before the call itself expires.
  EXPECT_EQ(calls[0].deadline, 10500ms);
  // 100 ms * 1.6, and the builder's jitter adds its full 10 %.
  EXPECT_NE(log.Text().find("next attempt in 176 ms"), std::string::npos) << log.Text();
  // Both jobs had reached the handler before Close, so none was left to drop.
  EXPECT_EQ(worker->JobsDropped(), 0u);
}

}  // namespace
}  // namespace vantrel::zeebe
