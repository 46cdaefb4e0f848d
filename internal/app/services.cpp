// Start-up of the service graph: the assembly, then the approval worker on top of it, and,
// when asked for, the metrics endpoint beside them (from the metrics module, opened then).

#include "internal/app/services.h"

#include <chrono>
#include <memory>
#include <utility>

#include "internal/app/injector.h"
#include "internal/app/metrics/loader.h"
#include "internal/app/metrics/settings.h"
#include "service/logger/entry.h"

namespace vantrel::app {

errors::Result<Running> InitServices(const context::Context& ctx, const std::string& version) {
  // The address is checked before anything connects, so a typo costs no connection attempt.
  auto settings = metrics::SettingsFromEnvironment();
  if (settings.err) return {{}, settings.err};
  // The registry and its endpoint; null without VANTREL_METRICS_ADDRESS.
  std::shared_ptr<metrics::Module> observed;
  if (settings.value.enabled) {
    auto loaded = metrics::LoadModule(metrics::ModulePaths(), {version});
    if (loaded.err) return {{}, loaded.err};
    observed = std::move(loaded.value);
  }

  auto built = BuildInjector(app::config::C, observed ? observed->ClientObserver() : nullptr);
  if (built.err) return {{}, built.err};
  std::shared_ptr<app::bll::UserApprove> worker = built.value->UserApproveBll;

  if (observed) {
    worker->Observe(observed->JobObserver(), observed->WorkerHooks());
    metrics::Probes probes;
    probes.gatewayConnected = [zbc = worker->ZbcClient] { return zbc->ChannelReady(); };
    probes.redisPing = [redis = worker->RedisClient](std::chrono::milliseconds bound) {
      return redis->Ping(context::Context::Background().WithTimeout(bound)).err;
    };
    if (auto err = observed->Serve(settings.value.options, std::move(probes))) {
      if (built.cleanup) built.cleanup();
      return {{}, err};
    }
    logger::WithContext(ctx).Infof("metrics: /metrics, /healthz and /readyz on %s:%d",
                                   settings.value.options.address.host, static_cast<long long>(observed->Port()));
  }

  std::function<void()> workCleanFunc = worker->Start();
  std::function<void()> injectorCleanFunc = built.cleanup;
  // The worker goes first: polling stops and the jobs in hand finish while Redis and the
  // Zeebe connection are still open. Then Redis, then the Zeebe client. The injector lives as
  // long as these steps: the worker's threads use its objects. The metrics endpoint answers
  // until Redis and the Zeebe client go (its probes use them), /healthz with 503 once the
  // stop has begun.
  Running running;
  running.CloseWorker = [injector = built.value, workCleanFunc, observed, worker] {
    if (observed) observed->WorkerStopped();
    workCleanFunc();
    if (observed) observed->JobsLeft(worker->JobsDropped());
  };
  running.CutShort = [worker] { worker->CutShort(); };
  running.JobsLeft = [worker] { return worker->JobsLeft(); };
  running.Release = [injector = built.value, injectorCleanFunc, observed] {
    if (observed) observed->Stop();
    if (injectorCleanFunc) injectorCleanFunc();
  };
  return {std::move(running), {}};
}

}  // namespace vantrel::app
