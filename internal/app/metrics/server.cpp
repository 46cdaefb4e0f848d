#include "internal/app/metrics/server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include "service/errors/errors.h"

// libmicrohttpd rather than civetweb: civetweb hands each connection to a worker thread of a
// fixed pool for as long as the connection lasts, so a few slow clients take the threads the
// probes need, as they did with cpp-httplib. libmicrohttpd serves every connection from one
// epoll thread, so a slow client costs a socket and a small buffer, not a thread; and it caps
// the connections and each one's memory, and reports each connection's socket, on which the
// total deadline (ConnectionGate) is built.

namespace vantrel::app::metrics {

namespace {

// A scrape and a probe or two at a time are all the endpoint meets; room for a few more.
constexpr size_t kMaxConnections = 64;
// Whatever the library still holds of connections the gate ended, and has not released yet,
// is let in beyond the cap; at the library's own cap it stops accepting for a moment.
constexpr unsigned kLibraryConnectionLimit = 2 * kMaxConnections;
// A connection that sends nothing for this long is closed.
constexpr unsigned kIdleSeconds = 3;
// Each request, from its connection's start or the previous answer, to its answer.
constexpr std::chrono::milliseconds kRequestDeadline{5000};
// The request line and headers, line ends included, that a request may have; past them it
// is answered 431 (414 when the request line alone passes the bytes) and closed. The bounds
// are checked here rather than left to the library's memory limit, which refuses at a size
// that depends on the number of header lines and, for a band just past it, closes the
// connection without an answer.
constexpr size_t kMaxHeadBytes = 8 * 1024;
constexpr int kMaxHeaderLines = 100;
// The memory of one connection. The library keeps each header line in about 64 bytes beside
// its text, so the largest head let in (8 KiB in 100 lines) takes about 14.6 KiB; the rest
// holds the answer's headers. A head beyond this the library refuses by itself.
constexpr size_t kConnectionMemory = 16 * 1024;
// Connections waiting to be accepted cost no descriptor. The library accepts a few at a time
// between its other work, so a burst of connections waits here; a short queue would drop the
// SYN of a probe caught in it, which its client sends again only a second later.
constexpr int kListenBacklog = 1024;

const char* const kTextType = "text/plain; charset=utf-8";
const char* const kJsonType = "application/json";
const char* const kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

int SocketOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info != nullptr ? info->connect_fd : -1;
}

// Queues status with body (nothing but the length for HEAD, which the library leaves out).
MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
                 bool close) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (type != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// 414 when the request line passes the head's bytes, 431 when line and headers do or the
// header lines are too many, 0 when the head is within bounds.
unsigned HeadRefusal(MHD_Connection* connection, const char* method, const char* version, size_t uriBytes) {
  const size_t line = std::strlen(method) + 1 + uriBytes + 1 + std::strlen(version) + 2;
  if (line > kMaxHeadBytes) return MHD_HTTP_URI_TOO_LONG;
  const MHD_ConnectionInfo* head = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if ((head != nullptr && head->header_size > kMaxHeadBytes) ||
      MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr) > kMaxHeaderLines) {
    return MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE;
  }
  return 0;
}

// The request announces a body: a length other than 0, or a transfer coding.
bool AnnouncesBody(MHD_Connection* connection) {
  if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) {
    return true;
  }
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  return length != nullptr && std::strcmp(length, "0") != 0;
}

// "host:port" as the operator wrote it, brackets around an IPv6 address.
std::string Shown(const ListenAddress& at) {
  return at.host.find(':') != std::string::npos ? "[" + at.host + "]:" + std::to_string(at.port)
                                                : at.host + ":" + std::to_string(at.port);
}

// A listening socket on the address's first usable resolution; -1 and errno (or the
// resolver's message in *why) when none binds.
int Listen(const ListenAddress& at, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(at.port);
  if (const int rc = ::getaddrinfo(at.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *why = ::gai_strerror(rc);
    return -1;
  }
  int saved = 0;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      saved = errno;
      continue;
    }
    // Only a quick restart's TIME_WAIT is let through; no SO_REUSEPORT, which would let a
    // second service bind the same address and share its scrapes unnoticed.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
      saved = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) *why = saved != 0 ? std::strerror(saved) : "no address to bind";
  return fd;
}

// The port a listening socket was bound to.
int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace

std::string Readiness::Body() const {
  std::string body = std::string(R"({"gateway":")") + (gateway ? "up" : "down") + R"(","redis":")" +
                     (redis ? "up" : "down") + "\"";
  if (stream) body += std::string(R"(,"stream":")") + (*stream ? "open" : "closed") + "\"";
  return body + "}";
}

