#pragma once

// The two deployments the connector's tests run against: one redis-server, and a 3-master
// Redis Cluster. Both are started by the fixtures of testing/redis.

#include <memory>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/init/redisdb/cluster_slots.h"
#include "testing/redis/redis_server.h"

namespace vantrel::redisdb::testing {

class SingleNode {
 public:
  static constexpr const char* kName = "single";
  SingleNode() : server_(std::make_unique<vantrel::testing::redis::RedisServer>()) {}

  bool ok() const { return server_->ok(); }
  std::string error() const { return server_->error(); }

  config::Redis Config(int64_t pool_size = 0) const {
    config::Redis cfg;
    cfg.Addrs = std::vector<std::string>{server_->addr()};
    cfg.PoolSize = pool_size;
    return cfg;
  }
  std::vector<vantrel::testing::redis::RedisServer*> Nodes() { return {server_.get()}; }
  vantrel::testing::redis::RedisServer& NodeOf(const std::string&) { return *server_; }
  // Waits until the deployment serves again after a node's restart.
  bool WaitReady() { return server_->running(); }

 private:
  std::unique_ptr<vantrel::testing::redis::RedisServer> server_;
};

class Cluster {
 public:
  static constexpr const char* kName = "cluster";
  Cluster() : cluster_(std::make_unique<vantrel::testing::redis::RedisCluster>()) {}

  bool ok() const { return cluster_->ok(); }
  std::string error() const { return cluster_->error(); }

  config::Redis Config(int64_t pool_size = 0) const {
    config::Redis cfg;
    cfg.Type = "cluster";
    cfg.Addrs = cluster_->addrs();
    cfg.PoolSize = pool_size;
    return cfg;
  }
  std::vector<vantrel::testing::redis::RedisServer*> Nodes() {
    std::vector<vantrel::testing::redis::RedisServer*> out;
    for (size_t i = 0; i < cluster_->size(); ++i) out.push_back(&cluster_->node(i));
    return out;
  }
  vantrel::testing::redis::RedisServer& NodeOf(const std::string& key) {
    int i = cluster_->NodeOfSlot(KeySlot(key));
    return cluster_->node(i < 0 ? 0 : static_cast<size_t>(i));
  }
  bool WaitReady() { return cluster_->WaitOk(); }

 private:
  std::unique_ptr<vantrel::testing::redis::RedisCluster> cluster_;
};

// The connections a node has open to clients, not counting the one that asks.
inline int ClientConnections(const vantrel::testing::redis::RedisServer& node) {
  auto list = node.Command({"CLIENT", "LIST"});
  if (!list.ok) return -1;
  int lines = 0;
  for (char c : list.text) lines += c == '\n';
  return lines - 1;
}

}  // namespace vantrel::redisdb::testing
