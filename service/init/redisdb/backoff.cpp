#include "service/init/redisdb/backoff.h"

#include <algorithm>
#include <random>

#include "service/errors/errors.h"

namespace redisdb {
namespace {

uint64_t DefaultJitter(uint64_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

}  // namespace

Backoff::Backoff(Millis min, Millis max, Jitter jitter)
    : min_(min), max_(max), jitter_(jitter ? std::move(jitter) : Jitter(DefaultJitter)) {}

Millis Backoff::Delay(int retry) const {
  if (min_.count() <= 0) return Millis(0);
  int shift = std::clamp(retry, 0, 30);
  uint64_t span = static_cast<uint64_t>(min_.count()) << shift;
  auto d = min_ + Millis(static_cast<int64_t>(jitter_(span)));
  return std::clamp(d, min_, max_);
}

bool SleepFor(const context::Context& ctx, std::chrono::steady_clock::duration d) {
  if (ctx.Done()) return false;
  return !ctx.WaitFor(d);
}

errors::Error ContextError(const context::Context& ctx) { return errors::New(ctx.ErrText()); }

}  // namespace redisdb
