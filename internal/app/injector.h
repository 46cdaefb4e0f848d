#pragma once

// The service's object graph: the Zeebe client, the Redis client, the platform API client and
// the approval worker on top of them, built from the loaded configuration.

#include <functional>
#include <memory>

#include "internal/app/bll/user_approve.h"
#include "internal/app/config/config.h"
#include "service/errors/error.h"

namespace vantrel::app {

struct Injector {
  std::shared_ptr<app::bll::UserApprove> UserApproveBll;
  // The context of the jobs' work: platform calls, their Redis lookups and fail-job
  // commands. Cancelled (by UserApprove::CutShort) when a stop runs out of time.
  context::Context Calls = context::Context::Background();
};

// What a constructor of the graph gives: the object, the cleanup that releases it (set even on
// error where the constructor says so) and the error.
template <class T>
struct Built {
  std::shared_ptr<T> value;
  std::function<void()> cleanup;
  errors::Error err;
};

Built<zeebe::Client> InitZeebeClient(const app::config::Config& cfg);
Built<redisdb::Client> InitRedisDB(const app::config::Config& cfg);
std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis, const app::config::Config& cfg,
                                           context::Context calls = context::Context::Background(),
                                           std::shared_ptr<api::ClientObserver> observer = nullptr);

// Builds the graph from cfg (app::config::C at start-up). On failure what was built is released
// again and only the error comes back. The cleanup closes Redis, then the Zeebe client.
// observer (may be null) hears of the API client's requests and token lookups.
Built<Injector> BuildInjector(const app::config::Config& cfg, std::shared_ptr<api::ClientObserver> observer = nullptr);
Built<Injector> BuildInjector();

}  // namespace vantrel::app
