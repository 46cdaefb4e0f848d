#pragma once

// NewRedisDB: the service's Redis client, one node or a Redis Cluster as the configuration
// says, checked with a PING, and the cleanup that closes it.

#include <functional>
#include <memory>

#include "service/config/config.h"
#include "service/init/redisdb/client.h"
#include "service/init/redisdb/cluster_client.h"
#include "service/init/redisdb/command_client.h"
#include "service/init/redisdb/node_client.h"

namespace vantrel::redisdb {

// The client of one node.
class RedisClient final : public CommandClient {
 public:
  using CommandClient::CommandClient;
};

// The client of a Redis Cluster.
class RedisClusterClient final : public CommandClient {
 public:
  using CommandClient::CommandClient;
};

struct NewRedisDBResult {
  std::shared_ptr<Client> client;  // null on error
  std::function<void()> cleanup;   // always set; closes every connection
  errors::Error err;
};

// Type "cluster" in any letter case makes a Cluster client over all of Addrs; anything else
// a single-node client for the first address. The client is checked with a PING; when that
// fails the error comes back with the cleanup, and the client is left to the cleanup.
NewRedisDBResult NewRedisDB(const config::Redis& cfg);

// The settings NewRedisDB derives from the record.
bool IsCluster(const config::Redis& cfg);
errors::Result<NodeClientOptions> SingleNodeOptions(const config::Redis& cfg);
ClusterOptions ClusterClientOptions(const config::Redis& cfg);

}  // namespace vantrel::redisdb
