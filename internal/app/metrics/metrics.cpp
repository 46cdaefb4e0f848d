/*
 * Turns the events of the job worker and the API client into Prometheus series and renders them as
 * a text page. The constructor registers every family and keeps raw pointers to the children with
 * fixed labels, so most events just bump a counter. Children whose labels depend on the call, such
 * as operations and status codes, are made at first use under mu_. Two atomics beside the registry
 * remember the gateway's last good answer and the state of the job stream, for questions that a
 * counter cannot answer.
 */
#include "internal/app/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <utility>

#include "service/init/zeebe/activator.h"

namespace vantrel::app::metrics {

namespace {

// From a fast answer of a kept connection to the API client's time limit.
const prometheus::Histogram::BucketBoundaries& Buckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                                1,     2.5,  5,     10,   30,  60};
  return kBuckets;
}

std::string Name(std::string_view name) { return std::string(name); }

}  // namespace

std::string OperationLabel(std::string_view method, std::string_view pattern) {
  std::string label(method);
  label += ' ';
  if (pattern.empty()) return label + "other";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      label += '*';
      ++i;
    } else {
      label += pattern[i];
    }
  }
  return label;
}

// One operation's children: its duration and its count per answer status, the common ones
// found by a short scan.
struct Metrics::Operation {
  std::string method;
  std::string pattern;
  std::string label;
  // Owned by the histogram family in the registry, as are the counters below; nothing here removes
  // a child, so the pointers hold as long as the registry does.
  prometheus::Histogram* duration = nullptr;
  std::vector<std::pair<int, prometheus::Counter*>> byStatus;  // guarded by Metrics::mu_
};

Metrics::Metrics(const std::string& version) : registry_(std::make_shared<prometheus::Registry>()) {
  auto& reg = *registry_;
  auto& activated = prometheus::BuildCounter()
                        .Name(Name(kJobsActivated))
                        .Help("Jobs handed out to this worker by the gateway, by the way they came: polled or pushed.")
                        .Register(reg);
  // Children added here show up as 0 from the first page on, before anything has happened. Those
  // made on demand are missing until their first event.
  activatedPoll_ = &activated.Add({{"source", "poll"}});
  activatedStream_ = &activated.Add({{"source", "stream"}});
  streamOpen_ = &prometheus::BuildGauge()
                     .Name(Name(kJobStreamOpen))
                     .Help("1 while the job stream is open (VANTREL_JOB_STREAM=1), 0 otherwise.")
                     .Register(reg)
                     .Add({});
  auto& slots = prometheus::BuildGauge()
                    .Name(Name(kJobSlots))
                    .Help("The worker's slots for unfinished jobs (VANTREL_MAX_JOBS_ACTIVE): held by a job queued or "
                          "running, or free.")
                    .Register(reg);
  slotsFree_ = &slots.Add({{"state", "free"}});
  slotsHeld_ = &slots.Add({{"state", "held"}});
  auto& unexpected = prometheus::BuildCounter()
                         .Name(Name(kJobsUnexpected))
                         .Help("Jobs the gateway handed out unexpectedly: of another type or beyond the jobs asked "
                               "for (not run), or again while this worker held them (run after the first), or too large (failed).")
                         .Register(reg);
  // Indexed by the enum's value. Unexpected uses the entry without a null check, so a new
  // enumerator within the array's size needs its child made here.
  unexpected_[static_cast<int>(zeebe::UnexpectedJob::kOtherType)] = &unexpected.Add({{"reason", "other_type"}});
  unexpected_[static_cast<int>(zeebe::UnexpectedJob::kOverCount)] = &unexpected.Add({{"reason", "over_count"}});
  unexpected_[static_cast<int>(zeebe::UnexpectedJob::kHeldAlready)] = &unexpected.Add({{"reason", "held_already"}});
  unexpected_[static_cast<int>(zeebe::UnexpectedJob::kTooLarge)] = &unexpected.Add({{"reason", "too_large"}});
  saved_ = &prometheus::BuildCounter()
                .Name(Name(kJobsSaved))
                .Help("Jobs whose approval task this worker saved.")
                .Register(reg)
                .Add({});
  existing_ = &prometheus::BuildCounter()
                   .Name(Name(kJobsExisting))
                   .Help("Jobs whose task was found saved already; nothing was done.")
                   .Register(reg)
                   .Add({});
  auto& failed = prometheus::BuildCounter()
                     .Name(Name(kJobsFailed))
                     .Help("Jobs failed back to the engine, by the step that failed.")
                     .Register(reg);
  for (int i = 0; i < flow::kStepCount; ++i) {
    const auto step = static_cast<flow::Step>(i);
    // These two steps are successes with counters of their own, so they get no failure series, and
    // JobDone checks for a null entry before counting.
    if (step == flow::Step::kSaved || step == flow::Step::kExisting) continue;
    failed_[i] = &failed.Add({{"reason", flow::StepName(step)}});
  }
  left_ = &prometheus::BuildCounter()
               .Name(Name(kJobsLeft))
               .Help("Jobs left to the engine: cut short or dropped by a stop, or past their deadline.")
               .Register(reg)
               .Add({});
  jobDuration_ = &prometheus::BuildHistogram()
                      .Name(Name(kJobDuration))
                      .Help("Seconds from a job's activation to its outcome.")
                      .Register(reg)
                      .Add({}, Buckets());
  // The family itself is kept, not a child: OperationOf adds one histogram per operation.
  // requests_ and activations_ are kept as families for the same reason.
  requestDuration_ = &prometheus::BuildHistogram()
                          .Name(Name(kRequestDuration))
                          .Help("Seconds of each platform REST request, by operation.")
                          .Register(reg);
  requests_ = &prometheus::BuildCounter()
                   .Name(Name(kRequests))
                   .Help("Platform REST requests, by operation and answer status (none: no answer).")
                   .Register(reg);
  activations_ = &prometheus::BuildCounter()
                      .Name(Name(kActivations))
                      .Help("Job activation calls to the gateway, by result (ok or the gRPC status).")
                      .Register(reg);
  inFlight_ = &prometheus::BuildGauge()
                   .Name(Name(kJobsInFlight))
                   .Help("Jobs being handled now.")
                   .Register(reg)
                   .Add({});
  auto& tokens = prometheus::BuildCounter()
                     .Name(Name(kTokenCache))
                     .Help("Access token lookups: answered by the cache (hit) or read from Redis (miss).")
                     .Register(reg);
  tokenHit_ = &tokens.Add({{"result", "hit"}});
  tokenMiss_ = &tokens.Add({{"result", "miss"}});
  // The value carries nothing; the version is in the label, where a query can join it to other
  // series.
  prometheus::BuildGauge()
      .Name(Name(kBuildInfo))
      .Help("The running version; always 1.")
      .Register(reg)
      .Add({{"version", version}})
      .Set(1);
}

