/*
 * An acceptor thread starts one thread per connection, and mu_ guards what they share. A
 * descriptor leaves open_ and is closed under that lock, so the destructor never shuts down a
 * number the system has since given to something else.
 */
#include "testing/net/connection_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "testing/net/loopback.h"

namespace vantrel::testing::net {

ConnectionServer::ConnectionServer(int backlog, std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  const Listener listener = ListenLoopback(backlog);
  listenFd_ = listener.fd;
  port_ = listener.port;
  if (ok()) acceptor_ = std::thread([this] { AcceptLoop(); });
}

ConnectionServer::~ConnectionServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) close(listenFd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  // No lock here: Run needs mu_ to finish, and the acceptor, already joined, can add no more
  // threads.
  for (auto& t : conns_) t.join();
}

size_t ConnectionServer::accepted() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

void ConnectionServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms timeout lets the loop notice stop_ when nobody connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    ++accepted_;
    open_.push_back(fd);
    conns_.emplace_back([this, fd] { Run(fd); });
  }
}

void ConnectionServer::Run(int fd) {
  serve_(fd);
  shutdown(fd, SHUT_RDWR);
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(open_, fd);
  close(fd);
}

}  // namespace vantrel::testing::net
