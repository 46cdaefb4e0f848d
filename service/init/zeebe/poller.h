#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "service/init/zeebe/activator.h"
#include "service/init/zeebe/job_queue.h"
#include "service/init/zeebe/job_worker.h"
#include "service/util/backoff/backoff.h"
#include "service/util/context/context.h"

namespace vantrel::zeebe {

// The polling thread, and the one count of unfinished jobs (activated and not yet reported
// finished) that polling and the job stream share: it asks for maxJobsActive minus that
// count whenever the count is at or below the threshold, and puts every job it receives into
// the queue. The stream takes its jobs one slot at a time from the same count (TakeSlot),
// and a poll in flight holds the slots it asked for, so the count never passes
// maxJobsActive and a job that arrives always has its place in the queue.
//
// While the stream is open, polls do not wait at the gateway (no long poll, which would hold
// its slots from the stream), and a poll that finds nothing backs off as a failed one does,
// to kStreamingPollMax at most: the stream delivers the jobs, polling finds those the gateway
// does not push.
class Poller {
 public:
  // The gateway's long poll when a request leaves it to the gateway (request time-out 0):
  // its default, unless the gateway was configured otherwise.
  static constexpr std::chrono::milliseconds kGatewayDefaultLongPoll{10000};
  // The longest pause between polls that find nothing beside an open stream.
  static constexpr std::chrono::milliseconds kStreamingPollMax{500};

  Poller(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator, JobQueue<ActivatedJob>& queue,
         std::function<double()> jitter);
  ~Poller();

  void Start();
  // A handler finished a job. Any thread.
  void JobFinished();

  // For the job stream: blocks until one more job fits in the count and takes its slot
  // (true), or until the poller closes or until is done (false). A cancel of until ends the
  // wait only with a WakeSlotWaiter after it: the stream registers that once, not per job.
  bool TakeSlot(const context::Context& until);
  // Lets a TakeSlot in progress look at its until again. Any thread.
  void WakeSlotWaiter();
  // Gives back a slot taken for a job that did not come.
  void ReturnSlot();
  // The stream opened or ended: polls are short while it is open.
  void StreamOpen(bool open);
  // Called on the polling thread after a poll that brought jobs (the stream's watchdog).
  void OnPolledJobs(std::function<void(size_t jobs)> observer);
  // Cancels the pending activation call at once and stops the thread from polling again.
  void BeginClose();
  // BeginClose and join.
  void Close();

  // Activated jobs that found the queue closed (left to the engine).
  int Dropped() const { return dropped_.load(); }

  // round(maxJobsActive * pollThreshold), half away from zero.
  static int Threshold(const WorkerSettings& settings);

  // The poll delay after failed activations: from the poll interval, each failure in a row
  // multiplies it by 1.6 within [50 ms, 2 s] and adds up to ±10 % of jitter. A successful
  // activation goes back to the poll interval.
  static backoff::Settings BackoffSettings(std::chrono::milliseconds pollInterval);

 private:
  void Run();
  // One activation call; returns its status and adds the jobs it brought to *brought. Each
  // job is stamped with the moment its batch arrived. shortPoll: no long poll. Cancelling
  // call ends it.
  CallStatus Activate(int maxJobs, bool shortPoll, const context::Context& call, size_t* brought);

  const WorkerSettings settings_;
  const std::shared_ptr<JobActivator> activator_;
  JobQueue<ActivatedJob>& queue_;
  const backoff::Backoff backoff_;
  int failures_ = 0;                 // poller thread only: failed activations in a row
  int emptyPolls_ = 0;               // poller thread only: polls in a row that found nothing while streaming
  std::chrono::milliseconds delay_;  // poller thread only: the wait before the next poll
  const int threshold_;
  const context::Context stop_ = context::Context::Background().WithCancel();  // cancelled by BeginClose

  std::function<void(size_t)> polledJobs_;  // set before Start

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable slotCv_;  // the stream waiting for a slot
  int remaining_ = 0;    // guarded by mu_: activated jobs not yet counted as finished
  int finished_ = 0;     // guarded by mu_: finished reports not yet counted
  int asked_ = 0;        // guarded by mu_: slots held by the poll in flight for jobs not yet come
  bool slotWanted_ = false;  // guarded by mu_: the stream waits in TakeSlot
  bool wakeOnFinish_ = true;  // guarded by mu_: a finished job ends the poller's wait (not while it backs off)
  bool streamOpen_ = false;  // guarded by mu_
  bool pollNow_ = false;     // guarded by mu_: the stream ended, poll without waiting out a back-off
  context::Context pollCall_ = context::Context::Background();  // guarded by mu_: the poll in flight's
  bool longPolling_ = false;     // guarded by mu_: the poll in flight is a long poll
  bool endedForStream_ = false;  // guarded by mu_: StreamOpen ended the poll in flight
  bool closing_ = false;  // guarded by mu_
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

}  // namespace vantrel::zeebe
