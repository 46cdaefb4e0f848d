#pragma once

// The HTTP endpoint of the metrics and the probes, on the address VANTREL_METRICS_ADDRESS
// names (libmicrohttpd's server, on one polling thread of its own, and a thread for /readyz,
// whose Redis check may take its whole bound):
//
//   GET /metrics  the Prometheus text exposition (Metrics::Page)
//   GET /healthz  200 "ok" while the worker runs; 503 {"worker":"stopped"} once the stop began,
//                 and 503 {"worker":"stuck"} while the worker holds its job slots for no job
//   GET /readyz   200 when the gateway answered within the window (an activation call that
//                 ended without error, or the gRPC channel READY now) and Redis answers PING
//                 within its bound; otherwise 503. The body names both either way:
//                 {"gateway":"up","redis":"down"}. One check at a time, at most one a
//                 second: its answer is shared by every /readyz arriving while it runs and
//                 for a second after it began.
//   (HEAD as GET without the body; any other path or method 404)
//
// The port is an operator's, but anyone who reaches it must not be able to starve the worker
// or the probes. So the endpoint holds at most 64 connections (a newcomer beyond them ends the
// oldest), closes a connection idle for 3 s, ends any request not done 5 s after its
// connection's start or its previous answer, however slowly its bytes trickle in, answers a
// request whose line and headers pass 8 KiB or 100 header lines with 431 (414 when the request
// line alone passes 8 KiB) and a request that announces a body with 413, unread, and closes
// them. A flood of /readyz costs Redis one PING a second. Stop returns once a probe in hand
// is answered (at most the Redis bound), whatever the clients do.
//
// Without VANTREL_METRICS_ADDRESS none of this is made: start-up builds the registry and the
// server only when the address is set.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/metrics/connection_gate.h"
#include "internal/app/metrics/metrics.h"
#include "internal/app/metrics/settings.h"
#include "service/errors/error.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace vantrel::app::metrics {

// The readiness rules, apart from the HTTP: what is up, the status and the body.
struct Readiness {
  bool gateway = false;
  bool redis = false;
  // With a job stream: whether it is open. Polling goes on without it, so it is reported and
  // does not make the service unready.
  std::optional<bool> stream;
  int Status() const { return gateway && redis ? 200 : 503; }
  std::string Body() const;  // {"gateway":"up","redis":"up"}, and "stream":"open"|"closed" with a stream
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

  // What the server keeps of one request, from its request line to its end.
  struct Request {
    size_t uriBytes = 0;          // the target as the client sent it, query included
    bool headersIn = false;       // its headers were seen (and found within bounds)
    bool checked = false;         // its readiness check is done (or given up by the stop)
    std::optional<Answer> answer;  // the check's answer; none when given up
  };
  // A /readyz request whose connection is suspended until its check is done.
  struct Waiting {
    MHD_Connection* connection;
    Request* request;
  };

  Server(ServerOptions opts, std::shared_ptr<Metrics> metrics, Probes probes);
  // On the polling thread: the answer to anything but /readyz.
  Answer Route(const std::string& method, const std::string& url) const;
  enum class ReadyWait {
    kAnswered,   // a recent check's answer was at hand: it is in the request now
    kSuspended,  // the connection waits for the check the readiness thread runs
    kStopping,   // the server is stopping: no answer
  };
  // On the polling thread: the answer of a check begun within the readiness interval, or else
  // the connection suspended until the readiness thread has checked.
  ReadyWait AwaitReadiness(MHD_Connection* connection, Request* request);
  // The readiness thread. /readyz waits for Redis's PONG up to its bound, which must not hold
  // the polling thread: /healthz and /metrics are answered meanwhile.
  void CheckReadinessUntilStopped();

  const ServerOptions opts_;
  const std::shared_ptr<Metrics> metrics_;
  const Probes probes_;
  // Made before the daemon and stopped after it: the daemon's thread reports to it.
  std::unique_ptr<ConnectionGate> gate_;
  MHD_Daemon* daemon_ = nullptr;  // null once stopped
  int port_ = 0;
  std::atomic<bool> workerRunning_{true};

  std::mutex readyMu_;
  std::condition_variable readyWake_;
  std::vector<Waiting> readyWaiting_;  // guarded by readyMu_
  bool readyStopping_ = false;         // guarded by readyMu_
  // The last check's answer (none when it failed) and when that check began.
  std::optional<Answer> readyAnswer_;                 // guarded by readyMu_
  std::chrono::steady_clock::time_point readySince_;  // guarded by readyMu_
  std::thread readyThread_;
};

}  // namespace vantrel::app::metrics
