#pragma once

// The assembly: what the service runs on, built from the loaded configuration into one owner,
// and the job worker opened on top of it.

#include <cstddef>
#include <memory>
#include <string>

#include "internal/app/closer.h"
#include "internal/app/config/config.h"
#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/init/redisdb/client.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/context/context.h"

namespace vantrel::app {

namespace bll {
class UserApprove;
}
namespace metrics {
class Metrics;
class Server;
}
namespace platform {
class ApiPlatform;
}

// The platform API client over redis, as the worker and `vantrel render` use it; the
// pipeline's calls reach it through platform::ApiPlatform, each with its job's context.
// observer (may be null) hears of its requests and token lookups; handlers is how many jobs
// may be at the platform at once, each keeping its connection.
std::shared_ptr<api::Client> NewAPIClient(std::shared_ptr<redisdb::Client> redis, const app::config::Config& cfg,
                                          std::shared_ptr<api::ClientObserver> observer = nullptr,
                                          size_t handlers = 0);

// What start-up leaves running. Its members are built in the order they are declared and
// closed in reverse by their destructors: the job worker, the metrics endpoint, Redis, the
// Zeebe client, the log file. A stop takes it apart in steps: CloseWorker (CutShort may come
// meanwhile from another thread), JobsLeft, then the destruction.
class Service {
 public:
  // Sets up logging from the loaded configuration (app::config::C), builds the rest on it and
  // opens the job worker. With VANTREL_METRICS_ADDRESS set it also serves the metrics and the
  // probes there (internal/app/metrics), version being the one the build_info metric shows;
  // a bad or busy address is a start failure. On failure what was built is closed again in
  // reverse, except the log file, which takes the failure's line, and a Redis client whose
  // first PING failed: the process ends right after, and closing connections that never
  // worked would only add lines about them.
  static errors::Result<std::unique_ptr<Service>> Start(const context::Context& ctx, const std::string& version);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Stops asking for jobs (the pending long poll is cancelled, jobs not yet started are left
  // to the engine) and returns when the jobs in hand are finished. Redis and the Zeebe
  // connection stay open meanwhile; the metrics endpoint answers /healthz with 503 from now.
  void CloseWorker();
  // Ends the jobs in hand at once: their platform calls, Redis waits and fail-job commands are
  // cancelled, and they are left to the engine, neither saved nor failed.
  void CutShort();
  // Jobs left to the engine by the stop, once CloseWorker has returned.
  size_t JobsLeft() const;

 private:
  Service();
  errors::Error Build(const context::Context& ctx, const app::config::Config& cfg, const std::string& version);

  Closer logFile_;
  // The registry; null without VANTREL_METRICS_ADDRESS. The hooks of the API client and the
  // workers point at it, so it goes after them.
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<zeebe::Client> zeebe_;
  Closer zeebeClose_;
  std::shared_ptr<redisdb::Client> redis_;
  Closer redisClose_;
  // The context of the jobs' work: platform calls, their Redis lookups and fail-job commands.
  context::Context calls_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<platform::ApiPlatform> platform_;  // the pipeline's calls, through api_
  std::unique_ptr<bll::UserApprove> approve_;
  // The endpoint (null without VANTREL_METRICS_ADDRESS). It answers until Redis and the
  // Zeebe client go: its probes use them. Its destruction stops it.
  std::unique_ptr<metrics::Server> endpoint_;
  // The worker goes first: the jobs in hand finish while Redis and the Zeebe connection are
  // still open.
  Closer worker_;
};

}  // namespace vantrel::app
