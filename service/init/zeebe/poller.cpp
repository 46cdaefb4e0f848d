#include "service/init/zeebe/poller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "service/logger/entry.h"

namespace vantrel::zeebe {

Poller::Poller(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator, JobSlots& slots,
               Intake& intake, std::function<double()> jitter)
    : settings_(settings),
      activator_(std::move(activator)),
      slots_(slots),
      intake_(intake),
      backoff_(BackoffSettings(settings.pollInterval), std::move(jitter)),
      shortPolls_(settings.stream),
      delay_(settings.pollInterval) {
  slots_.OnRoomForPoll([this] {
    std::lock_guard lock(mu_);
    room_ = true;
    // Wake the poller only when it has something to do: while it backs off it would go
    // back to sleep, a context switch per job for nothing.
    if (wakeOnRoom_) cv_.notify_one();
  });
}

Poller::~Poller() { Close(); }

int Poller::Threshold(const WorkerSettings& settings) {
  return static_cast<int>(std::round(settings.maxJobsActive * settings.pollThreshold));
}

backoff::Settings Poller::BackoffSettings(std::chrono::milliseconds pollInterval) {
  backoff::Settings s;
  s.mode = backoff::Mode::kProportional;
  s.start = pollInterval;
  s.min = std::chrono::milliseconds(50);
  // Short enough that a gateway which comes back, or stops refusing, is polled (and a job
  // stream opened) within 2 s: an activation made while the channel reconnects fails at once,
  // so only a poll after the channel is connected again (channel.h) finds it. With the 10 %
  // of jitter the longest pause is 1.76 s, which leaves the poll and the job's save inside
  // the 2 s.
  s.max = std::chrono::milliseconds(1600);
  s.factor = 1.6;
  s.ratio = 0.1;
  return s;
}

void Poller::Start() { thread_ = std::thread([this] { Run(); }); }

void Poller::StreamEnded() {
  std::lock_guard lock(mu_);
  pollNow_ = true;
  cv_.notify_one();
}

void Poller::OnPolledJobs(std::function<void(size_t)> observer) { polledJobs_ = std::move(observer); }

void Poller::OnTurn(std::function<void()> observer) { turn_ = std::move(observer); }

void Poller::BeginClose(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_one();
    if (shortPolls_ && grace > std::chrono::milliseconds(0)) {
      pollEnded_.wait_for(lock, grace, [&] { return !polling_; });
    }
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
    {
      std::unique_lock lock(mu_);
      // While backing off only the timer ends the wait: finished jobs must not turn a
      // failing gateway, or a stream that delivers everything, into a busy loop.
      wakeOnRoom_ = failures_ == 0 && emptyPolls_ == 0;
      cv_.wait_until(lock, nextPoll, [&] { return closing_ || pollNow_ || (room_ && wakeOnRoom_); });
      if (closing_) return;
      if (pollNow_) emptyPolls_ = 0;
      pollNow_ = false;
      room_ = false;
    }
    if (turn_) turn_();
    // The slots asked for are reserved until the poll ends, so the stream cannot take them
    // meanwhile and push the count past maxJobsActive.
    int ask = 0;
    {
      // Reserved and marked in flight under the lock, so a close either sees the poll or
      // stops it from going out.
      std::lock_guard lock(mu_);
      if (closing_) return;
      ask = activator_->Closed() ? 0 : slots_.ReserveForPoll();
      polling_ = ask > 0;
    }
    if (ask == 0) {
      // Above the threshold, or the client was closed under us (nothing can be activated
      // any more).
      nextPoll = Clock::now() + (activator_->Closed() ? std::chrono::hours(24) : delay_);
      continue;
    }
    size_t brought = 0;
    const context::Context call = stop_.WithCancel();
    const CallStatus status = Activate(ask, call, &brought);
    slots_.EndPoll();
    {
      std::lock_guard lock(mu_);
      polling_ = false;
      pollEnded_.notify_all();
    }
    if (settings_.hooks.activation && !stop_.Done()) settings_.hooks.activation(static_cast<int>(status.code), brought);
    if (brought > 0 && polledJobs_) polledJobs_(brought);
    if (status.ok()) {
      failures_ = 0;
      if (shortPolls_ && brought == 0) {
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

CallStatus Poller::Activate(int maxJobs, const context::Context& call, size_t* brought) {
  ActivationRequest request;
  request.type = settings_.jobType;
  request.worker = settings_.name;
  request.timeoutMs = settings_.timeout.count();
  request.maxJobsToActivate = maxJobs;
  request.fetchVariables = settings_.fetchVariables;
  request.requestTimeoutMs = shortPolls_ ? -1 : settings_.requestTimeout.count();
  request.tenantIds = settings_.tenantIds;
  // The long poll's own bound: the time the gateway may wait plus a margin for the answer.
  // A request time-out of 0 (the gateway's default) or below 0 (no long poll) is bounded as
  // the default long poll is, never by a deadline that the wait itself would reach.
  const auto longPoll = settings_.requestTimeout > std::chrono::milliseconds(0) ? settings_.requestTimeout
                                                                                : kGatewayDefaultLongPoll;
  const auto deadline = longPoll + settings_.requestTimeoutOffset;
  return activator_->ActivateJobs(request, deadline, call, [&](std::vector<ActivatedJob>&& jobs) {
    *brought += jobs.size();
    // The handlers judge a job's lock by this moment on this machine's monotonic clock, not
    // by the broker's deadline read against a wall clock that may be set differently.
    const auto arrived = std::chrono::steady_clock::now();
    for (ActivatedJob& job : jobs) {
      job.activatedAt = arrived;
      // Closing: the queue keeps the job for the worker, which hands it back or leaves it
      // to its time-out.
      if (!intake_.FromPoll(std::move(job))) ++dropped_;
    }
  });
}

}  // namespace vantrel::zeebe
