#pragma once

// A TCP relay on loopback in front of an HTTP/1.1 server (the platform stand-in). The client
// under test talks to the relay's port, so a test can make that port refuse connections and
// serve again on the same port, or make the requests meet one fault or another: a 500 answer,
// an answer held back, a connection reset after the server took the request but before its
// answer, or in the middle of the answer.
//
//   testing::net::FaultRelay relay(platform->server().port());
//   ASSERT_TRUE(relay.Listen());
//   cfg.Host = relay.host();
//   relay.SetMode(testing::net::FaultRelay::Mode::kError);
//
// Threads: one acceptor and one thread per relayed connection; every method may be called
// from any thread. Nothing throws.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace vantrel::testing::net {

class FaultRelay {
 public:
  enum class Mode {
    kPass,   // bytes are copied both ways
    kError,  // each connection's first request is answered 500 (SetErrorBody), then closed
    // A new connection waits the hold (or until the mode changes) before it is relayed: the
    // client sees a server that answers late.
    kHold,
    // Lookups are answered 404 on a kept connection; a POST is read whole and its connection
    // closed without an answer (a proxy that drops a save).
    kCloseOnSave,
    // Each request goes to the server, which acts on it; the connection is reset once the
    // server's answer begins, before any of it reaches the client.
    kResetAfterRequest,
    // As kResetAfterRequest, but the first half of the answer's first bytes reaches the
    // client before the reset.
    kResetMidAnswer,
  };

  explicit FaultRelay(int upstreamPort);
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  // Listens on a free port the first time, on the same port afterwards.
  bool Listen();
  // Closes the listener and every relayed connection, and waits for their threads: the port
  // refuses connections until Listen.
  void Stop();
  bool Listening() const;

  // Open connections are dropped, so the next request meets the new mode.
  void SetMode(Mode mode, std::chrono::milliseconds hold = std::chrono::milliseconds(0));
  // The next `connections` connections are answered 500 and the relay passes from then on:
  // a job meets the failing server exactly once, however soon it comes back.
  void FailNextConnections(size_t connections);
  // The body of the 500 answers from now on.
  void SetErrorBody(std::string body);

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Saves read in kCloseOnSave mode.
  size_t SavesDropped() const;
  // Connections reset by kResetAfterRequest and kResetMidAnswer.
  size_t Resets() const;

 private:
  void AcceptLoop();
  void Serve(int client);
  void Pipe(int client);
  void ResetOnAnswer(int client, bool halfFirst);
  void CloseOnSave(int client);
  void AnswerError(int client, const std::string& body);
  int ConnectUpstream() const;

  const int upstream_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;              // guarded by mu_
  size_t saves_dropped_ = 0;           // guarded by mu_
  size_t resets_ = 0;                  // guarded by mu_
  Mode mode_ = Mode::kPass;            // guarded by mu_
  size_t errors_left_ = 0;             // guarded by mu_; kError for this many more connections, 0: no end
  std::chrono::milliseconds hold_{0};  // guarded by mu_
  uint64_t generation_ = 0;            // guarded by mu_
  std::string error_body_ = R"({"code":500,"message":"internal error"})";  // guarded by mu_
  std::set<int> open_;                 // client connections; guarded by mu_
  // Connection threads still running; guarded by mu_. They are detached, so a long run does
  // not pile up finished threads, and Stop waits for this to reach 0.
  size_t serving_ = 0;
};

}  // namespace vantrel::testing::net
