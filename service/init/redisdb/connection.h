#pragma once

// One blocking connection to a Redis node, on hiredis. A connection is used by one thread at
// a time (the pool hands it out); nothing in it is shared.

#include <chrono>
#include <memory>
#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/address.h"
#include "service/init/redisdb/args.h"
#include "service/init/redisdb/backoff.h"
#include "service/init/redisdb/reply.h"
#include "service/util/context/context.h"

struct redisContext;

namespace vantrel::redisdb {

struct ConnOptions {
  std::string password;  // AUTH when not empty
  Millis connectTimeout{10000};
  Millis ioTimeout{10000};  // read and write
};

// A failure on the way to the server (not an error reply). retryable: the network failed
// (refused, reset, closed, timed out), so a new connection may succeed where this one did not.
struct Failure {
  errors::Error err;
  bool retryable = false;
  explicit operator bool() const { return static_cast<bool>(err); }
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects (bounded by the connect time-out and ctx's deadline) and authenticates.
  static Failure Dial(const context::Context& ctx, const Endpoint& at, const ConnOptions& opts,
                      std::unique_ptr<Connection>& out);

  // Writes the commands in one go and reads one reply per command, in order, into replies.
  // The wait is bounded by the I/O time-out and ctx's deadline. After a failure the
  // connection is broken and must not be used again.
  Failure RoundTrip(const context::Context& ctx, const Command* cmds, size_t n, std::vector<Reply>& replies);

  bool Broken() const { return broken_; }
  // True when the peer has closed or reset the connection, or sent bytes nobody asked for,
  // while it sat idle (a non-blocking peek, no wait).
  bool PeerGone() const;

  Clock::time_point usedAt;

 private:
  Connection(redisContext* c, std::string addr, Millis ioTimeout);
  Failure Fail(const char* what);
  bool SetTimeout(Clock::duration d);

  redisContext* c_;
  std::string addr_;
  Millis io_timeout_;
  Clock::duration timeout_set_{};  // what the socket carries now
  bool broken_ = false;
};

}  // namespace vantrel::redisdb
