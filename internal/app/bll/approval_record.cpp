#include "internal/app/bll/approval_record.h"

#include <string>

#include "service/errors/errors.h"
#include "service/util/timex/timex.h"

namespace vantrel::app::bll {

flow::Handler NewApprovalRecordBuilder(timex::WallNow now) {
  return [now = std::move(now)](const flow::DecodedJob& decoded,
                                const json::Value& data) -> errors::Result<json::Value> {
    if (!data.is_object()) return {{}, errors::New("转换数据格式非对象")};

    const flow::Job& job = decoded.job;
    json::Value record = json::Value::MakeObject();
    record["id"] = std::to_string(job.key);
    record["jobKey"] = job.key;  // an exact 64-bit integer, never through a double
    record["elementId"] = job.elementId;
    record["bpmnProcessId"] = job.bpmnProcessId;
    record["process"] = "START";
    // The variables as the pipeline decoded them from the job's text: the record is written
    // after the lookups, which only read them, so sharing the value is safe.
    record["variables"] = decoded.variables;
    record["type"] = kApproveType;
    record["processinstancekey"] = job.processInstanceKey;
    record["createTime"] = timex::GetLocalTimeNow(now()).Format();
    record["value"] = data;  // the converted object itself, not a copy
    return {record, {}};
  };
}

}  // namespace vantrel::app::bll
