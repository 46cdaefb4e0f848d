// The cache of values read from texts: what is kept comes back, and its bounds hold.

#include "service/flow/text_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vantrel::flow {
namespace {

TEST(TextCache, KeepsValuesByTheirWholeText) {
  TextCache cache;
  EXPECT_EQ(cache.Find("{\"a\":1}"), nullptr);
  cache.Keep("{\"a\":1}", json::Value(json::Object{{"a", json::Value(1)}}));
  auto kept = cache.Find("{\"a\":1}");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, json::Value(json::Object{{"a", json::Value(1)}}));
  // A text differing in one byte, or a prefix, is another text.
  EXPECT_EQ(cache.Find("{\"a\":2}"), nullptr);
  EXPECT_EQ(cache.Find("{\"a\":1"), nullptr);
  // The first value kept for a text stays, and is what keeping another one gives.
  EXPECT_EQ(*cache.Keep("{\"a\":1}", json::Value(2)), json::Value(json::Object{{"a", json::Value(1)}}));
  EXPECT_EQ(*cache.Find("{\"a\":1}"), json::Value(json::Object{{"a", json::Value(1)}}));
  // Every job that asks shares the one value.
  EXPECT_EQ(cache.Find("{\"a\":1}"), kept);
}

TEST(TextCache, Bounds) {
  TextCache cache;
  // Too long a text is read every time, never kept.
  const std::string huge(TextCache::kMaxText + 1, ' ');
  EXPECT_EQ(*cache.Keep(huge, json::Value(1)), json::Value(1));
  EXPECT_EQ(cache.Find(huge), nullptr);
  // Ever new texts: the cache starts over instead of growing past its bound.
  const size_t textSize = TextCache::kMaxText;
  const size_t fit = TextCache::kMaxBytes / textSize;
  for (size_t i = 0; i < fit; ++i) {
    std::string text(textSize, 'x');
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    cache.Keep(text, json::Value(static_cast<int64_t>(i)));
  }
  EXPECT_EQ(cache.Size(), fit);
  const TextCache::Kept held = cache.Find(std::string(textSize, 'x').replace(0, 1, "0"));
  ASSERT_NE(held, nullptr);
  std::string next(textSize, 'y');
  cache.Keep(next, json::Value(-1));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(*cache.Find(next), json::Value(-1));
  // A value handed out before the cache started over lives on with its holder.
  EXPECT_EQ(*held, json::Value(int64_t{0}));
}

TEST(TextCache, SharedByThreads) {
  TextCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string text = "{\"n\":" + std::to_string(i % 50) + "}";
        if (auto kept = cache.Find(text)) {
          EXPECT_EQ(*kept, json::Value(json::Object{{"n", json::Value(i % 50)}})) << t;
        } else {
          cache.Keep(text, json::Value(json::Object{{"n", json::Value(i % 50)}}));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Size(), 50u);
}

}  // namespace
}  // namespace vantrel::flow
