#pragma once

// A listening TCP socket on 127.0.0.1, for tests that play a server byte by byte.

namespace vantrel::testing::net {

struct Listener {
  int fd = -1;   // -1 when it could not listen (errno says why)
  int port = 0;  // the port it listens on
  bool ok() const { return fd >= 0; }
};

// Listens on 127.0.0.1:port (0: a free port) with the given accept queue length. The address
// may be reused at once, so a test can listen again on a port it has just closed. The caller
// closes fd.
Listener ListenLoopback(int backlog, int port = 0);

}  // namespace vantrel::testing::net
