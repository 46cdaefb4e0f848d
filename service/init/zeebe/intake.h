#pragma once

// Where every job the gateway hands out enters the worker, polled or pushed alike: it must be
// of the worker's type, it claims its slot in the count under its key, and it goes into the
// queue. A gateway that is buggy or hostile must not make the worker run a job of another
// type as its own, run more jobs than it asked for, or run one job twice at once: a job whose
// key the worker holds already (handed out twice, or a failed job handed out again before its
// first run ended) waits with its own slot until the first is done, then runs; by then the
// first run's outcome is there for it to see.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "service/init/zeebe/job_queue.h"
#include "service/init/zeebe/job_slots.h"
#include "service/init/zeebe/job_worker.h"

namespace vantrel::zeebe {

class Intake {
 public:
  Intake(const WorkerSettings& settings, JobQueue<ActivatedJob>& queue, JobSlots& slots);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // A polled job, into a slot the poll reserved. False when the queue was closed (it keeps
  // the job for the hand-back).
  bool FromPoll(ActivatedJob&& job);
  // A pushed job read with slot; an empty slot only while the stream drains at the stop.
  void FromStream(ActivatedJob&& job, JobSlots::StreamSlot& slot);
  // A handler is done with the job of key: its slot is free, and a job of the same key that
  // waited for it goes into the queue.
  void Finished(int64_t key);
  // At the close, once the handlers have stopped: the jobs still waiting for their key are
  // let go with their slots; returns how many.
  size_t LetWaitingGo();

 private:
  bool OfWorkerType(const ActivatedJob& job) const;
  // After a claim: queues the job, or parks it while its key is held by another.
  bool Place(ActivatedJob&& job, JobSlots::Claim claim);
  void Tell(UnexpectedJob what) const;

  const WorkerSettings settings_;
  JobQueue<ActivatedJob>& queue_;
  JobSlots& slots_;

  std::mutex mu_;
  // guarded by mu_: jobs waiting for the job of the same key to be done
  std::unordered_multimap<int64_t, ActivatedJob> waiting_;
  // guarded by mu_: waits that ended before their job was parked (it is queued at once)
  std::unordered_map<int64_t, int> released_;
};

}  // namespace vantrel::zeebe
