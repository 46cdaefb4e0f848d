#pragma once

// Start-up and the signal loop of the service.
//
//   app::Run(ctx, {app::SetConfigFile(path), app::SetVersion(VERSION)});
//
// Run registers the stop and hang-up signals, calls Init and then waits on the main thread
// until a stop signal arrives. The stop then ends within StopTimeout: polling stops, the
// jobs in hand finish, or are cut short (left to the engine) when time runs out or a second
// stop signal comes; Redis, Zeebe and the log file are closed; the exit line is written and
// the process ends with status 0. Run returns only when Init fails.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/services.h"
#include "service/errors/error.h"
#include "service/util/context/context.h"

namespace vantrel::app {

// The start-up options, filled by the options in the order given.
struct options {
  std::string ConfigFile;  // the configuration file's path as typed on the command line
  std::string Version;     // the version shown in the start line
};

using Option = std::function<void(options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Init loads the configuration (ending the process when it cannot), prints it when asked,
// writes the start line, then sets up logging and starts the services (Service::Start). It
// gives what runs; destroying it closes Redis, Zeebe, then the log file.
errors::Result<std::unique_ptr<Service>> Init(const context::Context& ctx, const std::vector<Option>& opts);

// How long a stop may take from the first stop signal to the exit: VANTREL_STOP_TIMEOUT in
// seconds (decimals allowed), 25 s when unset or not a number from 0 to 86400.
inline constexpr std::chrono::milliseconds kDefaultStopTimeout{25000};
std::chrono::milliseconds StopTimeout(const context::Context& ctx);

// Run returns an error only when Init fails; otherwise it ends the process itself.
errors::Error Run(const context::Context& ctx, const std::vector<Option>& opts);

}  // namespace vantrel::app
