#include "service/init/zeebe/handler_pool.h"

#include <exception>
#include <utility>

#include "service/logger/entry.h"

namespace zeebe {

HandlerPool::HandlerPool(int threads, JobQueue<ActivatedJob>& queue, JobHandler handler,
                         std::shared_ptr<JobClient> client, std::function<void()> onFinished)
    : queue_(queue), handler_(std::move(handler)), client_(std::move(client)), onFinished_(std::move(onFinished)) {
  if (threads < 1) threads = 1;
  threads_.reserve(threads);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

HandlerPool::~HandlerPool() {
  queue_.Close();
  Close();
}

void HandlerPool::Close() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void HandlerPool::Run() {
  while (auto job = queue_.Pop()) {
    if (!handler_) {
      logger::Errorf("job worker has no handler; job %d left to its time-out", job->key);
    } else {
      try {
        handler_(*client_, *job);
      } catch (const std::exception& e) {
        logger::Errorf("job handler failed on job %d: %s", job->key, e.what());
      } catch (...) {
        logger::Errorf("job handler failed on job %d", job->key);
      }
    }
    if (onFinished_) onFinished_();
  }
}

}  // namespace zeebe
