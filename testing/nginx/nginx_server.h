#pragma once

// A real nginx process for tests: a reverse proxy in front of the stand-ins.
//
// It runs in the foreground (daemon off; by default as one process, master_process off) on a free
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

#include <string>
#include <vector>

#include "testing/process/server_process.h"

namespace vantrel::testing::nginx {

// The nginx binary: $NGINX when set, else /usr/sbin/nginx when present, else "nginx".
std::string Binary();

class Nginx {
 public:
  enum class Processes {
    kOne,  // master_process off: the simplest to stop; it cannot reload
    // A master and one worker, as nginx runs in production: Reload starts a new worker and
    // lets the old one finish its requests.
    kMasterAndWorker,
  };
  explicit Nginx(const std::string& http_block, Processes processes = Processes::kOne);
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return server_.ok(); }
  // Why it did not start, with the end of nginx's error log.
  const std::string& error() const { return server_.error(); }

  int port() const { return server_.port(); }
  std::string addr() const;  // "127.0.0.1:<port>"
  const std::string& dir() const { return server_.dir(); }
  // nginx's error log (and anything else it wrote on its standard output and error).
  std::string ErrorLog() const { return server_.Log(); }

  // Ends the process and waits for it. True when it was running.
  bool Stop();
  // Makes nginx read its configuration again (SIGHUP to the master of kMasterAndWorker): the
  // old worker closes its connections as their requests end, new ones meet the new worker.
  // False when none runs.
  bool Reload();

 private:
  // Writes the configuration for port and gives nginx's command line.
  std::vector<std::string> Configure(const std::string& http_block, int port) const;

  const Processes processes_;
  process::ServerProcess server_;
};

}  // namespace vantrel::testing::nginx
