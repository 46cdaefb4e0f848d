#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/init/zeebe/job_queue.h"
#include "service/init/zeebe/job_worker.h"
#include "service/util/timex/clock.h"

namespace vantrel::zeebe {

// The handler threads. Each takes the next job from the queue itself, runs the handler for
// it and calls onFinished with its key, one job at a time; no thread stands between queue and handlers.
//
// A job whose activation time-out ran out while it waited in the queue is not handled: the
// engine may already have handed it to another worker, so it is left to the engine with one
// warning. The time-out is counted from the job's arrival here (ActivatedJob::activatedAt) on
// the monotonic clock, not read from the broker's deadline against this machine's wall
// clock: a wall clock minutes ahead of the broker's would otherwise leave every job. A
// handler that throws fails its job with the exception's text, so the job comes back with
// one retry fewer instead of after its activation time-out. A job over kMaxJobBytes is not
// handled but failed the same way, with a text that names its size.
class HandlerPool {
 public:
  // activationTimeout is the job lock the worker asked for; 0 or less: jobs never expire
  // here. now is the monotonic clock arrivals are measured on; empty: steady_clock. onExpired
  // (may be empty) hears of each job left because its time-out ran out, onTooLarge (may be
  // empty) of each job failed for its size.
  HandlerPool(int threads, JobQueue<ActivatedJob>& queue, JobHandler handler, std::shared_ptr<JobClient> client,
              std::function<void(int64_t key)> onFinished, std::chrono::milliseconds activationTimeout = {},
              timex::SteadyNow now = {}, std::function<void()> onExpired = {}, std::function<void()> onTooLarge = {});
  ~HandlerPool();

  // Jobs taken from the queue and not yet finished. Any thread.
  int Running() const { return running_.load(std::memory_order_relaxed); }

  // Waits for the running jobs and joins the threads. Close the queue first: that is what
  // stops the threads from taking further jobs.
  void Close();

 private:
  void Run();
  bool Expired(const ActivatedJob& job) const;
  void Handle(const ActivatedJob& job);
  void FailTooLarge(const ActivatedJob& job);
  void Fail(const ActivatedJob& job, std::string message);

  JobQueue<ActivatedJob>& queue_;
  const JobHandler handler_;
  const std::shared_ptr<JobClient> client_;
  const std::function<void(int64_t key)> onFinished_;
  const std::chrono::milliseconds activationTimeout_;
  const timex::SteadyNow now_;
  const std::function<void()> onExpired_;
  const std::function<void()> onTooLarge_;
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;  // started in the constructor, joined by Close
};

}  // namespace vantrel::zeebe
