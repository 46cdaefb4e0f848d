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

// The polling thread. It alone owns the count of unfinished jobs (activated and not yet
// reported finished): it asks for maxJobsActive minus that count whenever the count is at
// or below the threshold, and puts every job it receives into the queue.
class Poller {
 public:
  // The gateway's long poll when a request leaves it to the gateway (request time-out 0):
  // its default, unless the gateway was configured otherwise.
  static constexpr std::chrono::milliseconds kGatewayDefaultLongPoll{10000};

  Poller(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator, JobQueue<ActivatedJob>& queue,
         std::function<double()> jitter);
  ~Poller();

  void Start();
  // A handler finished a job. Any thread.
  void JobFinished();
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
  // job is stamped with the moment its batch arrived.
  CallStatus Activate(int maxJobs, size_t* brought);

  const WorkerSettings settings_;
  const std::shared_ptr<JobActivator> activator_;
  JobQueue<ActivatedJob>& queue_;
  const backoff::Backoff backoff_;
  int failures_ = 0;                 // poller thread only: failed activations in a row
  std::chrono::milliseconds delay_;  // poller thread only: the wait before the next poll
  const int threshold_;
  const context::Context stop_ = context::Context::Background().WithCancel();  // cancelled by BeginClose

  std::mutex mu_;
  std::condition_variable cv_;
  int remaining_ = 0;    // guarded by mu_: activated jobs not yet counted as finished
  int finished_ = 0;     // guarded by mu_: finished reports not yet counted
  bool closing_ = false;  // guarded by mu_
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

}  // namespace vantrel::zeebe
