#pragma once

// Builds a job worker: the settings a user may change, then Open.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/init/zeebe/job_worker.h"

namespace vantrel::zeebe {

class JobActivator;  // the transport's activation call (activator.h)

// Builds a job worker on a client. Not thread-safe; Open may be called once per builder.
class JobWorkerBuilder {
 public:
  JobWorkerBuilder(std::shared_ptr<JobActivator> activator, std::shared_ptr<JobClient> jobs);

  JobWorkerBuilder& JobType(std::string type);
  JobWorkerBuilder& Handler(JobHandler handler);
  JobWorkerBuilder& Name(std::string name);
  JobWorkerBuilder& MaxJobsActive(int32_t n);
  JobWorkerBuilder& Concurrency(int n);
  JobWorkerBuilder& PollInterval(std::chrono::milliseconds d);
  JobWorkerBuilder& PollThreshold(double t);
  JobWorkerBuilder& Timeout(std::chrono::milliseconds d);
  JobWorkerBuilder& RequestTimeout(std::chrono::milliseconds d);
  JobWorkerBuilder& FetchVariables(std::vector<std::string> names);
  JobWorkerBuilder& TenantIds(std::vector<std::string> ids);
  // A job stream beside polling (WorkerSettings::stream).
  JobWorkerBuilder& Stream(bool on);
  JobWorkerBuilder& StreamSilence(std::chrono::milliseconds d);
  // The lock jobs are handed back with at Close; 0: none are (WorkerSettings::handBack).
  JobWorkerBuilder& HandBack(std::chrono::milliseconds lock);
  // How long slots held for no job with none free make the worker stuck (WorkerSettings::stuckAfter).
  JobWorkerBuilder& StuckAfter(std::chrono::milliseconds d);
  // Seam for the poll back-off's jitter: returns a value in [-1, 1]; default uniform random.
  JobWorkerBuilder& Jitter(std::function<double()> jitter);
  JobWorkerBuilder& Hooks(WorkerHooks hooks);

  const WorkerSettings& settings() const { return settings_; }

  // Starts the worker's threads; the first activation goes out at once.
  std::unique_ptr<JobWorker> Open();

 private:
  std::shared_ptr<JobActivator> activator_;
  std::shared_ptr<JobClient> jobs_;
  WorkerSettings settings_;
  JobHandler handler_;
  std::function<double()> jitter_;
};

}  // namespace vantrel::zeebe
