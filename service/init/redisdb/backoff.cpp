/*
 * Sets up the shared back-off for command retries, doubling the random span with each one, and
 * turns a finished context's text into an error.
 */
#include "service/init/redisdb/backoff.h"

#include <utility>

#include "service/errors/errors.h"

namespace vantrel::redisdb {

Backoff RetryBackoff(Millis min, Millis max, Backoff::Jitter jitter) {
  backoff::Settings s;
  s.mode = backoff::Mode::kFloorPlusSpan;
  s.min = min;
  s.max = max;
  s.factor = 2;
  return Backoff(s, std::move(jitter));
}

errors::Error ContextError(const context::Context& ctx) { return errors::New(ctx.ErrText()); }

}  // namespace vantrel::redisdb
