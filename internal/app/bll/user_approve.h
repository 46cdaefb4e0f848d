#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "internal/app/bll/approval_record.h"
#include "internal/app/bll/worker_options.h"
#include "service/flow/flow_task.h"
#include "service/flow/platform.h"
#include "service/flow/text_cache.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/context/context.h"
#include "service/util/timex/clock.h"

namespace vantrel::app::bll {

// What the worker reports for counting, when given to Observe. Called on the handler
// threads; keep it cheap.
class JobObserver {
 public:
  virtual ~JobObserver() = default;
  // A handler took a job and runs it now.
  virtual void JobStarted() = 0;
  // The job ended: its outcome, where its road ended, and the seconds from its activation
  // (from JobStarted when the worker did not note the activation).
  virtual void JobDone(flow::Outcome outcome, flow::Step step, double seconds) = 0;
};

// The approval worker: one Zeebe job worker for the configured job type, every job turned
// into an approval flow task. Built once by the assembly, which owns the clients it is given
// and closes them after the worker.
class UserApprove {
 public:
  // zbc opens the job worker and fails jobs; platform answers the pipeline's platform calls
  // (from every handler thread at once). calls is the context of every job's work, handed to
  // each platform call and fail-job command: cancelling it cuts the jobs in hand short (their
  // platform calls, Redis waits and fail-job commands end at once; see CutShort).
  UserApprove(std::shared_ptr<zeebe::Client> zbc, std::shared_ptr<flow::Platform> platform, std::string jobType,
              context::Context calls = context::Context::Background(), timex::WallNow now = nullptr);

  // Reports each job to jobs and gives the job worker hooks; before Start, at most once.
  void Observe(std::shared_ptr<JobObserver> jobs, zeebe::WorkerHooks hooks);

  // How the job worker takes its jobs; before Start (the defaults otherwise).
  void Configure(WorkerOptions options) { options_ = std::move(options); }

  // Opens the job worker. The cleanup closes it: polling stops, each handler finishes the
  // job it holds, and it returns once every worker thread has stopped.
  std::function<void()> Start();

  // Cancels the jobs' context: the jobs in hand end at once, neither saved nor failed.
  void CutShort() const { calls_.Cancel(); }
  // Jobs left to the engine so far: cut short, or activated and dropped by the closing worker.
  size_t JobsLeft() const;
  // Of those, the jobs the closing worker dropped before a handler took them.
  size_t JobsDropped() const { return worker_ ? worker_->JobsDropped() : 0; }

  // Runs one job through the flow task pipeline with the approval record builder.
  void handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) const;

 private:
  const std::shared_ptr<zeebe::Client> zbc_;
  const std::shared_ptr<flow::Platform> platform_;  // the pipeline's calls (thread-safe)
  std::string jobType_;
  const context::Context calls_;
  const flow::Handler buildRecord_;     // the approval record builder, shared by every job
  mutable flow::StepCache stepCache_;   // the headers and configurations read, shared by every job (thread-safe)
  std::shared_ptr<zeebe::JobWorker> worker_;  // set once by Start
  std::shared_ptr<JobObserver> observer_;     // set before Start, may stay null
  zeebe::WorkerHooks hooks_;                  // set before Start
  WorkerOptions options_;                     // set before Start
  mutable std::atomic<size_t> cutShort_{0};
};

}  // namespace vantrel::app::bll
