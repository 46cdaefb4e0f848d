#include "internal/app/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace app {
namespace {

TEST(SignalQueueTest, HoldsOneSignalAndDropsTheRest) {
  auto q = SignalQueue::Open({SIGUSR1, SIGUSR2, SIGHUP});
  ASSERT_FALSE(q.err) << q.err.message();
  // raise() runs the handler before it returns, so the order below is the order of arrival.
  ASSERT_EQ(raise(SIGUSR1), 0);
  ASSERT_EQ(raise(SIGUSR2), 0);  // the queue is full: dropped
  EXPECT_EQ(q.value->Wait(), SIGUSR1);
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_EQ(q.value->Wait(), SIGHUP);
  ASSERT_EQ(raise(SIGUSR2), 0);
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

TEST(SignalNameTest, NamesOfTheRegisteredSignals) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGQUIT), "quit");
}

}  // namespace
}  // namespace app