// Defined here because destroying operations_ needs the complete Operation type, which only this
// file has.
Metrics::~Metrics() = default;

Metrics::Operation& Metrics::OperationOf(std::string_view method, std::string_view pattern) {
  // Called with mu_ held.
  for (const auto& op : operations_) {
    // Both parts must match, since the same pattern under another method is a separate operation.
    if (op->pattern == pattern && op->method == method) return *op;
  }
  auto op = std::make_unique<Operation>();
  op->method = std::string(method);
  op->pattern = std::string(pattern);
  op->label = OperationLabel(method, pattern);
  op->duration = &requestDuration_->Add({{"operation", op->label}}, Buckets());
  // The vector holds pointers, so an Operation stays at its address when the vector grows and the
  // returned reference survives later additions.
  operations_.push_back(std::move(op));
  return *operations_.back();
}

// The lock covers only the lookup. The histogram and the counter are safe to update from several
// threads and are never removed, so the updates run after it is released and do not hold up other
// requests.
void Metrics::RequestDone(std::string_view method, std::string_view operation, int status, double seconds) {
  prometheus::Histogram* duration = nullptr;
  prometheus::Counter* count = nullptr;
  {
    std::lock_guard lock(mu_);
    Operation& op = OperationOf(method, operation);
    duration = op.duration;
    for (const auto& [code, counter] : op.byStatus) {
      if (code == status) {
        count = counter;
        break;
      }
    }
    if (count == nullptr) {
      // A status of 0 or below means that no answer came and is labelled "none". Add returns the
      // existing child when the labels are already known, so two such values share one series.
      count = &requests_->Add({{"operation", op.label}, {"code", status > 0 ? std::to_string(status) : "none"}});
      op.byStatus.emplace_back(status, count);
    }
  }
  duration->Observe(seconds);
  count->Increment();
}

void Metrics::TokenLookup(bool cached) { (cached ? tokenHit_ : tokenMiss_)->Increment(); }

void Metrics::JobStarted() { inFlight_->Increment(); }

