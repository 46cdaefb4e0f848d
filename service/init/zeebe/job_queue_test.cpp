// The bounded queue between the poller and the handler threads.

#include "service/init/zeebe/job_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "service/init/zeebe/test_support.h"

namespace vantrel::zeebe {
namespace {

using namespace std::chrono_literals;

TEST(JobQueue, FirstInFirstOut) {
  JobQueue<int> q(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.Push(i));
  EXPECT_EQ(q.size(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.Pop(), i);
  EXPECT_EQ(q.size(), 0u);
}

// A producer of more items than fit: it waits for room, so the queue never holds more than
// its capacity, and every item arrives once, in order.
TEST(JobQueue, AFullQueueHoldsTheProducerBack) {
  JobQueue<int> q(2);
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      if (!q.Push(i)) return false;
    }
    return true;
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_LE(q.size(), 2u);
    auto item = q.Pop();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, i);
  }
  ASSERT_EQ(producer.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(producer.get());
}

TEST(JobQueue, CloseDropsWhatItHoldsAndRefusesMore) {
  JobQueue<int> q(4);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  EXPECT_EQ(q.Close(), 2u);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.Pop().has_value());
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Close(), 0u);  // closing again drops nothing more
}

// Close wakes both sides: a consumer waiting on an empty queue and a producer waiting on a
// full one.
TEST(JobQueue, CloseWakesWaitingConsumersAndProducers) {
  JobQueue<int> empty(1);
  std::vector<std::future<std::optional<int>>> consumers;
  for (int i = 0; i < 3; ++i) consumers.push_back(std::async(std::launch::async, [&] { return empty.Pop(); }));
  empty.Close();
  for (auto& c : consumers) {
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(c.get().has_value());
  }

  JobQueue<int> full(1);
  ASSERT_TRUE(full.Push(1));
  auto producer = std::async(std::launch::async, [&] { return full.Push(2); });
  EXPECT_EQ(full.Close(), 1u);
  ASSERT_EQ(producer.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(producer.get());
}

// Several producers and consumers: each item reaches exactly one consumer.
TEST(JobQueue, EveryItemReachesOneConsumer) {
  constexpr int kPerProducer = 500;
  JobQueue<int> q(8);
  std::mutex mu;
  std::multiset<int> got;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto item = q.Pop()) {
        std::lock_guard lock(mu);
        got.insert(*item);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(q.Push(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 2 * kPerProducer;
  }));
  EXPECT_EQ(q.Close(), 0u);
  for (auto& t : consumers) t.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 2u * kPerProducer);
  int expected = 0;
  for (int v : got) EXPECT_EQ(v, expected++);
}

}  // namespace
}  // namespace vantrel::zeebe
