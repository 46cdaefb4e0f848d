#pragma once

#include <chrono>
#include <functional>

#include "service/flow/flow_task.h"
#include "service/init/zeebe/zeebe.h"

namespace bll {

// The kind of task the approval worker saves.
inline const flow::HandlerType kApproveType = "approve";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The approval record builder bound to one job: it turns the converted step configuration
// (which must be an object) into the approval flow task saved under the job key.
flow::Handler NewApprovalRecordBuilder(const zeebe::ActivatedJob& job, Clock now);

}  // namespace bll
