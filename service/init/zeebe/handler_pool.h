#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "service/init/zeebe/zeebe.h"

namespace zeebe {

// The handler threads. Submit (called by the dispatcher thread) hands one job to an idle
// thread; each thread runs the handler for one job at a time and then calls onFinished.
class HandlerPool {
 public:
  HandlerPool(int threads, JobHandler handler, std::shared_ptr<JobClient> client, std::function<void()> onFinished);
  ~HandlerPool();

  // Blocks until a handler thread is idle, then hands it job. Returns false once closing
  // began: the job is dropped.
  bool Submit(ActivatedJob job);

  // From now on no job starts; a job handed over but not yet started is dropped.
  void BeginClose();
  // BeginClose, then waits for the running jobs and joins the threads.
  void Close();

 private:
  void Run();

  const JobHandler handler_;
  const std::shared_ptr<JobClient> client_;
  const std::function<void()> onFinished_;

  std::mutex mu_;
  std::condition_variable jobReady_;   // a job waits in handoff_ (handler threads wait)
  std::condition_variable slotFree_;   // a handler is free and handoff_ empty (Submit waits)
  bool closing_ = false;               // guarded by mu_
  int idle_ = 0;                       // guarded by mu_: threads free and not reserved
  std::optional<ActivatedJob> handoff_;  // guarded by mu_: the job being handed over
  std::vector<std::thread> threads_;   // started in the constructor, joined by Close
};

}  // namespace zeebe
