#include "service/init/zeebe/backoff.h"

#include <gtest/gtest.h>

namespace zeebe {
namespace {

TEST(Backoff, GrowsByFactorWithinBoundsAndResets) {
  double jitter = 0;
  Backoff b(std::chrono::milliseconds(100), Backoff::Settings{}, [&] { return jitter; });
  const int64_t expected[] = {160, 256, 410, 655, 1049, 1678, 2000, 2000};
  for (int64_t ms : expected) EXPECT_EQ(b.Fail().count(), ms);
  EXPECT_TRUE(b.backingOff());
  EXPECT_EQ(b.Reset().count(), 100);
  EXPECT_FALSE(b.backingOff());

  // Jitter moves each delay by up to 10 % without compounding.
  jitter = 1;
  EXPECT_EQ(b.Fail().count(), 176);
  jitter = -1;
  EXPECT_EQ(b.Fail().count(), 230);  // 256 - 25.6

  // A short initial interval still never backs off below the minimum.
  Backoff fast(std::chrono::milliseconds(10), Backoff::Settings{}, [] { return 0.0; });
  EXPECT_EQ(fast.Fail().count(), 50);
}

}  // namespace
}  // namespace zeebe
