#pragma once

// Start-up and the signal loop of the service.
//
//   app::Run(ctx, {app::SetConfigFile(path), app::SetVersion(VERSION)});
//
// Run registers the stop and hang-up signals, calls Init and then waits on the main thread
// until a stop signal arrives; it then runs the cleanup chain, writes the exit line and ends
// the process with status 0. It returns only when Init fails.

#include <functional>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/util/context/context.h"

namespace app {

// The start-up options, filled by the options in the order given.
struct options {
  std::string ConfigFile;  // the configuration file's path as typed on the command line
  std::string Version;     // the version shown in the start line
};

using Option = std::function<void(options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Init loads the configuration (ending the process when it cannot), prints it when asked,
// writes the start line, sets up logging and starts the services. It gives the cleanup chain:
// the services' cleanup (worker, Redis, Zeebe), then the logger's (the log file).
errors::Result<std::function<void()>> Init(const context::Context& ctx, const std::vector<Option>& opts);

// Run returns an error only when Init fails; otherwise it ends the process itself.
errors::Error Run(const context::Context& ctx, const std::vector<Option>& opts);

}  // namespace app
