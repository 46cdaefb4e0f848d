#include "internal/app/metrics/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "service/errors/errors.h"

namespace vantrel::app::metrics {

namespace {

// The server's own threads: a scrape and a probe or two at a time are all it meets.
constexpr size_t kServerThreads = 2;

}  // namespace

std::string Readiness::Body() const {
  return std::string(R"({"gateway":")") + (gateway ? "up" : "down") + R"(","redis":")" + (redis ? "up" : "down") +
         "\"}";
}

Server::Server(ServerOptions opts, std::shared_ptr<Metrics> metrics, Probes probes)
    : opts_(std::move(opts)),
      metrics_(std::move(metrics)),
      probes_(std::move(probes)),
      http_(std::make_unique<httplib::Server>()) {}

Server::~Server() { Stop(); }

errors::Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts, std::shared_ptr<Metrics> metrics,
                                                      Probes probes) {
  std::unique_ptr<Server> server(new Server(std::move(opts), std::move(metrics), std::move(probes)));
  Server* self = server.get();
  httplib::Server& http = *server->http_;
  http.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // cpp-httplib's default adds SO_REUSEPORT, which would let a second service bind the same
  // address and share its scrapes unnoticed; only a quick restart's TIME_WAIT is let through.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  http.Get("/metrics", [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->metrics_->Page(), "text/plain; version=0.0.4; charset=utf-8");
  });
  http.Get("/healthz", [self](const httplib::Request&, httplib::Response& res) {
    if (self->workerRunning_.load()) {
      res.set_content("ok\n", "text/plain; charset=utf-8");
    } else {
      res.status = 503;
      res.set_content(R"({"worker":"stopped"})", "application/json");
    }
  });
  http.Get("/readyz", [self](const httplib::Request&, httplib::Response& res) {
    const Readiness ready = self->Ready();
    res.status = ready.Status();
    res.set_content(ready.Body(), "application/json");
  });

  const ListenAddress& at = server->opts_.address;
  const std::string shown = at.host.find(':') != std::string::npos ? "[" + at.host + "]:" + std::to_string(at.port)
                                                                    : at.host + ":" + std::to_string(at.port);
  errno = 0;
  if (!http.bind_to_port(at.host, at.port)) {
    const int saved = errno;
    return {nullptr, errors::New("metrics: cannot listen on " + shown +
                                 (saved != 0 ? std::string(": ") + std::strerror(saved) : std::string()))};
  }
  server->port_ = at.port;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  server->thread_ = std::thread([self, ended] {
    self->http_->listen_after_bind();
    ended->store(true);
  });
  // Stop must find the loop running: a stop before it starts would leave it serving forever.
  while (!http.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (ended->load()) return {nullptr, errors::New("metrics: the listener on " + shown + " ended at its start")};
  return {std::move(server), {}};
}

void Server::Stop() {
  if (!thread_.joinable()) return;
  http_->stop();
  thread_.join();
}

Readiness Server::Ready() const {
  Readiness ready;
  const auto since = std::chrono::steady_clock::now() - opts_.gatewayWindow;
  ready.gateway = metrics_->GatewayAnsweredSince(since) || (probes_.gatewayConnected && probes_.gatewayConnected());
  if (probes_.redisPing) ready.redis = !probes_.redisPing(opts_.redisBound);
  return ready;
}

}  // namespace vantrel::app::metrics
