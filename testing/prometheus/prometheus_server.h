#pragma once

// A real Prometheus server for tests: it scrapes one target every second and answers
// queries over its HTTP API.
//
// It runs as a child process on a free loopback port, with its configuration and its
// storage in a temporary directory of its own, removed afterwards. It is stopped by its PID
// (SIGTERM, then SIGKILL after a deadline) and also dies with the thread that started it
// (PR_SET_PDEATHSIG).
//
//   prometheus::Prometheus prom("127.0.0.1:9100");   // the service's metrics address
//   ASSERT_TRUE(prom.ok()) << prom.error();
//   auto saved = prom.Query("vantrel_jobs_saved_total");  // nullopt until scraped
//
// The constructor waits, with a deadline, until the server reports itself ready. Nothing
// throws. CheckMetrics runs promtool over an exposition.

#include <chrono>
#include <optional>
#include <string>

#include "testing/process/server_process.h"

namespace vantrel::testing::prometheus {

// The prometheus and promtool binaries: $PROMETHEUS / $PROMTOOL when set, else by name.
std::string Binary();
std::string ToolBinary();

class Prometheus {
 public:
  // target: host:port of the metrics endpoint, scraped at /metrics every second.
  explicit Prometheus(const std::string& target);
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  bool ok() const { return server_.ok(); }
  // Why it did not start, with the end of its log.
  const std::string& error() const { return server_.error(); }
  int port() const { return server_.port(); }
  std::string Log() const { return server_.Log(); }

  // GET /api/v1/query?query=<query>: the value of the first series of the result; nullopt
  // when the result is empty or the call failed (why is then set when given).
  std::optional<double> Query(const std::string& query, std::string* why = nullptr) const;
  // Queries until the value equals want or the time is up; the last value seen (or nullopt).
  std::optional<double> WaitForValue(const std::string& query, double want, std::chrono::milliseconds timeout) const;

  // Ends the process and waits for it. True when it was running.
  bool Stop() { return server_.Stop(); }

 private:
  process::ServerProcess server_;
};

// `promtool check metrics` with page on its standard input.
struct CheckResult {
  int status = -1;     // the exit status; -1 when it could not be run
  std::string output;  // what it wrote (standard output and standard error)
};
CheckResult CheckMetrics(const std::string& page);

// The value of one series of an exposition (its name with labels, exactly as the page writes
// them); NaN when the page has no such series, so it equals no expected count.
double SampleValue(const std::string& page, const std::string& series);

}  // namespace vantrel::testing::prometheus
