#pragma once

// The HTTP endpoint of the metrics and the probes, on the address VANTREL_METRICS_ADDRESS
// names (libmicrohttpd's server, on one polling thread of its own):
//
//   GET /metrics  the Prometheus text exposition (Metrics::Page)
//   GET /healthz  200 "ok" while the worker runs; 503 {"worker":"stopped"} once the stop began
//   GET /readyz   200 when the gateway answered within the window (an activation call that
//                 ended without error, or the gRPC channel READY now) and Redis answers PING
//                 within its bound; otherwise 503. The body names both either way:
//                 {"gateway":"up","redis":"down"}
//   (HEAD as GET without the body; any other path or method 404)
//
// The port is an operator's, but anyone who reaches it must not be able to starve the worker
// or the probes. So the endpoint holds at most 64 connections (a newcomer beyond them ends the
// oldest), closes a connection idle for 3 s, ends any request not done 5 s after its
// connection's start or its previous answer, however slowly its bytes trickle in, answers a
// request whose line and headers pass about 8 KiB with 431 (414 for a long line) and a request
// that announces a body with 413, unread, and closes both. Stop returns once a probe in hand
// is answered (at most the Redis bound), whatever the clients do.
//
// Without VANTREL_METRICS_ADDRESS nothing here runs, nor is it loaded: the program opens the
// metrics module (module.h) only when the address is set.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/app/metrics/connection_gate.h"
#include "internal/app/metrics/metrics.h"
#include "internal/app/metrics/settings.h"
#include "service/errors/error.h"

struct MHD_Daemon;

namespace vantrel::app::metrics {

// The readiness rules, apart from the HTTP: what is up, the status and the body.
struct Readiness {
  bool gateway = false;
  bool redis = false;
  int Status() const { return gateway && redis ? 200 : 503; }
  std::string Body() const;  // {"gateway":"up","redis":"up"}
};

class Server {
 public:
  // Binds the address and starts serving; an error when it cannot be bound.
  static errors::Result<std::unique_ptr<Server>> Start(ServerOptions opts, std::shared_ptr<Metrics> metrics,
                                                       Probes probes);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // /healthz answers 503 from now on.
  void WorkerStopped() { workerRunning_.store(false); }
  // Closes the listener and every connection and joins the threads. Idempotent.
  void Stop();

  // The readiness of this moment (what /readyz answers).
  Readiness Ready() const;

 private:
  friend struct ServerCallbacks;  // the HTTP library's callbacks, in server.cpp

  // What one request is answered.
  struct Answer {
    unsigned status;
    std::string body;
    const char* type;  // Content-Type; null for none
  };

  Server(ServerOptions opts, std::shared_ptr<Metrics> metrics, Probes probes);
  // On the server's thread.
  Answer Route(const std::string& method, const std::string& url) const;

  const ServerOptions opts_;
  const std::shared_ptr<Metrics> metrics_;
  const Probes probes_;
  // Made before the daemon and stopped after it: the daemon's thread reports to it.
  std::unique_ptr<ConnectionGate> gate_;
  MHD_Daemon* daemon_ = nullptr;  // null once stopped
  int port_ = 0;
  std::atomic<bool> workerRunning_{true};
};

}  // namespace vantrel::app::metrics