Server::Server(ServerOptions opts, std::shared_ptr<Metrics> metrics, Probes probes)
    : opts_(std::move(opts)), metrics_(std::move(metrics)), probes_(std::move(probes)) {}

Server::~Server() { Stop(); }

// The library's callbacks, all on its polling thread. Nothing may throw into the library.
struct ServerCallbacks {
  // The socket is kept with the connection from its start, so its end reports the very
  // number the gate knows, however the library treats the connection meanwhile.
  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    auto* gate = static_cast<ConnectionGate*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const int fd = SocketOf(connection);
      if (fd < 0) return;
      *socket_context = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
      gate->Opened(fd);
    } else if (*socket_context != nullptr) {
      gate->Closed(static_cast<int>(reinterpret_cast<intptr_t>(*socket_context) - 1));
      *socket_context = nullptr;
    }
  }

  // The request line is in: the request's record starts here, with the target as sent (the
  // library hands the handler only its path, unescaped). The library calls OnCompleted for it
  // from now on, however the request ends.
  static void* OnRequestLine(void* /*cls*/, const char* uri, MHD_Connection* /*connection*/) {
    auto* request = new (std::nothrow) Server::Request;
    if (request != nullptr) request->uriBytes = std::strlen(uri);
    return request;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** request_context,
                          MHD_RequestTerminationCode /*code*/) {
    delete static_cast<Server::Request*>(*request_context);
    *request_context = nullptr;
    const int fd = SocketOf(connection);
    if (fd >= 0) static_cast<Server*>(cls)->gate_->Answered(fd);
  }

  // Called once the headers are in, before any of a body is read, and again once the
  // request is complete. A head too large and a body are refused at the first call, so no body
  // is ever read: an answer queued that early also makes the library close the connection
  // after it. Anything else is answered at the second call, which leaves the connection open
  // for the next request; /readyz at a third when it waits for a check
  // (CheckReadinessUntilStopped).
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char* version, const char* /*upload_data*/, size_t* upload_data_size,
                              void** request_context) {
    auto* server = static_cast<Server*>(cls);
    auto* request = static_cast<Server::Request*>(*request_context);
    if (request == nullptr) return MHD_NO;  // no memory for it at its request line
    if (!request->headersIn) {
      request->headersIn = true;
      if (const unsigned refused = HeadRefusal(connection, method, version, request->uriBytes); refused != 0) {
        return Reply(connection, refused, "", nullptr, true);
      }
      if (AnnouncesBody(connection)) return Reply(connection, MHD_HTTP_CONTENT_TOO_LARGE, "", nullptr, true);
      return MHD_YES;
    }
    if (*upload_data_size != 0) return MHD_NO;  // a body after all: close
    try {
      if (request->checked) {
        if (!request->answer) return MHD_NO;  // the endpoint is stopping
        return Reply(connection, request->answer->status, request->answer->body, request->answer->type, false);
      }
      if ((std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0) &&
          std::strcmp(url, "/readyz") == 0) {
        switch (server->AwaitReadiness(connection, request)) {
          case Server::ReadyWait::kAnswered:
            return Reply(connection, request->answer->status, request->answer->body, request->answer->type, false);
          case Server::ReadyWait::kSuspended:
            return MHD_YES;
          case Server::ReadyWait::kStopping:
            return MHD_NO;
        }
        return MHD_NO;
      }
      const Server::Answer answer = server->Route(method, url);
      return Reply(connection, answer.status, answer.body, answer.type, false);
    } catch (const std::exception&) {
      return MHD_NO;  // the library closes the connection
    }
  }
};

Server::ReadyWait Server::AwaitReadiness(MHD_Connection* connection, Request* request) {
  std::lock_guard lock(readyMu_);
  if (readyStopping_) return ReadyWait::kStopping;
  // Most requests of a flood end here, on the polling thread, without a suspension.
  if (readyAnswer_ && std::chrono::steady_clock::now() - readySince_ < opts_.readinessInterval) {
    request->checked = true;
    request->answer = readyAnswer_;
    return ReadyWait::kAnswered;
  }
  MHD_suspend_connection(connection);
  readyWaiting_.push_back({connection, request});
  readyWake_.notify_one();
  return ReadyWait::kSuspended;
}

