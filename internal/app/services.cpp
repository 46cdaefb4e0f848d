// Start-up of the service graph: the assembly, then the approval worker on top of it.

#include "internal/app/services.h"

#include "internal/app/injector.h"

namespace vantrel::app {

errors::Result<Running> InitServices(const context::Context&) {
  auto built = BuildInjector();
  if (built.err) return {{}, built.err};
  std::shared_ptr<app::bll::UserApprove> worker = built.value->UserApproveBll;
  std::function<void()> workCleanFunc = worker->Start();
  std::function<void()> injectorCleanFunc = built.cleanup;
  // The worker goes first: polling stops and the jobs in hand finish while Redis and the
  // Zeebe connection are still open. Then Redis, then the Zeebe client. The injector lives as
  // long as these steps: the worker's threads use its objects.
  Running running;
  running.CloseWorker = [injector = built.value, workCleanFunc] { workCleanFunc(); };
  running.CutShort = [worker] { worker->CutShort(); };
  running.JobsLeft = [worker] { return worker->JobsLeft(); };
  running.Release = [injector = built.value, injectorCleanFunc] {
    if (injectorCleanFunc) injectorCleanFunc();
  };
  return {std::move(running), {}};
}

}  // namespace vantrel::app
