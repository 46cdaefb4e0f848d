#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "service/init/zeebe/handler_pool.h"
#include "service/init/zeebe/job_queue.h"
#include "service/init/zeebe/job_slots.h"
#include "service/init/zeebe/job_worker.h"
#include "service/init/zeebe/poller.h"
#include "service/init/zeebe/streamer.h"
#include "service/init/zeebe/stuck_watch.h"

namespace vantrel::zeebe {

// The job worker: poller (and job stream) → queue → handler threads. The parts share
// nothing but the queue and the one count of unfinished jobs (JobSlots), which the worker
// owns: polls and the stream take slots from it, handlers give them back.
//
// It also watches the count (StuckWatch): held so for stuckAfter, it is reported stuck (an
// error line and the stuck hook).
class Worker final : public JobWorker {
 public:
  Worker(const WorkerSettings& settings, std::shared_ptr<JobActivator> activator, std::shared_ptr<JobClient> client,
         JobHandler handler, std::function<double()> jitter);
  ~Worker() override;

  void Close() override;
  void AwaitClose() override;
  size_t JobsDropped() const override;

 private:
  // Hands the jobs back to the engine with the short lock; returns how many went back.
  size_t HandBack(const std::deque<ActivatedJob>& jobs);
  // The polling thread's turn: looks at the count for a worker that is stuck.
  void WatchCount();

  const WorkerSettings settings_;
  const std::shared_ptr<JobClient> client_;
  JobQueue<ActivatedJob> queue_;
  JobSlots slots_;
  Intake intake_;
  Poller poller_;
  std::unique_ptr<Streamer> streamer_;  // with a job stream only
  HandlerPool pool_;

  StuckWatch stuckWatch_;  // polling thread only

  std::mutex closeMu_;  // held for the whole of Close, so a second caller waits for the first
  mutable std::mutex mu_;
  std::condition_variable closedCv_;
  bool closed_ = false;  // guarded by mu_
  size_t dropped_ = 0;   // guarded by mu_: jobs taken and neither handled nor handed back
};

}  // namespace vantrel::zeebe
