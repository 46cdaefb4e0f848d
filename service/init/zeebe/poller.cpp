#include "service/init/zeebe/poller.h"

#include <algorithm>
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
  // Wake the poller only when it has something to do: above the threshold, or while it backs
  // off, it would count the job and go back to sleep, a context switch per job for nothing.
  if (wakeOnFinish_ && remaining_ - finished_ <= threshold_) cv_.notify_one();
  if (slotWanted_) slotCv_.notify_one();
}

bool Poller::TakeSlot(const context::Context& until) {
  std::unique_lock lock(mu_);
  slotWanted_ = true;
  slotCv_.wait(lock, [&] {
    return closing_ || until.Done() || remaining_ - finished_ + asked_ < settings_.maxJobsActive;
  });
  slotWanted_ = false;
  if (closing_ || until.Done()) return false;
  ++remaining_;
  return true;
}

void Poller::WakeSlotWaiter() {
  std::lock_guard lock(mu_);
  slotCv_.notify_all();
}

void Poller::ReturnSlot() {
  std::lock_guard lock(mu_);
  --remaining_;
  if (remaining_ - finished_ <= threshold_) cv_.notify_one();
}

void Poller::StreamOpen(bool open) {
  context::Context parked = context::Context::Background();
  {
    std::lock_guard lock(mu_);
    streamOpen_ = open;
    // A stream that ended leaves its jobs to polling at once.
    if (!open) {
      pollNow_ = true;
      cv_.notify_one();
    }
    // A long poll parked at the gateway holds its slots until it ends: the stream that
    // opened meanwhile could take no job, and the jobs pushed to it would wait. It is ended
    // now; the polls that follow are short.
    if (open && longPolling_) {
      parked = pollCall_;
      endedForStream_ = true;
    }
  }
  parked.Cancel();
}

void Poller::OnPolledJobs(std::function<void(size_t)> observer) { polledJobs_ = std::move(observer); }

void Poller::BeginClose() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_one();
    slotCv_.notify_all();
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
    int ask = 0;
    bool shortPoll = false;
    {
      std::unique_lock lock(mu_);
      // While backing off only the timer ends the wait: finished jobs must not turn a
      // failing gateway, or a stream that delivers everything, into a busy loop.
      wakeOnFinish_ = failures_ == 0 && emptyPolls_ == 0;
      cv_.wait_until(lock, nextPoll, [&] { return closing_ || pollNow_ || (finished_ > 0 && wakeOnFinish_); });
      if (closing_) return;
      if (pollNow_) emptyPolls_ = 0;
      pollNow_ = false;
      remaining_ -= finished_;
      finished_ = 0;
      if (remaining_ <= threshold_ && !activator_->Closed()) {
        // The slots asked for are held until the poll ends, so the stream cannot take them
        // meanwhile and push the count past maxJobsActive.
        ask = settings_.maxJobsActive - remaining_;
        asked_ = ask;
        shortPoll = streamOpen_;
      }
    }
    if (ask == 0) {
      // Above the threshold, or the client was closed under us (nothing can be activated
      // any more).
      nextPoll = Clock::now() + (activator_->Closed() ? std::chrono::hours(24) : delay_);
      continue;
    }
    size_t brought = 0;
    const context::Context call = stop_.WithCancel();
    {
      std::lock_guard lock(mu_);
      pollCall_ = call;
      longPolling_ = !shortPoll;
    }
    CallStatus status = Activate(ask, shortPoll, call, &brought);
    {
      std::lock_guard lock(mu_);
      asked_ = 0;
      longPolling_ = false;
      if (endedForStream_ && !stop_.Done()) status = {};  // ended by us for the stream: no failure
      endedForStream_ = false;
      if (slotWanted_) slotCv_.notify_one();
    }
    if (settings_.hooks.activation && !stop_.Done()) settings_.hooks.activation(static_cast<int>(status.code), brought);
    if (brought > 0 && polledJobs_) polledJobs_(brought);
    if (status.ok()) {
      failures_ = 0;
      if (shortPoll && brought == 0) {
        // The stream delivers: polling only looks for what is not pushed, less and less often,
        // and at least twice a second, so a job whose lock ran out waits little. A long poll
        // would cost more beside a stream than these: the thread parked in it takes its
        // turns at reading the connection, and every pushed job then wakes two threads.
        delay_ = std::min(backoff_.Delay(emptyPolls_), kStreamingPollMax);
        if (emptyPolls_ < std::numeric_limits<int>::max()) ++emptyPolls_;
      } else {
        emptyPolls_ = 0;
        delay_ = settings_.pollInterval;
      }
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

CallStatus Poller::Activate(int maxJobs, bool shortPoll, const context::Context& call, size_t* brought) {
  ActivationRequest request;
  request.type = settings_.jobType;
  request.worker = settings_.name;
  request.timeoutMs = settings_.timeout.count();
  request.maxJobsToActivate = maxJobs;
  request.fetchVariables = settings_.fetchVariables;
  request.requestTimeoutMs = shortPoll ? -1 : settings_.requestTimeout.count();
  request.tenantIds = settings_.tenantIds;
  // The long poll's own bound: the time the gateway may wait plus a margin for the answer.
  // A request time-out of 0 (the gateway's default) or below 0 (no long poll) is bounded as
  // the default long poll is, never by a deadline that the wait itself would reach.
  const auto longPoll = settings_.requestTimeout > std::chrono::milliseconds(0) ? settings_.requestTimeout
                                                                                : kGatewayDefaultLongPoll;
  const auto deadline = longPoll + settings_.requestTimeoutOffset;
  return activator_->ActivateJobs(request, deadline, call, [&](std::vector<ActivatedJob>&& jobs) {
    {
      std::lock_guard lock(mu_);
      remaining_ += static_cast<int>(jobs.size());
      asked_ = std::max(0, asked_ - static_cast<int>(jobs.size()));
    }
    *brought += jobs.size();
    // The handlers judge a job's lock by this moment on this machine's monotonic clock, not
    // by the broker's deadline read against a wall clock that may be set differently.
    const auto arrived = std::chrono::steady_clock::now();
    for (ActivatedJob& job : jobs) job.activatedAt = arrived;
    for (ActivatedJob& job : jobs) {
      // Closing: the queue keeps the job for the worker, which hands it back or leaves it
      // to its time-out.
      if (!queue_.Push(std::move(job))) ++dropped_;
    }
  });
}

}  // namespace vantrel::zeebe
