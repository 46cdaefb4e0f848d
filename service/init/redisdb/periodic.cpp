/*
 * Calls a task on a separate thread, first after one full interval, until a stop flag is set.
 */
#include "service/init/redisdb/periodic.h"

namespace vantrel::redisdb {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task)
    : interval_(interval), task_(std::move(task)), thread_([this] { Loop(); }) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // A task that calls Stop runs on thread_ itself, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PeriodicTask::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (wake_.wait_for(lock, interval_, [this] { return stop_; })) break;
    // Released during the task so that Stop can set stop_ meanwhile.
    lock.unlock();
    task_();
    lock.lock();
  }
}

}  // namespace vantrel::redisdb
