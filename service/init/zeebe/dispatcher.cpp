/*
 * Moves jobs from queue to pool on one thread.
 */
#include "service/init/zeebe/dispatcher.h"

namespace zeebe {

void Dispatcher::Start() {
  thread_ = std::thread([this] {
    while (auto job = queue_.Pop()) {
      if (!pool_.Submit(std::move(*job))) return;
    }
  });
}

// Closes nothing itself; blocks until Start's loop ends.
void Dispatcher::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace zeebe
