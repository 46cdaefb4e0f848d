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
  EXPECT_FALSE(cache.Find("{\"a\":1}").has_value());
  cache.Keep("{\"a\":1}", json::Value(json::Object{{"a", json::Value(1)}}));
  auto kept = cache.Find("{\"a\":1}");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, json::Value(json::Object{{"a", json::Value(1)}}));
  // A text differing in one byte, or a prefix, is another text.
  EXPECT_FALSE(cache.Find("{\"a\":2}").has_value());
  EXPECT_FALSE(cache.Find("{\"a\":1").has_value());
  // The first value kept for a text stays.
  cache.Keep("{\"a\":1}", json::Value(2));
  EXPECT_EQ(*cache.Find("{\"a\":1}"), json::Value(json::Object{{"a", json::Value(1)}}));
}

TEST(TextCache, Bounds) {
  TextCache cache;
  // Too long a text is read every time, never kept.
  const std::string huge(TextCache::kMaxText + 1, ' ');
  cache.Keep(huge, json::Value(1));
  EXPECT_FALSE(cache.Find(huge).has_value());
  // Ever new texts: the cache starts over instead of growing past its bound.
  const size_t textSize = TextCache::kMaxText;
  const size_t fit = TextCache::kMaxBytes / textSize;
  for (size_t i = 0; i < fit; ++i) {
    std::string text(textSize, 'x');
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    cache.Keep(text, json::Value(static_cast<int64_t>(i)));
  }
  EXPECT_EQ(cache.Size(), fit);
  std::string next(textSize, 'y');
  cache.Keep(next, json::Value(-1));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(*cache.Find(next), json::Value(-1));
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
