// Start-up of the service graph: logging, the connectors, the approval worker on top of them,
// and, when asked for, the metrics registry and its endpoint beside them.

#include "internal/app/services.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/app/bll/user_approve.h"
#include "internal/app/metrics/metrics.h"
#include "internal/app/metrics/server.h"
#include "internal/app/metrics/settings.h"
#include "internal/app/platform/api_platform.h"
#include "service/init/logger/logger.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/entry.h"

namespace vantrel::app {

std::shared_ptr<api::Client> NewAPIClient(std::shared_ptr<redisdb::Client> redis, const app::config::Config& cfg,
                                          std::shared_ptr<api::ClientObserver> observer, size_t handlers) {
  api::ClientOptions opts;
  opts.observer = std::move(observer);
  // Every handler keeps its connection between jobs: with fewer kept than handlers, the rest
  // would connect anew for each request.
  opts.transport.maxIdleHandles = std::max(opts.transport.maxIdleHandles, handlers);
  return api::NewClient(std::move(redis), cfg.API, std::move(opts));
}

Service::Service() : calls_(context::Context::Background()) {}

Service::~Service() = default;

errors::Result<std::unique_ptr<Service>> Service::Start(const context::Context& ctx, const std::string& version) {
  std::unique_ptr<Service> service(new Service());
  if (errors::Error err = service->Build(ctx, app::config::C, version)) {
    service->logFile_.Keep();
    return {nullptr, err};
  }
  return {std::move(service), {}};
}

errors::Error Service::Build(const context::Context& ctx, const app::config::Config& cfg,
                             const std::string& version) {
  auto log = logger::NewLogger(cfg.Log);
  if (log.err) return log.err;
  logFile_ = Closer(std::move(log.value));

  // The address is checked before anything connects, so a typo costs no connection attempt.
  auto settings = metrics::SettingsFromEnvironment();
  if (settings.err) return settings.err;
  if (settings.value.enabled) metrics_ = std::make_shared<metrics::Metrics>(version);
  auto workerOptions = bll::WorkerOptionsFromEnvironment();
  if (workerOptions.err) return workerOptions.err;

  auto zb = zeebe::NewZeebe(cfg.Zeebe);
  if (zb.err) return zb.err;
  zeebe_ = std::move(zb.client);
  zeebeClose_ = Closer(std::move(zb.cleanup));

  auto redis = redisdb::NewRedisDB(cfg.Redis);
  if (redis.err) return redis.err;  // its cleanup is left unrun (see Start)
  redis_ = std::move(redis.client);
  redisClose_ = Closer(std::move(redis.cleanup));

  // Cancelled by CutShort when a stop runs out of time; every job hands it to its platform calls.
  calls_ = context::Context::Background().WithCancel();
  api_ = NewAPIClient(redis_, cfg, metrics_, static_cast<size_t>(workerOptions.value.handlers));
  platform_ = std::make_shared<platform::ApiPlatform>(*api_);
  approve_ = std::make_unique<bll::UserApprove>(zeebe_, platform_, cfg.FlowTypeName, calls_);
  approve_->Configure(workerOptions.value);

  if (metrics_) {
    approve_->Observe(metrics_, metrics_->WorkerHooks());
    if (workerOptions.value.stream) metrics_->StreamEnabled();
    metrics::Probes probes;
    probes.gatewayConnected = [zeebe = zeebe_] { return zeebe->ChannelReady(); };
    probes.redisPing = [redis = redis_](std::chrono::milliseconds bound) {
      return redis->Ping(context::Context::Background().WithTimeout(bound)).err;
    };
    auto server = metrics::Server::Start(settings.value.options, metrics_, std::move(probes));
    if (server.err) return server.err;
    endpoint_ = std::move(server.value);
    logger::WithContext(ctx).Infof("metrics: /metrics, /healthz and /readyz on %s:%d",
                                   settings.value.options.address.host, static_cast<long long>(endpoint_->port()));
  }

  const bll::WorkerOptions& w = workerOptions.value;
  // Said only when the operator chose something else than the default worker, whose start
  // lines stay as they are.
  if (w != bll::WorkerOptions{}) {
    const std::string backOff =
        w.retryBackOff.count() > 0 ? fmt::format("{} s", static_cast<double>(w.retryBackOff.count()) / 1000) : "off";
    logger::WithContext(ctx).Infof(
        "job worker: %d handlers, at most %d jobs at once, job stream %s, hand-back at stop %s, "
        "retry back-off after transport failures %s",
        static_cast<long long>(w.handlers), static_cast<long long>(w.maxJobsActive), w.stream ? "on" : "off",
        w.handBack ? "on" : "off", backOff);
  }
  worker_ = Closer(approve_->Start());
  return {};
}

void Service::CloseWorker() {
  if (endpoint_) endpoint_->WorkerStopped();
  worker_.Close();
  if (metrics_) metrics_->JobsLeft(approve_->JobsDropped());
}

void Service::CutShort() { approve_->CutShort(); }

size_t Service::JobsLeft() const { return approve_->JobsLeft(); }

}  // namespace vantrel::app
