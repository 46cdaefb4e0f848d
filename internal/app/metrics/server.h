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
// Without VANTREL_METRICS_ADDRESS nothing here runs: no listener, no thread, no hook.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/app/metrics/metrics.h"
#include "service/errors/error.h"
#include "service/util/context/context.h"

namespace httplib {
class Server;
}

namespace vantrel::app::metrics {

// "host:port" split: host is a name, an IPv4 address or a bracketed IPv6 address, empty for
// every interface; port a decimal number from 1 to 65535.
struct ListenAddress {
  std::string host;  // brackets removed; "0.0.0.0" when the text gave none
  int port = 0;
};
errors::Result<ListenAddress> ParseListenAddress(const std::string& text);

// The readiness rules, apart from the HTTP: what is up, the status and the body.
struct Readiness {
  bool gateway = false;
  bool redis = false;
  int Status() const { return gateway && redis ? 200 : 503; }
  std::string Body() const;  // {"gateway":"up","redis":"up"}
};

// What the probes ask the running service. Each is called on a server thread per request.
struct Probes {
  // The gRPC channel to the gateway is READY now.
  std::function<bool()> gatewayConnected;
  // PING through the service's Redis client, bounded by ctx.
  std::function<errors::Error(const context::Context& ctx)> redisPing;
};

struct ServerOptions {
  ListenAddress address;
  // How recent the gateway's last good answer must be for /readyz.
  std::chrono::milliseconds gatewayWindow{30000};
  // How long /readyz waits for Redis's PONG.
  std::chrono::milliseconds redisBound{1000};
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

// From the environment: VANTREL_METRICS_ADDRESS (unset or empty: not enabled, no error), and
// VANTREL_METRICS_GATEWAY_WINDOW (seconds, decimals allowed; for tests, which cannot wait out
// the 30 s of the default). A value that does not parse is an error.
struct EnvironmentSettings {
  bool enabled = false;
  ServerOptions options;
};
errors::Result<EnvironmentSettings> SettingsFromEnvironment();

}  // namespace vantrel::app::metrics
