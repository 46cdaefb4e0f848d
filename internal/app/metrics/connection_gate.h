#pragma once

// The bounds the metrics endpoint keeps its connections to, whatever its clients do: at most
// so many at once, and one total deadline per request that trickling bytes cannot extend.
// The HTTP library's own time-out only measures idleness, so a client sending one header
// line a second would otherwise hold its connection, and a place under the cap, for ever.
//
// Connections are known by their socket. A connection is ended by shutdown(2) of its socket:
// the HTTP server then reads the end of the stream and releases the connection itself, on
// its own thread, as it would for a client that hung up. The server must report a socket
// Closed before it closes it, so a shutdown here never reaches a number already reused.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vantrel::app::metrics {

class ConnectionGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Connections held at once; a newcomer beyond them ends the oldest.
    size_t maxConnections = 64;
    // From a connection's start or its last answer to the end of its next request.
    std::chrono::milliseconds deadline{5000};
  };

  // Starts the thread that ends connections past their deadline.
  explicit ConnectionGate(Limits limits);
  // Joins that thread; ends no connection.
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // A connection was accepted on socket fd. When that makes one more than the cap, the oldest
  // other connection is ended at once: idle and slow clients are the ones that grow old,
  // while a probe's request arrives with its connection and is answered within milliseconds,
  // so a flood cannot keep probes out.
  void Opened(int fd);
  // A request on fd was answered: its next request gets a deadline of its own.
  void Answered(int fd);
  // The server is done with fd and is about to close it.
  void Closed(int fd);

  // Connections neither closed nor ended here.
  size_t Held() const;

 private:
  struct Connection {
    Clock::time_point since;  // start, or the last answer
    bool ended = false;       // shut down here; the server has not closed it yet
  };

  void SweepUntilStopped();
  void End(int fd, Connection& conn);  // requires mu_

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<int, Connection> conns_;  // guarded by mu_
  size_t held_ = 0;                            // guarded by mu_: entries not ended
  bool stopping_ = false;                      // guarded by mu_
  std::thread sweeper_;                        // started last, joined by the destructor
};

}  // namespace vantrel::app::metrics
