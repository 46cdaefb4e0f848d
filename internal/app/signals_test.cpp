#include "internal/app/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vantrel::app {
namespace {

TEST(SignalQueueTest, HoldsOneSignalAndDropsTheRest) {
  auto q = SignalQueue::Open({SIGUSR1, SIGUSR2, SIGHUP});
  ASSERT_FALSE(q.err) << q.err.message();
  // Signals sent to the process, as an operator sends them. Pending standard signals are
  // taken lowest number first, so SIGUSR1 fills the slot whatever the timing.
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);  // the queue is full: dropped
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (q.value->Dropped() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(q.value->Dropped(), 1u);
  EXPECT_EQ(q.value->Wait(), SIGUSR1);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_EQ(q.value->Wait(), SIGHUP);
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  EXPECT_EQ(q.value->Wait(), SIGUSR2);
}

TEST(SignalQueueTest, OneQueueAtATime) {
  auto first = SignalQueue::Open({SIGUSR1});
  ASSERT_FALSE(first.err);
  auto second = SignalQueue::Open({SIGUSR1});
  EXPECT_TRUE(second.err);
  first.value.reset();
  auto third = SignalQueue::Open({SIGUSR1});
  EXPECT_FALSE(third.err);
}

// A hang-up waiting in the queue gives its place to a stop signal, never the other way round.
// Pending signals are taken lowest number first (SIGHUP before SIGUSR1), so whichever order
// they arrive in, the stop signal is the one that stays.
TEST(SignalQueueTest, StopSignalTakesTheWaitingHangUpsPlace) {
  auto q = SignalQueue::Open({SIGHUP, SIGUSR1}, {SIGHUP});
  ASSERT_FALSE(q.err) << q.err.message();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  while (q.value->Dropped() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(q.value->Dropped(), 1u);
  EXPECT_EQ(q.value->Wait(), SIGUSR1);

  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  while (q.value->Dropped() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(q.value->Dropped(), 2u);
  EXPECT_EQ(q.value->Wait(), SIGUSR1);
}

TEST(SignalQueueTest, WaitUntilEndsOnWakeOrTime) {
  auto q = SignalQueue::Open({SIGUSR1});
  ASSERT_FALSE(q.err);
  EXPECT_EQ(q.value->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)), 0);
  std::thread waker([&] { q.value->Wake(); });
  EXPECT_EQ(q.value->WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)), 0);
  waker.join();
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int sig = 0;
  // Woken stays set, so this returns at once until the signal has been taken.
  while (sig == 0 && std::chrono::steady_clock::now() < deadline) sig = q.value->WaitUntil(deadline);
  EXPECT_EQ(sig, SIGUSR1);
}

TEST(SignalNameTest, NamesOfTheRegisteredSignals) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGQUIT), "quit");
}

}  // namespace
}  // namespace vantrel::app
