#include "internal/app/metrics/metrics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/prometheus/prometheus_server.h"

namespace vantrel::app::metrics {
namespace {

using vantrel::testing::prometheus::SampleValue;

// How many lines of the page begin with prefix.
int Lines(const std::string& page, const std::string& prefix) {
  std::istringstream lines(page);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

const char* const kReasons[] = {"headers", "config", "variables", "project", "lookup", "convert", "build", "save"};

// A failure is counted under its step's word and under no other; saved, found saved and left
// jobs go to their own counters, never to a failure.
TEST(Metrics, OutcomesAreCountedUnderTheirOwnSeries) {
  struct Row {
    flow::Outcome outcome;
    flow::Step step;
    std::string series;  // the one series that must read 1
  } rows[] = {
      {flow::Outcome::kHandled, flow::Step::kSaved, "vantrel_jobs_saved_total"},
      {flow::Outcome::kHandled, flow::Step::kExisting, "vantrel_jobs_existing_total"},
      {flow::Outcome::kLeft, flow::Step::kConvert, "vantrel_jobs_left_total"},
      {flow::Outcome::kFailed, flow::Step::kHeaders, R"(vantrel_jobs_failed_total{reason="headers"})"},
      {flow::Outcome::kFailed, flow::Step::kConfig, R"(vantrel_jobs_failed_total{reason="config"})"},
      {flow::Outcome::kFailed, flow::Step::kVariables, R"(vantrel_jobs_failed_total{reason="variables"})"},
      {flow::Outcome::kFailed, flow::Step::kProject, R"(vantrel_jobs_failed_total{reason="project"})"},
      {flow::Outcome::kFailed, flow::Step::kLookup, R"(vantrel_jobs_failed_total{reason="lookup"})"},
      {flow::Outcome::kFailed, flow::Step::kConvert, R"(vantrel_jobs_failed_total{reason="convert"})"},
      {flow::Outcome::kFailed, flow::Step::kBuild, R"(vantrel_jobs_failed_total{reason="build"})"},
      {flow::Outcome::kFailed, flow::Step::kSave, R"(vantrel_jobs_failed_total{reason="save"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.series);
    Metrics m("v3.1.0");
    m.JobStarted();
    m.JobDone(r.outcome, r.step, 0.2);
    const std::string page = m.Page();
    std::vector<std::string> every{"vantrel_jobs_saved_total", "vantrel_jobs_existing_total",
                                   "vantrel_jobs_left_total"};
    for (const char* reason : kReasons) {
      every.push_back(std::string(R"(vantrel_jobs_failed_total{reason=")") + reason + "\"}");
    }
    for (const std::string& series : every) {
      EXPECT_EQ(SampleValue(page, series), series == r.series ? 1 : 0) << series << "\n" << page;
    }
    // Every outcome is timed, and the job is no longer in flight.
    EXPECT_EQ(SampleValue(page, "vantrel_job_duration_seconds_count"), 1);
    EXPECT_DOUBLE_EQ(SampleValue(page, "vantrel_job_duration_seconds_sum"), 0.2);
    EXPECT_EQ(SampleValue(page, R"(vantrel_job_duration_seconds_bucket{le="0.1"})"), 0);
    EXPECT_EQ(SampleValue(page, R"(vantrel_job_duration_seconds_bucket{le="0.25"})"), 1);
    EXPECT_EQ(SampleValue(page, "vantrel_jobs_in_flight"), 0);
  }
}

TEST(Metrics, JobsInFlightFollowStartsAndEnds) {
  Metrics m("v");
  m.JobStarted();
  m.JobStarted();
  m.JobStarted();
  m.JobDone(flow::Outcome::kHandled, flow::Step::kSaved, 0.01);
  EXPECT_EQ(SampleValue(m.Page(), "vantrel_jobs_in_flight"), 2);
}

TEST(Metrics, OperationLabels) {
  struct Row {
    const char* method;
    const char* pattern;
    const char* label;
  } rows[] = {
      {"GET", "flow/flowTask/%s", "GET flow/flowTask/*"},
      {"POST", "flow/flowTask", "POST flow/flowTask"},
      {"GET", "core/ext/%s/%s", "GET core/ext/*/*"},
      {"GET", "driver/driver/%s/%s/config", "GET driver/driver/*/*/config"},
      {"DELETE", "", "DELETE other"},
      {"GET", "a/%d/100%", "GET a/%d/100%"},  // only %s is an argument
  };
  for (const auto& r : rows) EXPECT_EQ(OperationLabel(r.method, r.pattern), r.label) << r.pattern;
}

// Requests of one operation share one duration series and one count per status, whatever
// text the views point into; statuses and operations have series of their own.
TEST(Metrics, RequestsReuseTheirOperationsChildren) {
  Metrics m("v");
  constexpr int kSame = 50;
  for (int i = 0; i < kSame; ++i) {
    const std::string method = "GET";  // fresh storage each time: the key is the text
    const std::string pattern = "flow/flowTask/%s";
    m.RequestDone(method, pattern, 200, 0.003);
  }
  m.RequestDone("GET", "flow/flowTask/%s", 404, 0.004);
  m.RequestDone("GET", "flow/flowTask/%s", 0, 2.0);
  m.RequestDone("POST", "flow/flowTask", 200, 0.02);
  const std::string page = m.Page();
  EXPECT_EQ(SampleValue(page, R"(vantrel_platform_requests_total{code="200",operation="GET flow/flowTask/*"})"), kSame)
      << page;
  EXPECT_EQ(SampleValue(page, R"(vantrel_platform_requests_total{code="404",operation="GET flow/flowTask/*"})"), 1);
  EXPECT_EQ(SampleValue(page, R"(vantrel_platform_requests_total{code="none",operation="GET flow/flowTask/*"})"), 1);
  EXPECT_EQ(SampleValue(page, R"(vantrel_platform_requests_total{code="200",operation="POST flow/flowTask"})"), 1);
  EXPECT_EQ(Lines(page, "vantrel_platform_requests_total{"), 4) << page;
  EXPECT_EQ(SampleValue(page, R"(vantrel_platform_request_duration_seconds_count{operation="GET flow/flowTask/*"})"),
            kSame + 2);
  EXPECT_EQ(SampleValue(page, R"(vantrel_platform_request_duration_seconds_count{operation="POST flow/flowTask"})"), 1);
  EXPECT_EQ(Lines(page, "vantrel_platform_request_duration_seconds_count{"), 2) << page;
}

// The handler threads report at once: no count may be lost and no child made twice.
TEST(Metrics, ConcurrentReportsAddUp) {
  Metrics m("v");
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kEach; ++i) {
        m.RequestDone("GET", i % 2 == 0 ? "flow/flowTask/%s" : "core/user/%s", 200 + (i + t) % 3, 0.001);
        m.TokenLookup(i % 5 != 0);
        m.JobStarted();
        m.JobDone(flow::Outcome::kHandled, flow::Step::kSaved, 0.01);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string page = m.Page();
  double requests = 0;
  for (const char* op : {"GET flow/flowTask/*", "GET core/user/*"}) {
    for (int code : {200, 201, 202}) {
      requests += SampleValue(page, std::string(R"(vantrel_platform_requests_total{code=")") + std::to_string(code) +
                                   R"(",operation=")" + op + "\"}");
    }
  }
  EXPECT_EQ(requests, kThreads * kEach);
  EXPECT_EQ(Lines(page, "vantrel_platform_requests_total{"), 6) << page;
  EXPECT_EQ(SampleValue(page, R"(vantrel_token_cache_total{result="hit"})"), kThreads * kEach * 4 / 5);
  EXPECT_EQ(SampleValue(page, R"(vantrel_token_cache_total{result="miss"})"), kThreads * kEach / 5);
  EXPECT_EQ(SampleValue(page, "vantrel_jobs_saved_total"), kThreads * kEach);
  EXPECT_EQ(SampleValue(page, "vantrel_jobs_in_flight"), 0);
}

// Activations count by result word; their jobs count as activated; only a call that ended
// without error is the gateway's answer for readiness.
TEST(Metrics, ActivationsAndTheGatewaysLastAnswer) {
  Metrics m("v");
  const auto before = Metrics::SteadyClock::now();
  auto hooks = m.WorkerHooks();
  ASSERT_TRUE(hooks.activation && hooks.expired && hooks.streamed && hooks.streamOpen);
  hooks.activation(14, 0);
  EXPECT_FALSE(m.GatewayAnsweredSince(before)) << "a failed call is no answer";
  hooks.activation(0, 3);
  hooks.activation(0, 0);
  hooks.activation(4, 2);  // a stream that broke after a batch still brought its jobs
  hooks.activation(99, 0);
  hooks.expired();
  EXPECT_TRUE(m.GatewayAnsweredSince(before));
  EXPECT_FALSE(m.GatewayAnsweredSince(Metrics::SteadyClock::now() + std::chrono::seconds(1)));
  const std::string page = m.Page();
  EXPECT_EQ(SampleValue(page, R"(vantrel_activation_requests_total{result="ok"})"), 2) << page;
  EXPECT_EQ(SampleValue(page, R"(vantrel_activation_requests_total{result="UNAVAILABLE"})"), 1);
  EXPECT_EQ(SampleValue(page, R"(vantrel_activation_requests_total{result="DEADLINE_EXCEEDED"})"), 1);
  EXPECT_EQ(SampleValue(page, R"(vantrel_activation_requests_total{result="UNKNOWN"})"), 1);
  EXPECT_EQ(SampleValue(page, R"(vantrel_jobs_activated_total{source="poll"})"), 5);
  EXPECT_EQ(SampleValue(page, R"(vantrel_jobs_activated_total{source="stream"})"), 0);
  EXPECT_EQ(SampleValue(page, "vantrel_jobs_left_total"), 1);
  m.JobsLeft(4);
  EXPECT_EQ(SampleValue(m.Page(), "vantrel_jobs_left_total"), 5);
}

// Pushed jobs are counted apart from polled ones, and the stream's state is shown as a gauge
// and, once the worker runs a stream, reported to readiness.
TEST(Metrics, TheJobStreamIsCountedAndItsStateShown) {
  Metrics m("v3.1.0");
  const zeebe::WorkerHooks hooks = m.WorkerHooks();
  EXPECT_FALSE(m.StreamState().has_value()) << "no stream: nothing to report";
  m.StreamEnabled();
  EXPECT_EQ(m.StreamState(), std::optional<bool>(false));
  hooks.streamOpen(true);
  for (int i = 0; i < 3; ++i) hooks.streamed();
  std::string page = m.Page();
  EXPECT_EQ(SampleValue(page, R"(vantrel_jobs_activated_total{source="stream"})"), 3) << page;
  EXPECT_EQ(SampleValue(page, R"(vantrel_jobs_activated_total{source="poll"})"), 0);
  EXPECT_EQ(SampleValue(page, "vantrel_job_stream_open"), 1);
  EXPECT_EQ(m.StreamState(), std::optional<bool>(true));
  hooks.streamOpen(false);
  EXPECT_EQ(SampleValue(m.Page(), "vantrel_job_stream_open"), 0);
  EXPECT_EQ(m.StreamState(), std::optional<bool>(false));
}

// The count of unfinished jobs, the jobs a gateway should not have handed out, and a stuck
// worker, as the worker's hooks report them.
TEST(Metrics, TheJobCountAndUnexpectedJobs) {
  Metrics m("v3.1.0");
  const zeebe::WorkerHooks hooks = m.WorkerHooks();
  hooks.slots(29, 3);
  hooks.unexpected(zeebe::UnexpectedJob::kHeldAlready);
  hooks.unexpected(zeebe::UnexpectedJob::kHeldAlready);
  hooks.unexpected(zeebe::UnexpectedJob::kOtherType);
  const std::string page = m.Page();
  EXPECT_EQ(SampleValue(page, R"(vantrel_job_slots{state="free"})"), 29) << page;
  EXPECT_EQ(SampleValue(page, R"(vantrel_job_slots{state="held"})"), 3);
  EXPECT_EQ(SampleValue(page, R"(vantrel_jobs_unexpected_total{reason="held_already"})"), 2);
  EXPECT_EQ(SampleValue(page, R"(vantrel_jobs_unexpected_total{reason="other_type"})"), 1);
  EXPECT_EQ(SampleValue(page, R"(vantrel_jobs_unexpected_total{reason="over_count"})"), 0);
  EXPECT_FALSE(m.WorkerStuck());
  hooks.stuck(true);
  EXPECT_TRUE(m.WorkerStuck());
  hooks.stuck(false);
  EXPECT_FALSE(m.WorkerStuck());
}

// The page declares every family by its name and type, with help. The families whose labels
// come from what is observed (operations, status codes, activation results) appear with
// their first observation; the others are there from the start, at 0.
TEST(Metrics, PageNamesEveryFamily) {
  Metrics m("v3.1.0");
  const std::string before = m.Page();
  EXPECT_EQ(before.find(std::string(kRequests)), std::string::npos) << before;
  EXPECT_EQ(SampleValue(before, R"(vantrel_jobs_activated_total{source="poll"})"), 0);
  EXPECT_EQ(SampleValue(before, "vantrel_job_stream_open"), 0);
  EXPECT_EQ(SampleValue(before, R"(vantrel_jobs_failed_total{reason="save"})"), 0);
  EXPECT_EQ(SampleValue(before, R"(vantrel_token_cache_total{result="miss"})"), 0);
  m.RequestDone("GET", "flow/flowTask/%s", 200, 0.01);
  m.ActivationEnded(0, 0);
  const std::string page = m.Page();
  struct Row {
    std::string_view name;
    const char* type;
  } rows[] = {
      {kJobsActivated, "counter"},   {kJobsSaved, "counter"},        {kJobsExisting, "counter"},
      {kJobsFailed, "counter"},      {kJobsLeft, "counter"},         {kJobDuration, "histogram"},
      {kRequestDuration, "histogram"}, {kRequests, "counter"},       {kActivations, "counter"},
      {kJobsInFlight, "gauge"},      {kTokenCache, "counter"},       {kBuildInfo, "gauge"},
      {kJobStreamOpen, "gauge"},     {kJobSlots, "gauge"},           {kJobsUnexpected, "counter"},
  };
  for (const auto& r : rows) {
    const std::string name(r.name);
    EXPECT_EQ(Lines(page, "# TYPE " + name + " " + r.type), 1) << name << "\n" << page;
    EXPECT_EQ(Lines(page, "# HELP " + name + " "), 1) << name;
  }
  EXPECT_EQ(SampleValue(page, R"(vantrel_build_info{version="v3.1.0"})"), 1);
  // Fixed names: the counters carry _total once, not twice.
  EXPECT_EQ(page.find("_total_total"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::app::metrics
