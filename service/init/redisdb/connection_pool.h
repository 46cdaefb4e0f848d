#pragma once

// The connections to one node: at most `size` open at once, handed to one thread at a time.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "service/init/redisdb/connection.h"

namespace vantrel::redisdb {

struct PoolOptions {
  int size = 10;
  Millis waitTimeout{11000};   // longest wait for a free connection
  Millis idleTimeout{300000};  // an idle connection older than this is closed
};

// Shared by every thread that issues commands to the node. mu_ guards idle_, open_, waiters_
// and closed_; dialling and closing sockets happen outside it.
class ConnectionPool {
 public:
  ConnectionPool(Endpoint at, ConnOptions conn, PoolOptions pool);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Gives an idle connection, a new one while fewer than size are open, or the first one
  // given back within the wait time (bounded also by ctx).
  Failure Get(const context::Context& ctx, std::unique_ptr<Connection>& out);
  // Takes a connection back; a broken one, or any after Close, is closed.
  void Put(std::unique_ptr<Connection> conn);

  // Closes the connections idle for longer than the idle time-out; gives how many.
  int CloseIdle();
  // Closes the idle connections and refuses new ones; the ones in use are closed when they
  // come back. A second call gives "redis: client is closed".
  errors::Error Close();

  const Endpoint& endpoint() const { return at_; }
  int open() const;  // connections open now, idle or in use

 private:
  const Endpoint at_;
  const ConnOptions conn_;
  const PoolOptions pool_;

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  int open_ = 0;
  int waiters_ = 0;
  bool closed_ = false;
};

// The error of a closed client.
errors::Error ErrClosed();

}  // namespace vantrel::redisdb
