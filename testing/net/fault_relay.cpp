/*
 * Relays TCP connections between a client and a server on loopback and puts in one chosen fault.
 * The acceptor records each client in open_ and gives it a detached thread, which copies the mode
 * once under mu_ and runs the routine for it, so a mode change reaches a running connection by
 * shutting it down. Closing a recorded client is left to its own thread, under the lock that also
 * takes it out of open_, so a reused descriptor is never shut down by mistake. Stop ends the
 * acceptor first, then waits for the connection threads.
 */
#include "testing/net/fault_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include "testing/net/loopback.h"

namespace vantrel::testing::net {
namespace {

// Reads one request (headers and a Content-Length body) into *request, taking it from the
// front of *in; false when the connection ends first.
bool ReadRequest(int fd, std::string* in, std::string* request) {
  char buf[16384];
  // Stays npos until the blank line after the headers is found, then holds the size of the whole
  // request. With that line at 40 and Content-Length 10 it is 40 + 4 + 10 = 54. Without the header
  // the body counts as empty.
  size_t need = std::string::npos;
  while (need == std::string::npos || in->size() < need) {
    if (need == std::string::npos) {
      const size_t end = in->find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = in->substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t at = head.find("content-length:");
        if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        need = end + 4 + length;
        continue;
      }
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in->append(buf, static_cast<size_t>(n));
  }
  *request = in->substr(0, need);
  // Bytes past this request stay in *in, so the next call on a kept connection starts with them.
  in->erase(0, need);
  return true;
}

bool SendAll(int fd, const char* data, size_t size) {
  for (size_t sent = 0; sent < size;) {
    const ssize_t w = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

// The relay forwards each piece as it comes. With Nagle's algorithm on, a piece sent while
// the one before is unacknowledged (an answer's body after its head) waits for the peer's
// delayed acknowledgement: some 40 ms a request on loopback, which would cap what a test
// behind the relay can do at a few jobs a second per handler.
void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Makes the connection's close a reset instead of a FIN: the peer's next read fails with
// ECONNRESET.
void ResetAtClose(int fd) {
  // Lingering on with a timeout of 0 makes close drop unsent data and send the reset.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

FaultRelay::FaultRelay(int upstreamPort) : upstream_(upstreamPort) {}

FaultRelay::~FaultRelay() { Stop(); }

bool FaultRelay::Listen() {
  if (listen_fd_ >= 0) return true;
  // port_ is 0 until a first call succeeds, so the system picks a port; later calls ask for that
  // same one.
  const Listener listener = ListenLoopback(128, port_);
  if (!listener.ok()) return false;
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(listener.fd);
    return false;
  }
  port_ = listener.port;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  listen_fd_ = listener.fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

bool FaultRelay::Listening() const { return listen_fd_ >= 0; }

void FaultRelay::Stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  // Joined before the wait on serving_: only the acceptor raises that count, so once it reaches 0
  // it stays there.
  acceptor_.join();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return serving_ == 0; });
  }
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = -1;
}

void FaultRelay::SetMode(Mode mode, std::chrono::milliseconds hold) {
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
    // With 0 an error mode lasts until the next change; a count left by FailNextConnections would
    // end it early.
    errors_left_ = 0;
    hold_ = hold;
    // Counts changes, not modes, so a held connection wakes even when the same mode is set again.
    ++generation_;
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
}

void FaultRelay::FailNextConnections(size_t connections) {
  {
    std::lock_guard lock(mu_);
    mode_ = Mode::kError;
    errors_left_ = connections;
    ++generation_;
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
}

void FaultRelay::SetErrorBody(std::string body) {
  std::lock_guard lock(mu_);
  error_body_ = std::move(body);
}

size_t FaultRelay::SavesDropped() const {
  std::lock_guard lock(mu_);
  return saves_dropped_;
}

size_t FaultRelay::Resets() const {
  std::lock_guard lock(mu_);
  return resets_;
}

void FaultRelay::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    NoDelay(client);
    std::lock_guard lock(mu_);
    // Accepted after Stop closed the open ones: no thread of Stop's would end it.
    if (stopping_) {
      close(client);
      continue;
    }
    open_.insert(client);
    ++serving_;
    std::thread([this, client] { Serve(client); }).detach();
  }
}

