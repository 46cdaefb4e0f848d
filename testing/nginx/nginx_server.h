#pragma once

// A real nginx process for tests: a reverse proxy in front of the stand-ins.
//
// It runs in the foreground as one process (daemon off, master_process off) on a free
// loopback port, with its configuration, PID file, logs and every temporary path inside a
// temporary directory of its own, so it needs no root paths and leaves nothing behind. It
// is stopped by its PID (SIGTERM, then SIGKILL after a deadline) and also dies with the
// thread that started it (PR_SET_PDEATHSIG).
//
//   testing::nginx::Nginx proxy(R"(
//     upstream platform { server 127.0.0.1:8080; keepalive 8; }
//     server { listen 127.0.0.1:@PORT@; location / { proxy_pass http://platform; } }
//   )");
//   ASSERT_TRUE(proxy.ok()) << proxy.error();
//   cfg.Host = proxy.addr();
//
// The text given is the inside of the http block; "@PORT@" stands for the fixture's port
// and "@DIR@" for its directory. The constructor waits, with a deadline, until the port
// accepts connections. Nothing throws.

#include <sys/types.h>

#include <string>

#include "testing/process/process.h"

namespace vantrel::testing::nginx {

// The nginx binary: $NGINX when set, else /usr/sbin/nginx when present, else "nginx".
std::string Binary();

class Nginx {
 public:
  explicit Nginx(const std::string& http_block);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return error_.empty(); }
  // Why it did not start, with the end of nginx's error log.
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  std::string addr() const;  // "127.0.0.1:<port>"
  const std::string& dir() const { return dir_; }
  std::string ErrorLog() const;

  // Ends the process and waits for it. True when it was running.
  bool Stop();

 private:
  // Writes the configuration for a fresh port, starts nginx and waits until it serves. A
  // failure other than an exit at start reads as kTimedOut; error() tells why.
  process::ServerStart Start(const std::string& http_block);

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace vantrel::testing::nginx
