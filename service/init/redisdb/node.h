#pragma once

// One Redis node: its connection pool and the retry of commands that fail on the network.

#include <vector>

#include "service/init/redisdb/backoff.h"
#include "service/init/redisdb/connection_pool.h"

namespace vantrel::redisdb {

struct RetryOptions {
  int maxRetries = 3;  // further tries after a network failure
  Millis minBackoff{8};
  Millis maxBackoff{512};
  Backoff::Jitter jitter;  // in [-1, 1], picks the pause (RetryBackoff); null: random
};

// Shared by every thread that issues commands to the node; the pool does the locking.
class Node {
 public:
  Node(Endpoint at, ConnOptions conn, PoolOptions pool, RetryOptions retry);

  // Sends the commands in one round trip and reads one reply per command. A network failure
  // is tried again on another connection after a back-off, up to maxRetries more times.
  Failure Run(const context::Context& ctx, const Command* cmds, size_t n, std::vector<Reply>& replies);

  ConnectionPool& pool() { return pool_; }

 private:
  ConnectionPool pool_;
  const int max_retries_;
  const Backoff backoff_;
};

}  // namespace vantrel::redisdb
