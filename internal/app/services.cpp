// Start-up of the service graph: the assembly, then the approval worker on top of it, and,
// when asked for, the metrics endpoint beside them.

#include "internal/app/services.h"

#include "internal/app/injector.h"
#include "internal/app/metrics/metrics.h"
#include "internal/app/metrics/server.h"
#include "service/logger/entry.h"

namespace vantrel::app {

namespace {

// The metrics endpoint and the registry behind it; empty without VANTREL_METRICS_ADDRESS.
struct Observed {
  std::shared_ptr<metrics::Metrics> registry;
  std::shared_ptr<metrics::Server> endpoint;
};

}  // namespace

errors::Result<Running> InitServices(const context::Context& ctx, const std::string& version) {
  // The address is checked before anything connects, so a typo costs no connection attempt.
  auto settings = metrics::SettingsFromEnvironment();
  if (settings.err) return {{}, settings.err};
  Observed observed;
  if (settings.value.enabled) observed.registry = std::make_shared<metrics::Metrics>(version);

  auto built = BuildInjector(app::config::C, observed.registry);
  if (built.err) return {{}, built.err};
  std::shared_ptr<app::bll::UserApprove> worker = built.value->UserApproveBll;

  if (observed.registry) {
    worker->Observe(observed.registry, observed.registry->WorkerHooks());
    metrics::Probes probes;
    probes.gatewayConnected = [zbc = worker->ZbcClient] { return zbc->ChannelReady(); };
    probes.redisPing = [redis = worker->RedisClient](const context::Context& bounded) {
      return redis->Ping(bounded).err;
    };
    auto server = metrics::Server::Start(settings.value.options, observed.registry, std::move(probes));
    if (server.err) {
      if (built.cleanup) built.cleanup();
      return {{}, server.err};
    }
    observed.endpoint = std::move(server.value);
    logger::WithContext(ctx).Infof("metrics: /metrics, /healthz and /readyz on %s:%d",
                                   settings.value.options.address.host,
                                   static_cast<long long>(settings.value.options.address.port));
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
    if (observed.endpoint) observed.endpoint->WorkerStopped();
    workCleanFunc();
    if (observed.registry) observed.registry->JobsLeft(worker->JobsDropped());
  };
  running.CutShort = [worker] { worker->CutShort(); };
  running.JobsLeft = [worker] { return worker->JobsLeft(); };
  running.Release = [injector = built.value, injectorCleanFunc, observed] {
    if (observed.endpoint) observed.endpoint->Stop();
    if (injectorCleanFunc) injectorCleanFunc();
  };
  return {std::move(running), {}};
}

}  // namespace vantrel::app
