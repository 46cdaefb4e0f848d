#include "service/init/zeebe/streamer.h"

#include <limits>
#include <utility>

#include "service/logger/entry.h"

namespace vantrel::zeebe {

namespace {

// A stream that lived this long without a job is taken as healthy: its end starts the
// back-off afresh.
constexpr std::chrono::seconds kHealthyStream{2};
// A read that took this long waited for the network: the buffers were empty.
constexpr std::chrono::milliseconds kReadWaited{2};
// A wait for room this long may have let pushed jobs pile up in the buffers.
constexpr std::chrono::milliseconds kRoomWaited{2};
// A gateway without job streams is asked again after this long (it may have been upgraded).
constexpr std::chrono::minutes kUnimplementedRetry{1};

}  // namespace

Streamer::Streamer(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator, JobSlots& slots,
                   Intake& intake, Poller& poller, std::function<double()> jitter)
    : settings_(settings),
      activator_(std::move(activator)),
      slots_(slots),
      intake_(intake),
      poller_(poller),
      backoff_(Poller::BackoffSettings(settings.pollInterval), std::move(jitter)) {}

Streamer::~Streamer() { Close(); }

void Streamer::Start() { thread_ = std::thread([this] { Run(); }); }

void Streamer::BeginClose() { stop_.Cancel(); }

void Streamer::Drain(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
  context::Context roomWait = context::Context::Background();
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    roomWait = roomWait_;
  }
  roomWait.Cancel();  // a wait for a slot ends: the stream reads on without one
  slots_.WakeWaiters();
  const auto until = Clock::now() + bound;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Buffered jobs are read back to back; a read that waits this long waits for the
      // network, so the receive window is empty. A stream that is not open has nothing.
      if (!open_ || (reading_ && Clock::now() - readBegan_ >= quiet)) break;
    }
    if (Clock::now() >= until || stop_.WaitFor(quiet / 4)) break;
  }
  BeginClose();
}

void Streamer::Close() {
  BeginClose();
  if (thread_.joinable()) thread_.join();
}

void Streamer::Run() {
  int failures = 0;
  bool toldUnimplemented = false;
  while (!stop_.Done() && !activator_->Closed()) {
    const context::Context call = stop_.WithCancel();
    const auto opened = Clock::now();
    bool delivered = false;
    const CallStatus status = StreamOnce(call, &delivered);
    if (stop_.Done() || activator_->Closed()) return;
    if (delivered || Clock::now() - opened >= kHealthyStream) failures = 0;
    auto delay = backoff_.Delay(failures);
    if (failures < std::numeric_limits<int>::max()) ++failures;
    if (status.code == StatusCode::kUnimplemented) {
      delay = kUnimplementedRetry;
      if (!toldUnimplemented) {
        const auto retry = std::chrono::seconds(kUnimplementedRetry).count();
        logger::Warnf("the gateway streams no jobs (%s); jobs of type %s are polled, and the stream is tried again "
                      "every %d s",
                      status.Text(), settings_.jobType, static_cast<long long>(retry));
        toldUnimplemented = true;
      }
    } else {
      toldUnimplemented = false;
      logger::Warnf("job stream of type %s ended, reopening in %d ms: %s", settings_.jobType,
                    static_cast<long long>(delay.count()), status.Text());
    }
    stop_.WaitFor(delay);
  }
}

CallStatus Streamer::StreamOnce(const context::Context& call, bool* delivered) {
  const context::Context roomWait = call.WithCancel();
  {
    std::lock_guard lock(mu_);
    call_ = call;
    roomWait_ = roomWait;
    heardAt_ = Clock::now();
    if (draining_) roomWait.Cancel();
  }
  bufferedSince_.reset();
  // The end of this stream (the watchdog, the close) and a drain end a wait for a slot.
  const context::Context::Registration wake = roomWait.OnCancel([this] { slots_.WakeWaiters(); });
  StreamRequest request;
  request.type = settings_.jobType;
  request.worker = settings_.name;
  request.timeoutMs = settings_.timeout.count();
  request.fetchVariables = settings_.fetchVariables;
  request.tenantIds = settings_.tenantIds;
  bool opened = false;
  const CallStatus status = activator_->StreamJobs(
      request, call,
      [&] {
        opened = true;
        {
          std::lock_guard lock(mu_);
          open_ = true;
          heardAt_ = Clock::now();
        }
        if (settings_.hooks.streamOpen) settings_.hooks.streamOpen(true);
      },
      [&] { return WaitForRoom(call); },
      [&](ActivatedJob&& job) {
        *delivered = true;
        Arrived(std::move(job));
      });
  slot_.Release();
  {
    std::lock_guard lock(mu_);
    open_ = false;
    reading_ = false;
  }
  if (opened) {
    poller_.StreamEnded();
    if (settings_.hooks.streamOpen) settings_.hooks.streamOpen(false);
  }
  return status;
}

bool Streamer::WaitForRoom(const context::Context& call) {
  // A slot taken for a read that brought no job (a refused token, the stream opened again)
  // is still this stream's: it serves the next read.
  if (!slot_) {
    const auto waitBegan = Clock::now();
    context::Context roomWait = context::Context::Background();
    {
      std::lock_guard lock(mu_);
      waitingForRoom_ = true;
      waitBegan_ = waitBegan;
      roomWait = roomWait_;
    }
    slot_ = slots_.TakeForStream(roomWait);
    const auto now = Clock::now();
    const bool waited = now - waitBegan >= kRoomWaited;
    if (waited && !bufferedSince_) bufferedSince_ = waitBegan;
    std::lock_guard lock(mu_);
    waitingForRoom_ = false;
    // A stream held back by a full worker is not silent: its silence counts from here.
    if (waited) heardAt_ = now;
  }
  const auto now = Clock::now();
  readStarted_ = now;
  std::lock_guard lock(mu_);
  // Draining: the jobs already pushed are read without slots, for the hand-back.
  const bool read = !call.Done() && (slot_ || draining_);
  reading_ = read;
  readBegan_ = now;
  return read;
}

void Streamer::Arrived(ActivatedJob&& job) {
  const auto now = Clock::now();
  if (now - readStarted_ >= kReadWaited) bufferedSince_.reset();  // it came from the network just now
  job.activatedAt = bufferedSince_.value_or(now);
  {
    std::lock_guard lock(mu_);
    heardAt_ = now;
    reading_ = false;
  }
  if (settings_.hooks.streamed) settings_.hooks.streamed();
  // Never blocks: the job's slot is its place in the queue. Once the queue is closed it
  // keeps the job for the worker to hand back.
  intake_.FromStream(std::move(job), slot_);
}

void Streamer::PolledJobs(size_t jobs) {
  context::Context silent = context::Context::Background();
  long long silentMs = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // Silent is a stream that was read and brought nothing; a wait for room (the poll that
    // found the jobs holds the slots meanwhile) ends its silence for as long as it lasts.
    const auto silentUntil = waitingForRoom_ ? waitBegan_ : now;
    if (!open_ || silentUntil - heardAt_ < settings_.streamSilence) return;
    silentMs = std::chrono::duration_cast<std::chrono::milliseconds>(silentUntil - heardAt_).count();
    heardAt_ = now;  // one reopen per silence
    silent = call_;
  }
  logger::Warnf("job stream of type %s brought no job for %d ms while a poll found %d; reopening it",
                settings_.jobType, silentMs, static_cast<long long>(jobs));
  silent.Cancel();
}

}  // namespace vantrel::zeebe
