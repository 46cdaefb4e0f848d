#include "service/init/zeebe/worker.h"

#include <algorithm>
#include <utility>

#include "service/init/zeebe/activator.h"

namespace zeebe {

Worker::Worker(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator,
               std::shared_ptr<JobClient> client, JobHandler handler, std::function<double()> jitter)
    : queue_(static_cast<std::size_t>(std::max(settings.maxJobsActive, 1))),
      poller_(settings, std::move(activator), queue_, std::move(jitter)),
      pool_(settings.concurrency, queue_, std::move(handler), std::move(client), [this] { poller_.JobFinished(); }) {
  poller_.Start();
}

Worker::~Worker() { Close(); }

void Worker::Close() {
  std::lock_guard closing(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  // Polling stops first, so no activation begins once the close has: a poll that started
  // now would only fetch jobs for the queue to drop. Then the queue drops the jobs it holds,
  // so from here on no job reaches a handler.
  poller_.BeginClose();  // also cancels the pending long poll
  const size_t dropped = queue_.Close();
  poller_.Close();
  pool_.Close();  // waits for the handlers' current jobs
  std::lock_guard lock(mu_);
  dropped_ = dropped;
  closed_ = true;
  closedCv_.notify_all();
}

void Worker::AwaitClose() {
  std::unique_lock lock(mu_);
  closedCv_.wait(lock, [&] { return closed_; });
}

size_t Worker::JobsDropped() const {
  std::lock_guard lock(mu_);
  return dropped_ + static_cast<size_t>(poller_.Dropped());
}

JobWorkerBuilder::JobWorkerBuilder(std::shared_ptr<JobActivator> activator, std::shared_ptr<JobClient> jobs)
    : activator_(std::move(activator)), jobs_(std::move(jobs)) {}

JobWorkerBuilder& JobWorkerBuilder::JobType(std::string type) {
  settings_.jobType = std::move(type);
  return *this;
}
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
JobWorkerBuilder& JobWorkerBuilder::FetchVariables(std::vector<std::string> names) {
  settings_.fetchVariables = std::move(names);
  return *this;
}
JobWorkerBuilder& JobWorkerBuilder::Jitter(std::function<double()> jitter) {
  jitter_ = std::move(jitter);
  return *this;
}

std::unique_ptr<JobWorker> JobWorkerBuilder::Open() {
  return std::make_unique<Worker>(settings_, activator_, jobs_, handler_, jitter_);
}

}  // namespace zeebe
