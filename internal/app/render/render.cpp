#include "internal/app/render/render.h"

#include <chrono>
#include <memory>

#include "internal/app/bll/approval_record.h"
#include "internal/app/bll/flow_job.h"
#include "internal/app/config/loader.h"
#include "internal/app/platform/api_platform.h"
#include "internal/app/render/job_file.h"
#include "internal/app/render/offline_platform.h"
#include "internal/app/services.h"
#include "service/flow/flow_task.h"
#include "service/flow/platform.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/message_cap.h"
#include "service/logger/logger.h"
#include "service/util/json/codec.h"

namespace vantrel::app::render {

namespace {

// Runs the pipeline up to the save, on platform, and writes what came of it.
int Show(const zeebe::ActivatedJob& job, flow::Platform& platform, flow::ExistenceCheck check, std::ostream& out,
         std::ostream& err) {
  const flow::Handler builder =
      bll::NewApprovalRecordBuilder([] { return std::chrono::system_clock::now(); });
  flow::StepCache cache;  // one job: nothing to share, but the pipeline reads through one
  auto built = flow::BuildFlowTask(context::Context::Background(), bll::JobView(job), platform, builder, cache, check);
  if (built.err) {
    // Word for word the message the worker would fail the job with, cap included.
    err << zeebe::CapMessage(built.err.message()) << '\n' << std::flush;
    return kWouldFail;
  }
  if (built.value.exists) {
    err << "a task for this job exists already (flow task " << job.key
        << "): the worker ends the job without saving" << '\n'
        << std::flush;
    return kRendered;
  }
  auto text = json::MarshalIndent(built.value.record, "", "  ");
  if (text.err) {
    err << "the record cannot be written as JSON: " << text.err.message() << '\n' << std::flush;
    return kWouldFail;
  }
  out << text.value << '\n' << std::flush;
  return kRendered;
}

}  // namespace

int Run(const Options& opts, std::ostream& out, std::ostream& err) {
  // Standard error carries the outcome alone: no connector or pipeline lines around it.
  logger::Std().SetLevel(static_cast<uint32_t>(logger::Level::Panic));

  config::Config cfg;
  if (auto failure = config::Load({opts.configFile}, config::LoadEnv{}, &cfg)) {
    err << config::FailureText(failure) << '\n' << std::flush;
    return kBadInput;
  }
  auto job = ReadJobFile(opts.jobFile);
  if (job.err) {
    err << job.err.message() << '\n' << std::flush;
    return kBadInput;
  }
  if (opts.offline) {
    OfflinePlatform platform;
    return Show(job.value, platform, flow::ExistenceCheck::kSkip, out, err);
  }

  // Redis and the API client exactly as the worker's assembly builds them.
  auto redis = redisdb::NewRedisDB(cfg.Redis);
  if (redis.err) {
    if (redis.cleanup) redis.cleanup();
    err << "redis: " << redis.err.message() << '\n' << std::flush;
    return kWouldFail;
  }
  int status = kWouldFail;
  {
    std::shared_ptr<api::Client> client = NewAPIClient(redis.client, cfg);
    platform::ApiPlatform platform(*client);
    status = Show(job.value, platform, flow::ExistenceCheck::kAsk, out, err);
  }
  if (redis.cleanup) redis.cleanup();
  return status;
}

}  // namespace vantrel::app::render
