#pragma once

// Opening the metrics module (module.h) when the metrics are on.
//
//   auto module = metrics::LoadModule(metrics::ModulePaths(), {version});
//   if (module.err) ...   // a start failure: the line names every path tried and why
//
// The module is never closed: its hooks and threads may run until the process ends.

#include <memory>
#include <string>
#include <vector>

#include "internal/app/metrics/module.h"
#include "service/errors/error.h"

namespace vantrel::app::metrics {

// Where the module is looked for, in this order: beside the program (/proc/self/exe; the
// build tree and the tests), in the library folder of the program's own installation
// (<bin>/../lib/<multiarch>/vantrel), and in the package's library folder
// (/usr/lib/<multiarch>/vantrel) when that is another one.
std::vector<std::string> ModulePaths();

// Opens the first of paths that exists (a path that does not is passed over) and makes the
// registry through its entry function. An error naming the path(s) tried and the dynamic
// loader's reason when none exists, when the one found does not load, has no entry function
// or was built for another interface version.
errors::Result<std::shared_ptr<Module>> LoadModule(const std::vector<std::string>& paths, const ModuleArgs& args);

}  // namespace vantrel::app::metrics
