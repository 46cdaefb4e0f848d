#include "service/init/zeebe/worker.h"

#include <algorithm>
#include <utility>

#include "service/init/zeebe/activator.h"
#include "service/logger/entry.h"

namespace vantrel::zeebe {

namespace {

// The hand-back at a stop is bounded as a whole, so a gateway that hangs cannot hold the
// stop for a command deadline per job.
constexpr std::chrono::seconds kHandBackBound{5};

}  // namespace

Worker::Worker(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator,
               std::shared_ptr<JobClient> client, JobHandler handler, std::function<double()> jitter)
    : settings_(settings),
      client_(client),
      queue_(static_cast<std::size_t>(std::max(settings.maxJobsActive, 1))),
      poller_(settings, activator, queue_, jitter),
      streamer_(settings.stream ? std::make_unique<Streamer>(settings, activator, queue_, poller_, jitter) : nullptr),
      pool_(settings.concurrency, queue_, std::move(handler), std::move(client), [this] { poller_.JobFinished(); },
            settings.timeout, {}, settings.hooks.expired) {
  if (streamer_) poller_.OnPolledJobs([this](size_t jobs) { streamer_->PolledJobs(jobs); });
  poller_.Start();
  if (streamer_) streamer_->Start();
}

Worker::~Worker() { Close(); }

void Worker::Close() {
  std::lock_guard closing(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  // Polling and the stream stop first, so no activation begins once the close has: a poll
  // that started now would only fetch jobs for the queue to drop. Then the queue drops the
  // jobs it holds, so from here on no job reaches a handler.
  poller_.BeginClose();  // also cancels the pending long poll
  if (streamer_) streamer_->BeginClose();
  queue_.Close();
  poller_.Close();
  if (streamer_) streamer_->Close();
  // Every job taken and not started: those the queue held and those that came after it
  // closed. Handed back before the running jobs are waited for, so another worker has them
  // within seconds.
  const std::deque<ActivatedJob> left = queue_.TakeLeft();
  const size_t handedBack = settings_.handBack.count() > 0 ? HandBack(left) : 0;
  pool_.Close();  // waits for the handlers' current jobs
  std::lock_guard lock(mu_);
  dropped_ = left.size() - handedBack;
  closed_ = true;
  closedCv_.notify_all();
}

size_t Worker::HandBack(const std::deque<ActivatedJob>& jobs) {
  const context::Context bound = context::Context::Background().WithTimeout(kHandBackBound);
  size_t handedBack = 0;
  for (const ActivatedJob& job : jobs) {
    const errors::Error err = client_->SendUpdateJobTimeout(bound, job.key, settings_.handBack);
    if (!err) {
      ++handedBack;
      continue;
    }
    if (IsUnimplemented(err)) {
      logger::Warnf("the gateway cannot hand jobs back (%s); %d jobs of type %s are left to their activation time-out",
                    err.message(), static_cast<long long>(jobs.size() - handedBack), settings_.jobType);
      return handedBack;
    }
    logger::Warnf("job %d could not be handed back, left to its activation time-out: %s", job.key, err.message());
  }
  if (handedBack > 0) {
    logger::WithContext().Infof("handed %d jobs of type %s back to the engine", static_cast<long long>(handedBack),
                  settings_.jobType);
  }
  return handedBack;
}

void Worker::AwaitClose() {
  std::unique_lock lock(mu_);
  closedCv_.wait(lock, [&] { return closed_; });
}

size_t Worker::JobsDropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace vantrel::zeebe
