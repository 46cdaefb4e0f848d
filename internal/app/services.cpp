// Start-up of the service graph: the assembly, then the approval worker on top of it.

#include "internal/app/injector.h"
#include "internal/app/services.h"

namespace app {

errors::Result<std::function<void()>> InitServices(const context::Context&) {
  auto built = BuildInjector();
  if (built.err) return {nullptr, built.err};
  std::function<void()> workCleanFunc = built.value->UserApproveBll->Start();
  std::function<void()> injectorCleanFunc = built.cleanup;
  // The worker goes first: polling stops and the jobs in hand finish while Redis and the
  // Zeebe connection are still open. Then Redis, then the Zeebe client.
  // The injector lives as long as the cleanup: the worker's threads use its objects.
  return {[injector = built.value, workCleanFunc, injectorCleanFunc] {
            workCleanFunc();
            injectorCleanFunc();
          },
          {}};
}

}  // namespace app
