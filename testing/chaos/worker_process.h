#pragma once

// One vantrel instance of the chaos run: its configuration and environment, its process
// across restarts, and what it shows on its operator port (the job slot gauges) and in /proc
// (resident memory).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/process/process.h"

namespace vantrel::testing::chaos {

struct WorkerSpec {
  std::string name;        // "stream-1", "stream-2", "poll"
  std::string configPath;  // the configuration file, written by the caller
  std::map<std::string, std::string> env;
  int metricsPort = 0;
  int maxJobsActive = 32;
};

struct Slots {
  int free = 0;
  int held = 0;
};

// How one SIGTERM stop went.
struct StopRecord {
  std::string worker;
  std::chrono::milliseconds took{0};
  int status = -1;  // exit status; -1: it did not end within the bound
};

class WorkerProcess {
 public:
  explicit WorkerProcess(WorkerSpec spec);
  const std::string& name() const { return spec_.name; }
  int maxJobsActive() const { return spec_.maxJobsActive; }

  // Starts the binary and waits until its operator port answers. Empty, or why not.
  std::string Start(const std::string& binary, std::chrono::milliseconds bound);
  // SIGTERM, and waits up to bound for the exit.
  StopRecord Stop(std::chrono::milliseconds bound);
  // SIGKILL, and waits for it.
  void Kill();
  // The process ended without being told to (a crash): its status, else nullopt.
  std::optional<int> Crashed();

  std::optional<Slots> ReadSlots() const;
  // Resident memory in KiB; 0 when not running.
  long RssKiB() const;
  // When the current process was started.
  std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }
  // The standard error of the current process and of every earlier one, oldest first.
  std::string Logs() const;

 private:
  WorkerSpec spec_;
  std::unique_ptr<process::Process> process_;
  std::vector<std::unique_ptr<process::Process>> earlier_;
  std::chrono::steady_clock::time_point startedAt_{};
};

}  // namespace vantrel::testing::chaos
