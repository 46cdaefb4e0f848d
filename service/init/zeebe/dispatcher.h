#pragma once

#include <thread>

#include "service/init/zeebe/handler_pool.h"
#include "service/init/zeebe/job_queue.h"

namespace zeebe {

// The dispatching thread: takes queued jobs in order and hands each to whichever handler
// thread is free. It stops when the queue or the pool is closed.
class Dispatcher {
 public:
  Dispatcher(JobQueue<ActivatedJob>& queue, HandlerPool& pool) : queue_(queue), pool_(pool) {}
  ~Dispatcher() { Join(); }

  void Start();
  void Join();

 private:
  JobQueue<ActivatedJob>& queue_;
  HandlerPool& pool_;
  std::thread thread_;
};

}  // namespace zeebe
