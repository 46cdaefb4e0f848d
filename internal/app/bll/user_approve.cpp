/*
 * Opens a job worker for one job type and puts each job it delivers through RunFlowJob, with one
 * record builder and one step cache shared by the handler threads. Start reads the stored hooks
 * and options while it builds the worker, so they must be set before it. The handler captures
 * this, so the object must stay alive until the cleanup returned by Start has run.
 */
#include "internal/app/bll/user_approve.h"

#include "internal/app/bll/flow_job.h"
#include "service/flow/flow_task.h"

namespace vantrel::app::bll {

UserApprove::UserApprove(std::shared_ptr<zeebe::Client> zbc, std::shared_ptr<flow::Platform> platform,
                         std::string jobType, context::Context calls, timex::WallNow now)
    : zbc_(std::move(zbc)),
      platform_(std::move(platform)),
      jobType_(std::move(jobType)),
      calls_(std::move(calls)),
      buildRecord_(NewApprovalRecordBuilder(timex::OrSystemClock(std::move(now)))) {}

void UserApprove::Observe(std::shared_ptr<JobObserver> jobs, zeebe::WorkerHooks hooks) {
  observer_ = std::move(jobs);
  hooks_ = std::move(hooks);
}

std::function<void()> UserApprove::Start() {
  worker_ = zbc_->NewJobWorker()
                .JobType(jobType_)
                .Concurrency(options_.handlers)
                .MaxJobsActive(options_.maxJobsActive)
                .TenantIds(options_.tenantIds)
                .Stream(options_.stream)
                .HandBack(options_.handBack ? kHandBackLock : std::chrono::milliseconds(0))
                .Hooks(hooks_)
                .Handler([this](zeebe::JobClient& client, const zeebe::ActivatedJob& job) { handleJob(client, job); })
                .Open();
  // The cleanup holds its own reference to the worker. Close must come first: AwaitClose waits for
  // an end that Close sets off.
  return [worker = worker_] {
    worker->Close();
    worker->AwaitClose();
  };
}

// Adds two separate counts: jobs that ended as kLeft here and jobs the worker dropped. Before
// Start there is no worker, and its share is 0.
size_t UserApprove::JobsLeft() const { return cutShort_.load() + (worker_ ? worker_->JobsDropped() : 0); }

void UserApprove::handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) const {
  if (!observer_) {
    const flow::FlowResult result =
        RunFlowJob(calls_, client, job, *platform_, buildRecord_, stepCache_, options_.retryBackOff);
    if (result.outcome == flow::Outcome::kLeft) ++cutShort_;
    return;
  }
  observer_->JobStarted();
  using SteadyClock = std::chrono::steady_clock;
  // A default time_point means no activation was noted. Otherwise the time includes the wait for a
  // free handler.
  const SteadyClock::time_point since =
      job.activatedAt != SteadyClock::time_point{} ? job.activatedAt : SteadyClock::now();
  const flow::FlowResult result =
      RunFlowJob(calls_, client, job, *platform_, buildRecord_, stepCache_, options_.retryBackOff);
  if (result.outcome == flow::Outcome::kLeft) ++cutShort_;
  observer_->JobDone(result.outcome, result.step, std::chrono::duration<double>(SteadyClock::now() - since).count());
}

}  // namespace vantrel::app::bll