void Server::CheckReadinessUntilStopped() {
  std::unique_lock lock(readyMu_);
  while (true) {
    readyWake_.wait(lock, [this] { return readyStopping_ || !readyWaiting_.empty(); });
    if (readyWaiting_.empty()) return;  // stopping, nothing left to resume
    std::optional<Answer> answer;
    if (!readyStopping_) {
      const auto began = std::chrono::steady_clock::now();
      lock.unlock();
      try {
        const Readiness ready = Ready();
        answer = Answer{static_cast<unsigned>(ready.Status()), ready.Body(), kJsonType};
      } catch (const std::exception&) {
        // No answer: the connections are closed, and the next request checks again.
      }
      lock.lock();
      readyAnswer_ = answer;
      readySince_ = began;
    }
    // Every request that came while the check ran shares it: one check in flight at a time,
    // whatever the number of probes.
    std::vector<Waiting> batch;
    batch.swap(readyWaiting_);
    // Resumed before the library may stop: it must hold no suspended connection then.
    for (const Waiting& w : batch) {
      w.request->checked = true;
      w.request->answer = answer;
      MHD_resume_connection(w.connection);
    }
  }
}

Server::Answer Server::Route(const std::string& method, const std::string& url) const {
  const Answer notFound{MHD_HTTP_NOT_FOUND, "", nullptr};
  if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) return notFound;
  if (url == "/metrics") return {MHD_HTTP_OK, metrics_->Page(), kMetricsType};
  if (url == "/healthz") {
    if (!workerRunning_.load()) return {MHD_HTTP_SERVICE_UNAVAILABLE, R"({"worker":"stopped"})", kJsonType};
    // A worker that can take no job again until restarted is not healthy, however alive.
    if (metrics_->WorkerStuck()) return {MHD_HTTP_SERVICE_UNAVAILABLE, R"({"worker":"stuck"})", kJsonType};
    return {MHD_HTTP_OK, "ok\n", kTextType};
  }
  return notFound;
}

errors::Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts, std::shared_ptr<Metrics> metrics,
                                                      Probes probes) {
  std::unique_ptr<Server> server(new Server(std::move(opts), std::move(metrics), std::move(probes)));
  const std::string shown = Shown(server->opts_.address);
  std::string why;
  const int listener = Listen(server->opts_.address, &why);
  if (listener < 0) return {nullptr, errors::New("metrics: cannot listen on " + shown + ": " + why)};
  server->port_ = BoundPort(listener);

  server->gate_ = std::make_unique<ConnectionGate>(ConnectionGate::Limits{kMaxConnections, kRequestDeadline});
  ConnectionGate* gate = server->gate_.get();
  Server* self = server.get();
  server->readyThread_ = std::thread([self] { self->CheckReadinessUntilStopped(); });
  // The library takes the listening socket over and closes it when stopped.
  server->daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &ServerCallbacks::OnRequest,
      self,                                                                  //
      MHD_OPTION_LISTEN_SOCKET, listener,                                    //
      MHD_OPTION_CONNECTION_LIMIT, kLibraryConnectionLimit,                  //
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,                           //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,                 //
      MHD_OPTION_NOTIFY_CONNECTION, &ServerCallbacks::OnConnection, gate,    //
      MHD_OPTION_URI_LOG_CALLBACK, &ServerCallbacks::OnRequestLine, self,    //
      MHD_OPTION_NOTIFY_COMPLETED, &ServerCallbacks::OnCompleted, self,      //
      MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    // Left open: whether the library closed it is not said, and a failed start ends the
    // process.
    server->Stop();
    return {nullptr, errors::New("metrics: the listener on " + shown + " did not start")};
  }
  return {std::move(server), {}};
}

void Server::Stop() {
  // The readiness thread goes first: it resumes the requests it holds (answering none it has
  // not checked) and ends after the check in hand, at most the Redis bound; from then on no
  // request is suspended.
  {
    std::lock_guard lock(readyMu_);
    readyStopping_ = true;
  }
  readyWake_.notify_all();
  if (readyThread_.joinable()) readyThread_.join();
  if (daemon_ != nullptr) {
    // Closes the listener and every connection; waits for nothing the clients do.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  gate_.reset();
}

Readiness Server::Ready() const {
  Readiness ready;
  const auto since = std::chrono::steady_clock::now() - opts_.gatewayWindow;
  ready.gateway = metrics_->GatewayAnsweredSince(since) || (probes_.gatewayConnected && probes_.gatewayConnected());
  if (probes_.redisPing) ready.redis = !probes_.redisPing(opts_.redisBound);
  ready.stream = metrics_->StreamState();
  return ready;
}

}  // namespace vantrel::app::metrics
