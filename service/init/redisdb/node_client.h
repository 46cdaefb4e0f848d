#pragma once

// The commander of a single node: one pool, network failures retried, idle connections swept.

#include <memory>

#include "service/init/redisdb/commander.h"
#include "service/init/redisdb/node.h"
#include "service/init/redisdb/periodic.h"

namespace vantrel::redisdb {

struct NodeClientOptions {
  Endpoint at;
  ConnOptions conn;
  PoolOptions pool;
  RetryOptions retry;
  Millis sweepInterval{60000};  // how often idle connections are looked for
};

class NodeClient final : public Commander {
 public:
  explicit NodeClient(NodeClientOptions opts);
  ~NodeClient() override;

  errors::Result<Reply> Do(const context::Context& ctx, const Command& cmd) override;
  errors::Result<std::vector<Reply>> Pipeline(const context::Context& ctx, const std::vector<Command>& cmds,
                                              bool tx) override;
  errors::Error Close() override;

  ConnectionPool& pool() { return node_.pool(); }

 private:
  Node node_;
  PeriodicTask sweeper_;  // last: stopped before the node goes
};

}  // namespace vantrel::redisdb
