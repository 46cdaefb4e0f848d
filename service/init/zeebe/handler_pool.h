#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "service/init/zeebe/job_queue.h"
#include "service/init/zeebe/zeebe.h"

namespace zeebe {

// The handler threads. Each takes the next job from the queue itself, runs the handler for
// it and calls onFinished, one job at a time; no thread stands between queue and handlers.
class HandlerPool {
 public:
  HandlerPool(int threads, JobQueue<ActivatedJob>& queue, JobHandler handler, std::shared_ptr<JobClient> client,
              std::function<void()> onFinished);
  ~HandlerPool();

  // Waits for the running jobs and joins the threads. Close the queue first: that is what
  // stops the threads from taking further jobs.
  void Close();

 private:
  void Run();

  JobQueue<ActivatedJob>& queue_;
  const JobHandler handler_;
  const std::shared_ptr<JobClient> client_;
  const std::function<void()> onFinished_;
  std::vector<std::thread> threads_;  // started in the constructor, joined by Close
};

}  // namespace zeebe
