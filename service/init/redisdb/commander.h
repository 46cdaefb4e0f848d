#pragma once

// Where commands go: one node, or the node of each key in a Cluster. The operations of
// Client are written once against this.

#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/args.h"
#include "service/init/redisdb/reply.h"
#include "service/util/context/context.h"

namespace vantrel::redisdb {

// Safe for use from any number of threads at once.
class Commander {
 public:
  virtual ~Commander() = default;
  // Sends one command. An error reply of the server comes back as a reply of kind Error;
  // err is a failure on the way (network, pool, context, closed client).
  virtual errors::Result<Reply> Do(const context::Context& ctx, const Command& cmd) = 0;
  // Sends the commands together (inside MULTI ... EXEC when tx) and gives one reply per
  // command; err is the first failure, including the first error reply.
  virtual errors::Result<std::vector<Reply>> Pipeline(const context::Context& ctx, const std::vector<Command>& cmds,
                                                      bool tx) = 0;
  // Closes every connection; commands fail with "redis: client is closed" afterwards.
  virtual errors::Error Close() = 0;
};

}  // namespace vantrel::redisdb
