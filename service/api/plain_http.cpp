#include "service/api/plain_http.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "service/api/http_answer.h"
#include "service/api/http_rules.h"
#include "service/api/resolver.h"
#include "service/errors/errors.h"
#include "service/util/strings/strings.h"

namespace vantrel::api {

namespace {

using wire::Clock;
using wire::Deadline;
using wire::ErrnoText;
using wire::Resolve;
using wire::SetSocketTimeout;
using wire::TimedOut;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
// An idle connection older than this is closed instead of reused (libcurl's default).
constexpr auto kMaxIdleAge = std::chrono::seconds(118);
// A connection idle at least this long is checked before it is reused (see Quiet). One
// answered a moment ago is not: no server or proxy times a connection out that soon, and the
// check's system call would cost about a tenth of a job's CPU when connections are busy
// (e2e_bench, flat out).
// What closes in that moment anyway is still safe: a request that can change something is
// never sent twice.
constexpr auto kCheckAfterIdle = std::chrono::milliseconds(20);

std::string RequestHead(const HTTPRequest& req, const PlainURL& url, const Headers& headers) {
  std::string head;
  head.reserve(256);
  head.append(req.method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
  if (FindHeaderFold(headers, "Host") == nullptr) head.append("Host: ").append(url.hostHeader).append("\r\n");
  if (FindHeaderFold(headers, "User-Agent") == nullptr) head.append("User-Agent: ").append(kUserAgent).append("\r\n");
  if (const std::string* accept = ImpliedAccept(headers)) head.append("Accept: ").append(*accept).append("\r\n");
  for (const auto& [name, value] : headers) {
    if (IsFramingHeader(name)) continue;
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (SendsBody(req)) {
    head.append("Content-Length: ").append(std::to_string(req.body != nullptr ? req.body->size() : 0)).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

errors::Error Connect(const PlainURL& url, const Deadline& dl, const context::Context* ctx, int* fd_out) {
  addrinfo* found = nullptr;
  if (auto err = Resolve(url.host, url.port, dl, ctx, &found)) return err;
  const Clock::time_point connect_end = std::min(dl.end(), Clock::now() + kConnectTimeout);
  bool timedOut = false;
  int fd = -1;
  int lastErrno = 0;  // why the last attempt failed, for the error text
  for (addrinfo* ai = found; ai != nullptr && fd < 0 && !timedOut; ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      lastErrno = errno;
      continue;
    }
    // Shutting a connecting socket down aborts the attempt and wakes the poll below. The
    // wake-up is released before the socket is closed: its number may be reused at once.
    context::Context::Registration wake =
        ctx != nullptr ? ctx->OnCancel([s] { ::shutdown(s, SHUT_RDWR); }) : context::Context::Registration();
    int rc = connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) lastErrno = errno;
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(connect_end - Clock::now()).count();
        if (left <= 0) {
          timedOut = true;
          break;
        }
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;  // the loop's own clock decides
        int soerr = 0;
        socklen_t len = sizeof soerr;
        rc = (n > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) ? 0 : -1;
        if (rc != 0 && soerr != 0) lastErrno = soerr;
        break;
      }
      if (timedOut) rc = -1;
    }
    if (rc == 0 && ctx != nullptr && ctx->Cancelled()) rc = -1;
    if (rc == 0) {
      int flags = fcntl(s, F_GETFL);
      int one = 1;
      if (flags >= 0 && fcntl(s, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
          setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) {
        fd = s;
        break;
      }
    }
    wake = context::Context::Registration();
    close(s);
    if (ctx != nullptr && ctx->Cancelled()) break;
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    *fd_out = fd;
    return {};
  }
  if (ctx != nullptr && ctx->Cancelled()) return errors::New(ctx->ErrText());
  if (timedOut) {
    return errors::TransportError(fmt::format("Connection timed out after {} milliseconds", dl.ElapsedMs()));
  }
  // The cause is named: "Too many open files" and "Connection refused" call for different mends.
  return errors::TransportError(fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server{}",
                                            url.host, url.port, dl.ElapsedMs(),
                                            lastErrno != 0 ? " (" + ErrnoText(lastErrno) + ")" : std::string()));
}

// Sends all of the iovecs, picking up after partial writes.
errors::Error SendAll(int fd, std::array<iovec, 2> iov, int count, long* timeoutMs, const Deadline& dl,
                      bool* broken, bool* unsent) {
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = static_cast<size_t>(count);
  while (msg.msg_iovlen > 0) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return errors::TransportError(TimedOut(dl, 0));
      *broken = err == EPIPE || err == ECONNRESET;
      return errors::TransportError("Send failure: " + ErrnoText(err));
    }
    *unsent = false;
    size_t left = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
      left -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + left;
      msg.msg_iov[0].iov_len -= left;
      // A partial write waited on a full socket buffer: only the time left may be waited now.
      if (dl.limited() && !wire::BoundSocketTimeout(fd, timeoutMs, dl)) return errors::TransportError(TimedOut(dl, 0));
    }
  }
  return {};
}

// What became of one request on one connection.
struct Outcome {
  errors::Error err;
  bool reusable = false;  // the answer was read whole and the connection may carry another
  bool stale = false;     // the connection was found closed before any byte of the answer came
  bool unsent = true;     // not one byte of the request was written
};

