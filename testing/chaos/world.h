#pragma once

// Everything the chaos run's workers talk to, on loopback, started and stopped here: the
// gateway stand-in with an OAuth token endpoint whose tokens rotate, the platform stand-in
// behind a fault-injecting relay (and, for one worker, behind nginx in front of that relay),
// and a Redis Cluster of three masters with one replica each that holds the projects'
// tokens. And the three workers: two that take jobs from the stream and hand them back at a
// stop, one that only polls.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/chaos/worker_process.h"
#include "testing/gateway/gateway.h"
#include "testing/gateway/test_token_server.h"
#include "testing/net/fault_relay.h"
#include "testing/nginx/nginx_server.h"
#include "testing/platform/fake_platform.h"
#include "testing/process/process.h"
#include "testing/redis/redis_server.h"

namespace vantrel::testing::chaos {

struct WorldOptions {
  std::string binary;  // the vantrel binary
  int projects = 5;
  std::chrono::seconds apiTimeout{2};
  // Activated jobs come back after this long at most, so a job left locked by a killed
  // worker is handed out again within the run rather than after five minutes.
  std::chrono::milliseconds activationCap{30000};
  std::string retryBackOff;  // VANTREL_RETRY_BACKOFF of every worker; empty: unset
};

class World {
 public:
  // Starts everything; on failure error says what did not start.
  static std::unique_ptr<World> Start(const WorldOptions& opts, std::string* error);
  ~World();

  const WorldOptions& options() const { return opts_; }
  gateway::Gateway& gateway() { return *gateway_; }
  gateway::TokenServer& tokens() { return *tokens_; }
  platform::FakePlatform& platform() { return *platform_; }
  net::FaultRelay& relay() { return *relay_; }
  nginx::Nginx& nginx() { return *nginx_; }
  redis::RedisCluster& redis() { return *redis_; }
  std::vector<std::unique_ptr<WorkerProcess>>& workers() { return workers_; }

  std::string Project(int i) const { return "p" + std::to_string(i + 1); }
  // The Redis slot of the token hash.
  int TokenSlot() const { return tokenSlot_; }

  // The gateway takes no token while the identity provider rotates its key...
  void RefuseAllTokens();
  // ...and then only those handed out from now on: every worker's token is refused once and
  // refreshed.
  void RotateTokens();

  // The time a worker may take to start, and to stop (its stop bound and a margin).
  static constexpr std::chrono::seconds kStartBound{30};
  static constexpr std::chrono::seconds kStopBound{30};

 private:
  World() = default;
  std::string StartAll();
  std::string WriteWorkerConfig(const std::string& name, const std::string& apiHost) const;

  WorldOptions opts_;
  process::TempDir dir_;
  std::unique_ptr<redis::RedisCluster> redis_;
  std::unique_ptr<platform::FakePlatform> platform_;
  std::unique_ptr<net::FaultRelay> relay_;
  std::unique_ptr<nginx::Nginx> nginx_;
  std::unique_ptr<gateway::TokenServer> tokens_;
  std::unique_ptr<gateway::Gateway> gateway_;
  std::vector<std::unique_ptr<WorkerProcess>> workers_;
  int tokenSlot_ = -1;
};

}  // namespace vantrel::testing::chaos
