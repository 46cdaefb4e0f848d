/*
 * Moves job slots between four counters under one mutex, adding to one counter what it takes from
 * another, so the sum stays at max_. A poll runs through ReserveForPoll, ClaimReserved and
 * EndPoll, the stream through TakeForStream and its token. Both paths meet in HoldLocked, which
 * counts claims by key, and a held slot leaves through Finished.
 */
#include "service/init/zeebe/job_slots.h"

namespace vantrel::zeebe {

JobSlots::JobSlots(int max, int pollThreshold, std::function<void(const Counts&)> observer)
    : max_(max < 1 ? 1 : max), threshold_(pollThreshold), observer_(std::move(observer)) {
  counts_.free = max_;
  if (observer_) observer_(counts_);
}

JobSlots::Counts JobSlots::Snapshot() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void JobSlots::Changed() {
  if (observer_) observer_(counts_);
}

int JobSlots::ReserveForPoll() {
  std::lock_guard lock(mu_);
  // With a threshold of 1, three held jobs give 0 here even if two slots are free.
  if (closed_ || counts_.taken + counts_.held > threshold_ || counts_.free == 0) return 0;
  const int n = counts_.free;
  counts_.reserved += n;
  counts_.free = 0;
  Changed();
  return n;
}

JobSlots::Claim JobSlots::HoldLocked(int64_t key) {
  ++counts_.held;
  // The first claim on a key makes its count 1 (kOwn); a second makes it 2 (kWaiting).
  return ++heldKeys_[key] == 1 ? Claim::kOwn : Claim::kWaiting;
}

JobSlots::Claim JobSlots::ClaimReserved(int64_t key) {
  std::lock_guard lock(mu_);
  if (counts_.reserved == 0) return Claim::kOverCount;
  --counts_.reserved;
  const Claim claim = HoldLocked(key);
  Changed();
  return claim;
}

void JobSlots::EndPoll() {
  std::lock_guard lock(mu_);
  if (counts_.reserved == 0) return;
  counts_.free += counts_.reserved;
  counts_.reserved = 0;
  freed_.notify_all();
  Changed();
}

JobSlots::StreamSlot JobSlots::TakeForStream(const context::Context& until) {
  std::unique_lock lock(mu_);
  streamWaiting_ = true;
  freed_.wait(lock, [&] { return closed_ || until.Done() || counts_.free > 0; });
  streamWaiting_ = false;
  if (closed_ || until.Done()) return StreamSlot();
  --counts_.free;
  ++counts_.taken;
  Changed();
  return StreamSlot(this);
}

void JobSlots::WakeWaiters() {
  // Taking the lock keeps the wake-up from falling between a waiter's check of its condition and
  // its sleep, where it would be lost.
  std::lock_guard lock(mu_);
  freed_.notify_all();
}

void JobSlots::ReleaseTaken() {
  std::lock_guard lock(mu_);
  --counts_.taken;
  ++counts_.free;
  freed_.notify_all();
  Changed();
}

JobSlots::Claim JobSlots::ClaimTaken(int64_t key) {
  std::lock_guard lock(mu_);
  --counts_.taken;
  const Claim claim = HoldLocked(key);
  Changed();
  return claim;
}

JobSlots::Claim JobSlots::StreamSlot::ClaimFor(int64_t key) {
  // Emptied before the claim, so the token's destructor cannot free a slot the job now holds.
  JobSlots* slots = std::exchange(slots_, nullptr);
  if (!slots) return Claim::kOverCount;  // no slot was taken for it
  return slots->ClaimTaken(key);
}

void JobSlots::StreamSlot::Release() {
  if (JobSlots* slots = std::exchange(slots_, nullptr)) slots->ReleaseTaken();
}

bool JobSlots::Holds(int64_t key) const {
  std::lock_guard lock(mu_);
  return heldKeys_.count(key) > 0;
}

bool JobSlots::Finished(int64_t key) {
  bool room = false;
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    auto it = heldKeys_.find(key);
    if (it == heldKeys_.end()) return false;  // not held: nothing to free
    if (--it->second == 0) {
      heldKeys_.erase(it);
    } else {
      waiting = true;
    }
    --counts_.held;
    ++counts_.free;
    if (streamWaiting_) freed_.notify_all();
    room = counts_.taken + counts_.held <= threshold_;
    Changed();
  }
  // Called after the lock is released, since a callback that came back into this class would
  // deadlock on mu_.
  if (room && roomForPoll_) roomForPoll_();
  return waiting;
}

void JobSlots::Close() {
  std::lock_guard lock(mu_);
  // The counters stay as they are: a poll in flight can still claim its reserved slots.
  closed_ = true;
  freed_.notify_all();
}

}  // namespace vantrel::zeebe
