#include "service/init/zeebe/poller.h"

#include <cmath>
#include <limits>
#include <utility>

#include "service/logger/entry.h"

namespace vantrel::zeebe {

Poller::Poller(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator, JobQueue<ActivatedJob>& queue,
               std::function<double()> jitter)
    : settings_(settings),
      activator_(std::move(activator)),
      queue_(queue),
      backoff_(BackoffSettings(settings.pollInterval), std::move(jitter)),
      delay_(settings.pollInterval),
      threshold_(Threshold(settings)) {}

Poller::~Poller() { Close(); }

int Poller::Threshold(const WorkerSettings& settings) {
  return static_cast<int>(std::round(settings.maxJobsActive * settings.pollThreshold));
}

backoff::Settings Poller::BackoffSettings(std::chrono::milliseconds pollInterval) {
  backoff::Settings s;
  s.mode = backoff::Mode::kProportional;
  s.start = pollInterval;
  s.min = std::chrono::milliseconds(50);
  // Short enough that a gateway which comes back is polled within seconds: an activation
  // made while the channel reconnects fails at once, so only a poll after the channel is
  // connected again (channel.h) finds it.
  s.max = std::chrono::milliseconds(2000);
  s.factor = 1.6;
  s.ratio = 0.1;
  return s;
}

void Poller::Start() { thread_ = std::thread([this] { Run(); }); }

void Poller::JobFinished() {
  std::lock_guard lock(mu_);
  ++finished_;
  // Wake the poller only when it has something to do: above the threshold it would count
  // the job and go back to sleep, a context switch per job for nothing.
  if (remaining_ - finished_ <= threshold_) cv_.notify_one();
}

void Poller::BeginClose() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_one();
  }
  stop_.Cancel();
}

void Poller::Close() {
  BeginClose();
  if (thread_.joinable()) thread_.join();
}

void Poller::Run() {
  using Clock = std::chrono::steady_clock;
  auto nextPoll = Clock::now();  // the first activation goes out at once
  for (;;) {
    int remaining = 0;
    {
      std::unique_lock lock(mu_);
      // While backing off only the timer ends the wait: finished jobs must not turn a
      // failing gateway into a busy loop.
      cv_.wait_until(lock, nextPoll, [&] { return closing_ || (finished_ > 0 && failures_ == 0); });
      if (closing_) return;
      remaining_ -= finished_;
      finished_ = 0;
      remaining = remaining_;
    }
    if (remaining > threshold_) {
      nextPoll = Clock::now() + delay_;
      continue;
    }
    if (activator_->Closed()) {
      // The client was closed under us: nothing can be activated any more.
      nextPoll = Clock::now() + std::chrono::hours(24);
      continue;
    }
    size_t brought = 0;
    CallStatus status = Activate(settings_.maxJobsActive - remaining, &brought);
    if (settings_.hooks.activation && !stop_.Done()) settings_.hooks.activation(static_cast<int>(status.code), brought);
    if (status.ok()) {
      failures_ = 0;
      delay_ = settings_.pollInterval;
      nextPoll = Clock::now() + delay_;
      continue;
    }
    if (stop_.Done() || activator_->Closed()) continue;  // our own close
    delay_ = backoff_.Delay(failures_);
    if (failures_ < std::numeric_limits<int>::max()) ++failures_;
    logger::Errorf("activate jobs of type %s failed, next attempt in %d ms: %s", settings_.jobType,
                static_cast<long long>(delay_.count()), status.Text());
    nextPoll = Clock::now() + delay_;
  }
}

CallStatus Poller::Activate(int maxJobs, size_t* brought) {
  ActivationRequest request;
  request.type = settings_.jobType;
  request.worker = settings_.name;
  request.timeoutMs = settings_.timeout.count();
  request.maxJobsToActivate = maxJobs;
  request.fetchVariables = settings_.fetchVariables;
  request.requestTimeoutMs = settings_.requestTimeout.count();
  // The long poll's own bound: the time the gateway may wait plus a margin for the answer.
  // A request time-out of 0 (the gateway's default) or below 0 (no long poll) is bounded as
  // the default long poll is, never by a deadline that the wait itself would reach.
  const auto longPoll = settings_.requestTimeout > std::chrono::milliseconds(0) ? settings_.requestTimeout
                                                                                : kGatewayDefaultLongPoll;
  const auto deadline = longPoll + settings_.requestTimeoutOffset;
  return activator_->ActivateJobs(request, deadline, stop_, [&](std::vector<ActivatedJob>&& jobs) {
    {
      std::lock_guard lock(mu_);
      remaining_ += static_cast<int>(jobs.size());
    }
    *brought += jobs.size();
    // The handlers judge a job's lock by this moment on this machine's monotonic clock, not
    // by the broker's deadline read against a wall clock that may be set differently.
    const auto arrived = std::chrono::steady_clock::now();
    for (ActivatedJob& job : jobs) job.activatedAt = arrived;
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (!queue_.Push(std::move(jobs[i]))) {
        // Closing: the engine hands the rest out again after their time-out.
        dropped_ += static_cast<int>(jobs.size() - i);
        return;
      }
    }
  });
}

}  // namespace vantrel::zeebe
