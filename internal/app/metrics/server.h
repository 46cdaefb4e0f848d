#pragma once

// The HTTP endpoint of the metrics and the probes, on the address VANTREL_METRICS_ADDRESS
// names (cpp-httplib's server, on two threads of its own):
//
//   GET /metrics  the Prometheus text exposition (Metrics::Page)
//   GET /healthz  200 "ok" while the worker runs; 503 {"worker":"stopped"} once the stop began
//   GET /readyz   200 when the gateway answered within the window (an activation call that
//                 ended without error, or the gRPC channel READY now) and Redis answers PING
//                 within its bound; otherwise 503. The body names both either way:
//                 {"gateway":"up","redis":"down"}
//
// Without VANTREL_METRICS_ADDRESS nothing here runs, nor is it loaded: the program opens the
// metrics module (module.h) only when the address is set.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/app/metrics/metrics.h"
#include "internal/app/metrics/settings.h"
#include "service/errors/error.h"

namespace httplib {
class Server;
}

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
  // Ends the listener and joins its threads. Idempotent.
  void Stop();

  // The readiness of this moment (what /readyz answers).
  Readiness Ready() const;

 private:
  Server(ServerOptions opts, std::shared_ptr<Metrics> metrics, Probes probes);

  const ServerOptions opts_;
  const std::shared_ptr<Metrics> metrics_;
  const Probes probes_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> workerRunning_{true};
};

}  // namespace vantrel::app::metrics
