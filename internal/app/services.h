#pragma once

// The seam where start-up builds the service's object graph and opens the job worker.

#include <cstddef>
#include <functional>
#include <string>

#include "service/errors/error.h"
#include "service/util/context/context.h"

namespace vantrel::app {

// What start-up leaves running, as the steps of a stop take it apart. Each step runs once,
// in this order, except CutShort, which may come while CloseWorker runs on another thread.
struct Running {
  // Stops asking for jobs (the pending long poll is cancelled, jobs not yet started are left
  // to the engine) and returns when the jobs in hand are finished.
  std::function<void()> CloseWorker;
  // Ends the jobs in hand at once: their platform calls, Redis waits and fail-job commands are
  // cancelled, and they are left to the engine, neither saved nor failed.
  std::function<void()> CutShort;
  // Jobs left to the engine by the stop, once CloseWorker has returned.
  std::function<size_t()> JobsLeft;
  // Closes what the worker ran on: Redis, then the Zeebe client, then the log file.
  std::function<void()> Release;
};

// InitServices builds what the service runs on from the loaded configuration (app::config::C)
// and starts the job worker. On error nothing is left open. With VANTREL_METRICS_ADDRESS set
// it also serves the metrics and the probes there (internal/app/metrics, from the metrics
// module opened then), version being the one the build_info metric shows; a bad or busy
// address, or a module that is missing or from another build, is a start failure.
errors::Result<Running> InitServices(const context::Context& ctx, const std::string& version = {});

}  // namespace vantrel::app
