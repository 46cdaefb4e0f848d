#pragma once

// The commander of a Redis Cluster: each command goes to the master serving its key's slot,
// following MOVED and ASK, with a pool per node.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/init/redisdb/cluster_slots.h"
#include "service/init/redisdb/commander.h"
#include "service/init/redisdb/node.h"
#include "service/init/redisdb/periodic.h"

namespace vantrel::redisdb {

struct ClusterOptions {
  std::vector<std::string> seeds;  // "host:port" of nodes to read the slot map from
  ConnOptions conn;
  PoolOptions pool;        // per node
  int maxRedirects = 3;   // redirects and retries of one command, in all
  Millis minBackoff{8};   // pause before a retry after a failed node or TRYAGAIN
  Millis maxBackoff{512};
  Millis sweepInterval{60000};
};

// Shared by every thread. mu_ guards map_, generation_, nodes_ and closed_; refresh_mu_
// lets one thread at a time reload the map (the others then use what it found).
class ClusterClient final : public Commander {
 public:
  explicit ClusterClient(ClusterOptions opts);
  ~ClusterClient() override;

  errors::Result<Reply> Do(const context::Context& ctx, const Command& cmd) override;
  errors::Result<std::vector<Reply>> Pipeline(const context::Context& ctx, const std::vector<Command>& cmds,
                                              bool tx) override;
  errors::Error Close() override;

  // The pool of a node, when the client has one (for tests and diagnostics).
  std::shared_ptr<Node> FindNode(const std::string& addr);

 private:
  struct Target {
    std::string addr;  // empty: the owner of the slot in the map
    bool ask = false;
  };

  // The replies of commands spread over the nodes; err is the first failure on the way
  // (error replies stay replies).
  errors::Result<std::vector<Reply>> RunBatch(const context::Context& ctx, const std::vector<Command>& cmds);
  errors::Result<std::vector<Reply>> RunTx(const context::Context& ctx, const std::vector<Command>& cmds, int slot);

  // The address of the master serving slot (any master for -1), reading the map first when
  // there is none yet.
  errors::Result<std::string> Owner(const context::Context& ctx, int slot);
  errors::Result<std::shared_ptr<Node>> NodeAt(const std::string& addr);
  // Reads the map again unless someone did since generation `seen`.
  errors::Error Refresh(const context::Context& ctx, uint64_t seen);
  uint64_t Generation();

  const ClusterOptions opts_;
  const Backoff backoff_;

  std::mutex refresh_mu_;
  std::mutex mu_;
  std::shared_ptr<const SlotMap> map_;
  uint64_t generation_ = 0;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  bool closed_ = false;

  PeriodicTask sweeper_;  // last: stopped before the nodes go
};

}  // namespace vantrel::redisdb
