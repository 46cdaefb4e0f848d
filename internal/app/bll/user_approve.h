#pragma once

#include <functional>
#include <memory>

#include "internal/app/bll/approval_record.h"
#include "service/api/client.h"
#include "service/init/redisdb/client.h"
#include "service/init/zeebe/zeebe.h"

namespace bll {

// The approval worker: one Zeebe job worker for the configured job type, every job turned
// into an approval flow task. Built once by the assembly; its members are only read.
class UserApprove {
 public:
  UserApprove(std::shared_ptr<zeebe::Client> zbc, std::shared_ptr<redisdb::Client> redis,
              std::shared_ptr<api::Client> apiClient, std::string jobType, Clock now = nullptr);

  // Opens the job worker. The cleanup closes it: polling stops, each handler finishes the
  // job it holds, and it returns once every worker thread has stopped.
  std::function<void()> Start();

  // Runs one job through the flow task pipeline with the approval record builder.
  void handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) const;

  const std::shared_ptr<zeebe::Client> ZbcClient;
  const std::shared_ptr<redisdb::Client> RedisClient;
  const std::shared_ptr<api::Client> APIClient;

 private:
  std::string jobType_;
  Clock now_;
};

}  // namespace bll
