/*
 * Collects a worker's settings, handler and jitter through chained setters, then passes them with
 * the activator and job client to a new Worker in Open. Setters store values unchecked, and a
 * repeated call replaces the earlier value. WorkerSettings::requestTimeoutOffset has no setter
 * here, so it keeps its default.
 */
#include "service/init/zeebe/builder.h"

#include <utility>

#include "service/init/zeebe/worker.h"

namespace vantrel::zeebe {

// Both pointers may share one object: GatewayClient::NewJobWorker passes itself twice. They are
// only stored until Open, so a builder made just to inspect its settings can take null for both.
JobWorkerBuilder::JobWorkerBuilder(std::shared_ptr<JobActivator> activator, std::shared_ptr<JobClient> jobs)
    : activator_(std::move(activator)), jobs_(std::move(jobs)) {}

JobWorkerBuilder& JobWorkerBuilder::JobType(std::string type) {
  settings_.jobType = std::move(type);
  return *this;
}
// Kept beside settings_, not in it, so settings() does not show the handler; the same goes for the
// jitter.
JobWorkerBuilder& JobWorkerBuilder::Handler(JobHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::Name(std::string name) {
  settings_.name = std::move(name);
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::MaxJobsActive(int32_t n) {
  settings_.maxJobsActive = n;
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::Concurrency(int n) {
  settings_.concurrency = n;
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::PollInterval(std::chrono::milliseconds d) {
  settings_.pollInterval = d;
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::PollThreshold(double t) {
  settings_.pollThreshold = t;
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::Timeout(std::chrono::milliseconds d) {
  settings_.timeout = d;
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::RequestTimeout(std::chrono::milliseconds d) {
  settings_.requestTimeout = d;
  return *this;
}
// Replaces the whole list: a second call does not add names to the first.
JobWorkerBuilder& JobWorkerBuilder::FetchVariables(std::vector<std::string> names) {
  settings_.fetchVariables = std::move(names);
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::TenantIds(std::vector<std::string> ids) {
  settings_.tenantIds = std::move(ids);
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::Stream(bool on) {
  settings_.stream = on;
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::StreamSilence(std::chrono::milliseconds d) {
  settings_.streamSilence = d;
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::HandBack(std::chrono::milliseconds lock) {
  settings_.handBack = lock;
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::StuckAfter(std::chrono::milliseconds d) {
  settings_.stuckAfter = d;
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::Jitter(std::function<double()> jitter) {
  jitter_ = std::move(jitter);
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::Hooks(WorkerHooks hooks) {
  settings_.hooks = std::move(hooks);
  return *this;
}

// Worker is named only in this function, so callers of builder.h depend on the JobWorker interface
// alone.
std::unique_ptr<JobWorker> JobWorkerBuilder::Open() {
  return std::make_unique<Worker>(settings_, activator_, jobs_, handler_, jitter_);
}

}  // namespace vantrel::zeebe
