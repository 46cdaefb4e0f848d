#pragma once

// Pauses between retries, and a sleep that a context can cut short.

#include <chrono>
#include <cstdint>
#include <functional>

#include "service/errors/error.h"
#include "service/util/context/context.h"

namespace redisdb {

using Millis = std::chrono::milliseconds;

// The pause before retry number `retry` (0 for the first): a random time between min and
// min + min*2^retry, capped at max. jitter(n) gives a number in [0, n); by default a
// thread-local generator, replaceable in tests.
class Backoff {
 public:
  using Jitter = std::function<uint64_t(uint64_t n)>;
  Backoff(Millis min, Millis max, Jitter jitter = nullptr);
  Millis Delay(int retry) const;

 private:
  Millis min_;
  Millis max_;
  Jitter jitter_;
};

// Sleeps for d, or less when ctx is cancelled or reaches its deadline; false in that case.
bool SleepFor(const context::Context& ctx, std::chrono::steady_clock::duration d);

// The error of a finished context: "context deadline exceeded" or "context canceled".
errors::Error ContextError(const context::Context& ctx);

}  // namespace redisdb
