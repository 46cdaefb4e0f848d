#include "internal/app/bll/user_approve.h"

#include "service/flow/flow_task.h"

namespace bll {

UserApprove::UserApprove(std::shared_ptr<zeebe::Client> zbc, std::shared_ptr<redisdb::Client> redis,
                         std::shared_ptr<api::Client> apiClient, std::string jobType, Clock now)
    : ZbcClient(std::move(zbc)),
      RedisClient(std::move(redis)),
      APIClient(std::move(apiClient)),
      jobType_(std::move(jobType)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::function<void()> UserApprove::Start() {
  std::shared_ptr<zeebe::JobWorker> worker =
      ZbcClient->NewJobWorker()
          .JobType(jobType_)
          .Handler([this](zeebe::JobClient& client, const zeebe::ActivatedJob& job) { handleJob(client, job); })
          .Open();
  return [worker] {
    worker->Close();
    worker->AwaitClose();
  };
}

void UserApprove::handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) const {
  flow::FlowTask(context::Context::Background(), client, job, *APIClient, NewApprovalRecordBuilder(job, now_));
}

}  // namespace bll