void FaultRelay::Serve(int client) {
  Mode mode;
  std::string errorBody;
  {
    std::unique_lock lock(mu_);
    mode = mode_;
    errorBody = error_body_;
    // The local mode stays kError for this connection even when mode_ moves on. With errors_left_
    // at 2, the first connection leaves 1, the second leaves 0 and sets kPass, and both are
    // answered 500.
    if (mode == Mode::kError && errors_left_ > 0 && --errors_left_ == 0) mode_ = Mode::kPass;
    if (mode == Mode::kHold) {
      const uint64_t gen = generation_;
      // The wait releases mu_, so SetMode, Stop and other connections can go on while this one is
      // held.
      cv_.wait_for(lock, hold_, [&] { return stopping_ || generation_ != gen; });
    }
  }
  switch (mode) {
    case Mode::kError:
      AnswerError(client, errorBody);
      break;
    case Mode::kCloseOnSave:
      CloseOnSave(client);
      break;
    case Mode::kResetAfterRequest:
      ResetOnAnswer(client, false);
      break;
    case Mode::kResetMidAnswer:
      ResetOnAnswer(client, true);
      break;
    case Mode::kPass:
    case Mode::kHold:
      Pipe(client);
      break;
  }
  std::lock_guard lock(mu_);
  open_.erase(client);
  close(client);
  // The last touch of this object: Stop may return and the relay be destroyed right after.
  --serving_;
  cv_.notify_all();
}

int FaultRelay::ConnectUpstream() const {
  const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (up < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(upstream_));
  if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(up);
    return -1;
  }
  NoDelay(up);
  return up;
}

void FaultRelay::CloseOnSave(int client) {
  std::string in, request;
  while (ReadRequest(client, &in, &request)) {
    if (request.rfind("POST ", 0) == 0) {
      std::lock_guard lock(mu_);
      // Counted before Serve closes the socket, so a client that has seen the close finds its save
      // in SavesDropped.
      ++saves_dropped_;
      return;
    }
    const std::string body = R"({"error":"not found"})";
    const std::string out = "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!SendAll(client, out.data(), out.size())) return;
  }
}

void FaultRelay::ResetOnAnswer(int client, bool halfFirst) {
  std::string in, request;
  if (!ReadRequest(client, &in, &request)) return;
  const int up = ConnectUpstream();
  if (up < 0) return;
  char buf[16384];
  ssize_t n = 0;
  if (SendAll(up, request.data(), request.size())) n = recv(up, buf, sizeof buf, 0);
  close(up);
  if (n <= 0) return;
  // Half of what one recv gave, but at least one byte: 301 bytes give 150, and 1 byte gives 1
  // where plain division would give 0.
  if (halfFirst && !SendAll(client, buf, std::max<size_t>(1, static_cast<size_t>(n) / 2))) return;
  // Set only now, so an upstream that fails to answer ends in a close without this setting and is
  // not counted in Resets.
  ResetAtClose(client);
  std::lock_guard lock(mu_);
  ++resets_;
}

void FaultRelay::AnswerError(int client, const std::string& body) {
  std::string in, request;
  char buf[16384];
  if (!ReadRequest(client, &in, &request)) return;
  const std::string out = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (!SendAll(client, out.data(), out.size())) return;
  // Ends the answer but reads on until the client closes: closing with unread input would send a
  // reset, which could destroy the 500 before the client has read it.
  shutdown(client, SHUT_WR);
  while (recv(client, buf, sizeof buf, 0) > 0) {
  }
}

void FaultRelay::Pipe(int client) {
  const int up = ConnectUpstream();
  if (up < 0) return;
  char buf[65536];
  while (true) {
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      // The end of either side, or a failed send, ends both directions; a half-closed connection
      // is not kept up.
      if (n <= 0 || !SendAll(i == 0 ? up : client, buf, static_cast<size_t>(n))) done = true;
    }
    if (done) break;
  }
  close(up);
}

}  // namespace vantrel::testing::net
