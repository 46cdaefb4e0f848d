#pragma once

// The service's metrics: one prometheus registry with the families below, fed by the hooks
// that the API client, the job worker and the approval worker offer, and rendered in the
// Prometheus text format for /metrics.
//
//   auto m = std::make_shared<metrics::Metrics>("v3.1.0");
//   api options.observer = m;  userApprove.Observe(m, m->WorkerHooks());
//   std::string page = m->Page();
//
// Nothing here is on the path of a job when the service runs without metrics: the hooks stay
// empty. With metrics on, every label child is resolved once (fixed sets made up front, the
// platform operations and their status codes on first sight) and an observation is an
// atomic add or a histogram's short lock; no text is built per job or request.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bll/user_approve.h"
#include "service/api/client.h"
#include "service/flow/flow_task.h"
#include "service/init/zeebe/job_worker.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace vantrel::app::metrics {

// The metric names, as the page shows them.
inline constexpr std::string_view kJobsActivated = "vantrel_jobs_activated_total";
inline constexpr std::string_view kJobsSaved = "vantrel_jobs_saved_total";
inline constexpr std::string_view kJobsExisting = "vantrel_jobs_existing_total";
inline constexpr std::string_view kJobsFailed = "vantrel_jobs_failed_total";
inline constexpr std::string_view kJobsLeft = "vantrel_jobs_left_total";
inline constexpr std::string_view kJobDuration = "vantrel_job_duration_seconds";
inline constexpr std::string_view kRequestDuration = "vantrel_platform_request_duration_seconds";
inline constexpr std::string_view kRequests = "vantrel_platform_requests_total";
inline constexpr std::string_view kActivations = "vantrel_activation_requests_total";
inline constexpr std::string_view kJobsInFlight = "vantrel_jobs_in_flight";
inline constexpr std::string_view kJobStreamOpen = "vantrel_job_stream_open";
inline constexpr std::string_view kJobSlots = "vantrel_job_slots";
inline constexpr std::string_view kJobsUnexpected = "vantrel_jobs_unexpected_total";
inline constexpr std::string_view kTokenCache = "vantrel_token_cache_total";
inline constexpr std::string_view kBuildInfo = "vantrel_build_info";

// The operation label of a platform request: the method and the resource's path pattern
// with "*" for each argument ("GET flow/flowTask/*"); "GET other" without a pattern.
std::string OperationLabel(std::string_view method, std::string_view pattern);

// Safe for use from any thread. Lives as long as the hooks that point at it.
class Metrics final : public api::ClientObserver, public bll::JobObserver {
 public:
  using SteadyClock = std::chrono::steady_clock;

  explicit Metrics(const std::string& version);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // api::ClientObserver
  void RequestDone(std::string_view method, std::string_view operation, int status, double seconds) override;
  void TokenLookup(bool cached) override;

  // bll::JobObserver
  void JobStarted() override;
  void JobDone(flow::Outcome outcome, flow::Step step, double seconds) override;

  // The job worker's hooks: activations (their result and the jobs they brought), jobs
  // pushed by the job stream and the stream's state, and jobs left for their passed deadline.
  zeebe::WorkerHooks WorkerHooks();
  void ActivationEnded(int code, size_t jobs);
  void JobStreamed();
  void StreamOpen(bool open);
  // The worker runs a job stream: readiness reports its state from now on.
  void StreamEnabled();
  // Whether the job stream is open; nullopt when the worker runs none.
  std::optional<bool> StreamState() const;
  // Jobs left to the engine outside a handler (past their deadline, or dropped by the stop).
  void JobsLeft(size_t n);
  // The count of unfinished jobs: slots free and held by jobs.
  void Slots(int free, int held);
  // A job the gateway handed out unexpectedly.
  void Unexpected(zeebe::UnexpectedJob what);
  // The worker holds slots for no job and has none free (true), or has room again (false).
  void WorkerStuck(bool stuck) { stuck_.store(stuck, std::memory_order_relaxed); }
  bool WorkerStuck() const { return stuck_.load(std::memory_order_relaxed); }

  // True when an activation call ended without error at or after since.
  bool GatewayAnsweredSince(SteadyClock::time_point since) const;

  // The exposition in the Prometheus text format (version 0.0.4).
  std::string Page() const;

 private:
  struct Operation;  // one operation's label children
  Operation& OperationOf(std::string_view method, std::string_view pattern);
  prometheus::Counter& ActivationCounter(int code);

  std::shared_ptr<prometheus::Registry> registry_;

  prometheus::Counter* activatedPoll_;
  prometheus::Counter* activatedStream_;
  prometheus::Gauge* streamOpen_;
  prometheus::Gauge* slotsFree_;
  prometheus::Gauge* slotsHeld_;
  std::array<prometheus::Counter*, 4> unexpected_{};  // by zeebe::UnexpectedJob
  prometheus::Counter* saved_;
  prometheus::Counter* existing_;
  prometheus::Counter* left_;
  std::array<prometheus::Counter*, flow::kStepCount> failed_{};  // by step; null for saved and existing
  prometheus::Histogram* jobDuration_;
  prometheus::Gauge* inFlight_;
  prometheus::Counter* tokenHit_;
  prometheus::Counter* tokenMiss_;
  prometheus::Family<prometheus::Histogram>* requestDuration_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Counter>* activations_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Operation>> operations_;       // guarded by mu_; few, each made once
  std::array<prometheus::Counter*, 17> activationByCode_{};  // guarded by mu_; by gRPC status code
  prometheus::Counter* activationOther_ = nullptr;           // guarded by mu_; codes beyond the known ones

  // steady_clock ticks of the last activation that ended without error; min: none yet.
  std::atomic<int64_t> gatewayAnswered_{INT64_MIN};
  std::atomic<int> streamState_{-1};  // -1: no stream, 0: closed, 1: open
  std::atomic<bool> stuck_{false};
};

}  // namespace vantrel::app::metrics
