#include "service/util/backoff/backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::backoff {
namespace {

using namespace std::chrono_literals;

// The settings the connectors run with: the poller's (after a 100 ms poll interval) and the
// Redis node's retry.
Settings Poll(Millis start) { return {Mode::kProportional, start, 50ms, 2000ms, 1.6, 0.1}; }
Settings Retry() { return {Mode::kFloorPlusSpan, 0ms, 8ms, 512ms, 2, 0}; }

TEST(Backoff, PausesByRetryForEachMode) {
  struct Case {
    std::string name;
    Settings settings;
    double jitter;
    std::vector<int64_t> pauses;  // Delay(0), Delay(1), ...
  };
  const Case cases[] = {
      // The base grows by 1.6 up to 2 s; without jitter the pause is the base.
      {"proportional, no jitter", Poll(100ms), 0, {160, 256, 410, 655, 1049, 1678, 2000, 2000}},
      // Jitter moves each pause by up to 10 % of its base, and never compounds.
      {"proportional, most jitter", Poll(100ms), 1, {176, 282, 451, 721, 1153, 1845, 2200, 2200}},
      {"proportional, least jitter", Poll(100ms), -1, {144, 230, 369, 590, 944, 1510, 1800, 1800}},
      // A draw outside [-1, 1] counts as its bound.
      {"proportional, jitter clamped", Poll(100ms), 7, {176, 282}},
      // A start below the minimum still never pauses less than the minimum.
      {"proportional, short start", Poll(10ms), 0, {50, 80, 128}},
      // The pause is the minimum plus a draw from [0, 8·2^retry), capped at 512.
      {"floor plus span, largest draw", Retry(), 1, {15, 23, 39, 71, 135, 263, 512, 512}},
      {"floor plus span, smallest draw", Retry(), -1, {8, 8, 8, 8, 8, 8, 8, 8}},
      {"floor plus span, middle draw", Retry(), 0, {12, 16, 24, 40, 72, 136, 264, 512}},
      {"floor plus span, no minimum", {Mode::kFloorPlusSpan, 0ms, 0ms, 512ms, 2, 0}, 1, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Backoff b(c.settings, [&] { return c.jitter; });
    for (size_t retry = 0; retry < c.pauses.size(); ++retry) {
      EXPECT_EQ(b.Delay(static_cast<int>(retry)).count(), c.pauses[retry]) << "retry " << retry;
    }
  }
}

TEST(Backoff, LongRunsOfFailuresStayAtTheMaximum) {
  const Backoff poll(Poll(100ms), [] { return 0.0; });
  EXPECT_EQ(poll.Delay(1'000'000), 2000ms);
  const Backoff retry(Retry(), [] { return 1.0; });
  EXPECT_EQ(retry.Delay(1000), 512ms);
  EXPECT_EQ(retry.Delay(-3), retry.Delay(0));  // a negative retry is the first
}

TEST(Backoff, DefaultJitterStaysWithinTheBounds) {
  const Backoff poll(Poll(100ms));
  const Backoff retry(Retry());
  for (int i = 0; i < 1000; ++i) {
    const auto p = poll.Delay(0);
    EXPECT_GE(p, 144ms);
    EXPECT_LE(p, 176ms);
    const auto r = retry.Delay(2);
    EXPECT_GE(r, 8ms);
    EXPECT_LE(r, 39ms);
    const double j = Backoff::UniformJitter();
    EXPECT_GE(j, -1.0);
    EXPECT_LE(j, 1.0);
  }
}

}  // namespace
}  // namespace vantrel::backoff