// Pairs with JobStarted: each call takes one off the gauge, so a job reported done twice, or never
// started, would skew it. The duration is observed for every outcome, whereas the step matters
// only for handled and failed jobs.
void Metrics::JobDone(flow::Outcome outcome, flow::Step step, double seconds) {
  inFlight_->Decrement();
  jobDuration_->Observe(seconds);
  switch (outcome) {
    case flow::Outcome::kHandled:
      (step == flow::Step::kExisting ? existing_ : saved_)->Increment();
      return;
    case flow::Outcome::kFailed: {
      const int i = static_cast<int>(step);
      // A failure reported with a step that has no failure series, or with one out of range, still
      // counts in the duration but in no failure counter.
      if (i >= 0 && i < flow::kStepCount && failed_[i] != nullptr) failed_[i]->Increment();
      return;
    }
    case flow::Outcome::kLeft:
      left_->Increment();
      return;
  }
}

prometheus::Counter& Metrics::ActivationCounter(int code) {
  std::lock_guard lock(mu_);
  const bool known = code >= 0 && code < static_cast<int>(activationByCode_.size());
  // A reference to the pointer, so that filling it below stores the new counter for later calls.
  // Codes outside the table share activationOther_, labelled after the first such code seen.
  prometheus::Counter*& slot = known ? activationByCode_[code] : activationOther_;
  if (slot == nullptr) {
    const std::string result = code == 0 ? "ok" : zeebe::StatusCodeName(static_cast<zeebe::StatusCode>(code));
    slot = &activations_->Add({{"result", result}});
  }
  return *slot;
}

void Metrics::ActivationEnded(int code, size_t jobs) {
  // Only a call that ended well counts as an answer, even when it brought no jobs: an idle gateway
  // is still a reachable one. Relaxed order is enough because no other data is published through
  // this value.
  if (code == 0) {
    gatewayAnswered_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  ActivationCounter(code).Increment();
  if (jobs > 0) activatedPoll_->Increment(static_cast<double>(jobs));
}

void Metrics::JobStreamed() { activatedStream_->Increment(); }

void Metrics::Slots(int free, int held) {
  slotsFree_->Set(free);
  slotsHeld_->Set(held);
}

void Metrics::Unexpected(zeebe::UnexpectedJob what) {
  // A negative value turns into a huge one when made unsigned, so the single comparison covers
  // both ends.
  const auto i = static_cast<size_t>(what);
  if (i < unexpected_.size()) unexpected_[i]->Increment();
}

void Metrics::StreamOpen(bool open) {
  streamOpen_->Set(open ? 1 : 0);
  streamState_.store(open ? 1 : 0, std::memory_order_relaxed);
}

// The state is -1 while no stream is in use, 0 when it is closed and 1 when open. The exchange
// only succeeds from -1, so a stream that has already reported itself open is not set back to
// closed.
void Metrics::StreamEnabled() {
  int off = -1;
  streamState_.compare_exchange_strong(off, 0, std::memory_order_relaxed);
}

std::optional<bool> Metrics::StreamState() const {
  // An empty result means that streaming is not in use, which callers can tell apart from a stream
  // that is down.
  const int state = streamState_.load(std::memory_order_relaxed);
  if (state < 0) return std::nullopt;
  return state == 1;
}

void Metrics::JobsLeft(size_t n) {
  if (n > 0) left_->Increment(static_cast<double>(n));
}

// The hooks capture this, so the Metrics object must outlive the worker that calls them. An
// expired job goes to the same counter as jobs dropped by a stop: one expired and two dropped make
// 3.
zeebe::WorkerHooks Metrics::WorkerHooks() {
  zeebe::WorkerHooks hooks;
  hooks.activation = [this](int code, size_t jobs) { ActivationEnded(code, jobs); };
  hooks.expired = [this] { JobsLeft(1); };
  hooks.streamed = [this] { JobStreamed(); };
  hooks.streamOpen = [this](bool open) { StreamOpen(open); };
  hooks.slots = [this](int free, int held) { Slots(free, held); };
  hooks.unexpected = [this](zeebe::UnexpectedJob what) { Unexpected(what); };
  hooks.stuck = [this](bool stuck) { WorkerStuck(stuck); };
  return hooks;
}

bool Metrics::GatewayAnsweredSince(SteadyClock::time_point since) const {
  // Compares raw tick counts, which works because ActivationEnded stores them from the same steady
  // clock. An answer at exactly since counts.
  return gatewayAnswered_.load(std::memory_order_relaxed) >= since.time_since_epoch().count();
}

std::string Metrics::Page() const { return prometheus::TextSerializer().Serialize(registry_->Collect()); }

}  // namespace vantrel::app::metrics
