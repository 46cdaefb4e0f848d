#pragma once

// The pause between retries of a command: the shared back-off with this connector's settings.
// Callers wait it out with Context::WaitFor, which a cancelled context cuts short.

#include <chrono>

#include "service/errors/error.h"
#include "service/util/backoff/backoff.h"
#include "service/util/context/context.h"

namespace vantrel::redisdb {

using Millis = std::chrono::milliseconds;
using Backoff = backoff::Backoff;

// The pause before retry number `retry` (0 for the first): min plus a random whole number
// of milliseconds below min*2^retry, capped at max. jitter gives a value in [-1, 1] that
// picks the draw (-1 the smallest, 1 the largest); null: random.
Backoff RetryBackoff(Millis min, Millis max, Backoff::Jitter jitter = nullptr);

// The error of a finished context: "context deadline exceeded" or "context canceled".
errors::Error ContextError(const context::Context& ctx);

}  // namespace vantrel::redisdb
