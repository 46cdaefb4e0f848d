#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "service/init/zeebe/activator.h"
#include "service/init/zeebe/intake.h"
#include "service/init/zeebe/job_slots.h"
#include "service/init/zeebe/job_worker.h"
#include "service/util/backoff/backoff.h"
#include "service/util/context/context.h"

namespace vantrel::zeebe {

// The polling thread: whenever the worker's count of unfinished jobs (JobSlots) is at or
// below the threshold, it reserves every free slot for one activation call and puts every
// job the call brings into the queue, each under the slot it claimed. The job stream takes
// its slots from the same count, so the count never passes maxJobsActive and a job that
// arrives always has its place in the queue.
//
// With the job stream on, polls never wait at the gateway (no long poll): a poll parked there
// would hold its slots from the stream, and cancelling it could strand the jobs the engine
// activated for it at that moment. A poll that finds nothing backs off as a failed one does,
// to kStreamingPollMax at most: the stream delivers the jobs, polling finds those the gateway
// does not push.
class Poller {
 public:
  // The gateway's long poll when a request leaves it to the gateway (request time-out 0):
  // its default, unless the gateway was configured otherwise.
  static constexpr std::chrono::milliseconds kGatewayDefaultLongPoll{10000};
  // The longest pause between polls that find nothing beside the stream.
  static constexpr std::chrono::milliseconds kStreamingPollMax{500};

  Poller(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator, JobSlots& slots, Intake& intake,
         std::function<double()> jitter);
  ~Poller();

  void Start();

  // The stream ended: its jobs are polled at once, without waiting out a back-off.
  void StreamEnded();
  // Called on the polling thread after a poll that brought jobs (the stream's watchdog).
  void OnPolledJobs(std::function<void(size_t jobs)> observer);
  // Called on the polling thread at every turn of its loop: at least every pollInterval
  // while the count has no room, and after every poll. Set before Start.
  void OnTurn(std::function<void()> observer);
  // Stops the thread from polling again and cancels the pending activation call: at once, or,
  // for a short poll (beside the stream), once grace has passed without its end. A short
  // poll's answer may carry jobs the gateway activated for it, which a cancel would leave
  // locked until their time-out.
  void BeginClose(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  // BeginClose and join.
  void Close();

  // Activated jobs that found the queue closed (kept there for the worker's hand-back).
  int Dropped() const { return dropped_.load(); }

  // round(maxJobsActive * pollThreshold), half away from zero.
  static int Threshold(const WorkerSettings& settings);

  // The poll delay after failed activations: from the poll interval, each failure in a row
  // multiplies it by 1.6 within [50 ms, 1.6 s] and adds up to ±10 % of jitter. A successful
  // activation goes back to the poll interval.
  static backoff::Settings BackoffSettings(std::chrono::milliseconds pollInterval);

 private:
  void Run();
  // One activation call for maxJobs reserved slots; returns its status and adds the jobs it
  // brought to *brought. Each job is stamped with the moment its batch arrived. Cancelling
  // call ends it.
  CallStatus Activate(int maxJobs, const context::Context& call, size_t* brought);

  const WorkerSettings settings_;
  const std::shared_ptr<JobActivator> activator_;
  JobSlots& slots_;
  Intake& intake_;
  const backoff::Backoff backoff_;
  const bool shortPolls_;            // beside the job stream: no long poll
  int failures_ = 0;                 // poller thread only: failed activations in a row
  int emptyPolls_ = 0;               // poller thread only: short polls in a row that found nothing
  std::chrono::milliseconds delay_;  // poller thread only: the wait before the next poll
  const context::Context stop_ = context::Context::Background().WithCancel();  // cancelled by BeginClose

  std::function<void(size_t)> polledJobs_;  // set before Start
  std::function<void()> turn_;              // set before Start

  std::mutex mu_;
  std::condition_variable cv_;
  bool room_ = false;         // guarded by mu_: a finished job left room for a poll
  bool wakeOnRoom_ = true;    // guarded by mu_: room ends the poller's wait (not while it backs off)
  bool pollNow_ = false;      // guarded by mu_: the stream ended, poll without waiting out a back-off
  bool closing_ = false;      // guarded by mu_
  bool polling_ = false;      // guarded by mu_: an activation call is in flight
  std::condition_variable pollEnded_;
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

}  // namespace vantrel::zeebe