// Sends the request on a connected socket and reads its answer into resp. timeoutMs and
// buffer are the connection's own (see wire::ReadAnswer).
Outcome Exchange(int fd, long* timeoutMs, std::string* buffer, const std::string& head, const HTTPRequest& req,
                 const Deadline& dl, size_t maxBody, Response* resp) {
  Outcome out;
  // One deadline for the whole request: whatever connecting took is not waited again.
  if (dl.limited()) {
    if (!wire::BoundSocketTimeout(fd, timeoutMs, dl)) {
      out.err = errors::TransportError(TimedOut(dl, 0));
      return out;
    }
  } else if (!SetSocketTimeout(fd, timeoutMs, 0)) {
    out.err = errors::New("Failed to set the socket's time-out: " + ErrnoText(errno));
    return out;
  }
  std::array<iovec, 2> iov{};
  iov[0] = {const_cast<char*>(head.data()), head.size()};
  int count = 1;
  if (req.body != nullptr && !req.body->empty()) {
    iov[1] = {const_cast<char*>(req.body->data()), req.body->size()};
    count = 2;
  }
  if ((out.err = SendAll(fd, iov, count, timeoutMs, dl, &out.stale, &out.unsent))) return out;
  wire::Answer answer = wire::ReadAnswer(fd, timeoutMs, buffer, dl, req.method == "HEAD", maxBody, resp);
  out.err = std::move(answer.err);
  out.reusable = answer.reusable;
  out.stale = out.err && answer.nothingReceived && !answer.timedOut;
  return out;
}

// An idle connection must have nothing to say: bytes waiting (an unsolicited 408 written
// while it was idle) or a close by the server would be read as the next request's answer
// or lose the request. Checked without blocking.
bool Quiet(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

}  // namespace

std::optional<PlainURL> ParsePlainURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !strings::EqualFold(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
  if (end == rest.size()) end = std::string_view::npos;
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    bracketed = true;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // A zone index ("%25eth0") or other escapes in the host are left to libcurl.
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  unsigned long number = 80;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    number = std::strtoul(std::string(port).c_str(), nullptr, 10);
    if (number == 0 || number > 65535) return std::nullopt;
  }

  PlainURL out;
  out.host.assign(host);
  out.port = std::to_string(number);
  out.hostHeader = bracketed ? "[" + out.host + "]" : out.host;
  if (number != 80) out.hostHeader += ":" + out.port;
  std::string_view target = tail.substr(0, tail.find('#'));
  if (target.empty() || target.front() != '/') out.target = "/";
  out.target.append(target);
  return out;
}

bool ProxyInEnvironment() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

PlainHTTP::PlainHTTP(size_t maxIdleConnections, size_t maxBodyBytes)
    : maxIdle_(maxIdleConnections), maxBody_(maxBodyBytes) {}

PlainHTTP::~PlainHTTP() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Connection& c : idle_) close(c.fd);
}

size_t PlainHTTP::IdleConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

bool PlainHTTP::TakeIdle(const std::string& key, Connection* conn) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].key != key) continue;
    Connection found = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    const auto idle = now - found.idleSince;
    if (idle > kMaxIdleAge || (idle >= kCheckAfterIdle && !Quiet(found.fd))) {
      close(found.fd);
      continue;
    }
    *conn = std::move(found);
    return true;
  }
  return false;
}

void PlainHTTP::PutIdle(Connection conn) {
  conn.idleSince = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (maxIdle_ == 0) {
    close(conn.fd);
    return;
  }
  if (idle_.size() >= maxIdle_) {
    close(idle_.front().fd);
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(conn));
}

errors::Error PlainHTTP::Do(const HTTPRequest& req, const PlainURL& url, Response* resp) {
  static const Headers kNoHeaders;
  const Deadline dl(req.timeout);
  const std::string head = RequestHead(req, url, req.headers != nullptr ? *req.headers : kNoHeaders);

  if (req.ctx != nullptr && req.ctx->Done()) return errors::New(req.ctx->ErrText());
  for (int attempt = 0;; ++attempt) {
    Connection conn;
    const bool reused = attempt == 0 && TakeIdle(url.hostHeader, &conn);
    if (!reused) {
      conn.key = url.hostHeader;
      if (auto err = Connect(url, dl, req.ctx, &conn.fd)) return err;
    }
    *resp = Response{};
    Outcome out;
    {
      // Shutting the socket down ends a blocked send or receive at once.
      const int fd = conn.fd;
      const context::Context::Registration wake = req.ctx != nullptr
                                                      ? req.ctx->OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); })
                                                      : context::Context::Registration();
      out = Exchange(conn.fd, &conn.timeoutMs, &conn.buffer, head, req, dl, maxBody_, resp);
    }
    if (req.ctx != nullptr && req.ctx->Cancelled()) {
      close(conn.fd);
      return errors::New(req.ctx->ErrText());
    }
    // Large headers may have grown the buffer; an idle connection does not keep that.
    if (conn.buffer.capacity() > 4 * wire::kReadChunk) std::string().swap(conn.buffer);
    if (!out.err && out.reusable) {
      PutIdle(std::move(conn));
      return {};
    }
    close(conn.fd);
    if (!out.err) return {};
    // A kept connection failed before any byte of the answer came, although it looked idle
    // and open just before: the server closed it in the meantime. A request that it cannot
    // have read goes once more on a fresh connection, and so does a GET or HEAD; anything
    // else may have been carried out, and sending it twice could do it twice.
    if (!reused || !out.stale || !(out.unsent || Idempotent(req))) return out.err;
  }
}

}  // namespace vantrel::api
