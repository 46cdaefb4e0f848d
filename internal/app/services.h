#pragma once

// The seam where start-up builds the service's object graph and opens the job worker.

#include <functional>

#include "service/errors/error.h"
#include "service/util/context/context.h"

namespace app {

// InitServices builds what the service runs on from the loaded configuration (appconfig::C)
// and starts the job worker. The cleanup it gives closes the worker, then Redis, then the
// Zeebe client. On error nothing is left open and no cleanup is given.
errors::Result<std::function<void()>> InitServices(const context::Context& ctx);

}  // namespace app
