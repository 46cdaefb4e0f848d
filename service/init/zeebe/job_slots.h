#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "service/util/context/context.h"

namespace vantrel::zeebe {

// The worker's one count of unfinished jobs, shared by polling and the job stream. Each of
// its maxJobsActive slots is in exactly one state:
//   free      nobody has it;
//   reserved  the poll in flight asked for it and no job came for it yet;
//   taken     the stream took it for the job it reads next (at most one at a time);
//   held      a job has it, under the job's key, from its arrival (queued, then running) until
//             a handler is done with it or the worker's close lets it go.
// Invariant, kept under one lock: free + reserved + taken + held == max, and held is the
// number of claims on keys, so no slot is without an owner. A key claimed again while held
// (the gateway handed the job out twice, or handed out a failed job again before its first
// run ended) holds a second slot: the worker runs that job only after the first is done.
// Every way out of a state is one call here; the stream's slot is a token that gives itself
// back when dropped, so no retry, error or early return can lose one.
class JobSlots {
 public:
  struct Counts {
    int free = 0;
    int reserved = 0;
    int taken = 0;
    int held = 0;
  };

  // observer (may be empty) hears every change, with the lock held: keep it to a few atomic
  // stores.
  JobSlots(int max, int pollThreshold, std::function<void(const Counts&)> observer = {});
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

  int max() const { return max_; }
  Counts Snapshot() const;

  // Runs (with no lock held) when a finished job leaves taken + held at or below the poll
  // threshold: polling may ask again. Set before any other call.
  void OnRoomForPoll(std::function<void()> wake) { roomForPoll_ = std::move(wake); }

  // -- polling (one poll at a time) --
  // When taken + held is at or below the poll threshold, reserves every free slot for the
  // poll about to go out and returns how many; otherwise, or once closed, 0.
  int ReserveForPoll();
  // How a job's claim on a slot ended.
  enum class Claim {
    kOwn,        // the job holds the slot
    kWaiting,    // the job holds the slot, but its key is held already: it waits for the first
    kOverCount,  // a poll brought more jobs than it reserved slots for: refused, no slot
  };
  // A polled job arrived: a reserved slot becomes its own.
  Claim ClaimReserved(int64_t key);
  // The poll ended: reserved slots no job came for are freed.
  void EndPoll();

  // -- the job stream --
  // The slot taken for the job read next. Dropped unclaimed, it is free again.
  class StreamSlot {
   public:
    StreamSlot() = default;
    ~StreamSlot() { Release(); }
    StreamSlot(StreamSlot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    StreamSlot& operator=(StreamSlot&& other) noexcept {
      if (this != &other) {
        Release();
        slots_ = std::exchange(other.slots_, nullptr);
      }
      return *this;
    }
    explicit operator bool() const { return slots_ != nullptr; }
    // The job read with this slot takes it over (kOwn or kWaiting). The token is empty
    // afterwards.
    JobSlots::Claim ClaimFor(int64_t key);
    // Frees the slot now.
    void Release();

   private:
    friend class JobSlots;
    explicit StreamSlot(JobSlots* slots) : slots_(slots) {}
    JobSlots* slots_ = nullptr;
  };
  // Blocks until a slot is free and takes it for the stream; an empty token when until is
  // done or the count closed first. A cancel of until ends the wait only with a WakeWaiters
  // after it: the stream registers that once per stream, not per job.
  StreamSlot TakeForStream(const context::Context& until);
  // Lets a TakeForStream in progress look at its until again. Any thread.
  void WakeWaiters();

  // Whether a job with this key holds a slot.
  bool Holds(int64_t key) const;

  // -- handlers and the close --
  // A job with this key is done (handled, left for its passed time-out, or let go by the
  // close): its slot is free. True when another claim on the key remains (a job waits).
  bool Finished(int64_t key);
  // No slot is reserved or taken from now on; waiters wake. Held slots stay until Finished.
  void Close();

 private:
  // Called with mu_ held.
  void Changed();
  void ReleaseTaken();
  Claim ClaimTaken(int64_t key);
  Claim HoldLocked(int64_t key);

  const int max_;
  const int threshold_;
  const std::function<void(const Counts&)> observer_;
  std::function<void()> roomForPoll_;

  mutable std::mutex mu_;
  std::condition_variable freed_;  // a slot became free, or a waiter is to look again
  Counts counts_;                  // guarded by mu_
  std::unordered_map<int64_t, int> heldKeys_;  // guarded by mu_: claims by key
  bool streamWaiting_ = false;     // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

}  // namespace vantrel::zeebe
