// Start-up without the service graph: nothing to build, nothing to close.

#include "internal/app/services.h"

namespace app {

errors::Result<std::function<void()>> InitServices(const context::Context&) { return {[] {}, {}}; }

}  // namespace app
