/*
 * Wires the service together from one configuration: the Zeebe and Redis clients come first, then
 * the API client that uses Redis, then the approval worker that holds all three. Each step needs
 * the results of those before it, so the order in BuildInjector is fixed. The caller gets the
 * graph with one cleanup function and must run that itself, since destroying the Injector does not
 * call it.
 */
#include "internal/app/injector.h"

#include "service/init/redisdb/redisdb.h"

namespace vantrel::app {

Built<zeebe::Client> InitZeebeClient(const app::config::Config& cfg) {
  auto r = zeebe::NewZeebe(cfg.Zeebe);
  return {r.client, r.cleanup, r.err};
}

Built<redisdb::Client> InitRedisDB(const app::config::Config& cfg) {
  auto r = redisdb::NewRedisDB(cfg.Redis);
  return {r.client, r.cleanup, r.err};
}

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis, const app::config::Config& cfg,
                                           context::Context calls, std::shared_ptr<api::ClientObserver> observer) {
  api::ClientOptions opts;
  opts.ctx = std::move(calls);
  opts.observer = std::move(observer);
  return api::NewClient(std::move(redis), cfg.API, std::move(opts));
}

Built<Injector> BuildInjector(const app::config::Config& cfg, std::shared_ptr<api::ClientObserver> observer) {
  auto zb = InitZeebeClient(cfg);
  if (zb.err) return {nullptr, nullptr, zb.err};

  auto redis = InitRedisDB(cfg);
  if (redis.err) {
    // Only the Zeebe client is released: the process ends right after a failed start, and
    // the Redis connector's cleanup would only report on connections that never worked.
    if (zb.cleanup) zb.cleanup();
    return {nullptr, nullptr, redis.err};
  }

  auto injector = std::make_shared<Injector>();
  // Set before the API client and the worker are made, because both are handed this context; a
  // single cancel then reaches the work of both.
  injector->Calls = context::Context::Background().WithCancel();
  auto apiClient = InitAPIClient(redis.value, cfg, injector->Calls, std::move(observer));
  injector->UserApproveBll =
      std::make_shared<app::bll::UserApprove>(zb.value, redis.value, apiClient, cfg.FlowTypeName, injector->Calls);

  // The lambda copies just the two cleanup functions, so holding it does not keep the Injector
  // alive.
  auto redisCleanup = redis.cleanup;
  auto zeebeCleanup = zb.cleanup;
  return {injector,
          [redisCleanup, zeebeCleanup] {
            if (redisCleanup) redisCleanup();
            if (zeebeCleanup) zeebeCleanup();
          },
          {}};
}

Built<Injector> BuildInjector() { return BuildInjector(app::config::C); }

}  // namespace vantrel::app
