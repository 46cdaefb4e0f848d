#include "service/init/zeebe/worker.h"

#include <algorithm>
#include <utility>

#include "service/init/zeebe/activator.h"

namespace vantrel::zeebe {

Worker::Worker(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator,
               std::shared_ptr<JobClient> client, JobHandler handler, std::function<double()> jitter)
    : queue_(static_cast<std::size_t>(std::max(settings.maxJobsActive, 1))),
      poller_(settings, std::move(activator), queue_, std::move(jitter)),
      pool_(settings.concurrency, queue_, std::move(handler), std::move(client), [this] { poller_.JobFinished(); },
            settings.timeout, {}, settings.hooks.expired) {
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

}  // namespace vantrel::zeebe
