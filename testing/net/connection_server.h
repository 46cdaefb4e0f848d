#pragma once

// A loopback server for tests that play a peer byte by byte: serve(fd) runs on a thread of its
// own for every connection accepted, and the connection is shut down and closed when it
// returns. The destructor stops accepting, shuts every open connection down (which ends a
// serve blocked on it) and joins every thread, so declare it after whatever serve uses.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::testing::net {

class ConnectionServer {
 public:
  ConnectionServer(int backlog, std::function<void(int fd)> serve);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  // Connections accepted so far.
  size_t accepted();

 private:
  void AcceptLoop();
  void Run(int fd);

  const std::function<void(int fd)> serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_ while the acceptor runs
  std::vector<int> open_;           // guarded by mu_
  size_t accepted_ = 0;             // guarded by mu_
  std::thread acceptor_;            // last: started once everything above is ready
};

}  // namespace vantrel::testing::net
