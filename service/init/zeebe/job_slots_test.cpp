// The one count of unfinished jobs on its own: every way a slot is reserved, taken, claimed
// and given back, and the keys that must not be held twice.

#include "service/init/zeebe/job_slots.h"
#include "service/init/zeebe/stuck_watch.h"

#include <gtest/gtest.h>

#include <future>

namespace vantrel::zeebe {
namespace {

using namespace std::chrono_literals;
using Claim = JobSlots::Claim;

void ExpectCounts(const JobSlots& slots, int free, int reserved, int taken, int held) {
  const JobSlots::Counts c = slots.Snapshot();
  EXPECT_EQ(c.free, free);
  EXPECT_EQ(c.reserved, reserved);
  EXPECT_EQ(c.taken, taken);
  EXPECT_EQ(c.held, held);
  EXPECT_EQ(c.free + c.reserved + c.taken + c.held, slots.max());
}

// A poll reserves every free slot, but only at or below the threshold; what it brings claims
// them by key (a key held already holds a second slot and waits), a job beyond the
// reservation is refused, and the end of the poll frees what no job came for.
TEST(JobSlots, APollReservesClaimsAndGivesBackWhatDidNotCome) {
  JobSlots slots(5, 1);
  ASSERT_EQ(slots.ReserveForPoll(), 5);
  EXPECT_EQ(slots.ReserveForPoll(), 0) << "nothing free";
  EXPECT_EQ(slots.ClaimReserved(10), Claim::kOwn);
  EXPECT_EQ(slots.ClaimReserved(10), Claim::kWaiting);
  EXPECT_EQ(slots.ClaimReserved(11), Claim::kOwn);
  ExpectCounts(slots, 0, 2, 0, 3);
  slots.EndPoll();
  ExpectCounts(slots, 2, 0, 0, 3);
  EXPECT_EQ(slots.ClaimReserved(12), Claim::kOverCount) << "no poll reserved a slot for it";
  EXPECT_EQ(slots.ReserveForPoll(), 0) << "3 held is above the threshold of 1";
  EXPECT_TRUE(slots.Finished(10)) << "the second job of key 10 waits";
  EXPECT_FALSE(slots.Finished(10));
  EXPECT_FALSE(slots.Finished(10)) << "a report of a job not held frees nothing";
  ExpectCounts(slots, 4, 0, 0, 1);
  EXPECT_TRUE(slots.Holds(11));
  EXPECT_FALSE(slots.Holds(10));
  EXPECT_EQ(slots.ReserveForPoll(), 4);
}

// The stream's slot is a token: dropped or released unclaimed it is free again, and claimed
// it is the job's, a key held already included (that job waits).
TEST(JobSlots, TheStreamSlotIsGivenBackUnlessAJobTakesItOver) {
  JobSlots slots(2, 0);
  const context::Context stream = context::Context::Background().WithCancel();
  {
    JobSlots::StreamSlot slot = slots.TakeForStream(stream);
    ASSERT_TRUE(slot);
    ExpectCounts(slots, 1, 0, 1, 0);
  }
  ExpectCounts(slots, 2, 0, 0, 0);

  JobSlots::StreamSlot slot = slots.TakeForStream(stream);
  slot = slots.TakeForStream(stream);  // the first is freed as the second replaces it
  ExpectCounts(slots, 1, 0, 1, 0);
  EXPECT_EQ(slot.ClaimFor(7), Claim::kOwn);
  EXPECT_FALSE(slot);
  ExpectCounts(slots, 1, 0, 0, 1);
  slot = slots.TakeForStream(stream);
  EXPECT_EQ(slot.ClaimFor(7), Claim::kWaiting);
  ExpectCounts(slots, 0, 0, 0, 2);
}

// A full count makes the stream wait; a finished job, its end (with a wake-up) and the close
// each end the wait.
TEST(JobSlots, TheStreamWaitsForRoom) {
  JobSlots slots(1, 0);
  const context::Context stream = context::Context::Background().WithCancel();
  ASSERT_EQ(slots.ReserveForPoll(), 1);
  ASSERT_EQ(slots.ClaimReserved(1), Claim::kOwn);

  auto waiting = std::async(std::launch::async, [&] { return static_cast<bool>(slots.TakeForStream(stream)); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  slots.Finished(1);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());  // its token was dropped with the future's value
  ExpectCounts(slots, 1, 0, 0, 0);

  ASSERT_EQ(slots.ReserveForPoll(), 1);
  const context::Context ended = context::Context::Background().WithCancel();
  auto cut = std::async(std::launch::async, [&] { return static_cast<bool>(slots.TakeForStream(ended)); });
  EXPECT_EQ(cut.wait_for(50ms), std::future_status::timeout);
  ended.Cancel();
  slots.WakeWaiters();
  ASSERT_EQ(cut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(cut.get());

  auto closed = std::async(std::launch::async, [&] { return static_cast<bool>(slots.TakeForStream(stream)); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  slots.Close();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(slots.ReserveForPoll(), 0) << "closed";
}

// The observer sees every change with the sum intact; the poll hears of room only when a
// finished job brings the count to its threshold.
TEST(JobSlots, ObserverAndRoomForPoll) {
  std::vector<JobSlots::Counts> seen;
  JobSlots slots(3, 1, [&](const JobSlots::Counts& c) { seen.push_back(c); });
  int rooms = 0;
  slots.OnRoomForPoll([&] { ++rooms; });
  ASSERT_EQ(slots.ReserveForPoll(), 3);
  for (int64_t key : {1, 2, 3}) ASSERT_EQ(slots.ClaimReserved(key), Claim::kOwn);
  slots.Finished(1);
  EXPECT_EQ(rooms, 0) << "2 held, above the threshold";
  slots.Finished(2);
  EXPECT_EQ(rooms, 1);
  ASSERT_FALSE(seen.empty());
  for (const auto& c : seen) EXPECT_EQ(c.free + c.reserved + c.taken + c.held, 3);
  EXPECT_EQ(seen.back().free, 2);
  EXPECT_EQ(seen.back().held, 1);
}

// Stuck is a count held for no job, with nothing free and no poll in flight, for the whole
// bound; anything that explains the held slots, or a free one, is not.
TEST(StuckWatch, OnlyACountHeldForNoJobForTheWholeBound) {
  using Change = StuckWatch::Change;
  const StuckWatch::Clock::time_point t0(std::chrono::hours(1));
  const JobSlots::Counts leaked{0, 0, 0, 4};
  struct Case {
    const char* name;
    JobSlots::Counts counts;
    size_t queued;
    int running;
  };
  const Case healthy[] = {
      {"busy handlers", {0, 0, 0, 4}, 0, 4},
      {"jobs queued", {0, 0, 0, 4}, 2, 0},
      {"a free slot", {1, 0, 0, 3}, 0, 0},
      {"a poll in flight", {0, 2, 0, 2}, 0, 0},
      {"idle with the stream's slot", {0, 0, 1, 0}, 0, 0},
  };
  for (const Case& c : healthy) {
    SCOPED_TRACE(c.name);
    StuckWatch watch(30s);
    EXPECT_EQ(watch.Look(c.counts, c.queued, c.running, t0), Change::kNone);
    EXPECT_EQ(watch.Look(c.counts, c.queued, c.running, t0 + 1h), Change::kNone);
  }

  StuckWatch watch(30s);
  EXPECT_EQ(watch.Look(leaked, 0, 0, t0), Change::kNone);
  EXPECT_EQ(watch.Look(leaked, 0, 0, t0 + 29s), Change::kNone);
  EXPECT_EQ(watch.Look({0, 0, 0, 4}, 0, 1, t0 + 29500ms), Change::kNone) << "a job on its way to a handler";
  EXPECT_EQ(watch.Look(leaked, 0, 0, t0 + 40s), Change::kNone) << "the bound counts afresh";
  EXPECT_EQ(watch.Look(leaked, 0, 0, t0 + 69s), Change::kNone);
  EXPECT_EQ(watch.Look(leaked, 0, 0, t0 + 70s), Change::kStuck);
  EXPECT_EQ(watch.HeldFor(t0 + 70s), 30s);
  EXPECT_EQ(watch.Look(leaked, 0, 0, t0 + 90s), Change::kNone) << "told once";
  EXPECT_EQ(watch.Look({1, 0, 0, 3}, 0, 0, t0 + 91s), Change::kFreed);
  EXPECT_EQ(watch.Look({1, 0, 0, 3}, 0, 0, t0 + 92s), Change::kNone);
}

}  // namespace
}  // namespace vantrel::zeebe
