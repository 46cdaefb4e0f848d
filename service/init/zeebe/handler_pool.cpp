#include "service/init/zeebe/handler_pool.h"

#include <exception>
#include <utility>

#include "service/logger/entry.h"

namespace zeebe {

HandlerPool::HandlerPool(int threads, JobHandler handler, std::shared_ptr<JobClient> client,
                         std::function<void()> onFinished)
    : handler_(std::move(handler)), client_(std::move(client)), onFinished_(std::move(onFinished)) {
  if (threads < 1) threads = 1;
  idle_ = threads;
  threads_.reserve(threads);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

HandlerPool::~HandlerPool() { Close(); }

bool HandlerPool::Submit(ActivatedJob job) {
  std::unique_lock lock(mu_);
  slotFree_.wait(lock, [&] { return closing_ || (idle_ > 0 && !handoff_); });
  if (closing_) return false;
  --idle_;
  handoff_ = std::move(job);
  jobReady_.notify_one();
  return true;
}

void HandlerPool::BeginClose() {
  std::lock_guard lock(mu_);
  closing_ = true;
  handoff_.reset();
  jobReady_.notify_all();
  slotFree_.notify_all();
}

void HandlerPool::Close() {
  BeginClose();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void HandlerPool::Run() {
  for (;;) {
    ActivatedJob job;
    {
      std::unique_lock lock(mu_);
      jobReady_.wait(lock, [&] { return closing_ || handoff_.has_value(); });
      if (closing_) return;
      job = std::move(*handoff_);
      handoff_.reset();
      if (idle_ > 0) slotFree_.notify_one();
    }
    if (!handler_) {
      logger::Errorf("job worker has no handler; job %d left to its time-out", job.key);
    } else {
      try {
        handler_(*client_, job);
      } catch (const std::exception& e) {
        logger::Errorf("job handler failed on job %d: %s", job.key, e.what());
      } catch (...) {
        logger::Errorf("job handler failed on job %d", job.key);
      }
    }
    if (onFinished_) onFinished_();
    std::lock_guard lock(mu_);
    ++idle_;
    if (!handoff_) slotFree_.notify_one();
  }
}

}  // namespace zeebe
