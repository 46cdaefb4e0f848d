#pragma once

#include <chrono>
#include <functional>

#include "service/flow/flow_task.h"
#include "service/util/timex/clock.h"

namespace vantrel::app::bll {

// The kind of task the approval worker saves.
inline const flow::HandlerType kApproveType = "approve";

// The approval record builder: it turns a job's converted step configuration (which must be
// an object) into the approval flow task saved under the job key, its createTime read from
// now in UTC+8. Holds no job: one builder serves every job, from any thread.
flow::Handler NewApprovalRecordBuilder(timex::WallNow now);

}  // namespace vantrel::app::bll
