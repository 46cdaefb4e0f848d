#include "internal/app/bll/approval_record.h"

#include <string>

#include "service/errors/errors.h"
#include "service/util/json/codec.h"
#include "service/util/timex/timex.h"

namespace bll {

flow::Handler NewApprovalRecordBuilder(const zeebe::ActivatedJob& job, Clock now) {
  // The builder runs on the job's own thread while the job is alive, so a reference is safe.
  return [&job, now = std::move(now)](const std::string& /*projectId*/,
                                      const json::Value& data) -> errors::Result<json::Value> {
    if (!data.is_object()) return {{}, errors::New("转换数据格式非对象")};

    // The pipeline decoded the same text already; a failure here just leaves it null.
    json::Value variables;
    if (json::Unmarshal(job.variables, &variables)) variables = json::Value();

    json::Value record = json::Value::MakeObject();
    record["id"] = std::to_string(job.key);
    record["jobKey"] = job.key;  // an exact 64-bit integer, never through a double
    record["elementId"] = job.elementId;
    record["bpmnProcessId"] = job.bpmnProcessId;
    record["process"] = "START";
    record["variables"] = variables;
    record["type"] = kApproveType;
    record["processinstancekey"] = job.processInstanceKey;
    record["createTime"] = timeutil::GetLocalTimeNow(now()).Format();
    record["value"] = data;  // the converted object itself, not a copy
    return {record, {}};
  };
}

}  // namespace bll
