#include "service/util/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantrel::context {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndWakeUpsButNotParents) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(1h);
  struct Tag {};
  Context valued = child.WithValue<Tag>(7);
  int woken = 0;
  auto reg = valued.OnCancel([&] { ++woken; });

  Context sibling = parent.WithCancel();
  sibling.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(woken, 0);

  parent.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(valued.Done());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(valued.ErrText(), "context canceled");
  parent.Cancel();  // a second cancel runs nothing again
  EXPECT_EQ(woken, 1);

  // Registering on a cancelled context wakes at once, on the registering thread.
  int late = 0;
  auto reg2 = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // A child of a cancelled context is born cancelled.
  EXPECT_TRUE(parent.WithCancel().Done());
}

TEST(ContextTest, ReleasedWakeUpNeverRuns) {
  Context ctx = Context::Background().WithCancel();
  int woken = 0;
  { auto reg = ctx.OnCancel([&] { ++woken; }); }
  Context::Registration moved;
  {
    auto reg = ctx.OnCancel([&] { woken += 10; });
    moved = std::move(reg);
  }
  ctx.Cancel();
  EXPECT_EQ(woken, 10);  // the moved registration stayed, the released one did not run
}

TEST(ContextTest, BackgroundIsNeverDoneAndRegistersNothing) {
  Context bg = Context::Background();
  bool woken = false;
  auto reg = bg.OnCancel([&] { woken = true; });
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(woken);
  EXPECT_FALSE(bg.HasDeadline());
}

TEST(ContextTest, DeadlineMakesDoneWithItsOwnText) {
  Context ctx = Context::Background().WithTimeout(-1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_EQ(ctx.ErrText(), "context deadline exceeded");
  // A child cannot outlive its parent's deadline.
  EXPECT_LE(ctx.WithTimeout(1h).Deadline(), ctx.Deadline());
}

TEST(ContextTest, WaitEndsWhenCancelledFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  const auto start = Context::Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(1h));
  canceller.join();
  EXPECT_LT(Context::Clock::now() - start, 30s);
  // Without cancellation the wait runs its time and reports not done.
  EXPECT_FALSE(Context::Background().WithCancel().WaitFor(10ms));
  EXPECT_TRUE(Context::Background().WithTimeout(10ms).WaitFor(1h));
}

// Releasing a registration while its wake-up runs on the cancelling thread waits for the
// wake-up, so whatever it uses may be destroyed right after the release.
TEST(ContextTest, ReleaseWaitsForARunningWakeUp) {
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context::Background().WithCancel();
    auto flag = std::make_unique<std::atomic<int>>(0);
    auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([f = flag.get()] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      f->store(1);
    }));
    std::thread canceller([&] { ctx.Cancel(); });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
    reg.reset();
    flag.reset();  // would be a use after free if the release had not waited
    canceller.join();
  }
}

}  // namespace
}  // namespace vantrel::context
