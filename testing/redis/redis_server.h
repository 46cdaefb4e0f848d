#pragma once

// Real redis-server processes for tests and benchmarks.
//
// Each server runs as a child process on free loopback ports (127.0.0.1), in a temporary
// directory of its own that is removed afterwards, and is stopped by its PID (SIGKILL, then
// waitpid). The child is also killed when the thread that started it ends (PR_SET_PDEATHSIG),
// so make fixtures on a thread that outlives them, such as the test's own.
//
//   testing::redis::RedisServer single;                       // one node
//   testing::redis::RedisServer locked({.password = "s3"});   // with requirepass
//   testing::redis::RedisCluster cluster;                     // 3 masters, no replicas
//   ASSERT_TRUE(cluster.ok()) << cluster.error();
//   cfg.Addrs = cluster.addrs();
//
//   single.Stop();     // the port refuses connections now
//   single.Restart();  // same port, same directory, ready again
//
// Constructors wait until the server answers (a cluster: until every node's CLUSTER INFO says
// cluster_state:ok), with a deadline; ok() and error() tell how that went. Nothing throws.

#include <memory>
#include <string>
#include <vector>

#include "testing/process/server_process.h"

namespace vantrel::testing::redis {

// A free TCP port on 127.0.0.1; many tests take theirs from here.
using process::FreePort;

struct ServerOptions {
  std::string password;  // requirepass (and masterauth) when not empty
  bool cluster = false;  // cluster-enabled, with its own bus port
  // How long a cluster node may not answer before the others count it failed (and a
  // replica of it takes over).
  int clusterNodeTimeoutMs = 5000;
};

// The reply of Command: ok is false for an error reply or a failure to reach the server, and
// text then holds the error. Integers are given in decimal, nil as an empty text, arrays as
// their elements' texts, each followed by "\n".
struct CommandReply {
  bool ok = false;
  std::string text;
};

class RedisServer {
 public:
  explicit RedisServer(ServerOptions opts = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool ok() const { return server_.ok(); }
  const std::string& error() const { return server_.error(); }

  int port() const { return server_.port(); }
  std::string addr() const;  // "127.0.0.1:<port>"
  const std::string& password() const { return opts_.password; }
  bool running() const { return server_.running(); }

  // Kills the process and waits for it. True when it was running.
  bool Stop();
  // Stops the process in its tracks (SIGSTOP): connections stay open and nothing answers, as
  // with a server stalled by a long command or a swapping host. Resume lets it go on (SIGCONT).
  bool Pause();
  bool Resume();
  // Starts the process again on the same ports and directory (a cluster node keeps its
  // nodes.conf) and waits until it answers; a cluster node also until its state is ok.
  bool Restart();

  // Sends one command on a fresh connection (authenticated with the password).
  CommandReply Command(const std::vector<std::string>& args) const;
  // Waits until CLUSTER INFO reports cluster_state:ok on this node (deadline in seconds).
  bool WaitClusterOk(int seconds = 30) const;

 private:
  std::vector<std::string> Args(int port) const;

  const ServerOptions opts_;
  process::ServerProcess server_;
  int bus_port_ = 0;
};

struct ClusterOptions {
  int masters = 3;
  int replicasPerMaster = 0;
  std::string password;
  int nodeTimeoutMs = 5000;
};

// A Redis Cluster, made with `redis-cli --cluster create ... --cluster-replicas N
// --cluster-yes`: nodes 0 to masters-1 start as the masters, the rest as their replicas.
class RedisCluster {
 public:
  explicit RedisCluster(int masters = 3, std::string password = "")
      : RedisCluster(ClusterOptions{masters, 0, std::move(password)}) {}
  explicit RedisCluster(const ClusterOptions& opts);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // "127.0.0.1:<port>" of each node, in node order.
  std::vector<std::string> addrs() const;
  size_t size() const { return nodes_.size(); }
  RedisServer& node(size_t i) { return *nodes_[i]; }

  // The node ID (CLUSTER MYID) of node i.
  std::string NodeId(size_t i) const;
  // The index of the node that serves slot according to the first running node, or -1.
  int NodeOfSlot(int slot) const;
  // Waits until every running node reports cluster_state:ok.
  bool WaitOk(int seconds = 30) const;
  // The node ID's index, or -1.
  int IndexOfId(const std::string& id) const;
  // Moves slot, with its keys, from the node that serves it to node `to` (the documented
  // IMPORTING / MIGRATING / MIGRATE / SETSLOT NODE steps), telling every master. Clients
  // meet ASK and MOVED answers meanwhile. Empty on success, else what failed.
  std::string MigrateSlot(int slot, size_t to);

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::string error_;
};

}  // namespace vantrel::testing::redis
