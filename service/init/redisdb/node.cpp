/*
 * Runs a batch of commands on a pooled connection and repeats the whole batch after a retryable
 * failure, pausing between attempts. Error replies from the server count as success here and are
 * left to the caller.
 */
#include "service/init/redisdb/node.h"

namespace vantrel::redisdb {

Node::Node(Endpoint at, ConnOptions conn, PoolOptions pool, RetryOptions retry)
    : pool_(std::move(at), std::move(conn), pool),
      max_retries_(retry.maxRetries < 0 ? 0 : retry.maxRetries),
      backoff_(RetryBackoff(retry.minBackoff, retry.maxBackoff, std::move(retry.jitter))) {}

Failure Node::Run(const context::Context& ctx, const Command* cmds, size_t n, std::vector<Reply>& replies) {
  Failure last;
  for (int attempt = 0; attempt <= max_retries_; ++attempt) {
    // With max_retries_ 2 there are up to three attempts, after Delay(0) and Delay(1).
    if (attempt > 0 && ctx.WaitFor(backoff_.Delay(attempt - 1))) return {ContextError(ctx), false};
    std::unique_ptr<Connection> conn;
    last = pool_.Get(ctx, conn);
    if (!last) {
      last = conn->RoundTrip(ctx, cmds, n, replies);
      pool_.Put(std::move(conn));
      if (!last) return {};
    }
    if (!last.retryable || ctx.Done()) return last;
  }
  return last;
}

}  // namespace vantrel::redisdb
