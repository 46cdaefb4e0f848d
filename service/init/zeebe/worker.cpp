#include "service/init/zeebe/worker.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "service/init/zeebe/activator.h"
#include "service/logger/entry.h"

namespace vantrel::zeebe {

namespace {

// The hand-back at a stop is bounded as a whole, so a gateway that hangs cannot hold the
// stop for a command deadline per job.
constexpr std::chrono::seconds kHandBackBound{5};
// At a stop with hand-back, the stream is read on until a read waits this long for the
// network (its receive window is empty), and no longer than the bound: a gateway that keeps
// pushing must not hold the stop.
constexpr std::chrono::milliseconds kDrainQuiet{100};
constexpr std::chrono::milliseconds kDrainBound{1000};

std::function<void(const JobSlots::Counts&)> SlotsObserver(const WorkerHooks& hooks) {
  if (!hooks.slots) return {};
  // Reserved by a poll or taken by the stream, a slot still waits for a job: it is free to
  // whoever reads the gauges.
  return [hook = hooks.slots](const JobSlots::Counts& c) { hook(c.free + c.reserved + c.taken, c.held); };
}

std::function<void()> TooLargeHook(const WorkerHooks& hooks) {
  if (!hooks.unexpected) return {};
  return [hook = hooks.unexpected] { hook(UnexpectedJob::kTooLarge); };
}

}  // namespace

Worker::Worker(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator,
               std::shared_ptr<JobClient> client, JobHandler handler, std::function<double()> jitter)
    : settings_(settings),
      client_(client),
      queue_(static_cast<std::size_t>(std::max(settings.maxJobsActive, 1))),
      slots_(std::max(settings.maxJobsActive, 1), Poller::Threshold(settings), SlotsObserver(settings.hooks)),
      intake_(settings, queue_, slots_),
      poller_(settings, activator, slots_, intake_, jitter),
      streamer_(settings.stream ? std::make_unique<Streamer>(settings, activator, slots_, intake_, poller_, jitter)
                                : nullptr),
      pool_(settings.concurrency, queue_, std::move(handler), std::move(client),
            [this](int64_t key) { intake_.Finished(key); }, settings.timeout, {}, settings.hooks.expired,
            TooLargeHook(settings.hooks)),
      stuckWatch_(settings.stuckAfter) {
  if (streamer_) poller_.OnPolledJobs([this](size_t jobs) { streamer_->PolledJobs(jobs); });
  poller_.OnTurn([this] { WatchCount(); });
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
  const bool handBack = settings_.handBack.count() > 0;
  // Polling stops first, so no activation begins once the close has: a poll that started
  // now would only fetch jobs for the queue to keep. Then the queue closes, so from here on
  // no job reaches a handler and every job taken goes to the queue's keep.
  // With hand-back, a short poll in flight may end first: what it brings goes back too.
  poller_.BeginClose(handBack ? kDrainBound : std::chrono::milliseconds(0));
  queue_.Close();
  if (streamer_) {
    // With hand-back, what the gateway pushed into the stream's receive window is read out
    // first, to go back with the rest; without it, the stream ends at once.
    if (handBack) {
      streamer_->Drain(kDrainQuiet, kDrainBound);
    } else {
      streamer_->BeginClose();
    }
  }
  slots_.Close();
  poller_.Close();
  if (streamer_) streamer_->Close();
  // Every job taken and not started: those the queue held and those that came after it
  // closed. Handed back before the running jobs are waited for, so another worker has them
  // within seconds.
  const std::deque<ActivatedJob> left = queue_.TakeLeft();
  const size_t handedBack = handBack ? HandBack(left) : 0;
  for (const ActivatedJob& job : left) slots_.Finished(job.key);
  pool_.Close();  // waits for the handlers' current jobs
  // Jobs that waited for a job of the same key are not handed back: that one ran meanwhile.
  size_t letGo = intake_.LetWaitingGo();
  for (const ActivatedJob& job : queue_.TakeLeft()) {
    slots_.Finished(job.key);
    ++letGo;
  }
  std::lock_guard lock(mu_);
  dropped_ = left.size() - handedBack + letGo;
  closed_ = true;
  closedCv_.notify_all();
}

void Worker::WatchCount() {
  const auto now = StuckWatch::Clock::now();
  const JobSlots::Counts c = slots_.Snapshot();
  switch (stuckWatch_.Look(c, queue_.size(), pool_.Running(), now)) {
    case StuckWatch::Change::kNone:
      return;
    case StuckWatch::Change::kStuck:
      logger::Errorf("job worker of type %s is stuck: %d of its %d job slots held for no job (none queued, none "
                     "running) and none free for %d ms; it takes no job until restarted",
                     settings_.jobType, static_cast<long long>(c.held + c.taken),
                     static_cast<long long>(slots_.max()), static_cast<long long>(stuckWatch_.HeldFor(now).count()));
      if (settings_.hooks.stuck) settings_.hooks.stuck(true);
      return;
    case StuckWatch::Change::kFreed:
      logger::Warnf("job worker of type %s has free job slots again", settings_.jobType);
      if (settings_.hooks.stuck) settings_.hooks.stuck(false);
      return;
  }
}

size_t Worker::HandBack(const std::deque<ActivatedJob>& jobs) {
  const context::Context bound = context::Context::Background().WithTimeout(kHandBackBound);
  size_t handedBack = 0;
  size_t expiring = 0;
  std::unordered_set<int64_t> sent;
  for (const ActivatedJob& job : jobs) {
    // UpdateJobTimeout names only the key: sent for a job whose lock may run out before the
    // command lands, it could shorten the lock of whoever holds the job by then.
    const bool arrivalKnown = job.activatedAt != std::chrono::steady_clock::time_point{};
    if (arrivalKnown && settings_.timeout.count() > 0 &&
        job.activatedAt + settings_.timeout <= bound.Deadline()) {
      ++expiring;
      continue;
    }
    if (!sent.insert(job.key).second) continue;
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
  if (expiring > 0) {
    logger::Warnf("%d jobs of type %s not handed back: their activation time-out runs out before the hand-back's "
                  "deadline; left to the engine",
                  static_cast<long long>(expiring), settings_.jobType);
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
