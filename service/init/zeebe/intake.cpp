#include "service/init/zeebe/intake.h"

#include <optional>
#include <utility>

#include "service/logger/entry.h"

namespace vantrel::zeebe {

Intake::Intake(const WorkerSettings& settings, JobQueue<ActivatedJob>& queue, JobSlots& slots)
    : settings_(settings), queue_(queue), slots_(slots) {}

void Intake::Tell(UnexpectedJob what) const {
  if (settings_.hooks.unexpected) settings_.hooks.unexpected(what);
}

bool Intake::OfWorkerType(const ActivatedJob& job) const {
  if (job.type == settings_.jobType) return true;
  logger::Warnf("job %d of type %s came to the worker of type %s; not handled, left to the engine", job.key, job.type,
                settings_.jobType);
  Tell(UnexpectedJob::kOtherType);
  return false;
}

bool Intake::FromPoll(ActivatedJob&& job) {
  // A refused job's reserved slot is freed with the rest when the poll ends.
  if (!OfWorkerType(job)) return true;
  const JobSlots::Claim claim = slots_.ClaimReserved(job.key);
  if (claim == JobSlots::Claim::kOverCount) {
    logger::Warnf("job %d of type %s came beyond the jobs this worker asked for; not handled, left to the engine",
                  job.key, settings_.jobType);
    Tell(UnexpectedJob::kOverCount);
    return true;
  }
  return Place(std::move(job), claim);
}

void Intake::FromStream(ActivatedJob&& job, JobSlots::StreamSlot& slot) {
  // A refused job leaves the slot with the stream, for its next read.
  if (!OfWorkerType(job)) return;
  if (slot) {
    Place(std::move(job), slot.ClaimFor(job.key));
    return;
  }
  // Read without a slot as the stream drains at the stop, for the hand-back. A job this
  // worker holds already is not handed back: its holder may be running it.
  if (slots_.Holds(job.key)) {
    logger::Warnf("job %d of type %s came again while this worker holds it; left to the engine", job.key,
                  settings_.jobType);
    Tell(UnexpectedJob::kHeldAlready);
    return;
  }
  queue_.Push(std::move(job));
}

bool Intake::Place(ActivatedJob&& job, JobSlots::Claim claim) {
  if (claim == JobSlots::Claim::kWaiting) {
    logger::Warnf("job %d of type %s came again while this worker holds it; it runs once the first is done", job.key,
                  settings_.jobType);
    Tell(UnexpectedJob::kHeldAlready);
    std::lock_guard lock(mu_);
    auto released = released_.find(job.key);
    if (released == released_.end()) {
      waiting_.emplace(job.key, std::move(job));
      return true;
    }
    if (--released->second == 0) released_.erase(released);
  }
  // Never blocks: the job's slot is its place in the queue. Once the queue is closed it
  // keeps the job for the worker to hand back.
  return queue_.Push(std::move(job));
}

void Intake::Finished(int64_t key) {
  if (!slots_.Finished(key)) return;
  std::optional<ActivatedJob> next;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) {
      ++released_[key];  // its job is on its way to Place
    } else {
      next = std::move(it->second);
      waiting_.erase(it);
    }
  }
  if (next) queue_.Push(std::move(*next));
}

size_t Intake::LetWaitingGo() {
  std::unordered_multimap<int64_t, ActivatedJob> waiting;
  {
    std::lock_guard lock(mu_);
    waiting.swap(waiting_);
  }
  for (const auto& [key, job] : waiting) slots_.Finished(key);
  return waiting.size();
}

}  // namespace vantrel::zeebe
