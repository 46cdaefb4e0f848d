#pragma once

// A third-party server that a test fixture runs as a child process (redis-server, nginx,
// Prometheus): a temporary folder of its own for its files, its standard output and error in
// a log there, a start that waits until the server serves, and a bounded stop.
//
// The child is killed when the thread that started it ends (PR_SET_PDEATHSIG), so make
// fixtures on a thread that outlives them, such as the test's own.
//
//   process::ServerProcess server("nginx", {15s, 5s, 20ms});
//   server.StartOnFreePort([&](int port) { return Args(port); },
//                          [&] { return Accepts(server.port()); });
//   if (!server.ok()) ... server.error() says why, with the end of the log ...
//
// Nothing throws.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/process/process.h"

namespace vantrel::testing::process {

// A free TCP port on 127.0.0.1 (bound to port 0, then released).
int FreePort();

class ServerProcess {
 public:
  struct Timing {
    std::chrono::milliseconds start;  // how long a start waits until the server serves
    std::chrono::milliseconds stop;   // how long Stop waits after SIGTERM before SIGKILL
    std::chrono::milliseconds poll;   // how often both look
  };

  // name: the program as error texts call it.
  ServerProcess(std::string name, Timing timing);
  // Stops a server still running (Stop) and removes the folder with everything in it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // False when the folder could not be made or the last start failed; error() says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The server's own folder, for its configuration and data.
  const std::string& dir() const { return dir_.path(); }
  // What the server wrote on its standard output and standard error, across its starts.
  std::string Log() const;
  bool running() const { return pid_ > 0; }
  // The port of the last StartOnFreePort (0 before).
  int port() const { return port_; }

  // Starts args (args[0] looked up on PATH) and waits until serving() holds. When the server
  // exits first or does not serve in time, it is not running afterwards and error() tells
  // which, with the end of the log.
  bool Start(const std::vector<std::string>& args, const std::function<bool()>& serving);
  // Start on a free loopback port: command(port) gives the command line for that port. A
  // port found free may be taken before the server binds it; the server then exits saying
  // "address already in use", and another port is tried, three in all.
  bool StartOnFreePort(const std::function<std::vector<std::string>(int port)>& command,
                       const std::function<bool()>& serving);

  // SIGTERM, SIGKILL when the server is still there after the stop time, and waits for it.
  // True when it was running.
  bool Stop();
  // SIGKILL at once, as a crash would end it, and waits for it. True when it was running.
  bool Kill();
  // Sends sig to the running server (SIGSTOP, SIGCONT, ...). False when none runs.
  bool Signal(int sig) const;

 private:
  enum class Started { kServing, kExited, kTimedOut };
  Started Launch(const std::vector<std::string>& args, const std::function<bool()>& serving);

  const std::string name_;
  const Timing timing_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// A program run to its end, for the tools the fixtures call (redis-cli, promtool).
struct CommandRun {
  int status = -1;     // the exit status; -1 when it could not start or did not end in time
  std::string output;  // what it wrote on its standard output and standard error
};

// Runs args (args[0] looked up on PATH) with input on its standard input, and kills it when
// it has not ended after timeout.
CommandRun RunCommand(const std::vector<std::string>& args, const std::string& input,
                      std::chrono::milliseconds timeout);

}  // namespace vantrel::testing::process
