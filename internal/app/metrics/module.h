#pragma once

// The boundary between the program and its metrics module (vantrel-metrics.so, a shared
// module holding the registry, the HTTP endpoint, prometheus-cpp and libmicrohttpd). The
// program opens the module only when VANTREL_METRICS_ADDRESS is set (loader.h), so a worker
// without metrics maps none of it.
//
// Both sides are built from this header by the same compiler and standard library, so C++
// types (std::function, std::shared_ptr, std::string, errors::Error) cross it. What a module
// built from another version of this header would make of them is unknown: the entry
// function tells the program which version it was built for before anything else crosses,
// and the program refuses any other.
//
// Nothing throws across the boundary: the module catches at every method and answers with an
// error value. The module keeps no copy of the program's process-wide state (the logger,
// the root context): what it needs of the service comes in through the probes and hooks.

#include <cstddef>
#include <memory>
#include <string>

#include "internal/app/bll/user_approve.h"
#include "internal/app/metrics/settings.h"
#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/init/zeebe/job_worker.h"

namespace vantrel::app::metrics {

// The version of Module, ModuleArgs and what they carry. Raise it with any change to them
// (a method, a parameter, a field of a type that crosses, a header they include).
inline constexpr int kModuleInterface = 1;

// The module's file name and its one exported function.
inline constexpr const char* kModuleFile = "vantrel-metrics.so";
inline constexpr const char* kModuleEntry = "vantrel_metrics_module";

// What the program hands the module when it makes its registry.
struct ModuleArgs {
  std::string version;  // the build_info metric's version label
};

// The registry and its endpoint, as the program uses them. Safe for use from any thread.
// The hooks point into the module, which stays loaded for the life of the process.
class Module {
 public:
  virtual ~Module() = default;

  // The hooks of the API client, the approval worker and the job worker.
  virtual std::shared_ptr<api::ClientObserver> ClientObserver() = 0;
  virtual std::shared_ptr<bll::JobObserver> JobObserver() = 0;
  virtual zeebe::WorkerHooks WorkerHooks() = 0;
  // Jobs left to the engine outside a handler (dropped by the stop).
  virtual void JobsLeft(size_t n) = 0;

  // Binds the address and serves /metrics, /healthz and /readyz on threads of the module's
  // own; an error when the address cannot be bound. Once only.
  virtual errors::Error Serve(const ServerOptions& options, Probes probes) = 0;
  // The port served on (0 before Serve).
  virtual int Port() const = 0;
  // /healthz answers 503 from now on.
  virtual void WorkerStopped() = 0;
  // Ends the listener and joins its threads. Idempotent.
  virtual void Stop() = 0;
};

// The entry function's type. It returns the interface version the module was built for and,
// only when that equals the wanted one, sets *out to a new Module built from args, which the
// caller owns (null when the module could not make it). Its C signature never changes;
// everything else is guarded by the version.
using ModuleEntry = int (*)(int wanted, const ModuleArgs* args, Module** out);

}  // namespace vantrel::app::metrics
