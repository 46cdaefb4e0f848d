#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "service/init/zeebe/activator.h"
#include "service/init/zeebe/intake.h"
#include "service/init/zeebe/job_slots.h"
#include "service/init/zeebe/job_worker.h"
#include "service/init/zeebe/poller.h"
#include "service/util/backoff/backoff.h"
#include "service/util/context/context.h"

namespace vantrel::zeebe {

// The job stream's thread: one stream of the worker's type, name and time-out, reopened with
// the poll back-off after any end or failure, for as long as the worker runs. Each job takes
// its slot in the worker's count before it is read (JobSlots::TakeForStream), so the stream
// is not read while the worker is full: its window fills and the gateway pushes to other
// workers or leaves the jobs to polling. A read job goes into the queue, which always has its
// place. The slot taken for a read that brings no job (the stream ended, its token was
// refused and it is opened again) stays with the stream until a job claims it or the stream
// ends, when it is free again.
//
// At a stop with hand-back, Drain reads on without taking slots, so the jobs already pushed
// into the stream's receive window go to the closed queue and back to the engine with the
// rest, instead of staying locked until their time-out.
//
// A job is stamped with the moment it may have reached the worker's buffers, not the moment
// it is read: after the stream waited for room, the jobs read next may have waited in the
// buffers all that time, so until a read finds the buffers empty (it waits for the network)
// they carry the moment the wait began. A job whose lock ran out by that count is left to
// the engine, which has handed it out again by then (HandlerPool).
//
// A watchdog guards against a stream that stays open but silent (a gateway that lost it):
// when polls of the type find jobs while the stream has brought none for streamSilence,
// and the worker was not full meanwhile, the stream is reopened.
class Streamer {
 public:
  Streamer(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator,
           JobSlots& slots, Intake& intake, Poller& poller, std::function<double()> jitter);
  ~Streamer();

  void Start();
  // Reads what the gateway pushed so far without taking slots (into the closed queue), until
  // a read has waited for the network for quiet or bound passed; then BeginClose. Call after
  // the queue is closed.
  void Drain(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);
  // Ends the open stream at once and stops the thread from opening another.
  void BeginClose();
  // BeginClose and join.
  void Close();

  // Polls brought jobs (the polling thread).
  void PolledJobs(size_t jobs);

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  // One stream from open to end.
  CallStatus StreamOnce(const context::Context& call, bool* delivered);
  bool WaitForRoom(const context::Context& call);
  void Arrived(ActivatedJob&& job);

  const WorkerSettings settings_;
  const std::shared_ptr<JobActivator> activator_;
  JobSlots& slots_;
  Intake& intake_;
  Poller& poller_;
  const backoff::Backoff backoff_;
  const context::Context stop_ = context::Context::Background().WithCancel();  // cancelled by BeginClose
  JobSlots::StreamSlot slot_;  // stream thread only: taken for the job read next
  // Stream thread only: the earliest moment the next job read may have reached the buffers
  // (set when the stream waited for room, cleared when a read waits for the network), and
  // when the read in progress began.
  std::optional<Clock::time_point> bufferedSince_;
  Clock::time_point readStarted_;

  std::mutex mu_;
  context::Context call_ = context::Context::Background();  // guarded by mu_: the open stream's
  // guarded by mu_: the open stream's wait for a slot; cancelled by its end and by Drain
  context::Context roomWait_ = context::Context::Background();
  bool draining_ = false;      // guarded by mu_
  bool reading_ = false;       // guarded by mu_: a read is in progress, since readBegan_
  Clock::time_point readBegan_;  // guarded by mu_
  bool open_ = false;          // guarded by mu_
  bool waitingForRoom_ = false;  // guarded by mu_
  Clock::time_point waitBegan_;  // guarded by mu_: of the wait for room in progress
  Clock::time_point heardAt_;  // guarded by mu_: opened, last job, or last wait for room ended
  std::thread thread_;
};

}  // namespace vantrel::zeebe
