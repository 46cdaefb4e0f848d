#include "service/init/zeebe/handler_pool.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "service/init/zeebe/message_cap.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/entry.h"

namespace vantrel::zeebe {

HandlerPool::HandlerPool(int threads, JobQueue<ActivatedJob>& queue, JobHandler handler,
                         std::shared_ptr<JobClient> client, std::function<void(int64_t key)> onFinished,
                         std::chrono::milliseconds activationTimeout, timex::SteadyNow now, std::function<void()> onExpired,
                         std::function<void()> onTooLarge)
    : queue_(queue),
      handler_(std::move(handler)),
      client_(std::move(client)),
      onFinished_(std::move(onFinished)),
      activationTimeout_(activationTimeout),
      now_(timex::OrSteadyClock(std::move(now))),
      onExpired_(std::move(onExpired)),
      onTooLarge_(std::move(onTooLarge)) {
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
    running_.fetch_add(1, std::memory_order_relaxed);
    if (!handler_) {
      logger::Errorf("job worker has no handler; job %d left to its time-out", job->key);
    } else if (Expired(*job)) {
      // Another worker may hold the job by now: handling it here could save it twice.
      logger::WithContext().Warnf("job %d waited past its activation time-out of %d ms; left to the engine",
                                  job->key, static_cast<long long>(activationTimeout_.count()));
      if (onExpired_) onExpired_();
    } else if (job->wireBytes > kMaxJobBytes) {
      FailTooLarge(*job);
    } else {
      Handle(*job);
    }
    running_.fetch_sub(1, std::memory_order_relaxed);
    if (onFinished_) onFinished_(job->key);
  }
}

bool HandlerPool::Expired(const ActivatedJob& job) const {
  if (activationTimeout_ <= std::chrono::milliseconds(0)) return false;
  if (job.activatedAt == std::chrono::steady_clock::time_point{}) return false;  // arrival unknown
  // The broker started the lock before the answer left it, so this is later than the lock's
  // end by the answer's time on the way: milliseconds on a working network.
  return now_() - job.activatedAt >= activationTimeout_;
}

void HandlerPool::Handle(const ActivatedJob& job) {
  std::string failure;
  try {
    handler_(*client_, job);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the job handler threw an exception of an unknown type";
  }
  // Failing the job brings it back with one retry fewer, instead of leaving it silent until
  // its activation time-out; what is thrown here must not throw on.
  try {
    failure = CapMessage(failure);
    logger::Errorf("job handler failed on job %d: %s", job.key, failure);
    Fail(job, std::move(failure));
  } catch (...) {
  }
}

void HandlerPool::FailTooLarge(const ActivatedJob& job) {
  // Left alone, the job would come back after its time-out again and again; failed, its
  // retries run out into an incident that names the cause.
  std::string message = fmt::format("job of {} bytes is larger than this worker takes ({} bytes at most)",
                                    job.wireBytes, kMaxJobBytes);
  logger::Errorf("job %d of type %s: %s; failed, not run", job.key, job.type, message);
  if (onTooLarge_) onTooLarge_();
  Fail(job, std::move(message));
}

void HandlerPool::Fail(const ActivatedJob& job, std::string message) {
  if (auto err = FailJobWithMessage(context::Context::Background(), *client_, job, std::move(message))) {
    logger::Errorf("job handler failed on job %d, and failing it failed too: %s", job.key, err.message());
  }
}

}  // namespace vantrel::zeebe
